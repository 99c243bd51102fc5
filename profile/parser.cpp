#include "profile/parser.h"

#include <functional>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "i18n/text.h"

namespace rq::profile {
namespace {

// The document keeps its key order so that, for connection fields matched
// without regard to case, the later key in the document wins.
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Profiles nest a handful of levels; the copies and conversions below recurse
// once per level, so a document nested deeper is refused before they run.
constexpr int kMaxDepth = 256;

const char* KindName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "boolean";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    default: return "number";
  }
}

Error EndOfInput() { return Error::Plain("unexpected end of JSON input"); }
Error Mismatch(const ojson& v, const char* target) {
  return Error::Plain(std::string("cannot decode ") + KindName(v) + " as " + target);
}

const ojson* Member(const ojson& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A required string member: missing fails like an empty input, null is "".
Result<std::string> DecodeString(const ojson* v) {
  if (!v) return Fail(EndOfInput());
  if (v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Mismatch(*v, "a string"));
  return v->get<std::string>();
}

// A required container member: missing fails, null counts as empty.
Status DecodeContainer(const ojson* v, bool wantObject) {
  if (!v) return Fail(EndOfInput());
  if (v->is_null() || (wantObject ? v->is_object() : v->is_array())) return {};
  return Fail(Mismatch(*v, wantObject ? "an object" : "an array"));
}

// A string key decoded over a default: anything but a string keeps the default.
void DecodeOver(const ojson& object, const char* key, std::string& field) {
  if (const ojson* v = Member(object, key); v && v->is_string()) field = v->get<std::string>();
}

json ToOption(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      json out = json::object();
      for (const auto& [k, item] : v.items()) out[k] = ToOption(item);
      return out;
    }
    case ojson::value_t::array: {
      json out = json::array();
      for (const auto& item : v) out.push_back(ToOption(item));
      return out;
    }
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return json(v.get<double>());  // option numbers are doubles
    case ojson::value_t::string: return json(v.get<std::string>());
    case ojson::value_t::boolean: return json(v.get<bool>());
    default: return json(nullptr);
  }
}

Status DecodeInteger(const ojson& v, std::int64_t& field) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail("cannot decode number " + v.dump() + " as a 64-bit integer");
    field = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    field = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_float()) return Fail("cannot decode number " + v.dump() + " as an integer");
  return Fail(Mismatch(v, "an integer"));
}

Status DecodeText(const ojson& v, std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(Mismatch(v, "a string"));
  field = v.get<std::string>();
  return {};
}

Result<ConnectionSpec> DecodeConnection(const ojson& v) {
  ConnectionSpec spec;
  if (!v.is_null() && !v.is_object()) return Fail(Mismatch(v, "a connection object"));
  using Decoder = std::function<Status(const ojson&, ConnectionSpec&)>;
  auto text = [](std::string ConnectionSpec::*f) -> Decoder {
    return [f](const ojson& x, ConnectionSpec& s) { return DecodeText(x, s.*f); };
  };
  auto integer = [](std::int64_t ConnectionSpec::*f) -> Decoder {
    return [f](const ojson& x, ConnectionSpec& s) { return DecodeInteger(x, s.*f); };
  };
  const std::pair<std::string_view, Decoder> fields[] = {
      {"transport", text(&ConnectionSpec::transport)},
      {"transfer", text(&ConnectionSpec::transfer)},
      {"host", text(&ConnectionSpec::host)},
      {"port", integer(&ConnectionSpec::port)},
      {"username", text(&ConnectionSpec::username)},
      {"password", text(&ConnectionSpec::password)},
      {"timeout", integer(&ConnectionSpec::timeout)},
      {"command_timeout", integer(&ConnectionSpec::command_timeout)},
      {"prompt_regex", text(&ConnectionSpec::prompt_regex)},
  };
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (const auto& [name, decode] : fields) {
        if (!text::EqualFoldAscii(key, name)) continue;
        if (auto st = decode(value, spec); !st) return Fail(st.error());
        break;
      }
    }
  }
  if (spec.timeout == 0) spec.timeout = 10;
  if (spec.command_timeout == 0) spec.command_timeout = 600;
  if (spec.prompt_regex.empty()) spec.prompt_regex = "[#>$] *$";
  return spec;
}

Result<std::vector<Step>> ParseSteps(const ojson* list, const std::string& profileId, std::int64_t phaseNumber) {
  std::vector<Step> steps;
  if (!list || list->is_null()) return steps;
  std::int64_t j = 0;
  for (const auto& element : *list) {
    if (!element.is_null() && !element.is_object())
      return Fail(Error::Wrap("failed to parse step %d: %w", {j}, Mismatch(element, "an object")));
    const ojson object = element.is_null() ? ojson::object() : element;
    Step step;
    if (const ojson* id = Member(object, "id"); id && id->is_string())
      step.id = id->get<std::string>();
    else
      step.id = Format("%s-%d-%d", {profileId, phaseNumber, j + 1});
    if (const ojson* type = Member(object, "type"); type && type->is_string()) step.type = type->get<std::string>();
    if (step.type.empty()) return Fail(Format("step %s is missing `type`", {step.id}));
    if (const ojson* label = Member(object, "label"); label && label->is_string())
      step.label = label->get<std::string>();
    else if (const ojson* title = Member(object, "title"); title && title->is_string())
      step.label = title->get<std::string>();
    for (const auto& [key, value] : object.items()) {
      if (key == "id" || key == "type" || key == "label" || key == "title" || key == "description") continue;
      step.options[key] = ToOption(value);
    }
    steps.push_back(std::move(step));
    ++j;
  }
  return steps;
}

Result<std::vector<Phase>> ParsePhases(const ojson* list, const std::string& profileId) {
  std::vector<Phase> phases;
  if (!list || list->is_null()) return phases;
  std::int64_t i = 0;
  for (const auto& element : *list) {
    if (!element.is_null() && !element.is_object())
      return Fail(Error::Wrap("failed to parse phase %d: %w", {i}, Mismatch(element, "an object")));
    const ojson object = element.is_null() ? ojson::object() : element;
    Phase phase;
    phase.id = Format("%s-phase-%d", {profileId, i + 1});
    DecodeOver(object, "id", phase.id);
    DecodeOver(object, "connection", phase.connection);
    if (Member(object, "label"))
      DecodeOver(object, "label", phase.label);
    else
      DecodeOver(object, "title", phase.label);
    const ojson* steps = Member(object, "steps");
    if (auto st = DecodeContainer(steps, false); !st)
      return Fail(Error::Wrap("failed to parse steps of phase %s: %w", {phase.id}, st.error()));
    auto parsed = ParseSteps(steps, profileId, i + 1);
    if (!parsed) return Fail(parsed.error());
    phase.steps = std::move(*parsed);
    phases.push_back(std::move(phase));
    ++i;
  }
  return phases;
}

}  // namespace

Result<Profile> Parse(std::string_view text, std::string_view archivePassword) {
  ojson doc;
  try {
    doc = ojson::parse(text, [](int depth, ojson::parse_event_t, ojson&) {
      if (depth > kMaxDepth)
        throw std::length_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return true;
    });
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("failed to parse profile.json: %w", {}, Error::Plain(ReaderErrorText(e))));
  }
  if (doc.is_null()) doc = ojson::object();
  if (!doc.is_object())
    return Fail(Error::Wrap("failed to parse profile.json: %w", {}, Mismatch(doc, "an object")));

  auto name = DecodeString(Member(doc, "name"));
  if (!name) return Fail(Error::Wrap("missing `name` field: %w", {}, name.error()));
  auto method = DecodeString(Member(doc, "install_method"));
  if (!method) return Fail(Error::Wrap("missing `install_method` field: %w", {}, method.error()));

  Profile profile;
  const ojson* connections = Member(doc, "connections");
  if (auto st = DecodeContainer(connections, true); !st)
    return Fail(Error::Wrap("failed to parse connections: %w", {}, st.error()));
  if (connections->is_object()) {
    for (const auto& [id, value] : connections->items()) {
      auto spec = DecodeConnection(value);
      if (!spec) return Fail(Error::Wrap("failed to parse connection %s: %w", {id}, spec.error()));
      profile.connections[id] = std::make_shared<const ConnectionSpec>(std::move(*spec));
    }
  }

  const ojson* phases = Member(doc, "phases");
  if (auto st = DecodeContainer(phases, false); !st)
    return Fail(Error::Wrap("failed to parse phases: %w", {}, st.error()));

  std::string id = *name;
  for (char& c : id)
    if (c == ' ') c = '-';
  profile.id = text::ToLower(id);

  auto parsed = ParsePhases(phases, profile.id);
  if (!parsed) return Fail(parsed.error());

  profile.name = std::move(*name);
  profile.install_method = text::ToLower(text::TrimSpace(*method));
  profile.installMethodText = std::move(*method);
  profile.phases = std::move(*parsed);
  profile.archivePassword = std::string(archivePassword);
  return profile;
}

}  // namespace rq::profile
