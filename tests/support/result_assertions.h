// Assertions on Result/Status that say why a result failed.
#pragma once

#include <gtest/gtest.h>

#include "common/result.h"

namespace velmor::support {

template <class T>
::testing::AssertionResult is_ok(const Result<T>& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with: " << error_to_json(r.error()).dump();
}

}  // namespace velmor::support

#define EXPECT_OK(expr) EXPECT_TRUE(::velmor::support::is_ok(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::velmor::support::is_ok(expr))
