// The Vulkan runner in a GoogleTest suite: where the machine has no CPU
// device the test is skipped with the reason, or failed where the build
// must run the Vulkan tables (ORQ_REQUIRE_VULKAN set, as CI sets it).
#pragma once

#include "oracle/vulkan-runner.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orq::oracle {

/// The runner, or null once the test has been skipped or failed. Use as
/// `auto* vk = oracle::vulkanForTest(); if (!vk) return;`.
inline VulkanRunner* vulkanForTest() {
  std::string why;
  VulkanRunner* runner = VulkanRunner::shared(why);
  if (runner) return runner;
  if (std::getenv("ORQ_REQUIRE_VULKAN")) {
    ADD_FAILURE() << "this build must run the Vulkan tables: " << why;
    return nullptr;
  }
  [&] { GTEST_SKIP() << why; }();
  return nullptr;
}

}  // namespace orq::oracle
