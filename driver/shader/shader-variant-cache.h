// The variant cache key and the process-wide cache of shader variants: the
// first thread that needs a key builds it, concurrent threads wait for and
// take that result, later threads copy it. Only definitive outcomes are
// kept, under a memory budget, least recently used first out.
#pragma once

#include "driver/dxil/passes/mip-metadata.h"
#include "driver/shader/shader-container.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orq::ddi {

/// The kind of a derived shader: 0 to 24 select module passes; 25 and 26 name
/// shader ingress and generated HLSL in cache keys.
enum class ModuleVariant : std::uint32_t {
  QueryInstrumentation = 0,
  DualSourcePruned = 1,
  NativeLegalization = 2,
  Atomic64 = 3,
  WorkGraphLibrary = 4,
  FixedSampleCount = 5,
  AttachmentPruned = 6,
  ComputeLod = 7,
  DistanceAttributes = 8,
  GuardBand = 9,
  MipMetadata = 10,
  RasterInputPlan = 11,
  RasterInputProjection = 12,
  HullInputCount = 13,
  ViewInstance = 14,
  StreamOutputMarker = 15,
  StreamOutputInstance = 16,
  FixedDepthBias = 17,
  LineCoverage = 18,
  WorkGraphSharing = 19,
  ForcedCoverage = 20,
  GeometryCompose = 21,
  IntegerAttachment = 22,
  DomainInputRows = 23,
  MeshCullDistance = 24,
  ShaderIngress = 25,
  GeneratedHlsl = 26,
};

/// The largest kind number; kinds above it are never producible.
inline constexpr std::uint32_t kLastModuleVariant = 26;

/// The auxiliary outputs kept with a view-instance variant.
struct ShaderViewResult {
  bool usesViewId = true;
  std::uint32_t linkageResult = 0;
  std::vector<std::uint32_t> rowOrder;
};

/// The key of a variant: stage, kind, parameter, the code, the extra text and
/// the optional lists, little-endian. Equal keys mean equal inputs.
std::string shaderVariantCacheKey(const void* code, std::uint32_t size, ShaderStage stage, ModuleVariant kind,
                                  std::uint32_t parameter, const std::vector<std::uint64_t>* bindingKeys,
                                  const std::vector<MipDescriptorRange>* ranges,
                                  const std::vector<FeedbackStaticSampler>* samplers, std::string_view extra);

/// Appends little-endian integers and byte runs to a key.
void appendKeyU8(std::string& key, std::uint8_t value);
void appendKeyU32(std::string& key, std::uint32_t value);
void appendKeyU64(std::string& key, std::uint64_t value);
void appendKeyBytes(std::string& key, std::string_view bytes);

/// One cached outcome. Its fields are guarded by the cache's mutex until it
/// is published; a published entry never changes again.
struct ShaderVariantCacheEntry {
  std::vector<std::uint8_t> bytes;
  ShaderViewResult view;
  std::condition_variable ready;
  std::uint32_t resultFlags = 0;
  bool isReady = false;
  bool definitive = false;
  bool produced = false;
  bool readsTexels = false;
  std::uint64_t stamp = 0;
  /// Threads waiting for the entry to be published.
  std::uint32_t waiters = 0;
  /// Bytes charged against the budget while the entry is kept.
  std::uint64_t accounted = 0;
  /// The entry's place in the recency order while it is kept.
  std::list<const std::string*>::iterator recency;
};

/// The process-wide variant cache.
class ShaderVariantCache {
 public:
  /// The cache of the process, built on first use with the machine's memory
  /// budget.
  static ShaderVariantCache& instance();

  /// A cache of its own with a fixed byte budget.
  explicit ShaderVariantCache(std::uint64_t budget);
  ShaderVariantCache(const ShaderVariantCache&) = delete;
  ShaderVariantCache& operator=(const ShaderVariantCache&) = delete;

  /// Evicts the least recently used kept entries until the used bytes fit
  /// the budget. The caller holds `mutex`.
  void trim();

  std::uint64_t budget() const { return budget_; }
  /// Kept entries and their accounted bytes (for tests and benchmarks).
  std::size_t keptEntries();
  std::uint64_t usedBytes();
  /// Threads waiting for the entry of `key` while it is being built.
  std::size_t waitersOf(const std::string& key);

  /// The builder behind `cachedShaderVariant`, type-erased.
  using BuildFn = bool (*)(void* context, bool* definitive);

  bool lookupOrBuild(const std::string& key, ModuleVariant kind, std::vector<std::uint8_t>& out,
                     std::uint32_t& resultFlags, bool* readsTexels, bool& readsTexelsLocal, bool& validated,
                     BuildFn build, void* context, bool* definitive, ShaderViewResult* view);

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<ShaderVariantCacheEntry>>;

  void publish(const std::string& key, const std::shared_ptr<ShaderVariantCacheEntry>& entry,
               const std::vector<std::uint8_t>& out, std::uint32_t resultFlags, bool readsTexels,
               bool produced, bool definitive, const ShaderViewResult* view);

  std::mutex mutex_;
  Map map_;
  /// Kept entries, least recently used first. Every publication and hit
  /// takes a new stamp from the clock and moves its entry to the back, so
  /// the front always holds the smallest stamp.
  std::list<const std::string*> recency_;
  std::uint64_t clock_ = 0;
  std::uint64_t usedBytes_ = 0;
  const std::uint64_t budget_;
};

/// Looks `key` up in `cache`, waits for a builder already at work, consults
/// the persistent cache, or builds with `build`(bool* definitive) and
/// publishes the outcome. Returns whether a variant was produced.
template <class Build>
bool cachedShaderVariant(ShaderVariantCache& cache, const std::string& key, ModuleVariant kind,
                         std::vector<std::uint8_t>& out, std::uint32_t& resultFlags, bool* readsTexels,
                         bool& readsTexelsLocal, bool& validated, const Build& build, bool* definitive,
                         ShaderViewResult* view) {
  auto thunk = [](void* context, bool* isDefinitive) -> bool {
    return (*static_cast<const Build*>(context))(isDefinitive);
  };
  return cache.lookupOrBuild(key, kind, out, resultFlags, readsTexels, readsTexelsLocal, validated, thunk,
                             const_cast<void*>(static_cast<const void*>(&build)), definitive, view);
}

/// The same through the process-wide cache.
template <class Build>
bool cachedShaderVariant(const std::string& key, ModuleVariant kind, std::vector<std::uint8_t>& out,
                         std::uint32_t& resultFlags, bool* readsTexels, bool& readsTexelsLocal,
                         bool& validated, const Build& build, bool* definitive, ShaderViewResult* view) {
  return cachedShaderVariant(ShaderVariantCache::instance(), key, kind, out, resultFlags, readsTexels,
                             readsTexelsLocal, validated, build, definitive, view);
}

}  // namespace orq::ddi
