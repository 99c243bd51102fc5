// Commands that the device's line editor cannot take as typed (too long a
// line, or bytes it treats as keys): the command is written into a script
// file on the device in printf pieces on short lines of printable ASCII, and
// the shell sources the file. Pure text, so it can be tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::transport::telnet {

// Longest line typed to the device's shell, its wrapper included. busybox's
// line editor keeps FEATURE_EDITING_MAX_LEN - 1 bytes of a line (1,023 by
// default, 511 in some vendors' builds), drops the rest and runs what it kept.
inline constexpr std::size_t kLineLimit = 400;
// Most typed in one round trip, wrapper included, within the 4 KiB that a
// terminal's input buffer holds: the device takes about 20 ms for a round
// trip however short, so pieces travel several lines at a time.
inline constexpr std::size_t kBatchLimit = 4096;
// Longest command carried: its pieces take about a second per 64 KiB of
// plain text, four times that for binary bytes.
inline constexpr std::size_t kMaxCommandBytes = 256 * 1024;

// Why the command cannot be sent at all (a NUL byte, too long), or nothing.
std::optional<std::string> Refusal(std::string_view command);
// Whether the command goes out typed in its wrapper lines: it holds only
// printable ASCII and line breaks, every wrapped line is within kLineLimit,
// and all of it within kBatchLimit.
bool TypedAsIs(std::string_view command);

// A script path of its own in the device's /tmp.
std::string ScriptPath(std::int64_t unique, std::uint32_t random);
// The script's text: it removes itself first (the shell keeps reading the
// open file), so no run leaves it behind, whatever the command does; then
// the command, run in the sourcing shell as a typed command would be.
std::string ScriptText(std::string_view path, std::string_view command);
// Commands that write content into path byte for byte, each of a few lines
// of at most kLineLimit bytes once wrapped and at most kBatchLimit bytes in
// all; the first creates the file. Each fails when a piece does not reach it.
std::vector<std::string> WriteCommands(std::string_view path, std::string_view content);
// The command that runs the script: its status is the command's.
std::string SourceCommand(std::string_view path);

}  // namespace rq::transport::telnet
