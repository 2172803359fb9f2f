// Pipeline libraries: captured pipelines stored by the runtime's index, and
// what pipeline creation and shader objects look up in them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "platform/ddi/ddi-shader-records.h"

namespace orq::ddi {

/// A pipeline library: captured pipelines by the runtime's index, kept
/// sorted by index.
struct PipelineLibrary {
  using Entry = std::pair<std::uint32_t, std::shared_ptr<const CachedPipeline>>;

  Device* device = nullptr;
  std::mutex mutex;  // guards everything below
  std::vector<Entry> entries;
  // The blob size last reported to the runtime, which sized its buffer by
  // it: serializing never writes more.
  std::uint64_t reportedSize = 0;
  // The runtime's answer is that of a library keeping a tree map; the
  // sorted vector leaves these bytes of it unused.
  std::uint8_t unused[16] = {};
};
inline constexpr SIZE_T kPipelineLibraryBytes = 104;
static_assert(fillsRuntimeSize<PipelineLibrary>(kPipelineLibraryBytes));

/// The entry a library reference names, or null (no library, a library of
/// another device, or no such index).
std::shared_ptr<const CachedPipeline> lookupCachedPipeline(Device* device, const LibraryReference& reference);

/// Two captured pipelines describe the same pipeline.
bool samePipeline(const CachedPipeline& a, const CachedPipeline& b);

/// The value every library blob of this driver build carries: it changes
/// with the blob layout and with the code that decides shader variants.
const std::array<std::uint8_t, 32>& libraryBuildCompatibility();

}  // namespace orq::ddi
