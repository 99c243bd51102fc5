// The algorithms a libssh session offers: libssh's own preference lists
// first, then what the SSH servers of old routers' stock firmware speak.
// Internal to the transport module.
//
// A router's server of the 2010s (dropbear, old OpenSSH) knows SHA-1 key
// exchanges, ssh-rsa signatures, CBC ciphers and hmac-sha1 only, all of which
// libssh 0.10 leaves out of its defaults. Our user cannot add them as with
// OpenSSH's -o, so every session offers them, at the end of each list: a
// server picks the first name of the client's list that it knows, so a modern
// one never reaches them and negotiates what it would without them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssh_session_struct;

namespace rq::transport::ssh {

// Names per list, each in the order of preference.
struct AlgorithmLists {
  std::vector<std::string> kex, hostKeys, ciphers, macs;
};

// What old routers' servers offer that libssh's defaults lack, the stronger
// first: key exchange, host key, cipher and MAC.
const AlgorithmLists& LegacyAlgorithms();

// Sets raw's lists to libssh's own followed by the names of extra that this
// libssh takes (each tried alone: a name it refuses is left out, never the
// list). Call before ssh_connect. When libssh's lists cannot be read, raw
// keeps them untouched, without extra. Does no I/O on raw; the first call in
// a process blocks up to kOfferWait (see LibraryDefaults).
void OfferAlgorithms(ssh_session_struct* raw, const AlgorithmLists& extra = LegacyAlgorithms());

// The lists of one key-exchange init message (SSH_MSG_KEXINIT), the markers
// that libssh adds to the key exchange list (ext-info-c, ...) included; empty
// names are left out.
struct Offer {
  std::vector<std::string> kex, hostKeys, ciphersOut, ciphersIn, macsOut, macsIn;
  bool operator==(const Offer&) const = default;
};

// A libssh over a socket pair sends its init message within a millisecond;
// the limit only ends the wait for a library that would not.
inline constexpr std::chrono::milliseconds kOfferWait{2000};

// Starts the handshake of raw (not yet connected; this call frees it) over a
// socket pair and reads the lists of the first message it sends. Blocks up to
// kOfferWait. Nothing when raw sends no such message in time.
std::optional<Offer> CaptureOffer(ssh_session_struct* raw);

// libssh's own lists, as a fresh session without configuration files or
// known hosts offers them, less the names it does not take in an option (the
// markers). Read once per process by CaptureOffer, since libssh 0.10 has no
// call that tells them; nothing when that failed.
const std::optional<Offer>& LibraryDefaults();

// One SSH binary packet (length, padding length, payload, padding; RFC 4253)
// holding SSH_MSG_KEXINIT, read up to the lists we use. Nothing when bytes
// hold something else or less than the whole packet; bytes past it are ignored.
std::optional<Offer> ParseKexInit(std::string_view bytes);

// What a connected session agreed on, as libssh reports it; the host key is
// the type of the server's key ("ssh-rsa" for every RSA signature), and the
// key exchange is empty where libssh names none (0.10: group exchanges).
struct Negotiated {
  std::string kex, hostKey, cipherOut, cipherIn, macOut, macIn;
};
// Needs the same care as any call on raw (one thread at a time); no I/O.
Negotiated ReadNegotiated(ssh_session_struct* raw);

}  // namespace rq::transport::ssh
