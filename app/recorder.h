// The journal sink of every Journal the App makes.
#pragma once

#include "app/app.h"

namespace rq::app {

class App::Recorder final : public JournalSink {
 public:
  explicit Recorder(App& app) : app_(app) {}
  void Record(JournalEntry entry) override { app_.AppendLog(std::move(entry)); }

 private:
  App& app_;
};

}  // namespace rq::app
