// Any byte string must give a profile or an error, never a crash; and the
// document reader must agree with nlohmann's reader on what is JSON and, where
// both accept a text, on every value in it.
//
// What is JSON: the same, except where nlohmann's reader is known to differ:
// it stops at a NUL byte, refuses unpaired surrogates and numbers beyond a
// double (ours accepts both until such a value is read), and has no depth
// bound. Both skip a leading byte-order mark.
//
// The same value, where the two readers hold values differently:
// - object: the same set of keys, and under each the value of the last
//   member with that key (nlohmann keeps only the later of duplicate keys;
//   ours keeps every member and finds the later);
// - string: the same bytes, escapes decoded;
// - number: nlohmann holds an integer literal as a signed or unsigned 64-bit
//   integer when it fits one and everything else as a double; ours reads a
//   number as the nearest double and, without fraction or exponent, as a
//   signed 64-bit integer. Our double must equal nlohmann's value (its
//   integer converted, which is the nearest double too); for nlohmann's
//   doubles also in sign, while "-0", an integer 0 there, is compared by
//   value only. Our integer must exist exactly when nlohmann holds an
//   integer within the signed range, and be equal.
// And a parsed profile's name, install method and step options must be
// nlohmann's, options with numbers as doubles and the step's own keys left out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "profile/json_document.h"
#include "profile/options.h"
#include "profile/parser.h"

namespace {

using json = nlohmann::json;
using rq::profile::jsondoc::Kind;
using rq::profile::jsondoc::Value;

// Records why nlohmann's reader refused a text.
struct Acceptor : nlohmann::json_sax<json> {
  int id = 0;
  std::string what;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    id = e.id;
    what = e.what();
    return false;
  }
};

[[noreturn]] void Differ(const char* what, std::string_view ours, const json& theirs) {
  std::fprintf(stderr, "readers differ on %s: ours %.*s, nlohmann's %s\n", what, static_cast<int>(ours.size()),
               ours.data(), theirs.dump().c_str());
  std::abort();
}

bool SameNumber(const Value& ours, const json& theirs) {
  auto d = ours.Double();
  auto i = ours.Integer();
  if (!d) return false;  // nlohmann refuses a number beyond a double
  if (theirs.is_number_float()) {
    const double t = theirs.get<double>();
    return !i && *d == t && std::signbit(*d) == std::signbit(t);
  }
  if (theirs.is_number_unsigned()) {
    const auto t = theirs.get<std::uint64_t>();
    const bool fits = t <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return *d == static_cast<double>(t) && i.has_value() == fits && (!fits || static_cast<std::uint64_t>(*i) == t);
  }
  if (theirs.is_number_integer()) {
    const auto t = theirs.get<std::int64_t>();
    return *d == static_cast<double>(t) && i && *i == t;
  }
  return false;
}

void CompareValues(const Value& ours, const json& theirs) {
  bool same = false;
  switch (ours.kind()) {
    case Kind::Null: same = theirs.is_null(); break;
    case Kind::Boolean: same = theirs.is_boolean() && theirs.get<bool>() == ours.Boolean(); break;
    case Kind::Number: same = theirs.is_number() && SameNumber(ours, theirs); break;
    case Kind::String: {
      auto text = ours.Text();
      same = text && theirs.is_string() && *text == theirs.get_ref<const std::string&>();
      break;
    }
    case Kind::Array:
      if (!theirs.is_array() || theirs.size() != ours.Size()) break;
      for (std::size_t i = 0; i < ours.Size(); ++i) CompareValues(ours.Element(i), theirs[i]);
      same = true;
      break;
    case Kind::Object: {
      if (!theirs.is_object()) break;
      std::set<std::string> keys;
      for (std::size_t i = 0; i < ours.Size(); ++i) {
        auto key = ours.Key(i).Text();
        if (!key) Differ("an object key", ours.Key(i).Raw(), theirs);
        keys.insert(std::move(*key));
      }
      if (keys.size() != theirs.size()) break;
      for (const std::string& key : keys) {
        auto mine = ours.Find(key);
        auto it = theirs.find(key);
        if (!mine || it == theirs.end()) Differ("an object's keys", ours.Raw(), theirs);
        CompareValues(*mine, *it);
      }
      same = true;
      break;
    }
  }
  if (!same) Differ("a value", ours.Raw(), theirs);
}

// nlohmann's document as the parser's option values: numbers as doubles.
json AsOption(const json& v) {
  if (v.is_number()) return json(v.get<double>());
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(AsOption(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : v.items()) out[key] = AsOption(value);
    return out;
  }
  return v;
}

// The parser read what nlohmann reads. Only called for a parsed profile, so
// every phase is an object whose steps are objects.
void CompareProfile(const rq::profile::Profile& profile, const json& theirs) {
  auto stringOrEmpty = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  if (profile.name != stringOrEmpty(theirs.at("name"))) Differ("the name", profile.name, theirs);
  if (profile.installMethodText != stringOrEmpty(theirs.at("install_method")))
    Differ("the install method", profile.installMethodText, theirs);
  const json& phases = theirs.at("phases");
  if (profile.phases.size() != (phases.is_null() ? 0 : phases.size())) Differ("the phases", "", phases);
  for (std::size_t i = 0; i < profile.phases.size(); ++i) {
    const json& steps = phases[i].at("steps");
    const auto& parsed = profile.phases[i].steps;
    if (parsed.size() != (steps.is_null() ? 0 : steps.size())) Differ("the steps", "", steps);
    for (std::size_t j = 0; j < parsed.size(); ++j) {
      json expected = AsOption(steps[j]);
      for (const char* own : {"id", "type", "label", "title", "description"}) expected.erase(own);
      if (parsed[j].options != expected) Differ("the step options", parsed[j].options.dump(), expected);
    }
  }
}

void CompareReaders(std::string_view text, const rq::Result<rq::profile::Profile>& profile) {
  auto ours = rq::profile::jsondoc::Document::Read(text);
  Acceptor acceptor;
  bool theirs = json::sax_parse(text, &acceptor);
  if (theirs && !ours && text.find('\0') == std::string_view::npos &&
      !ours.error().Text().starts_with("nesting deeper than"))
    std::abort();
  // 406: a number beyond a double; 101 on a surrogate: an unpaired one.
  if (ours && !theirs && acceptor.id != 406 && acceptor.what.find("surrogate") == std::string::npos) std::abort();
  if (!ours || !theirs || text.find('\0') != std::string_view::npos) return;
  const json document = json::parse(text);
  CompareValues(ours->Root(), document);
  if (profile) CompareProfile(*profile, document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = rq::profile::Parse(text, "pw");
  CompareReaders(text, profile);
  if (profile) {
    for (const auto& phase : profile->phases)
      for (const auto& step : phase.steps)
        for (const auto& [key, value] : step.options.items()) {
          (void)rq::profile::OptionString(step.options, key);
          (void)rq::profile::OptionInt(step.options, key);
        }
  } else {
    (void)profile.error().Text();
  }
  return 0;
}
