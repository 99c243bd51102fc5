#include "i18n/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "rq_i18n_data_embedded.h"

namespace rq::i18n {
namespace {

using json = nlohmann::json;

struct FieldRef {
  std::string_view key;
  std::string& (*get)(Catalogue&);
};

#define RQ_TOP_REF(name) {#name, [](Catalogue& c) -> std::string& { return c.name; }},
#define RQ_GROUP_REF(group, name) \
  {#group "." #name, [](Catalogue& c) -> std::string& { return c.group.name; }},
#define RQ_CONNECTION_REF(name) RQ_GROUP_REF(connection, name)
#define RQ_STATUS_REF(name) RQ_GROUP_REF(status, name)
#define RQ_STEP_REF(name) RQ_GROUP_REF(step, name)
#define RQ_ERRORS_REF(name) RQ_GROUP_REF(errors, name)
#define RQ_PREFIXES_REF(name) RQ_GROUP_REF(prefixes, name)
#define RQ_PAYLOAD_REF(name) RQ_GROUP_REF(payload, name)
#define RQ_TRANSPORT_REF(name) RQ_GROUP_REF(transport, name)
#define RQ_WORKFLOW_REF(name) RQ_GROUP_REF(workflow, name)

const FieldRef kFields[] = {
    RQ_I18N_TOP(RQ_TOP_REF)
    RQ_I18N_CONNECTION(RQ_CONNECTION_REF)
    RQ_I18N_STATUS(RQ_STATUS_REF)
    RQ_I18N_STEP(RQ_STEP_REF)
    {"dialog.continue", [](Catalogue& c) -> std::string& { return c.dialog.continue_; }},
    {"dialog.cancel", [](Catalogue& c) -> std::string& { return c.dialog.cancel; }},
    RQ_I18N_ERRORS(RQ_ERRORS_REF)
    RQ_I18N_PREFIXES(RQ_PREFIXES_REF)
    RQ_I18N_PAYLOAD(RQ_PAYLOAD_REF)
    RQ_I18N_TRANSPORT(RQ_TRANSPORT_REF)
    RQ_I18N_WORKFLOW(RQ_WORKFLOW_REF)
};

Result<Catalogue> ParseTyped(std::string_view document, std::string_view file) {
  auto fail = [&](const std::string& why) {
    return Fail("i18n: failed to parse " + std::string(file) + ": " + why);
  };
  json doc;
  try {
    doc = json::parse(document);
  } catch (const json::exception& e) {
    return fail(ReaderErrorText(e));
  }
  if (!doc.is_object()) return fail("the document is not an object");
  Catalogue c;
  for (const auto& field : kFields) {
    const json* node = &doc;
    std::string_view rest = field.key;
    bool found = true;
    while (found) {
      auto dot = rest.find('.');
      std::string part(rest.substr(0, dot));
      if (node->is_null()) {
        found = false;
        break;
      }
      // A group the record names must be an object, as its texts must be texts.
      if (!node->is_object())
        return fail("member " + std::string(field.key.substr(0, field.key.find('.'))) + " is not an object");
      if (!node->contains(part)) {
        found = false;
        break;
      }
      node = &(*node)[part];
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    if (!found || node->is_null()) continue;  // a missing member leaves the field empty
    if (!node->is_string()) return fail("member " + std::string(field.key) + " is not a string");
    field.get(c) = node->get<std::string>();
  }
  return c;
}

void Walk(const json& object, const std::string& prefix, FlatMap& out) {
  for (const auto& [name, value] : object.items()) {
    std::string key = prefix.empty() ? name : prefix + "." + name;
    if (value.is_object())
      Walk(value, key, out);
    else if (value.is_string())
      out[key] = value.get<std::string>();
  }
}

const Catalogues* LoadCompiledOrExit() {
  auto loaded = LoadCatalogues(CompiledDocument("ru"), CompiledDocument("en"));
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
    std::exit(1);
  }
  return new Catalogues(std::move(*loaded));
}

}  // namespace

std::string_view Catalogue::Text(std::string_view key) const {
  for (const auto& field : kFields)
    if (field.key == key) return field.get(const_cast<Catalogue&>(*this));
  return {};
}

FlatMap Flatten(std::string_view document) {
  FlatMap out;
  json doc = json::parse(document, nullptr, false);
  if (doc.is_object()) Walk(doc, "", out);
  return out;
}

Result<Catalogues> LoadCatalogues(std::string_view ruDocument, std::string_view enDocument) {
  auto ru = ParseTyped(ruDocument, "data/ru.json");
  if (!ru) return Fail(ru.error());
  auto en = ParseTyped(enDocument, "data/en.json");
  if (!en) return Fail(en.error());
  return Catalogues{std::move(*ru), std::move(*en), Flatten(ruDocument), Flatten(enDocument)};
}

std::string_view CompiledDocument(std::string_view lang) {
  const auto* file = rq_i18n_data::Find(std::string(lang) + ".json");
  return file ? file->data : std::string_view();
}

const Catalogues& Compiled() {
  static const Catalogues* catalogues = LoadCompiledOrExit();
  return *catalogues;
}

const Catalogue& CatalogueFor(std::string_view code) {
  return code == "en" ? Compiled().en : Compiled().ru;
}

std::optional<std::string_view> LookupIn(std::string_view code, std::string_view key) {
  const FlatMap& map = code == "en" ? Compiled().enFlat : Compiled().ruFlat;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Localizer::Set(std::string_view code) {
  bool en = code == "en";
  // The catalogue first, then the code; readers may briefly see them mixed.
  catalogue_.store(en ? &Compiled().en : &Compiled().ru, std::memory_order_release);
  code_.store(en ? "en" : "ru", std::memory_order_release);
}

std::string_view Localizer::Code() const {
  const char* code = code_.load(std::memory_order_acquire);
  return code ? std::string_view(code) : std::string_view("ru");
}

std::optional<std::string_view> Localizer::Lookup(std::string_view key) const {
  return LookupIn(Code(), key);
}

}  // namespace rq::i18n
