#include "workflow/transforms.h"

#include <limits>
#include <map>

#include "tests/workflow/handler_fixture.h"
#include "workflow/templates.h"

namespace rq::testing {
namespace {

using workflow::RandomizeField;

class TransformsTest : public HandlerTest {
 protected:
  // The way both patch steps run a list: the file's bytes edited in place.
  Result<Bytes> Apply(Bytes buffer, const json& list) {
    holder_ = json{{"actions", list}};
    if (auto done = workflow::TransformInPlace(R(), buffer, workflow::ObjectList(holder_, "actions")); !done)
      return Fail(done.error());
    return buffer;
  }
  Result<std::string> Apply(std::string_view input, const json& one) {
    auto out = Apply(B(input), json::array({one}));
    if (!out) return Fail(out.error());
    return S(*out);
  }
  json holder_;
};

struct PatternCase {
  std::string input;
  json transform;
  std::string expected;
};

using namespace std::string_literals;

TEST_F(TransformsTest, ConstantAfterPattern) {
  const json sn = {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "SN="}, {"value", "ABC"}};
  auto with = [&](json extra) {
    json t = sn;
    t.update(extra);
    return t;
  };
  const PatternCase cases[] = {
      {"SN=123456\0"s, sn, "SN=ABC\0\0\0\0"s},
      {"SN=12\0"s, with({{"value", "ABCDEFGH"}}), "SN=AB\0"s},
      {"xSN=123456\0y"s, with({{"value", "ABCDEFGH"}}), "xSN=ABCDEF\0y"s},
      {"SN=123\0"s, with({{"pattern_ascii", ""}, {"pattern_hex", "534E3D"}}), "SN=ABC\0"s},
      {"SN=123\0"s, with({{"pattern_ascii", ""}, {"pattern_hex", "534e3d"}}), "SN=ABC\0"s},
      {"SN=123\0ZZ=1\0"s, with({{"pattern_hex", "5A5A3D"}}), "SN=ABC\0ZZ=1\0"s},  // ascii wins
      {"SN=11\0-SN=2222\0"s, sn, "SN=AB\0-SN=ABC\0\0"s},
      {"SN=\0SN=1234\0"s, sn, "SN=\0SN=ABC\0\0"s},                 // an empty field is passed over
      {"SN=SN=99\0"s, sn, "SN=ABC\0\0\0"s},                        // no match looked for inside a field
      {"SN=12345\0"s, with({{"value", "SN=Q"}}), "SN=SN=Q\0\0"s},  // nor in what was written there
      {"data SN="s, sn, "data SN="s},                              // marker at the very end
      {"SN=12 SN=34\0"s, sn, "SN=ABC\0\0\0\0\0\0"s},               // one field up to the terminator
      {"SN=12 and SN=34"s, sn, "SN=12 and SN=34"s},                // no 0 byte at all
      {"SN=12\0SN=34"s, sn, "SN=AB\0SN=34"s},                      // the last match has no terminator
      {"no marker\0"s, sn, "no marker\0"s},
      {"xxSN"s, sn, "xxSN"s},  // a marker cut off by the end
      // A marker whose first byte fills the buffer (flash padding).
      {std::string(300, '\xFF') + "\xFF\xFE"
                                  "12\0\xFF\xFE"
                                  "3\0"s,
       with({{"pattern_ascii", ""}, {"pattern_hex", "fffe"}}),
       std::string(300, '\xFF') + "\xFF\xFE"
                                  "AB\0\xFF\xFE"
                                  "A\0"s},
      {"SN=1\0"s, with({{"value", nullptr}}), "SN=\0\0"s},
  };
  for (const auto& c : cases) {
    auto out = Apply(c.input, c.transform);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, c.expected) << c.transform.dump() << " on " << json(c.input).dump();
  }
}

// The field scan done the plain way: each position in turn, no search shortcuts.
std::string PlainReplace(std::string buf, const std::string& marker, const std::string& value) {
  std::size_t pos = 0;
  while (pos < buf.size()) {
    std::size_t hit = std::string::npos;
    for (std::size_t i = pos; i + marker.size() <= buf.size() && hit == std::string::npos; ++i)
      if (buf.compare(i, marker.size(), marker) == 0) hit = i;
    if (hit == std::string::npos) break;
    const std::size_t start = hit + marker.size();
    const std::size_t end = buf.find('\0', start);
    if (end == std::string::npos) break;
    for (std::size_t i = start; i < end; ++i) buf[i] = i - start < value.size() ? value[i - start] : '\0';
    pos = end + 1;
  }
  return buf;
}

// Buffers full of near-misses (flash padding) make the search change strategy
// part-way; the result must not depend on where that happens.
TEST_F(TransformsTest, MarkerSearchAgreesWithAPlainScan) {
  const char alphabet[] = {'\xFF', '\xFF', '\xFF', '\xFE', '\0', 'A'};
  const std::string markers[] = {"\xFF", "\xFF\xFE", "\xFF\xFF\xFE", "\xFE\xFF", "A\xFF\xFF\xFF"};
  std::uint32_t seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 400; ++round) {
    std::string buf(next() % 3000, '\0');
    for (char& c : buf) c = alphabet[next() % sizeof alphabet];
    const std::string& marker = markers[round % std::size(markers)];
    const json t = {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", marker}, {"value", "v"}};
    auto out = Apply(buf, t);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(*out, PlainReplace(buf, marker, "v")) << "round " << round;
  }
}

TEST_F(TransformsTest, EmptyOrMalformedMarkersAreRefused) {
  const std::pair<json, std::string> cases[] = {
      {{{"pattern_ascii", ""}}, "the marker is empty"},
      {{{"pattern_hex", ""}}, "the marker is empty"},
      {{{"pattern_hex", "534"}}, "pattern_hex `534` is not hexadecimal: odd number of digits (3)"},
      {{{"pattern_hex", "53 4E"}}, "invalid character ' ' at position 2"},
      {{{"pattern_hex", "0x53"}}, "invalid character 'x' at position 1"},
  };
  for (std::string type : {"replace_constant_after_pattern", "replace_random_after_pattern"}) {
    for (const auto& [fields, text] : cases) {
      json t = fields;
      t["type"] = type;
      auto out = Apply("S\0"s, t);
      ASSERT_FALSE(out) << t.dump();
      EXPECT_EQ(out.error().Key(), "");
      EXPECT_THAT(out.error().Text(), ::testing::HasSubstr("transform `" + type + "`: "));
      EXPECT_THAT(out.error().Text(), ::testing::HasSubstr(text));
    }
  }
}

TEST_F(TransformsTest, RandomAfterPatternKeepsLengthTerminatorAndCharset) {
  struct Case {
    json fields;
    std::string kept;  // the field's start that must stay
    std::string set;
  };
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Case cases[] = {
      {{{"randomize_suffix_length", 4}}, "AB12", alnum},
      {{{"randomize_suffix_length", 8}}, "", alnum},
      {{{"randomize_suffix_length", 0}}, "", alnum},
      {{{"randomize_suffix_length", -1}}, "", alnum},
      {{{"randomize_suffix_length", 100}}, "", alnum},
      {{{"charset", "hex"}}, "", "0123456789abcdef"},
      {{{"charset", "digits"}, {"randomize_suffix_length", 2}}, "AB12CD", "0123456789"},
      {{{"charset", "alpha"}}, "", alnum.substr(0, 52)},
      {{{"charset", "HEX"}}, "", alnum},
  };
  for (const auto& c : cases) {
    json t = c.fields;
    t["type"] = "replace_random_after_pattern";
    t["pattern_ascii"] = "ID:";
    auto out = Apply("ID:AB12CD34\0tail"s, t);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(out->size(), 16u);
    EXPECT_EQ(out->substr(0, 3 + c.kept.size()), "ID:" + c.kept) << t.dump();
    EXPECT_EQ(out->substr(11), "\0tail"s);
    for (char ch : out->substr(3 + c.kept.size(), 8 - c.kept.size()))
      EXPECT_NE(c.set.find(ch), std::string::npos) << t.dump() << " gave " << ch;
  }
}

// A source that hands out the given bytes in a cycle.
workflow::RandomFill Cycle(Bytes bytes) {
  return [bytes, i = std::size_t{0}](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = bytes[i++ % bytes.size()];
    return true;
  };
}

TEST(RandomizeField, RejectsTheBiasedTopOfTheByteRange) {
  // alnum has 62 characters: 248..255 would favour the first eight, so they are drawn again.
  EXPECT_EQ(S(RandomizeField(B("xxx"), 0, "alnum", Cycle({248, 255, 0, 61, 247})))[0], 'a');
  EXPECT_EQ(S(RandomizeField(B("xx"), 0, "alnum", Cycle({61, 247}))), "99");
  EXPECT_EQ(S(RandomizeField(B("xx"), 0, "hex", Cycle({255, 16}))), "f0");  // no rejection for 16
  EXPECT_EQ(S(RandomizeField(B("xx"), 0, "digits", Cycle({250, 249}))), "99");
}

TEST(RandomizeField, EveryCharacterEquallyOftenOverTheWholeByteRange) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::string name : {"alnum", "alpha", "digits", "hex"}) {
    const std::string_view set = *workflow::Charset(name);
    const std::size_t accepted = 256 - 256 % set.size();
    // Two passes over the accepted bytes, the rejected ones between them:
    // each character must come out exactly 2 * accepted / size times.
    Bytes field(2 * accepted, 'x');
    Bytes out = RandomizeField(field, 0, name, Cycle(all));
    std::map<char, int> counts;
    for (auto b : out) counts[static_cast<char>(b)]++;
    ASSERT_EQ(counts.size(), set.size()) << name;
    for (auto [ch, n] : counts) EXPECT_EQ(n, static_cast<int>(2 * accepted / set.size())) << name << " " << ch;
  }
}

TEST(RandomizeField, FailingSourceGivesTheFirstCharacter) {
  auto broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(S(RandomizeField(B("AB12CD34"), 4, "hex", broken)), "AB120000");
  EXPECT_EQ(S(RandomizeField(B("xyz"), 0, "unknown", broken)), "aaa");
}

TEST(RandomizeField, SystemSourceFillsWholeFieldsAndVaries) {
  Bytes a = RandomizeField(Bytes(4096, 0), 0, "alnum");
  Bytes b = RandomizeField(Bytes(4096, 0), 0, "alnum");
  EXPECT_NE(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), 0), 0);
}

TEST_F(TransformsTest, CopySliceFromTheUneditedBytes) {
  const json overwrite = {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "K="}, {"value", "zz"}};
  const json rest = {{"type", "copy_slice"}, {"source_offset", 2}, {"target_offset", 2}, {"length", 0}};
  // The first transform changes bytes 2..3; the copy of everything from byte 2
  // on still sees the original ones.
  auto out = Apply(B("K=ab\0.."s), json::array({overwrite, rest}));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(S(*out), "K=ab\0.."s);

  // A source that is no object means the unedited bytes too.
  auto same = Apply("0123456789", json{{"type", "copy_slice"}, {"source", "x"}, {"source_offset", 8}, {"length", 2}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "8923456789");
}

TEST_F(TransformsTest, CopySliceFromAFile) {
  WriteFile(temp_.Path() / "mac.bin", "MACADDR");
  json t = {{"type", "copy_slice"},
            {"source", Absolute((temp_.Path() / "mac.bin").string())},
            {"source_offset", 3},
            {"target_offset", 1}};
  auto out = Apply("----------", t);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "-ADDR-----");

  t["source"] = Absolute((temp_.Path() / "none.bin").string());
  auto missing = Apply("----------", t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Key(), "workflow.localFileMissing");
}

TEST_F(TransformsTest, CopySliceOutOfRangeIsRefused) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const json cases[] = {
      {{"source_offset", 0}, {"target_offset", 5}, {"length", 6}},  // one byte past the buffer
      {{"source_offset", 5}, {"length", 6}},                        // one byte past the source
      {{"source_offset", 10}},                                      // nothing left to copy
      {{"source_offset", 11}},
      {{"source_offset", -1}, {"length", 2}},
      {{"target_offset", -1}, {"length", 2}},
      {{"source_offset", big}, {"length", big}},
      {{"target_offset", big}, {"length", 1}},
      {{"length", big}},
      {{"source_offset", 1}, {"length", -1e300}, {"target_offset", 1e300}},
  };
  for (json t : cases) {
    t["type"] = "copy_slice";
    auto out = Apply("0123456789", t);
    ASSERT_FALSE(out) << t.dump();
    EXPECT_EQ(KeyLine(out.error()), "workflow.unknownTransform|copy_slice");
  }
  auto whole = Apply("0123456789", json{{"type", "copy_slice"}, {"source_offset", 0}, {"length", 10}});
  EXPECT_TRUE(whole);
}

struct HexCase {
  std::string value;
  json fields;
  std::string expected;  // as hex of the 8-byte buffer
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST_F(TransformsTest, WriteHexFromVariable) {
  const HexCase cases[] = {
      {"4C5E0C123456", {{"delta_last_byte", 1}}, "4C5E0C1234570000"},
      {"4C:5E:0C:12:34:FF", {{"delta_last_byte", 1}}, "4C5E0C1234000000"},
      {"4c-5e-0c-12-34-56", json::object(), "4C5E0C1234560000"},
      {" \t4c5e0c123456\n", {{"target_offset", 2}}, "00004C5E0C123456"},
      {"4C5E0C123456", {{"target_offset", 6}}, "0000000000004C5E"},
      {"4C5E0C123456", {{"target_offset", 7.9}}, "000000000000004C"},
      // At the very end every byte passes it and is dropped; nothing is written.
      {"4C5E0C123456", {{"target_offset", 8}}, "0000000000000000"},
      {"00", {{"delta_last_byte", -1}}, "FF00000000000000"},
      {"10", {{"delta_last_byte", 257}}, "1100000000000000"},
      {"10", {{"delta_last_byte", -257}}, "0F00000000000000"},
  };
  for (const auto& c : cases) {
    Ctx().vars["mac_hex"] = c.value;
    json t = c.fields;
    t["type"] = "write_hex_from_variable";
    t["variable"] = "mac_hex";
    auto out = Apply(std::string(8, '\0'), t);
    ASSERT_TRUE(out) << c.value << " " << out.error().Text();
    EXPECT_EQ(Hex(*out), c.expected) << c.value << " " << t.dump();
  }
  // An empty buffer's end is offset 0.
  auto empty = Apply("", json{{"type", "write_hex_from_variable"}, {"variable", "mac_hex"}});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST_F(TransformsTest, WriteHexFromVariableErrors) {
  struct Case {
    std::optional<json> value;  // nullopt: not set
    json fields;
    std::string expected;  // key line, or the plain text
  };
  const Case cases[] = {
      {std::nullopt, json::object(), "workflow.varEmpty|m"},
      {json(nullptr), json::object(), "workflow.varEmpty|m"},
      {json(" : : - "), json::object(), "workflow.varEmpty|m"},
      {json("4C5"), json::object(), "workflow.varInvalidHex|m|odd number of digits (3)"},
      {json("4G"), json::object(), "workflow.varInvalidHex|m|invalid character 'G' at position 1"},
      {json("AA"), {{"variable", ""}}, "required option `variable` is missing"},
      {json("AA"),
       {{"target_offset", -1}},
       "transform `write_hex_from_variable`: target_offset -1 is outside the buffer of 8 bytes"},
      {json("AA"),
       {{"target_offset", 9}},
       "transform `write_hex_from_variable`: target_offset 9 is outside the buffer of 8 bytes"},
      {json("AA"),
       {{"target_offset", 1e300}},
       "transform `write_hex_from_variable`: target_offset 9223372036854775807 is outside the buffer of 8 bytes"},
      {json("zz"), {{"target_offset", 9}}, "workflow.varInvalidHex|m|invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    Ctx().vars.erase("m");
    if (c.value) Ctx().vars["m"] = *c.value;
    json t = {{"type", "write_hex_from_variable"}, {"variable", "m"}};
    t.update(c.fields);
    auto out = Apply(std::string(8, '\0'), t);
    ASSERT_FALSE(out) << t.dump();
    EXPECT_EQ(out.error().Key().empty() ? out.error().Text() : KeyLine(out.error()), c.expected);
  }
}

TEST_F(TransformsTest, UnknownTypesAndListReading) {
  for (std::string type : {"Copy_slice", "", " copy_slice"}) {
    auto out = Apply("abc", json{{"type", type}});
    ASSERT_FALSE(out);
    EXPECT_EQ(KeyLine(out.error()), "workflow.unknownTransform|" + type);
  }
  // Elements that are not objects are passed over; the valid one applies.
  const json list = json::array(
      {"copy_slice", 7, nullptr, {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "="}, {"value", "9"}}});
  auto out = Apply(B("a=1\0"s), list);
  ASSERT_TRUE(out);
  EXPECT_EQ(S(*out), "a=9\0"s);
  EXPECT_TRUE(workflow::ObjectList(json{{"actions", "x"}}, "actions").empty());
  EXPECT_TRUE(workflow::ObjectList(json::object(), "actions").empty());
}

TEST_F(TransformsTest, FirstErrorStopsTheList) {
  const json list = json::array({{{"type", "nope"}},
                                 {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "K="}, {"value", "x"}},
                                 {{"type", "copy_slice"}, {"length", 99}}});
  holder_ = json{{"actions", list}};
  Bytes buffer = B("K=ab\0"s);
  auto done = workflow::TransformInPlace(R(), buffer, workflow::ObjectList(holder_, "actions"));
  ASSERT_FALSE(done);
  EXPECT_EQ(KeyLine(done.error()), "workflow.unknownTransform|nope");
  EXPECT_EQ(S(buffer), "K=ab\0"s);  // nothing after the failing transform ran
}

TEST_F(TransformsTest, CopiesSeeTheBufferAsItWasOnEntry) {
  const json list = json::array({{{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "K="}, {"value", "zz"}},
                                 {{"type", "copy_slice"}, {"source_offset", 2}, {"target_offset", 6}, {"length", 2}}});
  auto out = Apply(B("K=ab\0...."s), list);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(S(*out), "K=zz\0.ab."s);
}

}  // namespace
}  // namespace rq::testing
