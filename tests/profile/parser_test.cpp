#include "profile/parser.h"

#include <gtest/gtest.h>

namespace rq::profile {
namespace {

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

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  const std::pair<int, bool> cases[] = {{200, true}, {251, true}, {300, false}, {200000, false}};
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

}  // namespace
}  // namespace rq::profile
