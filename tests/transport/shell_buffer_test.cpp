#include "transport/shell_buffer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport/netcat.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using transport::ShellBuffer;
using sys::UniqueFd;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The device end of a socket pair, driven by the test.
struct Peer {
  UniqueFd fd;
  void Send(const std::string& s) const { ASSERT_EQ(::send(fd.Get(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads exactly n bytes within a second.
  std::string Receive(std::size_t n) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t got = ::recv(fd.Get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
};

struct Pair {
  std::unique_ptr<ShellBuffer> shell;
  Peer peer;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<ShellBuffer>(UniqueFd(fds[0])), Peer{UniqueFd(fds[1])}};
}

// Takes what arrives until want bytes are collected or a second passes.
std::string Collect(ShellBuffer& shell, std::size_t want) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    out += shell.ReadAvailable();
    if (out.size() < want) shell.WaitForData(50ms);
  }
  return out;
}

TEST(ShellBuffer, AnswersNegotiationAndKeepsText) {
  auto [shell, peer] = MakePair();
  peer.Send(B({255, 253, 1, 255, 253, 31, 255, 251, 1, 255, 251, 3}) + "\r\nlogin: ");
  EXPECT_EQ(peer.Receive(12), B({255, 252, 1, 255, 252, 31, 255, 253, 1, 255, 253, 3}));
  EXPECT_EQ(Collect(*shell, 9), "\r\nlogin: ");
}

TEST(ShellBuffer, NegotiationSplitOverReads) {
  auto [shell, peer] = MakePair();
  peer.Send(B({'a', 255}));
  EXPECT_EQ(Collect(*shell, 1), "a");
  peer.Send(B({251, 1, 'b'}));
  EXPECT_EQ(peer.Receive(3), B({255, 253, 1}));
  EXPECT_EQ(Collect(*shell, 1), "b");
}

TEST(ShellBuffer, NegotiationOnlyPostsNothing) {
  auto [shell, peer] = MakePair();
  peer.Send(B({255, 251, 3}));
  EXPECT_EQ(peer.Receive(3), B({255, 253, 3}));  // the reader has handled it
  EXPECT_FALSE(shell->WaitForData(100ms));
  EXPECT_EQ(shell->ReadAvailable(), "");
}

TEST(ShellBuffer, ReadAvailableTakesEverythingOnce) {
  auto [shell, peer] = MakePair();
  peer.Send("one");
  EXPECT_EQ(Collect(*shell, 3), "one");
  EXPECT_EQ(shell->ReadAvailable(), "");
  peer.Send("two");
  EXPECT_EQ(Collect(*shell, 3), "two");
}

TEST(ShellBuffer, WaitWakesOnDataAtOnce) {
  auto [shell, peer] = MakePair();
  std::thread later([&peer = peer] {
    std::this_thread::sleep_for(30ms);
    peer.Send("x");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell->WaitForData(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  later.join();
  EXPECT_EQ(Collect(*shell, 1), "x");
}

TEST(ShellBuffer, PeerCloseWakesWaiterAndKeepsBytes) {
  auto [shell, peer] = MakePair();
  peer.Send("last words");
  EXPECT_EQ(Collect(*shell, 4), "last words");
  peer.Send("!");
  peer.fd.Reset();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!shell->IsClosed() && std::chrono::steady_clock::now() < deadline) shell->WaitForData(5s);
  EXPECT_TRUE(shell->IsClosed());
  EXPECT_EQ(shell->ReadAvailable(), "!");
}

// A flood that nobody takes stays bounded: the reader stops at its hold
// limit (the device waits) and loses nothing once bytes are taken again.
TEST(ShellBuffer, HoldsAtMostItsLimitWhileNobodyTakes) {
  auto [shell, peer] = MakePair();
  std::string flood;  // numbered lines: no telnet command byte, order visible
  for (int i = 0; flood.size() < 4 * ShellBuffer::kHoldLimit; ++i) flood += std::to_string(i) + "\n";
  std::thread device([&flood, &peer = peer] {
    for (std::size_t off = 0; off < flood.size();) {
      ssize_t n = ::send(peer.fd.Get(), flood.data() + off, flood.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    peer.fd.Reset();
  });
  // Long enough for a reader without a bound to take the whole flood and the
  // close; a held reader sees neither.
  const auto idle = std::chrono::steady_clock::now() + 1s;
  while (!shell->IsClosed() && std::chrono::steady_clock::now() < idle) shell->WaitForData(50ms);
  std::string got = shell->ReadAvailable();
  EXPECT_LE(got.size(), ShellBuffer::kHoldLimit + ShellBuffer::kReadSize);
  EXPECT_FALSE(shell->IsClosed());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < flood.size() && std::chrono::steady_clock::now() < deadline) {
    shell->WaitForData(50ms);
    got += shell->ReadAvailable();
  }
  shell->Close();  // a device still sending fails now instead of blocking the join
  device.join();
  EXPECT_TRUE(got == flood) << got.size() << " of " << flood.size() << " bytes, in order: " << flood.starts_with(got);
}

TEST(ShellBuffer, CloseIsPromptAndRepeatable) {
  auto [shell, peer] = MakePair();
  const auto start = std::chrono::steady_clock::now();
  shell->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(shell->IsClosed());
  shell->Close();
  shell->WriteString("ignored");
  EXPECT_FALSE(shell->WaitForData(0ms) && !shell->ReadAvailable().empty());
}

TEST(ShellBuffer, WritesReachThePeer) {
  auto [shell, peer] = MakePair();
  shell->WriteString("root\r\n");
  EXPECT_EQ(peer.Receive(6), "root\r\n");
}

TEST(DialShell, RefusedConnectionNamesTheAddress) {
  // A port that was just free: listen, note it, close.
  int port = 0;
  {
    auto l = transport::netcat::Listener::ListenFreePort();
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  struct C {
    std::string host, address;
  };
  for (const C& c : {C{"127.0.0.1", "127.0.0.1:" + std::to_string(port)}, C{"::1", "[::1]:" + std::to_string(port)}}) {
    auto shell = transport::DialShell(c.host, port, 2, &i18n::CatalogueFor("en"));
    ASSERT_FALSE(shell) << c.host;
    EXPECT_EQ(shell.error().Key(), "transport.connectFailed");
    ASSERT_EQ(shell.error().Arguments().size(), 1u);
    EXPECT_EQ(std::get<std::string>(shell.error().Arguments()[0]), c.address);
    EXPECT_NE(shell.error().Cause(), nullptr);
    EXPECT_EQ(shell.error().Message(), "Failed to connect to " + c.address);
  }
  EXPECT_EQ(transport::net::JoinHostPort("fe80::1", 23), "[fe80::1]:23");
  EXPECT_EQ(transport::net::JoinHostPort("192.168.1.1", 23), "192.168.1.1:23");
}

TEST(DialShell, ConnectsAndKnowsThePeer) {
  auto l = transport::netcat::Listener::ListenFreePort();
  ASSERT_TRUE(l);
  auto shell = transport::DialShell("127.0.0.1", (*l)->Port(), 2, nullptr);
  ASSERT_TRUE(shell) << shell.error().Text();
  EXPECT_EQ((*shell)->RemoteAddress().Text(), "127.0.0.1");
}

}  // namespace
}  // namespace rq::testing
