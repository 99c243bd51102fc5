#include "workflow/templates.h"

#include <map>

#include "profile/humanize.h"
#include "profile/options.h"

namespace rq::workflow {
namespace {

using json = nlohmann::json;

const RE2& MakePattern() {
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(R"(\{\{\s*([a-zA-Z0-9_.\-]+)\s*\}\})", options);
  }();
  return *pattern;
}

const std::map<std::string, std::string, std::less<>>& Charsets() {
  static const auto* sets = new std::map<std::string, std::string, std::less<>>{
      {"digits", "0123456789"},
      {"alpha", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"alnum", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {"hex", "0123456789abcdef"},
  };
  return *sets;
}

// Made when the program starts, so that no thread races to build them.
[[maybe_unused]] const bool kTablesReady = (MakePattern(), Charsets(), true);

}  // namespace

const RE2& TemplatePattern() { return MakePattern(); }

const std::string* Charset(std::string_view name) {
  const auto& sets = Charsets();
  auto it = sets.find(name);
  return it == sets.end() ? nullptr : &it->second;
}

json TemplateScope(RunContext& ctx) {
  json scope = json::object();
  const profile::Profile& p = *ctx.profile;
  std::string_view code = ctx.localizer ? ctx.localizer->Code() : std::string_view("ru");
  scope["profile"] = {{"id", p.id}, {"name", p.name}};
  scope["install_method"] = {{"id", p.install_method}, {"label", profile::Humanize(p.installMethodText, code)}};

  json vars = json::object();
  for (const auto& [name, value] : ctx.vars) vars[name] = value;
  scope["vars"] = std::move(vars);

  json connections = json::object();
  for (const auto& [id, e] : ctx.endpoints)
    connections[id] = {{"host", e.host}, {"port", e.port}, {"username", e.username}, {"password", e.password}};
  scope["connections"] = std::move(connections);

  json artifacts = json::object();
  for (const auto& [id, path] : ctx.artifacts) artifacts[id] = path;
  scope["artifacts"] = std::move(artifacts);

  scope["paths"] = {{"run", ctx.paths.Run}, {"backups", ctx.paths.Backups},
                    {"build", ctx.paths.Build}, {"temp", ctx.paths.Temp}};
  return scope;
}

std::string LookupTemplateValue(RunContext& ctx, std::string_view name) {
  json scope = TemplateScope(ctx);
  const json* current = &scope;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !current->is_object()) return "";
    auto it = current->find(part);
    if (it == current->end()) return "";
    current = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (current->is_null()) return "";
  return profile::ValueText(*current);
}

std::string RunContext::Render(std::string_view text) {
  const RE2& pattern = TemplatePattern();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         pattern.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    std::size_t matchStart = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, matchStart - pos));
    out += LookupTemplateValue(*this, std::string_view(groups[1].data(), groups[1].size()));
    pos = matchStart + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace rq::workflow
