// Shared helpers of the SSH transport tests: a recording journal and the
// transport made over a connection spec with test tuning.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "transport/ssh_transport.h"

namespace rq::testing {

class RecordingSink : public JournalSink {
 public:
  void Record(JournalEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<JournalEntry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

inline std::shared_ptr<const profile::ConnectionSpec> SshSpec(std::int64_t timeout = 5,
                                                              std::int64_t commandTimeout = 30) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "ssh";
  spec->timeout = timeout;
  spec->command_timeout = commandTimeout;
  return spec;
}

inline std::unique_ptr<transport::Transport> MakeSsh(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                     profile::Endpoint endpoint, JournalSink* sink,
                                                     transport::SshTuning tuning = {},
                                                     const i18n::Catalogue* catalogue = nullptr) {
  auto made = transport::NewSSHTransportTuned(std::move(spec), std::move(endpoint), Journal(sink), catalogue,
                                              std::move(tuning));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

}  // namespace rq::testing
