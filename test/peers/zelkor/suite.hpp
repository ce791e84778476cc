#pragma once

// A test suite that shares one stand-in manager: started once for the suite, reset (faults,
// canned answers, request log) before each test.
//
//   class MyTest : public testing::ZelkorStandinSuite { ... standin_->Url() ... };

#include <gtest/gtest.h>

#include <memory>

#include "test/peers/zelkor/zelkor.hpp"

namespace tw::testing {

class ZelkorStandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = ZelkorStandin::Start();
    ASSERT_TRUE(m) << m.error().Message();
    standin_ = std::move(*m);
  }
  static void TearDownTestSuite() { standin_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(standin_);
    ASSERT_FALSE(standin_->Reset());
  }

  static inline std::unique_ptr<ZelkorStandin> standin_;
};

}  // namespace tw::testing
