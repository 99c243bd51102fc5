// The text rules of the telnet shell dialogue, pure so they can be tested
// and fuzzed: login prompts, the end-of-command marker and cutting a
// command's output and exit status out of the terminal text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "i18n/catalogue.h"
#include "i18n/error.h"

namespace rq::transport::telnet {

enum class LoginAnswer { None, Username, Password };
// What to write for one pass of login text (already cleaned of escapes).
LoginAnswer AnswerFor(std::string_view text);
// Whether a line of the text (trailing CRs removed) matches the prompt.
bool ShowsPrompt(std::string_view text, const RE2& prompt);

// "__RQ_DONE__:" and the milliseconds since the Unix epoch.
std::string MarkerFor(std::int64_t epochMillis);
// The marker, ".", the exit status (group 1) and the line break after it.
// The line break is required so a status split across reads ("1" | "27")
// is never taken for a shorter one.
std::unique_ptr<RE2> MarkerPattern(std::string_view marker);
// The start line: a line break, the marker, ".run" and a line break, which
// the group prints once the shell has read the whole command and runs it.
// Its echo shows ".%s" after the marker, never ".run".
std::unique_ptr<RE2> StartPattern(std::string_view marker);
// The lines sent for a command: a brace group that prints the start line,
// then runs the command, closed by the marker line. The marker's printf
// stands on a line of its own, so no comment or other text of the command
// reaches it, and it runs right after the command, with no prompt between,
// printing a line break, the marker, ".", the command's exit status and a
// line break. A command that leaves the shell waiting for more (an open
// quote) shows neither.
std::string CommandLine(std::string_view command, std::string_view marker);
// The marker line alone, for a shell that is back at its prompt.
std::string MarkerLine(std::string_view marker);
// Brings the shell back to its prompt from a running command or an
// unfinished line: a quote and Enter first, because some shells end their
// session on a ^C at an idle prompt but not inside an unfinished line; then
// ^C. A running command's terminal drops the quoted line with the ^C.
inline constexpr std::string_view kInterrupt = "'\r\n\x03";

struct Parsed {
  std::string output;
  std::int64_t exitStatus = 0;
};
// Cuts the output and exit status out of everything collected for one
// command: the output is what came between the start line and the marker.
// Without a start line, the shell's echo of the command line is dropped even
// when the terminal wrapped it over several lines. Fails with
// "transport.telnetExitFailed".
Result<Parsed> ParseOutput(std::string_view collected, const RE2& markerPattern, const i18n::Catalogue& catalogue);

}  // namespace rq::transport::telnet
