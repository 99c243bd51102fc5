#include "profile/json_document.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace rq::profile::jsondoc {
namespace {

using namespace std::string_literals;

struct GrammarCase {
  std::string text;
  bool accepted;
  std::string error = "";  // a part of the error text when refused
};

// Exactly one well-formed value and nothing after it; what the text holds is
// not judged until a caller reads it.
TEST(Document, AcceptsExactlyWellFormedJson) {
  const GrammarCase cases[] = {
      {"null", true},
      {" \t\r\n{} \n", true},
      {R"({"a": [1, -0, 0.5, -1.25e-3, 1E+2, true, false, null, "", {}]})", true},
      {"\xEF\xBB\xBF{}", true},                              // a leading byte-order mark is skipped
      {"\xEF\xBB\xBF", false, "unexpected end of JSON input"},
      {" \xEF\xBB\xBF{}", false, "invalid character '\\xef' looking for beginning of value at offset 1"},
      {"{}\xEF\xBB\xBF", false, "after top-level value at offset 2"},
      {"", false, "unexpected end of JSON input"},
      {"  ", false, "unexpected end of JSON input"},
      {"{}\0 garbage"s, false, "invalid character '\\x00' after top-level value at offset 2"},
      {"{}\0"s, false, "'\\x00' after top-level value"},
      {"{\"a\": 1\0}"s, false, "'\\x00' after object key:value pair"},
      {"\"a\0b\""s, false, "'\\x00' in string literal at offset 2"},
      {"{} x", false, "'x' after top-level value at offset 3"},
      {"1 2", false, "after top-level value"},
      {"{}}", false, "after top-level value"},
      {"{", false, "unexpected end of JSON input"},
      {R"({"a")", false, "unexpected end of JSON input"},
      {R"({"a" 1})", false, "'1' after object key at offset 5"},
      {R"({"a":})", false, "'}' looking for beginning of value"},
      {R"({"a":1,})", false, "'}' looking for beginning of object key string"},
      {"{1:2}", false, "'1' looking for beginning of object key string"},
      {"{'a':2}", false, "'\\'' looking for beginning of object key string"},
      {"[1,]", false, "']' looking for beginning of value"},
      {"[,1]", false, "',' looking for beginning of value"},
      {"[1 2]", false, "'2' after array element"},
      {"[1}", false, "'}' after array element"},
      {"\f{}", false, "'\\x0c' looking for beginning of value"},
      {"01", false, "'1' after top-level value"},
      {"-", false, "unexpected end of JSON input"},
      {"-a", false, "'a' in numeric literal"},
      {"+1", false, "'+' looking for beginning of value"},
      {".5", false, "'.' looking for beginning of value"},
      {"1.", false, "unexpected end of JSON input"},
      {"[1.e5]", false, "'e' after decimal point in numeric literal"},
      {"[1e]", false, "']' in exponent of numeric literal"},
      {"[1e+]", false, "']' in exponent of numeric literal"},
      {"0x10", false, "'x' after top-level value"},
      {"NaN", false, "'N' looking for beginning of value"},
      {"[Infinity]", false, "'I' looking for beginning of value"},
      {"tru", false, "unexpected end of JSON input"},
      {"[trUe]", false, "'U' in literal true"},
      {"nulll", false, "'l' after top-level value"},
      {R"("\x")", false, "'x' in string escape code at offset 2"},
      {R"("\u12")", false, "'\"' in \\u hexadecimal character escape"},
      {R"("\u12G4")", false, "'G' in \\u hexadecimal character escape"},
      {"\"a\tb\"", false, "'\\x09' in string literal"},
      {"\"a\x7f\"", true},
      {"\"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\"", true},
      {"\"\xC0\xAF\"", false, "invalid UTF-8 in string literal at offset 1"},   // overlong
      {"\"\xED\xA0\x80\"", false, "invalid UTF-8 in string literal"},           // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false, "invalid UTF-8 in string literal"},       // beyond U+10FFFF
      {"\"\xE2\x82\"", false, "invalid UTF-8 in string literal"},               // cut short
      {"\"\x80\"", false, "invalid UTF-8 in string literal"},
      {R"(["\ud800", "\udc00", "\ud800\u0041", "\u0000"])", true},  // well-formed; decoded only when read
      {"[1e400, -1e400, 1e-400, 123456789012345678901234567890]", true},
  };
  for (const auto& c : cases) {
    auto doc = Document::Read(c.text);
    ASSERT_EQ(doc.has_value(), c.accepted) << ::testing::PrintToString(c.text);
    if (!c.accepted) {
      EXPECT_NE(doc.error().Text().find(c.error), std::string::npos)
          << ::testing::PrintToString(c.text) << " -> " << doc.error().Text();
    }
  }
}

// Texts at the size limit, without 4 GiB of memory: address space only,
// whose untouched pages read as NUL bytes. The reader looks at the size
// first, then at the first byte, which it refuses as it refuses any NUL.
TEST(Document, SizeLimitIsFourGibibytesLessOneByte) {
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  void* space = ::mmap(nullptr, kLimit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space";
  const char* text = static_cast<const char*>(space);
  const std::pair<std::size_t, std::string> cases[] = {
      {kLimit - 1, "invalid character '\\x00' looking for beginning of value at offset 0"},
      {kLimit, "invalid character '\\x00' looking for beginning of value at offset 0"},
      {kLimit + 1, "document of 4 GiB or more"},
  };
  for (const auto& [size, error] : cases) {
    auto doc = Document::Read(std::string_view(text, size));
    ASSERT_FALSE(doc) << size;
    EXPECT_EQ(doc.error().Text(), error) << size;
  }
  ::munmap(space, kLimit + 1);
}

TEST(Document, NestingIsBounded) {
  const std::pair<std::size_t, bool> cases[] = {{1, true}, {kMaxDepth, true}, {kMaxDepth + 1, false}, {100000, false}};
  for (const auto& [depth, accepted] : cases) {
    for (const char* open : {"[", "{\"k\":"}) {
      std::string text;
      for (std::size_t i = 0; i < depth; ++i) text += open;
      text += "0";
      for (std::size_t i = 0; i < depth; ++i) text += open[0] == '[' ? "]" : "}";
      auto doc = Document::Read(text);
      ASSERT_EQ(doc.has_value(), accepted) << depth << open;
      if (!accepted) {
        EXPECT_EQ(doc.error().Text(), "nesting deeper than 256 levels");
      }
    }
  }
}

TEST(Document, StringsDecodeWhenRead) {
  const std::pair<std::string, std::string> decoded[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", "a\0b"s},
  };
  for (const auto& [text, want] : decoded) {
    auto doc = Document::Read(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->Root().Text().value(), want) << text;
  }
  const std::pair<std::string, std::string> unpaired[] = {
      {R"("\ud800")", "string holds an unpaired surrogate \\ud800 at offset 1"},
      {R"("x\uDC00")", "string holds an unpaired surrogate \\uDC00 at offset 2"},
      {R"("\ud800\u0041")", "string holds an unpaired surrogate \\ud800 at offset 1"},
      {R"("\ud800x")", "string holds an unpaired surrogate \\ud800 at offset 1"},
      {R"("\ud800\ud800\udc00")", "string holds an unpaired surrogate \\ud800 at offset 1"},
      {R"("\ud83d\ude00\ude00")", "string holds an unpaired surrogate \\ude00 at offset 13"},
  };
  for (const auto& [text, want] : unpaired) {
    auto doc = Document::Read(text);
    ASSERT_TRUE(doc) << text;
    auto value = doc->Root().Text();
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().Text(), want);
  }
}

TEST(Document, NumbersDecodeWhenRead) {
  struct Case {
    std::string text;
    std::optional<double> real;           // absent: out of a double's range
    std::optional<std::int64_t> integer;  // absent: not a 64-bit integer
  };
  const std::string zeros(400, '0');
  const Case cases[] = {
      {"22", 22, 22},
      {"-0", -0.0, 0},
      {"22.5", 22.5, std::nullopt},
      {"1e3", 1000, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt},
      {"1.7976931348623159e308", std::nullopt, std::nullopt},
      {"1" + zeros, std::nullopt, std::nullopt},
      {"0.0001e312", 1e308, std::nullopt},
      {"1.7976931348623157e308", 1.7976931348623157e308, std::nullopt},
      {"1e-400", 0.0, std::nullopt},
      {"-1e-400", -0.0, std::nullopt},
      {"0." + zeros + "1", 0.0, std::nullopt},
      {"0e99999999999999999999", 0.0, std::nullopt},
      {"1" + zeros + "e-500", 1e-100, std::nullopt},
      {"4e-320", 4e-320, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = Document::Read(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto real = doc->Root().Double();
    ASSERT_EQ(real.has_value(), c.real.has_value()) << c.text;
    if (c.real) {
      EXPECT_EQ(*real, *c.real) << c.text;
      EXPECT_EQ(std::signbit(*real), std::signbit(*c.real)) << c.text;
    } else {
      EXPECT_TRUE(real.error().Text().ends_with(" as a double: out of range")) << real.error().Text();
    }
    auto integer = doc->Root().Integer();
    ASSERT_EQ(integer.has_value(), c.integer.has_value()) << c.text;
    if (c.integer) {
      EXPECT_EQ(*integer, *c.integer) << c.text;
    }
  }
  EXPECT_EQ(Document::Read("22.5")->Root().Integer().error().Text(), "cannot decode number 22.5 as an integer");
  EXPECT_EQ(Document::Read("9223372036854775808")->Root().Integer().error().Text(),
            "cannot decode number 9223372036854775808 as a 64-bit integer");
  EXPECT_EQ(Document::Read("1" + zeros)->Root().Double().error().Text(),
            "cannot decode number 1" + zeros.substr(0, 63) + "... as a double: out of range");
}

TEST(Document, MembersInOrderAndTheLaterKeyFound) {
  auto doc = Document::Read(R"({"a": 1, "b": [2, {"c": 3}], "\u0061": 4, "a\u0000": 5, "\ud800": 6})");
  ASSERT_TRUE(doc);
  Value root = doc->Root();
  ASSERT_EQ(root.Size(), 5u);
  EXPECT_EQ(root.Key(2).Text().value(), "a");
  EXPECT_EQ(root.Member(2).Raw(), "4");
  EXPECT_EQ(root.Find("a")->Raw(), "4");
  EXPECT_EQ(root.Find("a\0"s)->Raw(), "5");
  EXPECT_FALSE(root.Find("c"));
  Value list = root.Find("b").value();
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.Element(0).Raw(), "2");
  EXPECT_EQ(list.Element(1).Find("c")->Raw(), "3");
  EXPECT_FALSE(list.Find("c"));
  EXPECT_STREQ(list.KindName(), "array");
  EXPECT_EQ(root.Key(4).Raw(), R"("\ud800")");
}

}  // namespace
}  // namespace rq::profile::jsondoc
