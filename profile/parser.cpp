#include "profile/parser.h"

#include <array>
#include <map>
#include <optional>

#include "i18n/text.h"
#include "profile/json_document.h"

namespace rq::profile {
namespace {

using jsondoc::Kind;
using jsondoc::Value;
using json = nlohmann::json;
using Member = std::optional<Value>;

Error EndOfInput() { return Error::Plain("unexpected end of JSON input"); }
Error Mismatch(const Value& v, const char* target) {
  return Error::Plain(std::string("cannot decode ") + v.KindName() + " as " + target);
}

// A required string member: missing fails like an empty input, null is "".
Result<std::string> DecodeString(const Member& v) {
  if (!v) return Fail(EndOfInput());
  if (v->IsNull()) return std::string();
  if (!v->IsString()) return Fail(Mismatch(*v, "a string"));
  return v->Text();
}

// A required container member: missing fails, null counts as empty.
Status DecodeContainer(const Member& v, bool wantObject) {
  if (!v) return Fail(EndOfInput());
  if (v->IsNull() || (wantObject ? v->IsObject() : v->IsArray())) return {};
  return Fail(Mismatch(*v, wantObject ? "an object" : "an array"));
}

// A string member decoded over a default: anything but a string keeps the
// default; a string is read, so one that cannot be decoded fails.
Status DecodeOver(const Member& v, std::string& field) {
  if (!v || !v->IsString()) return {};
  auto text = v->Text();
  if (!text) return Fail(text.error());
  field = std::move(*text);
  return {};
}

// Option numbers are doubles. Of a key given twice only the later is read,
// so an earlier one counts as absent whatever its value.
Result<json> ToOption(const Value& v) {
  switch (v.kind()) {
    case Kind::Object: {
      json out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      for (std::size_t i = v.Size(); i-- > 0;) {
        auto key = v.Key(i).Text();
        if (!key) return Fail(key.error());
        auto [slot, fresh] = members.try_emplace(std::move(*key));
        if (!fresh) continue;
        auto item = ToOption(v.Member(i));
        if (!item) return item;
        slot->second = std::move(*item);
      }
      return out;
    }
    case Kind::Array: {
      json out = json::array();
      out.get_ref<json::array_t&>().reserve(v.Size());
      for (std::size_t i = 0; i < v.Size(); ++i) {
        auto item = ToOption(v.Element(i));
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case Kind::Number: {
      auto number = v.Double();
      if (!number) return Fail(number.error());
      return json(*number);
    }
    case Kind::String: {
      auto text = v.Text();
      if (!text) return Fail(text.error());
      return json(std::move(*text));
    }
    case Kind::Boolean: return json(v.Boolean());
    case Kind::Null: break;
  }
  return json(nullptr);
}

Status DecodeInteger(const Value& v, std::int64_t& field) {
  if (v.IsNull()) return {};
  if (v.kind() != Kind::Number) return Fail(Mismatch(v, "an integer"));
  auto number = v.Integer();
  if (!number) return Fail(number.error());
  field = *number;
  return {};
}

Status DecodeText(const Value& v, std::string& field) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(Mismatch(v, "a string"));
  return DecodeOver(v, field);
}

struct Field {
  std::string_view name;
  std::string ConnectionSpec::*text;
  std::int64_t ConnectionSpec::*integer;
};
constexpr Field kFields[] = {
    {"transport", &ConnectionSpec::transport, nullptr},
    {"transfer", &ConnectionSpec::transfer, nullptr},
    {"host", &ConnectionSpec::host, nullptr},
    {"port", nullptr, &ConnectionSpec::port},
    {"username", &ConnectionSpec::username, nullptr},
    {"password", &ConnectionSpec::password, nullptr},
    {"timeout", nullptr, &ConnectionSpec::timeout},
    {"command_timeout", nullptr, &ConnectionSpec::command_timeout},
    {"prompt_regex", &ConnectionSpec::prompt_regex, nullptr},
};

Result<ConnectionSpec> DecodeConnection(const Value& v) {
  ConnectionSpec spec;
  if (!v.IsNull() && !v.IsObject()) return Fail(Mismatch(v, "a connection object"));
  // Keys naming one field, whatever their letter case: the later one is read
  // and the earlier ones count as absent.
  std::array<Member, std::size(kFields)> chosen;
  for (std::size_t i = 0; i < v.Size(); ++i) {
    auto key = v.Key(i).Text();
    if (!key) continue;  // an undecodable key names no field
    for (std::size_t f = 0; f < std::size(kFields); ++f) {
      if (!text::EqualFoldAscii(*key, kFields[f].name)) continue;
      chosen[f] = v.Member(i);
      break;
    }
  }
  for (std::size_t f = 0; f < std::size(kFields); ++f) {
    if (!chosen[f]) continue;
    auto st = kFields[f].text ? DecodeText(*chosen[f], spec.*kFields[f].text)
                              : DecodeInteger(*chosen[f], spec.*kFields[f].integer);
    if (!st) return Fail(st.error());
  }
  if (spec.timeout == 0) spec.timeout = 10;
  if (spec.command_timeout == 0) spec.command_timeout = 600;
  if (spec.prompt_regex.empty()) spec.prompt_regex = "[#>$] *$";
  return spec;
}

bool IsStepKey(std::string_view key) {
  return key == "id" || key == "type" || key == "label" || key == "title" || key == "description";
}

Result<Step> ParseStep(const Value& object, const std::string& profileId, std::int64_t phaseNumber,
                       std::int64_t j) {
  auto fail = [j](Error cause) { return Fail(Error::Wrap("failed to parse step %d: %w", {j}, std::move(cause))); };
  if (!object.IsNull() && !object.IsObject()) return fail(Mismatch(object, "an object"));
  Step step;
  if (Member id = object.Find("id"); id && id->IsString()) {
    if (auto st = DecodeOver(id, step.id); !st) return fail(st.error());
  } else {
    step.id = Format("%s-%d-%d", {profileId, phaseNumber, j + 1});
  }
  if (auto st = DecodeOver(object.Find("type"), step.type); !st) return fail(st.error());
  if (step.type.empty()) return Fail(Format("step %s is missing `type`", {step.id}));
  Member label = object.Find("label");
  if (!label || !label->IsString()) label = object.Find("title");
  if (auto st = DecodeOver(label, step.label); !st) return fail(st.error());
  auto& options = step.options.get_ref<json::object_t&>();
  for (std::size_t i = object.Size(); i-- > 0;) {
    auto key = object.Key(i).Text();
    if (!key) return fail(key.error());
    if (IsStepKey(*key)) continue;
    auto [slot, fresh] = options.try_emplace(std::move(*key));
    if (!fresh) continue;  // a later key of that name won
    auto value = ToOption(object.Member(i));
    if (!value) return fail(value.error());
    slot->second = std::move(*value);
  }
  return step;
}

Result<std::vector<Step>> ParseSteps(const Member& list, const std::string& profileId, std::int64_t phaseNumber) {
  std::vector<Step> steps;
  if (!list || list->IsNull()) return steps;
  steps.reserve(list->Size());
  for (std::size_t j = 0; j < list->Size(); ++j) {
    auto step = ParseStep(list->Element(j), profileId, phaseNumber, static_cast<std::int64_t>(j));
    if (!step) return Fail(step.error());
    steps.push_back(std::move(*step));
  }
  return steps;
}

Result<Phase> ParsePhase(const Value& object, const std::string& profileId, std::int64_t i) {
  auto fail = [i](Error cause) { return Fail(Error::Wrap("failed to parse phase %d: %w", {i}, std::move(cause))); };
  if (!object.IsNull() && !object.IsObject()) return fail(Mismatch(object, "an object"));
  Phase phase;
  phase.id = Format("%s-phase-%d", {profileId, i + 1});
  // A string that cannot be decoded (an unpaired surrogate) leaves the
  // default, as any other value that is not a string does.
  Member label = object.Find("label");
  for (auto [member, field] : {std::pair{object.Find("id"), &phase.id},
                               std::pair{object.Find("connection"), &phase.connection},
                               std::pair{label ? label : object.Find("title"), &phase.label}})
    (void)DecodeOver(member, *field);
  Member steps = object.Find("steps");
  if (auto st = DecodeContainer(steps, false); !st)
    return Fail(Error::Wrap("failed to parse steps of phase %s: %w", {phase.id}, st.error()));
  auto parsed = ParseSteps(steps, profileId, i + 1);
  if (!parsed) return Fail(parsed.error());
  phase.steps = std::move(*parsed);
  return phase;
}

Result<std::vector<Phase>> ParsePhases(const Member& list, const std::string& profileId) {
  std::vector<Phase> phases;
  if (!list || list->IsNull()) return phases;
  for (std::size_t i = 0; i < list->Size(); ++i) {
    auto phase = ParsePhase(list->Element(i), profileId, static_cast<std::int64_t>(i));
    if (!phase) return Fail(phase.error());
    phases.push_back(std::move(*phase));
  }
  return phases;
}

Status ParseConnections(const Value& connections, Profile& profile) {
  if (!connections.IsObject()) return {};
  // Of a connection id given twice only the later object is read.
  std::map<std::string, Value> latest;
  for (std::size_t i = 0; i < connections.Size(); ++i) {
    auto id = connections.Key(i).Text();
    if (!id) return Fail(Error::Wrap("failed to parse connections: %w", {}, id.error()));
    latest.insert_or_assign(std::move(*id), connections.Member(i));
  }
  for (const auto& [id, value] : latest) {
    auto spec = DecodeConnection(value);
    if (!spec) return Fail(Error::Wrap("failed to parse connection %s: %w", {id}, spec.error()));
    profile.connections[id] = std::make_shared<const ConnectionSpec>(std::move(*spec));
  }
  return {};
}

}  // namespace

Result<Profile> Parse(std::string_view text, std::string_view archivePassword) {
  auto doc = jsondoc::Document::Read(text);
  if (!doc) return Fail(Error::Wrap("failed to parse profile.json: %w", {}, doc.error()));
  const Value root = doc->Root();
  if (!root.IsNull() && !root.IsObject())
    return Fail(Error::Wrap("failed to parse profile.json: %w", {}, Mismatch(root, "an object")));

  auto name = DecodeString(root.Find("name"));
  if (!name) return Fail(Error::Wrap("missing `name` field: %w", {}, name.error()));
  auto method = DecodeString(root.Find("install_method"));
  if (!method) return Fail(Error::Wrap("missing `install_method` field: %w", {}, method.error()));

  Profile profile;
  Member connections = root.Find("connections");
  if (auto st = DecodeContainer(connections, true); !st)
    return Fail(Error::Wrap("failed to parse connections: %w", {}, st.error()));
  if (auto st = ParseConnections(*connections, profile); !st) return Fail(st.error());

  Member phases = root.Find("phases");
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
