// Unicode-aware text helpers (UTF-8 in, UTF-8 out): white space is the
// Unicode White_Space property, case mapping is Unicode simple case mapping.
#pragma once

#include <string>
#include <string_view>

namespace rq::text {

bool IsSpace(char32_t c);
// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// The first character upper-cased and every other one lower-cased.
std::string Capitalize(std::string_view s);
// ASCII-only case folding equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace rq::text
