#include "workflow/log_render.h"

#include <ctime>

#include "i18n/catalogue.h"
#include "profile/humanize.h"

namespace rq::workflow {
namespace {

std::string KeyText(std::string_view key, const Args& args, std::string_view lang) {
  std::optional<std::string_view> format = i18n::LookupIn(lang, key);
  if (!format) return std::string(key);
  Args shown;
  shown.reserve(args.size());
  for (const Arg& arg : args) {
    if (const Label* label = std::get_if<Label>(&arg))
      shown.emplace_back(profile::Humanize(label->value, lang));
    else
      shown.push_back(arg);
  }
  return Format(*format, shown);
}

// The key's text, then the detail (a cause's own words, never translated).
std::string Keyed(std::string_view key, const Args& args, std::string_view detail, std::string_view lang) {
  std::string text = KeyText(key, args, lang);
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

}  // namespace

std::string RenderMessage(const JournalEntry& entry, std::string_view lang) {
  if (!entry.label.empty()) return profile::Humanize(entry.label, lang);
  if (entry.key.empty()) return entry.text;
  return Keyed(entry.key, entry.args, entry.text, lang);
}

std::string JournalTime(std::chrono::system_clock::time_point time) {
  if (time == std::chrono::system_clock::time_point{}) time = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

std::string RenderError(const Error& error, std::string_view lang) {
  if (auto keyed = FindKey(error)) return Keyed(keyed->key, keyed->args, keyed->detail, lang);
  return error.Text();
}

}  // namespace rq::workflow
