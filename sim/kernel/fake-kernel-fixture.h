// The GoogleTest fixture over the simulated kernel: every test starts from a
// fresh kernel (one default adapter, no host model) and leaves none behind.
#pragma once

#include <gtest/gtest.h>

#include "sim/kernel/fake-kernel.h"

namespace orq::sim {

class FakeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }

  /// Opens a handle on the first adapter (closed by the next reset).
  D3DKMT_HANDLE openAdapter() {
    D3DKMT_ADAPTERINFO infos[64]{};
    D3DKMT_ENUMADAPTERS2 e{64, infos};
    EXPECT_EQ(D3DKMTEnumAdapters2(&e), STATUS_SUCCESS);
    for (std::uint32_t i = 1; i < e.NumAdapters && i < 64; ++i) {
      D3DKMT_CLOSEADAPTER c{infos[i].hAdapter};
      D3DKMTCloseAdapter(&c);
    }
    return infos[0].hAdapter;
  }
  /// Creates a kernel device on `adapter`.
  D3DKMT_HANDLE createDevice(D3DKMT_HANDLE adapter) {
    D3DKMT_CREATEDEVICE c{};
    c.hAdapter = adapter;
    EXPECT_EQ(D3DKMTCreateDevice(&c), STATUS_SUCCESS);
    return c.hDevice;
  }

  Kernel& sim = kernel();
};

}  // namespace orq::sim
