#include <gtest/gtest.h>

#include "profile/humanize.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/templates.h"

namespace rq::testing {
namespace {

class TemplatesTest : public EngineTest {
 protected:
  TemplatesTest() {
    profile_->installMethodText = "openwrt";
    profile_->install_method = "openwrt";
    endpoints_["main"] = {"192.168.1.1", 22, "root", "s3cret"};
    MakeRunner();
  }
  std::string R(std::string_view text) { return Ctx().Render(text); }
};

TEST_F(TemplatesTest, PlaceholderCases) {
  Ctx().vars["mac"] = "AABBCC";
  Ctx().vars["nested"] = "{{ vars.mac }}";
  Ctx().vars["n"] = 7;
  Ctx().vars["flag"] = true;
  Ctx().vars["nothing"] = nullptr;
  Ctx().artifacts["fw"] = "/tmp/fw.bin";
  const std::string temp = Ctx().paths.Temp;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{{ paths.temp }}", temp},
      {"{{paths.temp}}", temp},
      {"{{\n paths.temp \t}}", temp},
      {"a{{ vars.mac }}b{{vars.mac}}c", "aAABBCCbAABBCCc"},
      {"{{ connections.main.port }}", "22"},
      {"{{ connections.main.host }}:{{ connections.main.username }}", "192.168.1.1:root"},
      {"{{ connections.main.password }}", "s3cret"},
      {"{{ connections.other.host }}", ""},
      {"{{ profile }}", "map[id:test-router name:Test Router]"},
      {"{{ install_method.id }}", "openwrt"},
      {"{{ paths.run.extra }}", ""},
      {"{{ paths. }}", ""},
      {"{{ .paths }}", ""},
      {"{{ paths..temp }}", ""},
      {"{{ vars.nothing }}", ""},
      {"{{ vars.n }}/{{ vars.flag }}", "7/true"},
      {"{{ artifacts.fw }}", "/tmp/fw.bin"},
      {"{{ host }}", ""},
      {"{{ vars.nested }}", "{{ vars.mac }}"},
      {"{{{ vars.mac }}}", "{AABBCC}"},
      {"{{ vars mac }}", "{{ vars mac }}"},
      {"{{}}{{}}", "{{}}{{}}"},
      {"{{ }}", "{{ }}"},
      {"{ vars.mac }", "{ vars.mac }"},
      {"{{ vars.mac! }}", "{{ vars.mac! }}"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(R(c.in), c.out) << c.in;
}

TEST_F(TemplatesTest, GroupsPrintAsSortedMaps) {
  endpoints_.clear();
  Ctx().endpoints = {{"b", {"h2", 23, "u", ""}}, {"a", {"h1", 22, "root", "p"}}};
  EXPECT_EQ(R("{{ connections.a }}"), "map[host:h1 password:p port:22 username:root]");
  EXPECT_EQ(R("{{ connections }}"),
            "map[a:map[host:h1 password:p port:22 username:root] b:map[host:h2 password: port:23 username:u]]");
  EXPECT_EQ(R("{{ vars }}"), "map[]");
}

TEST_F(TemplatesTest, VariablesAreSeenAsTheyAreNow) {
  EXPECT_EQ(R("[{{ vars.mac }}]"), "[]");
  Ctx().vars["mac"] = "001122";
  EXPECT_EQ(R("[{{ vars.mac }}]"), "[001122]");
  std::string before = R("{{ paths.backups }}");
  Ctx().paths.Backups = "/elsewhere";
  EXPECT_EQ(R("{{ paths.backups }}"), "/elsewhere");
  EXPECT_NE(before, "/elsewhere");
}

TEST_F(TemplatesTest, InstallMethodLabelFollowsTheLanguage) {
  localizer_.Set("ru");
  std::string ru = R("{{ install_method.label }}");
  localizer_.Set("en");
  std::string en = R("{{ install_method.label }}");
  EXPECT_EQ(ru, profile::Humanize("openwrt", "ru"));
  EXPECT_EQ(en, profile::Humanize("openwrt", "en"));
  EXPECT_FALSE(en.empty());
}

TEST_F(TemplatesTest, LookupWalksTheScope) {
  EXPECT_EQ(workflow::LookupTemplateValue(Ctx(), "profile.name"), "Test Router");
  EXPECT_EQ(workflow::LookupTemplateValue(Ctx(), "profile.name.x"), "");
  EXPECT_EQ(workflow::LookupTemplateValue(Ctx(), ""), "");
  auto scope = workflow::TemplateScope(Ctx());
  std::vector<std::string> groups;
  for (const auto& [k, v] : scope.items()) groups.push_back(k);
  EXPECT_EQ(groups, (std::vector<std::string>{"artifacts", "connections", "install_method", "paths", "profile", "vars"}));
}

TEST(CharsetTest, TheFourNamedSets) {
  struct Case {
    const char* name;
    const char* chars;
  } cases[] = {
      {"digits", "0123456789"},
      {"alpha", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"alnum", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {"hex", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    const std::string* set = workflow::Charset(c.name);
    ASSERT_NE(set, nullptr) << c.name;
    EXPECT_EQ(*set, c.chars);
  }
  EXPECT_EQ(workflow::Charset("HEX"), nullptr);
  EXPECT_EQ(workflow::Charset(""), nullptr);
}

}  // namespace
}  // namespace rq::testing
