#include "profile/options.h"

#include <gtest/gtest.h>

namespace rq::profile {
namespace {

using json = nlohmann::json;

TEST(OptionString, TextForms) {
  const std::pair<json, const char*> cases[] = {
      {json(22.0), "22"},
      {json(1048576.0), "1.048576e+06"},
      {json(1000000.0), "1e+06"},
      {json(65536.0), "65536"},
      {json(123456.0), "123456"},
      {json(600.0), "600"},
      {json(-3.0), "-3"},
      {json(0.5), "0.5"},
      {json(0.0001), "0.0001"},
      {json(0.00001), "1e-05"},
      {json(true), "true"},
      {json(false), "false"},
      {json(std::int64_t{42}), "42"},
      {json::array({1.0, "a", true}), "[1 a true]"},
      {json::parse(R"({"b": 2.0, "a": "x", "c": [1.5]})"), "map[a:x b:2 c:[1.5]]"},
      {json(""), ""},
      {json(nullptr), ""},
  };
  for (const auto& [value, want] : cases) {
    json options = {{"k", value}};
    EXPECT_EQ(OptionString(options, "k"), want) << value.dump();
  }
  EXPECT_EQ(OptionString(json::object(), "missing"), "");
}

TEST(OptionInt, Conversions) {
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {json(30.0), 30},
      {json("30"), std::nullopt},
      {json(2.9), 2},
      {json(-2.9), -2},
      {json(-0.5), 0},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
      {json::array(), std::nullopt},
      {json(std::int64_t{7}), 7},
      {json(1e300), std::numeric_limits<std::int64_t>::max()},
      {json(-1e300), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [value, want] : cases) {
    json options = {{"timeout", value}};
    EXPECT_EQ(OptionInt(options, "timeout"), want) << value.dump();
  }
  EXPECT_EQ(OptionInt(json::object(), "timeout"), std::nullopt);
}

TEST(RequireOption, Errors) {
  for (const json& options : {json{{"command", ""}}, json{{"command", nullptr}}, json::object()}) {
    auto r = RequireOptionString(options, "command");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "required option `command` is missing");
    EXPECT_TRUE(r.error().Key().empty());
  }
  EXPECT_EQ(RequireOptionString(json{{"port", 22.0}}, "port").value(), "22");

  auto text = RequireOptionObject(json{{"source", "x"}}, "source");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "option `source` is not an object");
  auto null = RequireOptionObject(json{{"source", nullptr}}, "source");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "required object `source` is missing");
  json options = {{"source", json::object()}};
  auto empty = RequireOptionObject(options, "source");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, &options["source"]);  // the nested object itself
}

TEST(OptionFlag, Values) {
  const std::tuple<json, bool, bool> cases[] = {
      {json(true), false, true}, {json(false), true, false}, {json(1.0), false, true},
      {json(0.0), true, false},  {json("true"), false, false}, {json("false"), true, true},
      {json(nullptr), true, true}, {json::object(), false, false},
  };
  for (const auto& [value, fallback, want] : cases)
    EXPECT_EQ(OptionFlag(json{{"f", value}}, "f", fallback), want) << value.dump();
}

}  // namespace
}  // namespace rq::profile
