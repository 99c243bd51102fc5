#include "transport/netcat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/closed_peer.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using transport::net::IpAddress;
using sys::UniqueFd;
using transport::netcat::Listener;
using transport::netcat::Outcome;
using transport::netcat::Worker;

// A token as the transfers draw them; the workers below are handed it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

IpAddress Ip(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return IpAddress::From(reinterpret_cast<sockaddr*>(&a));
}

// A blocking client connection to 127.0.0.1:port from the given source address.
UniqueFd ConnectFrom(const char* source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

void SendAll(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

std::string ReceiveAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the server closed the connection within a second.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST(NetcatListener, FreePortInRange) {
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_GE((*l)->Port(), 29000);
  EXPECT_LE((*l)->Port(), 38999);
  EXPECT_FALSE(Listener::ListenOn((*l)->Port()));  // taken now
}

TEST(NetcatWorker, ReceiveTakesOnlyTheDevice) {
  TempDir dir;
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  const std::string path = dir / "a/b/backup.bin";
  auto worker = Worker::Start(Worker::Direction::Receive, std::move(*l), path, 10, Ip("127.0.0.1"), kToken);
  // Even with the token: the address is checked first.
  UniqueFd stranger = ConnectFrom("127.0.0.2", port);
  SendAll(stranger.Get(), kToken + "stranger's bytes");
  EXPECT_TRUE(ClosedByServer(stranger.Get()));
  const std::string data = RandomBytes(3 * 256 * 1024 + 17, 42);
  {
    UniqueFd device = ConnectFrom("127.0.0.1", port);
    SendAll(device.Get(), kToken + data);
  }
  auto done = worker->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "");
  EXPECT_EQ(ReadFile(path), data);
}

TEST(NetcatWorker, ReceiveTruncatesAnOldFile) {
  TempDir dir;
  WriteFile(dir / "old.bin", "previous content");
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  auto worker =
      Worker::Start(Worker::Direction::Receive, std::move(*l), dir / "old.bin", 10, Ip("127.0.0.1"), kToken);
  SendAll(ConnectFrom("127.0.0.1", port).Get(), kToken);  // an empty device file
  auto done = worker->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "");
  EXPECT_EQ(ReadFile(dir / "old.bin"), "");
}

TEST(NetcatWorker, SendHalfClosesAfterTheFile) {
  TempDir dir;
  const std::string data = RandomBytes(1024 * 1024 + 5, 42);
  WriteFile(dir / "fw.bin", data);
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  auto worker = Worker::Start(Worker::Direction::Send, std::move(*l), dir / "fw.bin", 10, Ip("127.0.0.1"), kToken);
  UniqueFd device = ConnectFrom("127.0.0.1", port);
  SendAll(device.Get(), kToken);
  EXPECT_EQ(ReceiveAll(device.Get()), data);
  auto done = worker->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "");
}

TEST(NetcatWorker, SendOfAMissingFileClosesTheDevice) {
  TempDir dir;
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  auto worker =
      Worker::Start(Worker::Direction::Send, std::move(*l), dir / "missing.bin", 10, Ip("127.0.0.1"), kToken);
  UniqueFd device = ConnectFrom("127.0.0.1", port);
  SendAll(device.Get(), kToken);
  EXPECT_EQ(ReceiveAll(device.Get()), "");
  auto done = worker->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_NE(done->text.find("missing.bin"), std::string::npos) << done->text;
  EXPECT_TRUE(done->local);
}

TEST(NetcatWorker, AcceptDeadlineAndStop) {
  TempDir dir;
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  auto expired = Worker::Start(Worker::Direction::Receive, std::move(*l), dir / "x", 0, Ip("127.0.0.1"), kToken);
  auto done = expired->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_NE(done->text.find("i/o timeout"), std::string::npos) << done->text;
  EXPECT_FALSE(done->local);

  auto l2 = Listener::ListenFreePort();
  ASSERT_TRUE(l2);
  auto waiting = Worker::Start(Worker::Direction::Send, std::move(*l2), dir / "x", 60, Ip("127.0.0.1"), kToken);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(waiting->StopAndWait().text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The token a transfer command carries: the word after its first printf.
std::string TokenOf(const std::string& command) {
  const auto at = command.find("printf ");
  if (at == std::string::npos) return {};
  const auto from = at + 7;
  return command.substr(from, command.find_first_of("; ", from) - from);
}

// What a wrong peer from the device's own address does once it has connected.
enum class Stranger { None, Silent, WrongToken, PartOfTheToken, EndsEarly, Crowd };

// A device that runs the transfer commands itself: it parses the port and
// the token out of the command and plays busybox nc's part over loopback.
// A stranger connects first when asked, and what it got stays for the test.
struct FakeDevice {
  std::vector<std::string> commands;
  std::vector<std::int64_t> seconds;  // the time-out of each command
  std::string file;         // the device file's bytes
  std::string received;     // what an upload delivered
  std::optional<Error> commandError;
  Stranger stranger = Stranger::None;
  std::vector<UniqueFd> strangers;

  void ConnectStrangers(int port, const std::string& token) {
    if (stranger == Stranger::None) return;
    const std::size_t count = stranger == Stranger::Crowd ? transport::netcat::kMaxUnproven + 4 : 1;
    for (std::size_t i = 0; i < count; ++i) strangers.push_back(ConnectFrom("127.0.0.1", port));
    UniqueFd& first = strangers.front();
    if (stranger == Stranger::WrongToken) SendAll(first.Get(), std::string(token.size(), 'f') + "a backup of its own");
    if (stranger == Stranger::PartOfTheToken) SendAll(first.Get(), token.substr(0, token.size() - 1));
    if (stranger == Stranger::EndsEarly) {
      SendAll(first.Get(), token.substr(0, 4));
      ::shutdown(first.Get(), SHUT_WR);
    }
  }

  transport::netcat::Device Make() {
    return {i18n::CatalogueFor("en"), "127.0.0.1", Ip("127.0.0.1"),
            [this](const std::string& command, std::int64_t limit) -> Result<std::string> {
              commands.push_back(command);
              seconds.push_back(limit);
              if (command.find("nc 127.0.0.1 ") == std::string::npos) return std::string();
              if (commandError) return Fail(*commandError);
              const auto at = command.find("nc 127.0.0.1 ") + 13;
              const int port = std::stoi(command.substr(at));
              const std::string token = TokenOf(command);
              ConnectStrangers(port, token);
              UniqueFd conn = ConnectFrom("127.0.0.1", port);
              // busybox nc half-closes once its input, the token and the file's bytes, has ended
              if (command.starts_with("{ printf ")) {
                SendAll(conn.Get(), token + file);
                ::shutdown(conn.Get(), SHUT_WR);
                ReceiveAll(conn.Get());  // busybox nc waits for the tool's close
                return std::string(transport::netcat::kCatStatus) + "0";
              }
              SendAll(conn.Get(), token);
              ::shutdown(conn.Get(), SHUT_WR);
              received = ReceiveAll(conn.Get());
              return std::string();
            }};
  }
};

TEST(Netcat, DownloadCommandsAndBytes) {
  TempDir dir;
  FakeDevice fake;
  fake.file = RandomBytes(2 * 1024 * 1024 + 3, 42);
  auto status = transport::netcat::Download(fake.Make(), "/tmp/it's here", dir / "d/out.bin", std::nullopt);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(ReadFile(dir / "d/out.bin"), fake.file);
  // One command: cat's own status comes back on the terminal, in the same round trip.
  ASSERT_EQ(fake.commands.size(), 1u);
  const std::string token = TokenOf(fake.commands[0]);
  EXPECT_TRUE(fake.commands[0].starts_with("{ printf " + token +
                                           "; cat '/tmp/it'\"'\"'s here'; printf '\\nrq-cat-status:%s\\n' $? >&2; } | "
                                           "nc 127.0.0.1 "))
      << fake.commands[0];
  const int port = std::stoi(fake.commands[0].substr(fake.commands[0].rfind(' ') + 1));
  EXPECT_GE(port, 29000);
  EXPECT_LE(port, 38999);
  // A fresh token of hex digits for every transfer.
  EXPECT_EQ(token.size(), transport::netcat::kTokenLength);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  ASSERT_TRUE(transport::netcat::Download(fake.Make(), "/tmp/x", dir / "d/again.bin", std::nullopt));
  EXPECT_NE(TokenOf(fake.commands[1]), token);
}

// A peer from the device's own address that connects first (a process on
// the device, or any local one when the device is 127.0.0.1) is refused and
// the device's own nc is still taken: the transfer is byte-exact, nothing of
// an upload reaches the stranger, nothing it sent reaches the download's file.
// None of them holds the transfer up, not even one that never ends.
TEST(Netcat, AStrangerFromTheDevicesAddressIsRefused) {
  const std::vector<std::pair<const char*, Stranger>> strangers = {
      {"silent", Stranger::Silent},
      {"a wrong token and a backup of its own", Stranger::WrongToken},
      {"all of the token but its last digit", Stranger::PartOfTheToken},
      {"a piece of the token, then its end", Stranger::EndsEarly},
      {"more strangers than are held", Stranger::Crowd},
  };
  TempDir dir;
  const std::string data = RandomBytes(600 * 1024 + 9, 5);
  WriteFile(dir / "fw.bin", data);
  for (const auto& [name, kind] : strangers) {
    for (bool upload : {false, true}) {
      SCOPED_TRACE(std::string(name) + (upload ? ", upload" : ", download"));
      FakeDevice fake;
      fake.stranger = kind;
      fake.file = data;
      auto status = upload ? transport::netcat::Upload(fake.Make(), dir / "fw.bin", "/tmp/fw.bin", 20)
                           : transport::netcat::Download(fake.Make(), "/tmp/fw.bin", dir / "out.bin", 20);
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(upload ? fake.received : ReadFile(dir / "out.bin"), data);
      for (auto& s : fake.strangers) EXPECT_TRUE(ClosedWithNothing(s.Get()));
    }
  }
}

// Once the device's cat runs, a local failure shows only as its nc failing
// to connect: the local directory is made, or its failure told, first.
TEST(Netcat, DownloadWhoseDirectoryCannotBeMadeAsksNothingOfTheDevice) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  FakeDevice fake;
  fake.file = "device bytes";
  auto status = transport::netcat::Download(fake.Make(), "/tmp/fw.bin", dir / "file/d/out.bin", std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Key(), "transport.netcatRecvFailed");
  EXPECT_EQ(status.error().Text(), "Receive failed: mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_TRUE(fake.commands.empty());
}

TEST(NetcatWorker, ReceiveTellsADirectoryThatCannotBeMade) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto l = Listener::ListenFreePort();
  ASSERT_TRUE(l);
  auto worker =
      Worker::Start(Worker::Direction::Receive, std::move(*l), dir / "file/out.bin", 10, Ip("127.0.0.1"), kToken);
  auto done = worker->WaitDone(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_TRUE(done->local);
}

TEST(Netcat, EveryDeviceCommandGetsTheTransfersSeconds) {
  struct C {
    bool upload;
    transport::Timeout timeout;
    std::int64_t seconds;
  };
  const std::vector<C> cases = {{false, std::nullopt, 120}, {false, 7, 7}, {true, std::nullopt, 180}, {true, 7, 7}};
  TempDir dir;
  WriteFile(dir / "fw.bin", "image");
  for (const auto& c : cases) {
    FakeDevice fake;
    fake.file = "device bytes";
    auto status = c.upload ? transport::netcat::Upload(fake.Make(), dir / "fw.bin", "/tmp/fw.bin", c.timeout)
                           : transport::netcat::Download(fake.Make(), "/tmp/fw.bin", dir / "out.bin", c.timeout);
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(fake.seconds.size(), c.upload ? 2u : 1u);
    for (std::int64_t s : fake.seconds) EXPECT_EQ(s, c.seconds) << c.upload;
  }
}

// What the device's terminal shows after the download command, and what
// the transfer makes of it.
TEST(NetcatCatFailure, FromTheCommandsOutput) {
  struct C {
    const char* name;
    std::string output;
    std::optional<std::string> failure;
  };
  const std::vector<C> cases = {
      {"success", "rq-cat-status:0", std::nullopt},
      {"success after a message of nc", "nc: using stream socket\nrq-cat-status:0", std::nullopt},
      {"a directory", "cat: read error: Is a directory\nrq-cat-status:1",
       "cat /tmp/x ended with status 1: cat: read error: Is a directory"},
      {"killed mid-way, no message", "rq-cat-status:143", "cat /tmp/x ended with status 143"},
      {"two messages", "cat: a\ncat: b\nrq-cat-status:1", "cat /tmp/x ended with status 1: cat: a; cat: b"},
      // A message may hold any text, even a status line of its own: cat's own line is the last.
      {"a forged line before cat's own", "cat: can't open 'x\nrq-cat-status:0\nrq-cat-status:1",
       "cat /tmp/x ended with status 1: cat: can't open 'x; rq-cat-status:0"},
      {"no status line", "", "cat /tmp/x told no exit status"},
      {"a status that is no number", "rq-cat-status:x", "cat /tmp/x told no exit status: rq-cat-status:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::netcat::CatFailure("/tmp/x", c.output), c.failure) << c.name;
}

TEST(Netcat, FailedDeviceCommandIsReturnedAfterTheWorkerEnds) {
  TempDir dir;
  FakeDevice fake;
  fake.commandError = transport::NewTransportError(i18n::CatalogueFor("en"), "transport.telnetCommandTimeout");
  const auto start = std::chrono::steady_clock::now();
  auto status = transport::netcat::Upload(fake.Make(), dir / "fw.bin", "fw.bin", 30);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Key(), "transport.telnetCommandTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Netcat, UploadCreatesTheDirectoryOnlyWhenThereIsOne) {
  struct C {
    std::string path;
    std::string mkdir;  // "" when none is expected
  };
  const std::vector<C> cases = {{"/tmp/fw.bin", "mkdir -p '/tmp'"},
                                {"/tmp/a b/fw.bin", "mkdir -p '/tmp/a b'"},
                                {"fw.bin", ""},
                                {"/fw.bin", ""}};
  TempDir dir;
  const std::string data = RandomBytes(700 * 1024, 42);
  WriteFile(dir / "fw.bin", data);
  for (const auto& c : cases) {
    FakeDevice fake;
    auto status = transport::netcat::Upload(fake.Make(), dir / "fw.bin", c.path, std::nullopt);
    ASSERT_TRUE(status) << c.path << ": " << status.error().Text();
    EXPECT_EQ(fake.received, data) << c.path;
    const std::size_t nc = c.mkdir.empty() ? 0 : 1;
    ASSERT_EQ(fake.commands.size(), nc + 1) << c.path;
    if (nc) { EXPECT_EQ(fake.commands[0], c.mkdir); }
    const std::string token = TokenOf(fake.commands[nc]);
    EXPECT_EQ(token.size(), transport::netcat::kTokenLength);
    EXPECT_TRUE(fake.commands[nc].starts_with("printf " + token + " | nc 127.0.0.1 ")) << fake.commands[nc];
    EXPECT_TRUE(fake.commands[nc].ends_with(" > " + transport::ShellQuote(c.path))) << fake.commands[nc];
  }
}

TEST(Netcat, UploadOfAMissingLocalFile) {
  TempDir dir;
  FakeDevice fake;
  auto status = transport::netcat::Upload(fake.Make(), dir / "none.bin", "/tmp/x", 5);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Key(), "transport.netcatSendFailed");
  EXPECT_EQ(fake.received, "");
}

}  // namespace
}  // namespace rq::testing
