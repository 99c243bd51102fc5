// Shared helpers of the SSH transport tests: the transport made over a
// connection spec with test tuning.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "transport/ssh_transport.h"

namespace rq::testing {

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

}  // namespace rq::testing
