// The status card as the back end keeps it: keys and ids, translated when sent.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "i18n/error.h"
#include "i18n/format.h"
#include "i18n/journal.h"
#include "profile/model.h"

namespace rq::app {

struct StatusState {
  std::string titleKey;
  std::string textKey;
  Args textArgs;
  std::string textLabel;
  std::string text;
  std::string state;  // "working", "success", "warning", "error"
  bool busy = false;
};

StatusState PrepStatus();
StatusState ConnectStatus();
StatusState CompletedStatus();
// The stopped card for a run that ended with error.
StatusState StoppedStatus(const Error& error);

// The card an entry brings, by its level; nullopt when it leaves the card alone.
// warningText is the entry's rendered journal message (for "warning" entries).
std::optional<StatusState> StatusForEntry(const JournalEntry& entry, const std::string& warningText);

// The catalogue key of a step's title, chosen by words in its id.
std::string StepCategory(std::string_view text);

profile::StatusView BuildStatusView(const StatusState& card, std::string_view lang);

}  // namespace rq::app
