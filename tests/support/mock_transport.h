// A GMock test double of the device transport.
#pragma once

#include <gmock/gmock.h>

#include "transport/transport.h"

namespace rq::testing {

// Tests set the replies through gmock expectations. A call with no action set returns a
// default-constructed value, which for Status means success. Each override stops compiling if its
// signature drifts from the base.
class MockTransport : public transport::Transport {
 public:
  MOCK_METHOD(Status, Connect, (), (override));
  MOCK_METHOD(void, Disconnect, (), (override));
  MOCK_METHOD(Status, DownloadFile, (const std::string&, const std::string&, transport::Timeout), (override));
  MOCK_METHOD(Result<std::string>, RunCommand, (const std::string&, transport::Timeout, bool, bool), (override));
  MOCK_METHOD(Status, UploadFile, (const std::string&, const std::string&, transport::Timeout), (override));
};

}  // namespace rq::testing
