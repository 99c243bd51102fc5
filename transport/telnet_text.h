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
// The line sent for a command: it prints a line break, the marker, ".",
// the exit status and a line break after the command.
std::string CommandLine(std::string_view command, std::string_view marker);

struct Parsed {
  std::string output;
  std::int64_t exitStatus = 0;
};
// Cuts the output and exit status out of everything collected for one
// command. The shell's echo of the command line is dropped even when the
// terminal wrapped it over several lines. Fails with "transport.telnetExitFailed".
Result<Parsed> ParseOutput(std::string_view collected, const RE2& markerPattern, const i18n::Catalogue& catalogue);

}  // namespace rq::transport::telnet
