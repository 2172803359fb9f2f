// Caps and format queries over arbitrary host answers and runtime records:
// the device information and format information the host reports, and the
// caps type, size and bytes the runtime passes. Every answer must stay
// inside the caller's buffer and no entry may fail for want of a check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-meta-command.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using orq::fuzz::Reader;

constexpr std::uint64_t kCapabilitiesA = orq::sim::HostService::kDefaultCapabilitiesA | 0x400 |
                                         0x4FB8000000ull | 0x29E0000000000ull | 0x1000080000000ull;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  Reader in{bytes, length};
  const auto selector = in.take<std::uint8_t>();
  const auto type = in.take<std::uint32_t>();
  const auto size = in.take<std::uint16_t>() % 192u;
  const auto flags = in.take<std::uint64_t>();
  const auto addressWord = in.take<std::uint64_t>();
  std::uint64_t format[7];
  for (auto& word : format) word = in.take<std::uint64_t>();

  auto host = orq::sim::installHostService();
  host->setCapabilities(kCapabilitiesA | (flags & 0x3000000000000000ull),
                        orq::sim::HostService::kDefaultCapabilitiesB);
  host->setHostLimits(8192, 2048, 0xD);
  const std::uint64_t info[8] = {1, addressWord, 1, flags};
  const std::uint64_t formatWords[8] = {format[0], format[1], format[2], format[3],
                                        format[4], format[5], format[6]};
  host->answerWords(0x10010, info);
  host->answerWords(0x10011, formatWords);
  host->answerWords(0x10011, formatWords);

  orq::sim::RuntimeHarness runtime;
  if (runtime.open(&orq::ddi::openAdapter) < 0) return 0;

  if (selector & 1) {
    // A caps query: data of exactly the given size, filled from the input.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
    for (std::size_t i = 0; i < size; ++i) data[i] = in.take<std::uint8_t>();
    std::uint32_t input[2] = {in.take<std::uint32_t>(), in.take<std::uint32_t>()};
    UINT count = in.take<std::uint8_t>();
    std::uint32_t list[16] = {};
    std::uint8_t metaInput[16], metaOutput[24];
    std::memcpy(metaInput, in.data, in.size < 16 ? in.size : 16);
    // The types whose records carry pointers get pointers of this harness.
    const std::uint32_t capsType = 1000 + type % 100;
    if (capsType == 1012 && size >= 16) {
      UINT* countPointer = (selector & 2) ? nullptr : &count;
      std::uint32_t* listPointer = (selector & 4) ? nullptr : list;
      if (count > 16) count = 16;
      std::memcpy(data.get(), &countPointer, sizeof countPointer);
      std::memcpy(data.get() + 8, &listPointer, sizeof listPointer);
    }
    if (capsType == 1068 && size == sizeof(orq::ddi::MetaCommandQuery)) {
      orq::ddi::MetaCommandQuery query;
      std::memcpy(query.id, (selector & 2) ? data.get() : orq::ddi::gdeflateId, 16);
      query.input = metaInput;
      query.inputSize = (selector & 4) ? 8 : 16;
      query.output = metaOutput;
      query.outputSize = (selector & 8) ? 16 : 24;
      std::memcpy(data.get(), &query, sizeof query);
    }
    runtime.getCaps(capsType, (selector & 16) ? nullptr : input, data.get(), size);
  } else {
    // Per-format support of a device over the host's format answer.
    orq::sim::RuntimeDevice* device = nullptr;
    if (runtime.createDevice(118, device) < 0) return 0;
    auto* driver = static_cast<orq::ddi::Device*>(device->memory);
    UINT support = 0, result = 0;
    DXGI_FORMAT dxgi = DXGI_FORMAT(type % 260);
    orq::ddi::entry<&orq::ddi::checkFormat>(driver, dxgi, &support);
    orq::ddi::entry<&orq::ddi::checkMultisample>(driver, dxgi, size % 40, selector >> 1 & 3, &result);
    UINT features[3], versions[2];
    UINT listed = in.take<std::uint8_t>() % 4;
    orq::ddi::entry<&orq::ddi::extendedFeatures96>(driver, in.take<std::uint32_t>(), &listed, features);
    listed = in.take<std::uint8_t>() % 3;
    orq::ddi::entry<&orq::ddi::extendedFeatureVersions>(driver, in.take<std::uint32_t>(), &listed, versions);
    orq::ddi::entry<&orq::ddi::enableExtendedFeature>(driver, in.take<std::uint32_t>(),
                                                      in.take<std::uint32_t>());
  }
  return 0;
}
