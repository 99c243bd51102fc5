// A journal sink that keeps every entry, for tests to read back. The transport
// journals from its own threads (keep-alive, transfers), hence the lock.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "i18n/journal.h"

namespace rq::testing {

class RecordingSink : public JournalSink {
 public:
  void Record(JournalEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<JournalEntry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

}  // namespace rq::testing
