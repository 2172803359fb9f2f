// A transport opened on the simulated host with chosen capability words.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/transport/gpupv-transport.h"
#include "sim/host/host-fixture.h"

namespace orq::test {

inline constexpr std::uint64_t bitOf(unsigned n) {
  return 1ull << n;
}

// Capability words with every optional feature the transport tests.
inline constexpr std::uint64_t kRichA = orq::kRequiredCapabilitiesA | bitOf(10) | bitOf(11) | bitOf(12) |
                                        bitOf(16) | bitOf(18) | bitOf(21) | bitOf(22) | bitOf(29) |
                                        bitOf(31) | bitOf(40) | bitOf(48);
inline constexpr std::uint64_t kRichB =
    orq::kRequiredCapabilitiesB | bitOf(3) | bitOf(9) | bitOf(11) | bitOf(13);

class TransportTest : public orq::sim::HostServiceTest {
 protected:
  HRESULT open(std::uint64_t a = kRichA, std::uint64_t b = kRichB) {
    host->setCapabilities(a, b);
    transport = std::make_unique<orq::GpuPvTransport>();
    return transport->open();
  }
  void TearDown() override {
    if (transport && transport->hostDevice()) {
      EXPECT_EQ(host->leakedObjects(), std::vector<std::string>{}) << "host objects left behind";
    }
    transport.reset();
    EXPECT_EQ(host->liveObjects(), std::vector<std::string>{});
    HostServiceTest::TearDown();
  }
  // The last call of one operation the host served.
  orq::sim::HostService::LoggedCall last(std::uint32_t operation) {
    auto calls = host->calls(operation);
    EXPECT_FALSE(calls.empty()) << "no call of operation " << std::hex << operation;
    return calls.empty() ? orq::sim::HostService::LoggedCall{} : calls.back();
  }
  std::uint64_t dev() const { return transport->hostDevice(); }

  std::unique_ptr<orq::GpuPvTransport> transport;
};

// A state-object description of exactly `bytes` bytes (56 or more) that
// the host accepts: one library record whose container fills the rest.
inline std::vector<std::uint8_t> stateDescription(std::uint32_t bytes) {
  std::vector<std::uint8_t> out(bytes, 0);
  const std::uint32_t library = bytes - 24;  // header, record header, size word and export count
  const std::uint32_t words[] = {0, 1, 5, library + 8, library};
  std::memcpy(out.data(), words, sizeof words);
  std::memcpy(out.data() + 20, "DXBC", 4);
  std::memcpy(out.data() + 20 + 24, &library, 4);
  return out;
}

template <class T>
std::vector<std::uint8_t> bytesOf(const T& value, std::size_t length = sizeof(T)) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return std::vector<std::uint8_t>(p, p + length);
}

}  // namespace orq::test
