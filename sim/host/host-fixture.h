// The fake-kernel fixture with the simulated host service installed: every
// test starts with a fresh kernel and host, and ends checking that the
// driver broke no wire rule.
#pragma once

#include <memory>

#include "sim/host/host-service.h"
#include "sim/kernel/fake-kernel-fixture.h"

namespace orq::sim {

class HostServiceTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    host = std::make_shared<HostService>();
    sim.setHostModel(host);
  }
  void TearDown() override {
    EXPECT_TRUE(host->violations().empty()) << host->violations().front();
    FakeKernelTest::TearDown();
  }

  std::shared_ptr<HostService> host;
};

}  // namespace orq::sim
