// printf-style message formatting shared by the catalogue texts, the journal
// views, keyed errors and the parser's error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rq {

// An argument that stands for its value humanised into the display language
// when the message is shown (see profile::Humanize).
struct Label {
  std::string value;
  bool operator==(const Label&) const = default;
};

// A message argument: a whole number, a text or a Label.
using Arg = std::variant<std::int64_t, std::string, Label>;
using Args = std::vector<Arg>;

// Fills format with args in order:
//   "%s" and "%w" take a text; "%d" a whole number; "%%" prints "%".
//   A number under "%s" prints in decimal; a text under "%d" prints as it is
//   (so a port written as "22.5" still reads naturally); a Label prints its value.
//   A placeholder without an argument stays as written; any other "%x" stays
//   as written and takes no argument.
//   Surplus arguments are appended as ": a, b" so nothing is silently lost.
std::string Format(std::string_view format, const Args& args);

// As Format, except that every "%w" stands for cause and takes no argument;
// a format without "%w" gets cause appended after any surplus arguments.
// The cause is inserted as it is, never read as a format.
std::string FormatWrapped(std::string_view format, const Args& args, std::string_view cause);

// The text form of one argument as "%s" prints it.
std::string ArgText(const Arg& arg);

}  // namespace rq
