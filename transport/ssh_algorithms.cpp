#include "transport/ssh_algorithms.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <libssh/libssh.h>

#include "transport/socket_util.h"

namespace rq::transport::ssh {
namespace {

using namespace std::chrono_literals;

// Longest single wait for the probe's next bytes, after a libssh step that
// wrote nothing; bytes from libssh end it at once.
constexpr auto kProbeSlice = 10ms;
// RFC 4253 6.1: a packet of more than this may be refused.
constexpr std::uint32_t kMaxPacket = 35000;
constexpr unsigned char kMsgKexInit = 20;
constexpr std::size_t kCookieSize = 16;

// Where each list sits in an Offer, the option that sets it, and the legacy
// names it takes.
struct Slot {
  ssh_options_e option;
  std::vector<std::string> Offer::*offered;
  std::vector<std::string> AlgorithmLists::*extra;
};
constexpr Slot kSlots[] = {
    {SSH_OPTIONS_KEY_EXCHANGE, &Offer::kex, &AlgorithmLists::kex},
    {SSH_OPTIONS_HOSTKEYS, &Offer::hostKeys, &AlgorithmLists::hostKeys},
    {SSH_OPTIONS_CIPHERS_C_S, &Offer::ciphersOut, &AlgorithmLists::ciphers},
    {SSH_OPTIONS_CIPHERS_S_C, &Offer::ciphersIn, &AlgorithmLists::ciphers},
    {SSH_OPTIONS_HMAC_C_S, &Offer::macsOut, &AlgorithmLists::macs},
    {SSH_OPTIONS_HMAC_S_C, &Offer::macsIn, &AlgorithmLists::macs},
};

// Asks a session of its own whether libssh takes a name alone, so that a
// refusal leaves no trace (and no error text) on the session being set up.
class Scratch {
 public:
  Scratch() : raw_(ssh_new()) {}
  ~Scratch() {
    if (raw_) ssh_free(raw_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool Takes(ssh_options_e option, const std::string& name) {
    return raw_ && ssh_options_set(raw_, option, name.c_str()) == SSH_OK;
  }

 private:
  ssh_session raw_;
};

std::string Join(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
  return list;
}

// Reads the wire's big-endian numbers and name-lists, never past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> U32() {
    if (bytes_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes_[static_cast<std::size_t>(i)]);
    bytes_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> Take(std::size_t n) {
    if (bytes_.size() < n) return std::nullopt;
    auto part = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return part;
  }
  std::optional<std::vector<std::string>> NameList() {
    auto length = U32();
    if (!length) return std::nullopt;
    auto text = Take(*length);
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= text->size();) {
      std::size_t end = std::min(text->find(',', start), text->size());
      if (end > start) names.emplace_back(text->substr(start, end - start));
      start = end + 1;
    }
    return names;
  }

 private:
  std::string_view bytes_;
};

// The packet that follows the client's version line in what it sent.
std::optional<Offer> OfferIn(std::string_view sent) {
  if (!sent.starts_with("SSH-")) return std::nullopt;
  auto eol = sent.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  return ParseKexInit(sent.substr(eol + 1));
}

// Closes fd unless libssh has closed it already; the number may by now belong
// to another file, which then has another identity.
void CloseIfStill(int fd, const struct stat& was) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino) ::close(fd);
}

}  // namespace

const AlgorithmLists& LegacyAlgorithms() {
  static const AlgorithmLists lists{
      {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"},
      {"ssh-rsa"},
      {"aes256-cbc", "aes192-cbc", "aes128-cbc", "3des-cbc"},
      // With a CBC cipher a MAC must match too, and old servers know no SHA-2.
      {"hmac-sha1"},
  };
  return lists;
}

std::optional<Offer> ParseKexInit(std::string_view bytes) {
  Reader packet(bytes);
  auto length = packet.U32();
  if (!length || *length > kMaxPacket) return std::nullopt;
  auto body = packet.Take(*length);
  if (!body || body->empty()) return std::nullopt;
  const auto padding = static_cast<unsigned char>((*body)[0]);
  if (padding >= body->size()) return std::nullopt;
  Reader payload(body->substr(1, body->size() - 1 - padding));
  auto type = payload.Take(1);
  if (!type || static_cast<unsigned char>((*type)[0]) != kMsgKexInit || !payload.Take(kCookieSize))
    return std::nullopt;
  Offer offer;
  for (auto* list : {&offer.kex, &offer.hostKeys, &offer.ciphersOut, &offer.ciphersIn, &offer.macsOut,
                     &offer.macsIn}) {
    auto names = payload.NameList();
    if (!names) return std::nullopt;
    *list = std::move(*names);
  }
  return offer;
}

std::optional<Offer> CaptureOffer(ssh_session raw) {
  if (!raw) return std::nullopt;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ssh_free(raw);
    return std::nullopt;
  }
  sys::UniqueFd ours(pair[0]);
  socket_t theirs = pair[1];
  struct stat theirsWas {};
  ::fstat(theirs, &theirsWas);
  std::optional<Offer> offer;
  // The server's version line waits in the socket before libssh starts.
  static constexpr std::string_view kBanner = "SSH-2.0-rq_probe\r\n";
  if (ssh_options_set(raw, SSH_OPTIONS_FD, &theirs) == SSH_OK &&
      ::send(ours.Get(), kBanner.data(), kBanner.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kBanner.size())) {
    ssh_set_blocking(raw, 0);
    const auto deadline = net::Clock::now() + kOfferWait;
    std::string sent;
    for (;;) {
      const int rc = ssh_connect(raw);
      const std::size_t had = sent.size();
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(ours.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        sent.append(buffer, static_cast<std::size_t>(n));
      offer = OfferIn(sent);
      if (offer || rc == SSH_ERROR || n == 0 || net::Clock::now() >= deadline) break;
      // libssh takes one step per call, and a step may read all the next one
      // needs: after progress the next call comes at once, not after a wait
      // for bytes that only that call would write.
      if (sent.size() > had) continue;
      pollfd p{ours.Get(), POLLIN, 0};
      ::poll(&p, 1, net::RemainingMs(deadline, kProbeSlice));
    }
  }
  ssh_free(raw);  // closes theirs on most paths, not on all
  CloseIfStill(theirs, theirsWas);
  return offer;
}

const std::optional<Offer>& LibraryDefaults() {
  static const std::optional<Offer> defaults = []() -> std::optional<Offer> {
    ssh_session probe = ssh_new();
    if (!probe) return std::nullopt;
    int no = 0;
    // A configuration file or a remembered host key would pose as libssh's
    // own choice (known keys move their types to the front).
    if (ssh_options_set(probe, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(probe, SSH_OPTIONS_HOST, "probe.invalid") != SSH_OK ||
        ssh_options_set(probe, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(probe, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
      ssh_free(probe);
      return std::nullopt;
    }
    auto offer = CaptureOffer(probe);
    if (!offer) return std::nullopt;
    Scratch scratch;
    for (const Slot& slot : kSlots) {
      auto& names = (*offer).*slot.offered;
      std::erase_if(names, [&](const std::string& name) { return !scratch.Takes(slot.option, name); });
    }
    return offer;
  }();
  return defaults;
}

void OfferAlgorithms(ssh_session raw, const AlgorithmLists& extra) {
  const auto& defaults = LibraryDefaults();
  if (!raw || !defaults) return;
  Scratch scratch;
  for (const Slot& slot : kSlots) {
    std::vector<std::string> names = (*defaults).*slot.offered;
    if (names.empty()) continue;  // nothing was read: libssh keeps its own
    for (const auto& name : extra.*slot.extra)
      if (std::ranges::find(names, name) == names.end() && scratch.Takes(slot.option, name)) names.push_back(name);
    // Every name was taken alone, so the list is too; were it refused, libssh
    // would keep the list it has.
    (void)ssh_options_set(raw, slot.option, Join(names).c_str());
  }
}

Negotiated ReadNegotiated(ssh_session raw) {
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  Negotiated n{text(ssh_get_kex_algo(raw)),    {},
               text(ssh_get_cipher_out(raw)),  text(ssh_get_cipher_in(raw)),
               text(ssh_get_hmac_out(raw)),    text(ssh_get_hmac_in(raw))};
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(raw, &key) == SSH_OK && key) {
    n.hostKey = text(ssh_key_type_to_char(ssh_key_type(key)));
    ssh_key_free(key);
  }
  return n;
}

}  // namespace rq::transport::ssh
