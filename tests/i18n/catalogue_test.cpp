#include "i18n/catalogue.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace rq::i18n {
namespace {

std::string Source(const std::string& lang) {
  std::ifstream in(std::string(RQ_SOURCE_DIR) + "/i18n/data/" + lang + ".json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string p;
  static const RE2 pattern("(%[sd]|\\{name\\})");
  while (RE2::FindAndConsume(&in, pattern, &p)) out.push_back(p);
  return out;
}

TEST(CatalogueDocuments, SameKeysInSameOrderWithSamePlaceholders) {
  auto ru = nlohmann::ordered_json::parse(Source("ru"));
  auto en = nlohmann::ordered_json::parse(Source("en"));
  std::vector<std::string> ruKeys, enKeys;
  auto walk = [](auto& self, const nlohmann::ordered_json& o, const std::string& prefix,
                 std::vector<std::string>& keys) -> void {
    for (const auto& [k, v] : o.items()) {
      std::string key = prefix.empty() ? k : prefix + "." + k;
      if (v.is_object())
        self(self, v, key, keys);
      else
        keys.push_back(key);
    }
  };
  walk(walk, ru, "", ruKeys);
  walk(walk, en, "", enKeys);
  ASSERT_EQ(ruKeys.size(), 112u);
  ASSERT_EQ(ruKeys, enKeys);
  const auto& ruFlat = Compiled().ruFlat;
  const auto& enFlat = Compiled().enFlat;
  for (const auto& key : ruKeys)
    EXPECT_EQ(Placeholders(ruFlat.at(key)), Placeholders(enFlat.at(key))) << key;
}

TEST(CatalogueDocuments, LineFormat) {
  for (const char* lang : {"ru", "en"}) {
    std::string doc = Source(lang);
    ASSERT_FALSE(doc.starts_with("\xEF\xBB\xBF")) << lang;
    // Every line ends in CR LF; groups are separated by one blank line.
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < doc.size(); ++i)
      if (doc[i] == '\n') {
        ++lf;
        if (i > 0 && doc[i - 1] == '\r') ++crlf;
      }
    EXPECT_EQ(lf, crlf) << lang;
    EXPECT_NE(doc.find(",\r\n\r\n  \"connection\": {\r\n    \"login\""), std::string::npos) << lang;
    EXPECT_NE(doc.find("  },\r\n\r\n  \"workflow\": {"), std::string::npos) << lang;
    EXPECT_TRUE(doc.ends_with("  }\r\n}\r\n")) << lang;
  }
  EXPECT_NE(Source("en").find("\"phase\": \"Stage: \""), std::string::npos);
  EXPECT_NE(Source("ru").find("%d\xE2\x80\x93%d"), std::string::npos);  // en dash
}

// The whole document, rebuilt from its values with the shipped layout: top-level
// texts, then each group after one blank line; two-space indentation; CR LF.
std::string Relaid(const nlohmann::ordered_json& doc) {
  std::string out = "{\r\n";
  std::size_t i = 0;
  for (const auto& [k, v] : doc.items()) {
    const bool last = ++i == doc.size();
    if (!v.is_object()) {
      out += "  " + nlohmann::json(k).dump() + ": " + v.dump() + (last ? "" : ",") + "\r\n";
      continue;
    }
    out += "\r\n  " + nlohmann::json(k).dump() + ": {\r\n";
    std::size_t j = 0;
    for (const auto& [name, text] : v.items())
      out += "    " + nlohmann::json(name).dump() + ": " + text.dump() + (++j == v.size() ? "" : ",") + "\r\n";
    out += std::string("  }") + (last ? "" : ",") + "\r\n";
  }
  return out + "}\r\n";
}

TEST(CatalogueDocuments, ExactLayoutAndSpecialCharacters) {
  for (const char* lang : {"ru", "en"}) {
    const std::string doc = Source(lang);
    auto parsed = nlohmann::ordered_json::parse(doc);
    EXPECT_EQ(Relaid(parsed), doc) << lang;
    std::vector<std::string> groups;
    for (const auto& [k, v] : parsed.items())
      if (v.is_object()) groups.push_back(k);
    EXPECT_EQ(groups, (std::vector<std::string>{"connection", "status", "step", "journal", "logLevels", "footer",
                                                "titlebar", "language", "dialog", "errors", "prefixes", "payload",
                                                "transport", "workflow"}))
        << lang;
    EXPECT_EQ(parsed["transport"].size(), 23u) << lang;
    EXPECT_EQ(parsed["workflow"].size(), 35u) << lang;
    EXPECT_NE(parsed["transport"]["noFreePort"].get<std::string>().find("%d\xE2\x80\x93%d"), std::string::npos);
    EXPECT_TRUE(parsed["prefixes"]["phase"].get<std::string>().ends_with(": ")) << lang;
    EXPECT_TRUE(parsed["prefixes"]["connecting"].get<std::string>().ends_with(" ")) << lang;
    EXPECT_EQ(parsed["windowTitle"], "{name} Quenlor @rquenlor") << lang;
  }
}

TEST(Localizer, FreshSetAndLookup) {
  Localizer l;
  EXPECT_EQ(l.Code(), "ru");
  EXPECT_EQ(l.T(), nullptr);
  EXPECT_EQ(l.Lookup("logLevels.warning").value_or(""), "Ошибка");
  l.Set("en");
  EXPECT_EQ(l.Code(), "en");
  EXPECT_EQ(l.T(), &Compiled().en);
  EXPECT_EQ(l.Lookup("workflow.sizeMismatch").value_or(""), "Size mismatch: local %d, remote %d");
  EXPECT_EQ(l.Lookup("logLevels.warning").value_or(""), "Error");
  for (const char* code : {"EN", "en-US", "", "de", "ru"}) {
    l.Set(code);
    EXPECT_EQ(l.Code(), "ru") << code;
    EXPECT_EQ(l.T(), &Compiled().ru) << code;
  }
  EXPECT_FALSE(l.Lookup("status"));
  EXPECT_FALSE(l.Lookup("no.such.key"));
}

TEST(Catalogue, TypedRecordFields) {
  const Catalogue& en = Compiled().en;
  EXPECT_EQ(en.transport.commandFailed, "Command failed with code %d: %s");
  EXPECT_EQ(en.workflow.flashConfirmTitle, "Firmware installation");
  EXPECT_EQ(en.dialog.continue_, "Continue");
  EXPECT_TRUE(Compiled().ru.errors.profileMissing.starts_with("профиль не встроен"));
  EXPECT_EQ(en.Text("transport.noFreePort"), "No free port available in range %d\xE2\x80\x93%d.");
  EXPECT_EQ(en.Text("logLevels.warning"), "");  // not a field of the record
  EXPECT_EQ(Format(Compiled().ru.transport.commandFailed, {std::int64_t{1}, "denied"}),
            "Команда завершилась с кодом 1: denied");
  EXPECT_EQ(Format(en.workflow.portTimeout, {"h", std::int64_t{22}, std::int64_t{5}}), "Port h:22 not available after 5 sec.");
}

TEST(Catalogue, LoadingRulesAndFailures) {
  // A number beside the known members is skipped by the map and ignored by the record.
  std::string doc = R"({"installButton": "Go", "extra": 5, "transport": {"sshConnected": "x %s", "n": 1}, "l": [1]})";
  auto loaded = LoadCatalogues(doc, doc);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->en.installButton, "Go");
  EXPECT_EQ(loaded->en.transport.sshConnected, "x %s");
  EXPECT_EQ(loaded->en.windowTitle, "");
  EXPECT_EQ(loaded->enFlat.size(), 2u);

  auto broken = LoadCatalogues(doc, "{not json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("i18n: failed to parse data/en.json: ")) << broken.error().Text();
  auto wrongType = LoadCatalogues(R"({"installButton": 3})", doc);
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().Text().starts_with("i18n: failed to parse data/ru.json: "));

  // A group of the record must hold an object; null counts as absent.
  const std::pair<const char*, bool> groups[] = {
      {R"({"transport": "x"})", false}, {R"({"status": [1]})", false}, {R"({"workflow": 2})", false},
      {R"({"transport": null})", true}, {R"({"journal": "x", "logLevels": 3})", true},
  };
  for (const auto& [group, parses] : groups) {
    auto r = LoadCatalogues(group, doc);
    EXPECT_EQ(r.has_value(), parses) << group;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("i18n: failed to parse data/ru.json: member ")) << group;
    }
  }
}

TEST(Localizer, SetRacesWithReaders) {
  Localizer l;
  l.Set("ru");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto code = l.Code();
      ASSERT_TRUE(code == "ru" || code == "en");
      ASSERT_NE(l.T(), nullptr);
      ASSERT_TRUE(l.Lookup("workflow.start"));
    }
  });
  for (int i = 0; i < 2000; ++i) l.Set(i % 2 ? "en" : "ru");
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace rq::i18n
