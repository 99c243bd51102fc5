// A test fixture that starts a fresh virtual router for every test, or skips
// the test where the machine cannot host one (no root, no namespaces).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/virtual_router.h"

namespace rq::testing {

class RouterTest : public ::testing::Test {
 protected:
  // A subclass that adds to this calls it first and stops when it skipped or failed.
  void SetUp() override {
    if (!VirtualRouterAvailable()) GTEST_SKIP() << "the virtual router needs root and namespaces";
    auto router = VirtualRouter::Start();
    ASSERT_TRUE(router) << router.error().Text();
    router_ = std::move(*router);
  }

  std::unique_ptr<VirtualRouter> router_;
};

}  // namespace rq::testing
