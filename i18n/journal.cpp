#include "i18n/journal.h"

namespace rq {

JournalEntry Journal::Entry(std::string_view level) const {
  JournalEntry e;
  e.level = std::string(level);
  e.time = std::chrono::system_clock::now();
  return e;
}

void Journal::Raw(std::string_view level, std::string_view text) const {
  if (!sink_) return;
  JournalEntry e = Entry(level);
  e.text = std::string(text);
  sink_->Record(std::move(e));
}

void Journal::Key(std::string_view level, std::string_view key, Args args, std::string_view detail) const {
  if (!sink_) return;
  JournalEntry e = Entry(level);
  e.key = std::string(key);
  e.args = std::move(args);
  e.text = std::string(detail);
  sink_->Record(std::move(e));
}

void Journal::Humanize(std::string_view level, std::string_view id) const {
  if (!sink_) return;
  JournalEntry e = Entry(level);
  e.label = std::string(id);
  sink_->Record(std::move(e));
}

void Journal::Labelled(std::string_view level, std::string_view id, std::string_view title) const {
  if (!sink_) return;
  JournalEntry e = Entry(level);
  e.category = std::string(id);
  if (!title.empty())
    e.text = std::string(title);
  else
    e.label = std::string(id);
  sink_->Record(std::move(e));
}

void Journal::PhaseLabel(std::string_view id, std::string_view title) const { Labelled("phase", id, title); }
void Journal::StepLabel(std::string_view id, std::string_view title) const { Labelled("step", id, title); }

}  // namespace rq
