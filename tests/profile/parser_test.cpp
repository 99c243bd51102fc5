#include "profile/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace rq::profile {
namespace {

using namespace std::string_literals;

std::string Doc(const std::string& connections, const std::string& phases, const std::string& head = "") {
  return "{" + head + R"("name": "R1", "install_method": " Stock ", "connections": )" + connections +
         R"(, "phases": )" + phases + "}";
}

TEST(Parse, IdsDefaultsAndOptions) {
  auto p = Parse(Doc(R"({"Main": {"transport": "ssh", "host": "127.0.0.1", "port": 22}})",
                     R"([{"steps": []}, {"steps": null}, {"steps": [{"type": "sleep"},
                          {"type": "run_command", "label": "L", "description": "d", "command": "x", "timeout": 5}]}])",
                     R"("id": "ignored", )"),
                 "secret");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->id, "r1");
  EXPECT_EQ(p->install_method, "stock");
  EXPECT_EQ(p->installMethodText, " Stock ");
  EXPECT_EQ(p->archivePassword, "secret");
  ASSERT_EQ(p->phases.size(), 3u);
  EXPECT_EQ(p->phases[0].id, "r1-phase-1");
  EXPECT_EQ(p->phases[2].id, "r1-phase-3");
  ASSERT_EQ(p->phases[2].steps.size(), 2u);
  EXPECT_EQ(p->phases[2].steps[0].id, "r1-3-1");
  EXPECT_EQ(p->phases[2].steps[1].id, "r1-3-2");
  const Step& s = p->phases[2].steps[1];
  EXPECT_EQ(s.label, "L");
  EXPECT_EQ(s.options.size(), 2u);
  EXPECT_TRUE(s.options["timeout"].is_number_float());
  const auto& c = *p->connections.at("Main");
  EXPECT_EQ(c.transport, "ssh");
  EXPECT_EQ(c.port, 22);
  EXPECT_EQ(c.timeout, 10);
  EXPECT_EQ(c.command_timeout, 600);
  EXPECT_EQ(c.prompt_regex, "[#>$] *$");
}

TEST(Parse, ProfileIdFromName) {
  auto p = Parse(R"({"name": "Home Router X1", "install_method": "", "connections": null, "phases": null})", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "home-router-x1");
  EXPECT_TRUE(p->connections.empty());
  EXPECT_TRUE(p->phases.empty());
  auto tab = Parse("{\"name\": \"A\\tB Ж\", \"install_method\": null, \"connections\": {}, \"phases\": []}", "");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->id, "a\tb-ж");
  auto null = Parse(R"({"name": null, "install_method": "x", "connections": {}, "phases": [{"steps": [{"type": "t"}]}]})", "");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->id, "");
  EXPECT_EQ(null->phases[0].id, "-phase-1");
  EXPECT_EQ(null->phases[0].steps[0].id, "-1-1");
}

TEST(Parse, ConnectionFields) {
  auto p = Parse(Doc(R"({"a": {"timeout": 0, "command_timeout": -1, "prompt_regex": ""},
                         "b": null, "c": {"PORT": 1, "port": 2, "Host": "h", "prompt_regex": "  ", "x": [1]}})",
                     "[]"),
                 "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->connections.at("a")->timeout, 10);
  EXPECT_EQ(p->connections.at("a")->command_timeout, -1);
  EXPECT_EQ(p->connections.at("a")->prompt_regex, "[#>$] *$");
  EXPECT_EQ(p->connections.at("b")->command_timeout, 600);
  EXPECT_EQ(p->connections.at("c")->port, 2);
  EXPECT_EQ(p->connections.at("c")->host, "h");
  EXPECT_EQ(p->connections.at("c")->prompt_regex, "  ");
}

struct ErrorCase {
  std::string doc;
  std::string prefix;
};

TEST(Parse, ErrorTexts) {
  const ErrorCase cases[] = {
      {"{", "failed to parse profile.json: "},
      {"[]", "failed to parse profile.json: "},
      {"{} x", "failed to parse profile.json: "},
      {"null", "missing `name` field: "},
      {R"({"name": 1})", "missing `name` field: "},
      {R"({"name": "n"})", "missing `install_method` field: "},
      {R"({"name": "n", "install_method": "m"})", "failed to parse connections: "},
      {R"({"name": "n", "install_method": "m", "connections": []})", "failed to parse connections: "},
      {Doc(R"({"m": {"port": "22"}})", "[]"), "failed to parse connection m: "},
      {Doc(R"({"m": {"port": 22.5}})", "[]"), "failed to parse connection m: "},
      {Doc(R"({"m": {"port": 1e3}})", "[]"), "failed to parse connection m: "},
      {Doc(R"({"m": {"port": 9223372036854775808}})", "[]"), "failed to parse connection m: "},
      {Doc(R"({"m": "x"})", "[]"), "failed to parse connection m: "},
      {R"({"name": "n", "install_method": "m", "connections": {}})", "failed to parse phases: "},
      {Doc("{}", "{}"), "failed to parse phases: "},
      {Doc("{}", R"([{"steps": []}, "x"])"), "failed to parse phase 1: "},
      {Doc("{}", R"([{"id": "p"}])"), "failed to parse steps of phase p: "},
      {Doc("{}", R"([null])"), "failed to parse steps of phase r1-phase-1: "},
      {Doc("{}", R"([{"steps": {}}])"), "failed to parse steps of phase r1-phase-1: "},
      {Doc("{}", R"([{"steps": [{"type": "a"}, 3]}])"), "failed to parse step 1: "},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.doc, "");
    ASSERT_FALSE(p) << c.doc;
    EXPECT_TRUE(p.error().Text().starts_with(c.prefix)) << c.doc << " -> " << p.error().Text();
    EXPECT_NE(p.error().Text(), c.prefix) << "a cause follows";
    EXPECT_TRUE(p.error().Key().empty());
  }
}

TEST(Parse, MissingTypeNamesTheStep) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"steps": [{"type": ""}]}])", "step r1-1-1 is missing `type`"},
      {R"([{"steps": [{"type": 5, "id": "s"}]}])", "step s is missing `type`"},
      {R"([{"steps": []}, {"steps": [{"type": "x"}, {"id": 7}]}])", "step r1-2-2 is missing `type`"},
      {R"([{"steps": [null]}])", "step r1-1-1 is missing `type`"},
  };
  for (const auto& [phases, want] : cases) {
    auto p = Parse(Doc("{}", phases), "");
    ASSERT_FALSE(p) << phases;
    EXPECT_EQ(p.error().Text(), want);
  }
}

TEST(Parse, LabelsTitlesAndIds) {
  auto p = Parse(Doc("{}", R"([{"label": null, "title": "T", "id": 5, "steps": [
      {"type": "a", "label": null, "title": "ST", "id": ""},
      {"type": "b", "id": 3, "title": "X", "label": "L"}]},
      {"title": "PT", "id": "", "connection": "main", "steps": []}])"),
                 "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->phases[0].label, "");
  EXPECT_EQ(p->phases[0].id, "r1-phase-1");
  EXPECT_EQ(p->phases[0].steps[0].label, "ST");
  EXPECT_EQ(p->phases[0].steps[0].id, "");
  EXPECT_EQ(p->phases[0].steps[1].id, "r1-1-2");
  EXPECT_EQ(p->phases[0].steps[1].label, "L");
  EXPECT_EQ(p->phases[1].label, "PT");
  EXPECT_EQ(p->phases[1].id, "");
  EXPECT_EQ(p->phases[1].connection, "main");
}

// A phase's id, connection, label or title that cannot be decoded (an
// unpaired surrogate) is passed over like any value that is not a string:
// the field keeps its default. In a step the same string fails the parse.
TEST(Parse, UndecodablePhaseStringsKeepTheirDefaults) {
  struct Case {
    std::string phase;  // the second phase
    std::string id, connection, label;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {R"({"id": "\ud800", "steps": []})", "r1-phase-2", "", "", ""},
      {R"({"id": "p\udc00", "connection": "main", "label": "L", "steps": []})", "r1-phase-2", "main", "L", ""},
      {R"({"id": "p", "connection": "\ud800", "steps": []})", "p", "", "", ""},
      {R"({"id": "p", "connection": "\udfff\ud800", "title": "T", "steps": []})", "p", "", "T", ""},
      {R"({"id": "p", "label": "\ud800", "steps": []})", "p", "", "", ""},
      {R"({"id": "p", "label": "\ud800\u0041", "title": "T", "steps": []})", "p", "", "", ""},  // label present
      {R"({"id": "p", "title": "\ud800", "steps": []})", "p", "", "", ""},
      {R"({"id": "p", "label": 5, "title": "\ud800", "steps": []})", "p", "", "", ""},
      {R"({"id": "\ud800", "connection": "\ud800", "label": "\ud800", "title": "\ud800", "steps": []})",
       "r1-phase-2", "", "", ""},
      {R"({"id": "\ud800"})", "", "", "", "failed to parse steps of phase r1-phase-2: "},
      {R"({"id": "p", "steps": [{"type": "t", "label": "\ud800"}]})", "", "", "",
       "failed to parse step 0: string holds an unpaired surrogate \\ud800"},
  };
  for (const auto& c : cases) {
    auto p = Parse(Doc("{}", R"([{"id": "first", "steps": []}, )" + c.phase + "]"), "");
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.phase;
      EXPECT_TRUE(p.error().Text().starts_with(c.error)) << c.phase << " -> " << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p) << c.phase << " -> " << p.error().Text();
    ASSERT_EQ(p->phases.size(), 2u);
    const Phase& phase = p->phases[1];
    EXPECT_EQ(phase.id, c.id) << c.phase;
    EXPECT_EQ(phase.connection, c.connection) << c.phase;
    EXPECT_EQ(phase.label, c.label) << c.phase;
  }
}

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  // Five levels lead to a step's options: 251 more make 256, the most allowed.
  const std::pair<int, bool> cases[] = {{200, true}, {251, true}, {252, false}, {300, false}, {200000, false}};
  for (const auto& [depth, parses] : cases) {
    std::string option = std::string(depth, '[') + std::string(depth, ']');
    auto p = Parse(Doc("{}", R"([{"steps": [{"type": "t", "o": )" + option + "}]}]"), "");
    ASSERT_EQ(p.has_value(), parses) << depth;
    if (!parses) {
      EXPECT_TRUE(p.error().Text().starts_with("failed to parse profile.json: nesting deeper than")) << depth;
    }
  }
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(Parse(objects + "1" + std::string(100000, '}'), ""));
}

TEST(Parse, LaterDuplicateKeyWins) {
  auto p = Parse(R"({"name": "a", "name": "B", "install_method": "m", "connections": {}, "phases": [
      {"steps": [{"type": "x", "type": "y", "k": 1, "k": 2}]}]})",
                 "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "B");
  EXPECT_EQ(p->phases[0].steps[0].type, "y");
  EXPECT_EQ(p->phases[0].steps[0].options["k"].get<double>(), 2.0);
}

// Every connection field read from keys given twice, in any letter case: the
// later key in the document is the one read, and the earlier ones count as
// absent whatever their value.
TEST(Parse, TheLaterConnectionKeyWins) {
  using Text = std::string ConnectionSpec::*;
  using Whole = std::int64_t ConnectionSpec::*;
  struct Field {
    std::string name;
    std::variant<Text, Whole> member;
    std::variant<std::string, std::int64_t> fallback;  // with the key absent or null
  };
  const Field fields[] = {
      {"transport", &ConnectionSpec::transport, ""},
      {"transfer", &ConnectionSpec::transfer, ""},
      {"host", &ConnectionSpec::host, ""},
      {"port", &ConnectionSpec::port, 0},
      {"username", &ConnectionSpec::username, ""},
      {"password", &ConnectionSpec::password, ""},
      {"timeout", &ConnectionSpec::timeout, 10},
      {"command_timeout", &ConnectionSpec::command_timeout, 600},
      {"prompt_regex", &ConnectionSpec::prompt_regex, "[#>$] *$"},
  };
  // In a pattern: f the key as named, F upper-cased, M with its first letter
  // upper-cased, E with its first letter as a \u escape; 1 to 3 are values
  // of the field's kind, B one of the wrong kind, N null.
  struct Case {
    std::string pattern;
    std::optional<int> wins;  // 0: the fallback; absent: the connection fails
  };
  const Case cases[] = {
      {"f1,f2", 2},     {"f1,F2", 2},        {"F1,f2", 2},     {"f1,F2,f3", 3}, {"F1,f2,M3", 3},
      {"f1,E2", 2},     {"E1,M2,f3", 3},     {"fB,F2", 2},     {"FB,fB,M2", 2}, {"f1,FN", 0},
      {"fN,M3", 3},     {"f2,FB", std::nullopt}, {"fB", std::nullopt},
  };
  for (const auto& field : fields) {
    const bool text = std::holds_alternative<Text>(field.member);
    std::string upper = field.name, mixed = field.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mixed[0] = upper[0];
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", field.name[0]);
    for (const auto& c : cases) {
      std::string members;
      for (std::size_t i = 0; i + 1 < c.pattern.size(); i += 3) {
        if (!members.empty()) members += ", ";
        char k = c.pattern[i], v = c.pattern[i + 1];
        members += "\"" + (k == 'f' ? field.name : k == 'F' ? upper : k == 'M' ? mixed : escaped + field.name.substr(1)) + "\": ";
        if (v == 'N') members += "null";
        else if (v == 'B') members += text ? "5" : "\"7\"";
        else members += text ? std::string("\"v") + v + "\"" : std::string(1, v);
      }
      auto p = Parse(Doc("{\"m\": {" + members + "}}", "[]"), "");
      const std::string where = field.name + " " + c.pattern + ": " + members;
      if (!c.wins) {
        ASSERT_FALSE(p) << where;
        EXPECT_TRUE(p.error().Text().starts_with("failed to parse connection m: cannot decode ")) << p.error().Text();
        continue;
      }
      ASSERT_TRUE(p) << where << " -> " << p.error().Text();
      const ConnectionSpec& spec = *p->connections.at("m");
      if (text) {
        std::string want = *c.wins ? "v" + std::to_string(*c.wins) : std::get<std::string>(field.fallback);
        EXPECT_EQ(spec.*std::get<Text>(field.member), want) << where;
      } else {
        std::int64_t want = *c.wins ? *c.wins : std::get<std::int64_t>(field.fallback);
        EXPECT_EQ(spec.*std::get<Whole>(field.member), want) << where;
      }
    }
  }
}

// The same rule at every other level: exact keys, the later read, the
// earlier ignored whatever it holds.
TEST(Parse, TheLaterKeyWinsAtEveryLevel) {
  auto p = Parse(R"({"connections": [], "name": "R1", "install_method": "m",
      "connections": {"c": 5, "d": {"port": 1}, "c": {"port": 2}},
      "phases": [{"id": 1e400, "id": "P", "label": "\ud800", "label": "L", "steps": null, "steps": [
          {"type": "\ud800", "type": "t", "o": 1e400, "o": 1, "n": {"k": "\ud800", "k": [1], "j": 2}, "n": {"k": [3]}}]}],
      "phases": null, "phases": [{"id": "Q", "steps": [{"type": "x", "o": [], "o": {"a": 1, "a": 2}}]}]})",
                 "");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->connections.at("c")->port, 2);
  EXPECT_EQ(p->connections.at("d")->port, 1);
  ASSERT_EQ(p->phases.size(), 1u);
  EXPECT_EQ(p->phases[0].id, "Q");
  EXPECT_EQ(p->phases[0].steps[0].options["o"], nlohmann::json({{"a", 2.0}}));

  auto phase = Parse(Doc("{}", R"([{"id": 1e400, "id": "P", "label": "\ud800", "label": "L", "steps": null, "steps": [
      {"type": "\ud800", "type": "t", "o": 1e400, "o": 1, "n": {"k": "\ud800", "k": [1], "j": 2}, "n": {"k": [3]}}]}])"),
                     "");
  ASSERT_TRUE(phase) << phase.error().Text();
  const Phase& ph = phase->phases[0];
  EXPECT_EQ(ph.id, "P");
  EXPECT_EQ(ph.label, "L");
  ASSERT_EQ(ph.steps.size(), 1u);
  EXPECT_EQ(ph.steps[0].type, "t");
  EXPECT_EQ(ph.steps[0].options, nlohmann::json({{"o", 1.0}, {"n", {{"k", {3.0}}}}}));
}

// Acceptance is exactly "one well-formed JSON value and nothing after it";
// a value nobody reads is accepted whatever it holds. A number beyond a
// double's range or a string with an unpaired \u surrogate names no value
// the program could use, so where one is read it fails that place.
TEST(Parse, AcceptsExactlyWellFormedJson) {
  const std::string good = Doc(R"({"m": {"port": 22}})", R"([{"steps": [{"type": "t"}]}])");
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {good, ""},
      {"\xEF\xBB\xBF" + good, ""},  // a leading byte-order mark is skipped
      {good + "\0 garbage"s, "failed to parse profile.json: invalid character '\\x00' after top-level value"},
      {good + std::string(1, '\0'), "failed to parse profile.json: invalid character '\\x00'"},
      {good + " \xEF\xBB\xBF", "failed to parse profile.json: invalid character '\\xef'"},
      {good.substr(0, good.size() - 1) + ", \"x\": 1\0}"s, "failed to parse profile.json: invalid character '\\x00'"},
      // Ignored keys, whatever they hold.
      {Doc(R"({"m": {"port": 22, "x": 1e400, "y": "\ud800", "\udc00": -1e999}})",
           R"([{"extra": 1e400, "title": "\ud800", "label": "L", "steps": [
               {"type": "t", "description": ["\ud800", 1e400], "label": "L", "title": "\udfff"}]}])",
           R"("id": 1e400, "\ud800": "\ud800", )"),
       ""},
      {Doc(R"({"m": {"port": 1e400, "PORT": 22}})", "[]"), ""},
      {Doc(R"({"m": {"port": 22, "prompt_regex": "\ud800", "Prompt_Regex": "#"}})", "[]"), ""},
      {Doc("{}", R"([{"steps": [{"type": "t", "size": 1e-400}]}])"), ""},
      // Read values that no program value can hold.
      {Doc(R"({"m": {"port": 1e400}})", "[]"), "failed to parse connection m: cannot decode number 1e400 as an integer"},
      {Doc(R"({"m": {"Port": 99999999999999999999}})", "[]"),
       "failed to parse connection m: cannot decode number 99999999999999999999 as a 64-bit integer"},
      {Doc(R"({"m": {"host": "a\ud800"}})", "[]"),
       "failed to parse connection m: string holds an unpaired surrogate \\ud800 at offset "},
      {Doc(R"({"\ud800": {}})", "[]"), "failed to parse connections: string holds an unpaired surrogate"},
      {R"({"name": "\udc00", "install_method": "m", "connections": {}, "phases": []})",
       "missing `name` field: string holds an unpaired surrogate"},
      {R"({"name": "n", "install_method": "\ud800", "connections": {}, "phases": []})",
       "missing `install_method` field: string holds an unpaired surrogate"},
      {Doc("{}", R"([{"steps": [{"type": "t", "id": "\ud800"}]}])"), "failed to parse step 0: string holds"},
      {Doc("{}", R"([{"steps": [{"type": "t"}, {"type": "\ud800"}]}])"), "failed to parse step 1: string holds"},
      {Doc("{}", R"([{"steps": [{"type": "t", "label": 1, "title": "\ud800"}]}])"),
       "failed to parse step 0: string holds"},
      {Doc("{}", R"([{"steps": [{"type": "t", "size": 1e400}]}])"),
       "failed to parse step 0: cannot decode number 1e400 as a double: out of range"},
      {Doc("{}", R"([{"steps": [{"type": "t", "parts": [{"at": -1e400}]}]}])"),
       "failed to parse step 0: cannot decode number -1e400 as a double: out of range"},
      {Doc("{}", R"([{"steps": [{"type": "t", "command": "rm \ud800"}]}])"), "failed to parse step 0: string holds"},
      {Doc("{}", R"([{"steps": [{"type": "t", "\ud800": 1}]}])"), "failed to parse step 0: string holds"},
      {Doc("{}", R"([{"steps": [{"type": "t", "source": {"\ud800": 1}}]}])"), "failed to parse step 0: string holds"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.doc, "");
    if (c.error.empty()) {
      EXPECT_TRUE(p) << ::testing::PrintToString(c.doc) << " -> " << p.error().Text();
      continue;
    }
    ASSERT_FALSE(p) << ::testing::PrintToString(c.doc);
    EXPECT_TRUE(p.error().Text().starts_with(c.error)) << ::testing::PrintToString(c.doc) << " -> " << p.error().Text();
  }
  auto tiny = Parse(Doc("{}", R"([{"steps": [{"type": "t", "size": 1e-400, "big": 1.7976931348623157e308}]}])"), "");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->phases[0].steps[0].options["size"].get<double>(), 0.0);
  EXPECT_EQ(tiny->phases[0].steps[0].options["big"].get<double>(), 1.7976931348623157e308);
}

}  // namespace
}  // namespace rq::profile
