#include "transport/telnet_text.h"

#include <charconv>
#include <vector>

#include "i18n/text.h"
#include "transport/transport.h"

namespace rq::transport::telnet {
namespace {

constexpr char kStartSuffix[] = ".run";

std::string_view DropTrailingCr(std::string_view piece) {
  while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  for (;;) {
    auto nl = text.find('\n');
    f(DropTrailingCr(text.substr(0, nl)));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// What a terminal may put inside an echoed line when it wraps it at the
// screen edge (line breaks, a blank and a backspace); blanks of the line
// itself are skipped alike, so matching stays exact in the other characters.
bool IsWrapFiller(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\b'; }

// Where the last echo of the command line ends: the index just past the last
// character of the echoed tail (marker, ".%s\n' $?"), or npos. The last one,
// because a line typed while an earlier command still ran is echoed twice
// (by the terminal at once, by the shell when it reads it) with the earlier
// command's late output between. Fillers are ignored on both sides; a plain
// KMP scan over the filtered text.
std::size_t EchoEnd(std::string_view head, std::string_view markerText) {
  std::string needle;
  for (char c : std::string(markerText) + ".%s\\n' $?")
    if (!IsWrapFiller(c)) needle.push_back(c);
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 0, k = 0; i < head.size(); ++i) {
    char c = head[i];
    if (IsWrapFiller(c)) continue;
    while (k > 0 && c != needle[k]) k = fail[k - 1];
    if (c == needle[k]) ++k;
    if (k == needle.size()) {
      last = i + 1;
      k = fail[k - 1];
    }
  }
  return last;
}

}  // namespace

LoginAnswer AnswerFor(std::string_view text) {
  std::string lower = text::ToLower(text);
  if (lower.find("login:") != std::string::npos || lower.find("username:") != std::string::npos)
    return LoginAnswer::Username;
  if (lower.find("password:") != std::string::npos) return LoginAnswer::Password;
  return LoginAnswer::None;
}

bool ShowsPrompt(std::string_view text, const RE2& prompt) {
  bool seen = false;
  ForEachLine(text, [&](std::string_view piece) {
    if (!seen && RE2::PartialMatch(piece, prompt)) seen = true;
  });
  return seen;
}

std::string MarkerFor(std::int64_t epochMillis) { return "__RQ_DONE__:" + std::to_string(epochMillis); }

std::unique_ptr<RE2> MarkerPattern(std::string_view marker) {
  return std::make_unique<RE2>(RE2::QuoteMeta(marker) + "\\.(\\d+)\\r*\\n");
}

std::unique_ptr<RE2> StartPattern(std::string_view marker) {
  return std::make_unique<RE2>(RE2::QuoteMeta(std::string(marker) + kStartSuffix) + "\\r*\\n");
}

std::string MarkerLine(std::string_view marker) {
  return "printf '\\n" + std::string(marker) + ".%s\\n' $?\r\n";
}

// The start printf also keeps the group valid for a command that is empty or
// only a comment.
std::string CommandLine(std::string_view command, std::string_view marker) {
  return "{ printf '\\n" + std::string(marker) + ".%s\\n' run; " + std::string(command) + "\r\n}; " +
         MarkerLine(marker);
}

Result<Parsed> ParseOutput(std::string_view collected, const RE2& markerPattern, const i18n::Catalogue& catalogue) {
  const std::string clean = StripAnsi(collected);
  re2::StringPiece match[2];
  if (markerPattern.NumberOfCapturingGroups() < 1 ||
      !markerPattern.Match(clean, 0, clean.size(), RE2::UNANCHORED, match, 2))
    return Fail(NewTransportError(catalogue, "transport.telnetExitFailed"));
  std::string_view matched(match[0].data(), match[0].size());
  std::string_view digits(match[1].data(), match[1].size());
  Parsed parsed;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.exitStatus);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Fail(NewTransportError(catalogue, "transport.telnetExitFailed"));

  const std::size_t at = static_cast<std::size_t>(matched.data() - clean.data());
  std::string_view head = text::TrimSpace(std::string_view(clean).substr(0, at));
  const std::string_view markerText = matched.substr(0, matched.rfind('.'));

  // Everything up to the end of the start line, or else of the line that
  // ends the echoed command line, is prompt, echo or an earlier command's
  // late output, however the terminal wrapped the echo.
  std::size_t from = head.find(std::string(markerText) + kStartSuffix);
  if (from == std::string_view::npos) from = EchoEnd(head, markerText);
  if (from != std::string_view::npos) {
    auto nl = head.find('\n', from);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }

  std::string output;
  ForEachLine(head, [&](std::string_view piece) {
    if (text::TrimSpace(piece).empty() || piece.find(markerText) != std::string_view::npos) return;
    if (!output.empty()) output.push_back('\n');
    output.append(piece);
  });
  parsed.output = std::string(text::TrimSpace(output));
  return parsed;
}

}  // namespace rq::transport::telnet
