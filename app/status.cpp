#include "app/status.h"

#include <initializer_list>

#include "i18n/catalogue.h"
#include "i18n/text.h"
#include "profile/humanize.h"
#include "workflow/log_render.h"

namespace rq::app {
namespace {

StatusState Card(std::string titleKey, std::string textKey, std::string state, bool busy) {
  StatusState s;
  s.titleKey = std::move(titleKey);
  s.textKey = std::move(textKey);
  s.state = std::move(state);
  s.busy = busy;
  return s;
}

// The card's text comes from the entry's key, arguments, label and text.
StatusState FromEntry(std::string titleKey, const JournalEntry& entry) {
  StatusState s = Card(std::move(titleKey), entry.key, "working", true);
  s.textArgs = entry.args;
  s.textLabel = entry.label;
  s.text = entry.text;
  return s;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

StatusState PrepStatus() { return Card("status.prepTitle", "status.prepText", "working", true); }
StatusState ConnectStatus() { return Card("status.connectTitle", "status.connectText", "working", true); }
StatusState CompletedStatus() {
  return Card("status.installCompleted", "status.installCompletedText", "success", false);
}

StatusState StoppedStatus(const Error& error) {
  StatusState s = Card("status.installStopped", "", "error", false);
  if (auto keyed = FindKey(error)) {
    s.textKey = keyed->key;
    s.textArgs = keyed->args;
    s.text = keyed->detail;
  } else {
    s.text = error.Text();
  }
  return s;
}

std::optional<StatusState> StatusForEntry(const JournalEntry& entry, const std::string& warningText) {
  if (entry.level == "info") {
    if (entry.key == "workflow.connectionLogLine") return ConnectStatus();
    return std::nullopt;
  }
  if (entry.level == "step") return FromEntry(StepCategory(entry.category), entry);
  if (entry.level == "phase") return FromEntry("status.currentPhase", entry);
  if (entry.level == "warning") {
    StatusState s = Card("status.attention", "", "warning", true);
    s.text = warningText;
    return s;
  }
  return std::nullopt;
}

std::string StepCategory(std::string_view text) {
  std::string t = text::ToLower(text::TrimSpace(text));
  if (t.empty()) return "step.generic";
  if (ContainsAny(t, {"backup", "dump"})) return "step.backup";
  if (ContainsAny(t, {"upload", "transfer"})) return "step.upload";
  if (ContainsAny(t, {"flash", "write"})) return "step.flash";
  if (ContainsAny(t, {"build", "patch", "image"})) return "step.build";
  return "step.generic";
}

profile::StatusView BuildStatusView(const StatusState& card, std::string_view lang) {
  profile::StatusView v;
  v.title = std::string(i18n::LookupIn(lang, card.titleKey).value_or(""));
  if (!card.textLabel.empty()) {
    v.text = profile::Humanize(card.textLabel, lang);
  } else if (card.textKey.empty() || !i18n::LookupIn(lang, card.textKey)) {
    v.text = card.text;  // a key the catalogue lacks shows the literal text, not the key
  } else {
    JournalEntry keyed;
    keyed.key = card.textKey;
    keyed.args = card.textArgs;
    keyed.text = card.text;
    v.text = workflow::RenderMessage(keyed, lang);
  }
  v.state = card.state;
  v.isBusy = card.busy;
  return v;
}

}  // namespace rq::app
