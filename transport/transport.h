// The device connection: one interface for SSH and telnet, the factory that
// picks the implementation from a connection spec, and the helpers that every
// implementation and the step handlers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "i18n/catalogue.h"
#include "i18n/error.h"
#include "i18n/journal.h"
#include "profile/model.h"

namespace rq::transport {

// Seconds, or absent for the implementation's default.
using Timeout = std::optional<std::int64_t>;

// Most output one command may return: a runaway command (cat /dev/zero) is
// ended with an error instead of filling the memory before its time-out.
inline constexpr std::size_t kMaxCommandOutput = std::size_t{16} << 20;

// One conversation with the device. Used by one run worker at a time; every
// call blocks until it is done or its time-out passes.
class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the connection and logs in; journals the connected line on success.
  virtual Status Connect() = 0;
  // Closes whatever is open; harmless when repeated.
  virtual void Disconnect() = 0;
  virtual Status DownloadFile(const std::string& devicePath, const std::string& localPath, Timeout timeout) = 0;
  // The command's output trimmed at both ends; empty whenever an error is returned.
  virtual Result<std::string> RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                         bool allowDisconnect) = 0;
  virtual Status UploadFile(const std::string& localPath, const std::string& devicePath, Timeout timeout) = 0;
};

// Makes the transport named by spec.transport ("ssh" or "telnet", exactly).
// catalogue may be null (then Russian); journal may be absent. Does not connect.
Result<std::unique_ptr<Transport>> NewTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                profile::Endpoint endpoint, Journal journal,
                                                const i18n::Catalogue* catalogue);

// A keyed transport error whose message is the key's text in catalogue,
// formatted with args.
Error NewTransportError(const i18n::Catalogue& catalogue, std::string_view key, Args args = {},
                        std::optional<Error> cause = std::nullopt);
// A transport error around a library or system error; its text is the cause's.
Error WrapError(Error cause);
inline Error WrapError(std::string causeText) { return WrapError(Error::Plain(std::move(causeText))); }

// A single-quoted shell word: '' for the empty text, ' inside as '"'"'.
std::string ShellQuote(std::string_view text);
// A device path as one shell word that no applet can read as an option:
// ShellQuote, with "./" before a path that begins with "-".
std::string ShellPath(std::string_view path);
// The directory of a device path ("" for "/x" and "x"); backslashes count as slashes.
std::string RemoteDir(std::string_view path);
// Whether a command is expected to end the connection (reboot, mtd -r).
bool IsRebootCommand(std::string_view command);
// Terminal control sequences (ESC [ ... final byte); compiled once, shared read-only.
const RE2& AnsiEscapePattern();
// Deletes every terminal control sequence.
std::string StripAnsi(std::string_view text);

}  // namespace rq::transport
