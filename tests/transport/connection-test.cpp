#include <gtest/gtest.h>

#include "driver/transport/gpupv-transport.h"
#include "sim/host/host-fixture.h"

namespace {

using orq::sim::HostServiceTest;

class ConnectionTest : public HostServiceTest {};

TEST_F(ConnectionTest, OpensAndDropsItsClient) {
  {
    orq::GpuPvTransport transport;
    ASSERT_EQ(transport.open(), S_OK);
    EXPECT_NE(transport.hostDevice(), 0u);
    EXPECT_FALSE(host->liveObjects().empty());
  }
  EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
}

}  // namespace
