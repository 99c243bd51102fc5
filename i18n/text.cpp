#include "i18n/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace rq::text {
namespace {

// Decodes one code point at s[i]; invalid bytes come out as U+FFFD, one each.
char32_t Next(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void Append(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));  // four bytes always suffice
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

template <class F>
std::string Map(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) Append(out, f(Next(s, i)));
  return out;
}

}  // namespace

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view TrimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!IsSpace(Next(s, i)) || i != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!IsSpace(Next(s, i))) break;
    begin = i;
  }
  return TrimRightSpace(s.substr(begin));
}

std::string ToLower(std::string_view s) {
  return Map(s, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
}

std::string ToUpper(std::string_view s) {
  return Map(s, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
}

std::string Capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  std::string out;
  Append(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(Next(s, i)))));
  return out + ToLower(s.substr(i));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace rq::text
