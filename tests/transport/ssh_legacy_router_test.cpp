// The SSH transport against the servers of old routers' stock firmware,
// played by OpenSSH's sshd restricted to what each offered: every row
// connects, runs commands and moves a file both ways byte-exact, and agrees
// on what the row names; where plain libssh connects too (a modern server),
// ours agrees on exactly what plain libssh agrees on.
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_journal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"
#include "tests/transport/ssh_fixture.h"
#include "transport/ssh_algorithms.h"
#include "transport/ssh_session.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using transport::ssh::Negotiated;
using Server = VirtualRouterOptions::SshServer;

// Generous for a loaded machine: a handshake takes milliseconds here.
constexpr auto kHandshakeLimit = 20s;

// Plain libssh, as the transport was without its own lists: the handshake
// alone, then what it agreed on, or libssh's error.
std::expected<Negotiated, std::string> PlainHandshake(const VirtualRouter& router) {
  ssh_session raw = ssh_new();
  int no = 0;
  int port = router.SshPort();
  long seconds = std::chrono::duration_cast<std::chrono::seconds>(kHandshakeLimit).count();
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_HOST, router.Host().c_str());
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port);
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &seconds);
  std::expected<Negotiated, std::string> result = std::unexpected(std::string());
  if (ssh_connect(raw) == SSH_OK) {
    result = transport::ssh::ReadNegotiated(raw);
    ssh_disconnect(raw);
  } else {
    result = std::unexpected(std::string(ssh_get_error(raw)));
  }
  ssh_free(raw);
  return result;
}

// The transport's own dial, logged in, and what it agreed on.
std::expected<Negotiated, std::string> OurHandshake(const VirtualRouter& router) {
  using transport::ssh::Clock;
  auto session = transport::ssh::Session::Dial({router.Host(), router.SshPort(), router.Username(),
                                                router.Password(), Clock::now() + kHandshakeLimit,
                                                Clock::now() + kHandshakeLimit});
  if (!session) return std::unexpected(session.error().text);
  std::expected<Negotiated, std::string> result = std::unexpected(std::string("not read"));
  (*session)->WithRaw([&](ssh_session_struct* raw) { result = transport::ssh::ReadNegotiated(raw); });
  return result;
}

struct Row {
  const char* name;
  Server server;
  std::vector<std::string> sshdConfig;  // what the server offers, beyond which it knows nothing
  bool plainConnects;                   // plain libssh against it
  Negotiated expect;                    // empty fields: not checked; where plain libssh
                                        // connects, ours must agree with it instead
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class LegacyServer : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!VirtualRouterAvailable()) GTEST_SKIP() << "the virtual router needs root and namespaces";
    VirtualRouterOptions options;
    options.sshServer = GetParam().server;
    options.sshdConfig = GetParam().sshdConfig;
    auto router = VirtualRouter::Start(options);
    ASSERT_TRUE(router) << router.error().Text();
    router_ = std::move(*router);
  }

  RecordingSink sink_;
  TempDir dir_;
  std::unique_ptr<VirtualRouter> router_;
};

TEST_P(LegacyServer, ConnectsRunsTransfersAndNegotiatesAsExpected) {
  const Row& row = GetParam();
  auto plain = PlainHandshake(*router_);
  EXPECT_EQ(plain.has_value(), row.plainConnects) << (plain ? "connected" : plain.error());

  auto ours = OurHandshake(*router_);
  ASSERT_TRUE(ours) << ours.error();
  RecordProperty("negotiated", ours->kex + " " + ours->hostKey + " " + ours->cipherOut + "/" + ours->cipherIn +
                                   " " + ours->macOut + "/" + ours->macIn);
  const Negotiated& want = row.plainConnects && plain ? *plain : row.expect;
  auto check = [](const std::string& expected, const std::string& got, const char* what) {
    if (!expected.empty()) {
      EXPECT_EQ(got, expected) << what;
    }
  };
  check(want.kex, ours->kex, "key exchange");
  check(want.hostKey, ours->hostKey, "host key");
  check(want.cipherOut, ours->cipherOut, "cipher client to server");
  check(want.cipherIn, ours->cipherIn, "cipher server to client");
  check(want.macOut, ours->macOut, "MAC client to server");
  check(want.macIn, ours->macIn, "MAC server to client");

  auto t = MakeSsh(SshSpec(10, 60),
                   {router_->Host(), router_->SshPort(), router_->Username(), router_->Password()}, &sink_, {},
                   &i18n::CatalogueFor("en"));
  ASSERT_TRUE(t);
  auto connected = t->Connect();
  ASSERT_TRUE(connected) << connected.error().Text();
  auto out = t->RunCommand("echo legacy $((6*7)); echo to err >&2", {}, false, false);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "legacy 42\nto err");
  auto failed = t->RunCommand("echo three; exit 3", {}, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Key(), "transport.commandFailed");

  // More than one transfer buffer, and not a whole number of them.
  const std::string data = RandomBytes(3 * transport::ssh::Session::kBufferSize + 17, 11);
  WriteFile(dir_ / "image.bin", data);
  auto up = t->UploadFile(dir_ / "image.bin", "/tmp/up/image.bin", {});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_TRUE(ReadFile(router_->HostPath("/tmp/up/image.bin")) == data);
  auto down = t->DownloadFile("/tmp/up/image.bin", dir_ / "back.bin", {});
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_TRUE(ReadFile(dir_ / "back.bin") == data);
  t->Disconnect();
}

const Negotiated kSameAsPlain{};
Negotiated Kex(const char* name) { return {name, "", "", "", "", ""}; }
Negotiated Cipher(const char* name) { return {"", "", name, name, "", ""}; }

INSTANTIATE_TEST_SUITE_P(
    Rows, LegacyServer,
    ::testing::Values(
        Row{"ModernDropbear", Server::Dropbear, {}, true, kSameAsPlain},
        Row{"ModernOpenSsh", Server::OpenSsh, {}, true, kSameAsPlain},
        Row{"KexGroup14Sha1", Server::OpenSsh, {"KexAlgorithms diffie-hellman-group14-sha1"}, false,
            Kex("diffie-hellman-group14-sha1")},
        Row{"KexGroup1Sha1", Server::OpenSsh, {"KexAlgorithms diffie-hellman-group1-sha1"}, false,
            Kex("diffie-hellman-group1-sha1")},
        // libssh 0.10 reports no name for a group exchange; the server knows
        // no other key exchange, so connecting at all proves the choice.
        Row{"KexGroupExchangeSha1", Server::OpenSsh, {"KexAlgorithms diffie-hellman-group-exchange-sha1"}, false,
            {}},
        Row{"HostKeySshRsa", Server::OpenSsh, {"HostKeyAlgorithms ssh-rsa"}, false, {"", "ssh-rsa", "", "", "", ""}},
        Row{"CipherAes256Cbc", Server::OpenSsh, {"Ciphers aes256-cbc"}, false, Cipher("aes256-cbc")},
        Row{"CipherAes192Cbc", Server::OpenSsh, {"Ciphers aes192-cbc"}, false, Cipher("aes192-cbc")},
        Row{"CipherAes128Cbc", Server::OpenSsh, {"Ciphers aes128-cbc"}, false, Cipher("aes128-cbc")},
        Row{"Cipher3desCbc", Server::OpenSsh, {"Ciphers 3des-cbc"}, false, Cipher("3des-cbc")},
        // With an AEAD cipher no MAC is negotiated: plain libssh connects.
        Row{"MacHmacSha1", Server::OpenSsh, {"MACs hmac-sha1"}, true, kSameAsPlain},
        Row{"MacHmacSha1WithCtr", Server::OpenSsh, {"Ciphers aes128-ctr", "MACs hmac-sha1"}, false,
            {"", "", "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1"}},
        Row{"Router2014", Server::OpenSsh,
            {"KexAlgorithms diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1",
             "HostKeyAlgorithms ssh-rsa", "Ciphers aes128-cbc,3des-cbc", "MACs hmac-sha1"},
            false,
            {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rq::testing
