// The algorithm lists our sessions offer, read from the first message each
// session sends: libssh's own lists unchanged at the front, the legacy names
// after them, refused names left out; and the parser of that message.
#include "transport/ssh_algorithms.h"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/open_fds.h"

namespace rq::testing {
namespace {

using transport::ssh::AlgorithmLists;
using transport::ssh::CaptureOffer;
using transport::ssh::LegacyAlgorithms;
using transport::ssh::LibraryDefaults;
using transport::ssh::Offer;
using transport::ssh::OfferAlgorithms;
using transport::ssh::ParseKexInit;
using Names = std::vector<std::string>;

// A session as the transport makes one: no configuration files, and known
// hosts that cannot reorder the host key list.
ssh_session Fresh() {
  ssh_session raw = ssh_new();
  int no = 0;
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(raw, SSH_OPTIONS_HOST, "router.invalid");
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  return raw;
}

bool Refused(ssh_options_e option, const std::string& name) {
  ssh_session scratch = ssh_new();
  bool refused = ssh_options_set(scratch, option, name.c_str()) != SSH_OK;
  ssh_free(scratch);
  return refused;
}

// The six lists with the option that sets each and the extra names it takes.
struct Slot {
  const char* name;
  Names Offer::*list;
  ssh_options_e option;
  Names AlgorithmLists::*extra;
};
constexpr Slot kSlots[] = {
    {"kex", &Offer::kex, SSH_OPTIONS_KEY_EXCHANGE, &AlgorithmLists::kex},
    {"host key", &Offer::hostKeys, SSH_OPTIONS_HOSTKEYS, &AlgorithmLists::hostKeys},
    {"cipher out", &Offer::ciphersOut, SSH_OPTIONS_CIPHERS_C_S, &AlgorithmLists::ciphers},
    {"cipher in", &Offer::ciphersIn, SSH_OPTIONS_CIPHERS_S_C, &AlgorithmLists::ciphers},
    {"mac out", &Offer::macsOut, SSH_OPTIONS_HMAC_C_S, &AlgorithmLists::macs},
    {"mac in", &Offer::macsIn, SSH_OPTIONS_HMAC_S_C, &AlgorithmLists::macs},
};

// ours must be plain's list with added inserted after libssh's own names and
// before the markers libssh appends itself (names it refuses as an option).
void ExpectAppended(const Slot& slot, const Names& plain, const Names& ours, const Names& added) {
  SCOPED_TRACE(slot.name);
  ASSERT_EQ(ours.size(), plain.size() + added.size());
  std::size_t at = 0;
  while (at < plain.size() && ours[at] == plain[at]) ++at;
  EXPECT_EQ(Names(ours.begin() + static_cast<long>(at), ours.begin() + static_cast<long>(at + added.size())), added);
  EXPECT_EQ(Names(ours.begin() + static_cast<long>(at + added.size()), ours.end()),
            Names(plain.begin() + static_cast<long>(at), plain.end()));
  for (std::size_t i = at; i < plain.size(); ++i) EXPECT_TRUE(Refused(slot.option, plain[i])) << plain[i];
}

TEST(SshAlgorithms, LibsshListsComeFirstAndLegacyNamesLast) {
  auto plain = CaptureOffer(Fresh());
  ASSERT_TRUE(plain);
  ssh_session raw = Fresh();
  OfferAlgorithms(raw);
  auto ours = CaptureOffer(raw);
  ASSERT_TRUE(ours);
  for (const Slot& slot : kSlots) {
    ASSERT_FALSE(((*plain).*slot.list).empty()) << slot.name;
    // This libssh takes every legacy name: none may go missing.
    ExpectAppended(slot, (*plain).*slot.list, (*ours).*slot.list, LegacyAlgorithms().*slot.extra);
  }
  ASSERT_TRUE(LibraryDefaults());
  EXPECT_EQ(LibraryDefaults()->kex.size() + 2, plain->kex.size()) << "ext-info-c and kex-strict are markers";
}

TEST(SshAlgorithms, RefusedAndKnownNamesAreLeftOutWithoutHarm) {
  struct Case {
    const char* what;
    AlgorithmLists extra;
    AlgorithmLists added;
  } cases[] = {
      {"every name refused", {{"no-such-kex"}, {"no-such-key"}, {"blowfish-cbc"}, {"hmac-md5"}}, {}},
      {"refused beside taken",
       {{"no-such-kex", "diffie-hellman-group1-sha1"}, {"ssh-rsa", "no-such-key"},
        {"blowfish-cbc", "3des-cbc"}, {"hmac-md5", "hmac-sha1"}},
       {{"diffie-hellman-group1-sha1"}, {"ssh-rsa"}, {"3des-cbc"}, {"hmac-sha1"}}},
      {"names libssh offers already are not repeated",
       {{"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr", "aes128-cbc"}, {"hmac-sha2-256"}},
       {{}, {}, {"aes128-cbc"}, {}}},
      {"nothing extra", {}, {}},
  };
  auto plain = CaptureOffer(Fresh());
  ASSERT_TRUE(plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ssh_session raw = Fresh();
    OfferAlgorithms(raw, c.extra);
    auto ours = CaptureOffer(raw);
    ASSERT_TRUE(ours);
    for (const Slot& slot : kSlots) ExpectAppended(slot, (*plain).*slot.list, (*ours).*slot.list, c.added.*slot.extra);
  }
}

TEST(SshAlgorithms, CapturingLeavesNoDescriptorBehind) {
  ASSERT_TRUE(LibraryDefaults());
  const int before = OpenFds();
  for (int i = 0; i < 20; ++i) {
    ssh_session raw = Fresh();
    OfferAlgorithms(raw);
    ASSERT_TRUE(CaptureOffer(raw));
  }
  EXPECT_EQ(OpenFds(), before);
}

// The wire form of a packet: length, padding length, payload, padding.
std::string Packet(const std::string& payload, std::uint8_t padding = 4) {
  std::string body = std::string(1, static_cast<char>(padding)) + payload + std::string(padding, '\0');
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
  return out + body;
}
std::string NameList(const std::string& text) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((text.size() >> shift) & 0xff);
  return out + text;
}
std::string KexInit(std::uint8_t type = 20) {
  std::string p(1, static_cast<char>(type));
  p += std::string(16, 'c');  // cookie
  for (const char* list : {"k1,k2", "h1", "c1,,c2,", "c3", "m1", "m2", "none", "none", "", ""}) p += NameList(list);
  return p + std::string(1, '\0') + std::string(4, '\0');
}

TEST(SshAlgorithms, ParsesOnlyAWholeKexInitPacket) {
  const Offer expected{{"k1", "k2"}, {"h1"}, {"c1", "c2"}, {"c3"}, {"m1"}, {"m2"}};
  const std::string good = Packet(KexInit());
  std::string oversized(4, '\0');
  oversized[1] = '\x01';  // 65536 bytes, more than a packet may hold
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
  } cases[] = {
      {"whole packet", good, true},
      {"bytes past the packet", good + "SSH-tail", true},
      {"one byte short", good.substr(0, good.size() - 1), false},
      {"length only", good.substr(0, 4), false},
      {"empty", "", false},
      {"another message", Packet(KexInit(21)), false},
      {"padding as long as the packet", std::string("\0\0\0\x05\x05\x14xxx", 9), false},
      {"name-list longer than the payload", Packet(std::string(1, '\x14') + std::string(16, 'c') + NameList("k1").substr(0, 5)), false},
      {"length beyond any packet", oversized + std::string(65536, '\0'), false},
  };
  for (const Case& c : cases) {
    auto offer = ParseKexInit(c.bytes);
    EXPECT_EQ(offer.has_value(), c.parses) << c.what;
    if (offer && c.parses) {
      EXPECT_EQ(*offer, expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace rq::testing
