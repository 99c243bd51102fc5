// The journal: how every part of the back end reports what happens. Entries
// keep keys, arguments and ids rather than text, so the whole journal can be
// shown again in another language.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "i18n/format.h"

namespace rq {

struct JournalEntry {
  std::string level;  // "section", "phase", "step", "success", "warning", "remote", "info"
  std::chrono::system_clock::time_point time{};
  std::string key;       // catalogue key; empty when none
  Args args;             // arguments of the key's placeholders; may hold Labels
  std::string label;     // an id shown humanised; empty when none
  std::string text;      // literal text; with a key, a detail shown after the key's text; empty when none
  std::string category;  // id of the phase or step of a "phase"/"step" entry
};

// Receives every entry; may be called from several threads at once.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual void Record(JournalEntry entry) = 0;
};

// A handle to a sink. A default-made Journal is absent: every operation does
// nothing. Operations call the sink synchronously on the caller's thread.
// Does not own the sink, which must outlive every copy of the handle.
class Journal {
 public:
  Journal() = default;
  explicit Journal(JournalSink* sink) : sink_(sink) {}

  bool Present() const { return sink_ != nullptr; }

  void Raw(std::string_view level, std::string_view text) const;
  // detail: a literal text shown after the key's text (see JournalEntry::text).
  void Key(std::string_view level, std::string_view key, Args args = {}, std::string_view detail = {}) const;
  void Humanize(std::string_view level, std::string_view id) const;
  void PhaseLabel(std::string_view id, std::string_view title) const;
  void StepLabel(std::string_view id, std::string_view title) const;

 private:
  void Labelled(std::string_view level, std::string_view id, std::string_view title) const;
  JournalEntry Entry(std::string_view level) const;

  JournalSink* sink_ = nullptr;
};

}  // namespace rq
