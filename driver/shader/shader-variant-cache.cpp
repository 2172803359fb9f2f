// One builder per key across the process; waiters copy its result, and only
// definitive results are kept for later callers.
#include "driver/shader/shader-variant-cache.h"

#include "common/memory-budget.h"
#include "driver/shader/shader-runtime-cache.h"

#include <cstring>
#include <new>

namespace orq::ddi {

// Turns a variant request's inputs into a byte-string key and makes sure that, among threads
// sharing a cache, one builds per key while the others take its outcome. A lookup either finds an
// entry and waits on its condition variable, or inserts an unready one, releases the mutex, tries
// the persistent cache and then the build callback. Publishing fills the entry, wakes the waiters,
// and either charges it against the byte budget or removes it from the map. The map, the recency
// list, the clock and the byte count change only under the one mutex, which is never held while
// building.
void appendKeyU8(std::string& key, std::uint8_t value) {
  key.push_back(char(value));
}

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void appendKeyU32(std::string& key, std::uint32_t value) {
  const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
  key.append(bytes, 4);
}

// The low half goes first, so the eight bytes together are little-endian as well.
void appendKeyU64(std::string& key, std::uint64_t value) {
  appendKeyU32(key, std::uint32_t(value));
  appendKeyU32(key, std::uint32_t(value >> 32));
}

void appendKeyBytes(std::string& key, std::string_view bytes) {
  key.append(bytes.data(), bytes.size());
}

std::string shaderVariantCacheKey(const void* code, std::uint32_t size, ShaderStage stage, ModuleVariant kind,
                                  std::uint32_t parameter, const std::vector<std::uint64_t>* bindingKeys,
                                  const std::vector<MipDescriptorRange>* ranges,
                                  const std::vector<FeedbackStaticSampler>* samplers,
                                  std::string_view extra) {
  std::string key;
  // The reserve is the exact key length, so appending never reallocates: four 32-bit words (16),
  // the code, the length of the extra text (8), the text and three presence bytes, plus an 8-byte
  // count and fixed-size records for each list given. With 100 code bytes, 5 bytes of text and two
  // samplers that is 16 + 100 + 8 + 5 + 3 + 72 = 204. A field added below needs its size changed
  // here.
  const std::size_t lists = (bindingKeys ? 8 + 8 * bindingKeys->size() : 0) +
                            (ranges ? 8 + 40 * ranges->size() : 0) +
                            (samplers ? 8 + 32 * samplers->size() : 0);
  key.reserve(16 + std::size_t(size) + 8 + extra.size() + 3 + lists);
  appendKeyU32(key, std::uint32_t(stage));
  appendKeyU32(key, std::uint32_t(kind));
  appendKeyU32(key, parameter);
  appendKeyU32(key, size);
  // A zero size skips the pointer altogether, so null code is allowed then; otherwise `size` bytes
  // must be readable.
  if (size) appendKeyBytes(key, {static_cast<const char*>(code), size});
  // The length goes before the text so that the text's end cannot be confused with the list bytes
  // that follow.
  appendKeyU64(key, extra.size());
  appendKeyBytes(key, extra);

  // The presence byte keeps a null list apart from an empty one: null gives a single 0, empty
  // gives 1 and then a zero count.
  appendKeyU8(key, bindingKeys ? 1 : 0);
  if (bindingKeys) {
    appendKeyU64(key, bindingKeys->size());
    for (std::uint64_t binding : *bindingKeys) appendKeyU64(key, binding);
  }
  appendKeyU8(key, ranges ? 1 : 0);
  if (ranges) {
    appendKeyU64(key, ranges->size());
    for (const auto& r : *ranges) {
      // The key order puts stride before sampler, unlike the declaration.
      for (std::uint32_t v : {r.parameter, r.space, r.baseRegister, r.count, r.offset, r.stride})
        appendKeyU32(key, v);
      for (std::uint8_t v : {r.sampler, r.samplerRequirement, r.unorderedAccess, r.multisample,
                             r.samplerSecondRequirement, r.reduction})
        appendKeyU8(key, v);
      appendKeyU32(key, std::uint32_t(r.unclampedSpace));
      for (std::uint8_t v : {r.typedBuffer, r.residency, r.rootDescriptor, r.localRootSignature})
        appendKeyU8(key, v);
      // The fields take 38 bytes; two zero bytes make the 40-byte record.
      appendKeyU8(key, 0);
      appendKeyU8(key, 0);
    }
  }
  appendKeyU8(key, samplers ? 1 : 0);
  if (samplers) {
    appendKeyU64(key, samplers->size());
    for (const auto& s : *samplers) {
      // The LOD limits enter the key by bit pattern, so no conversion can round two different
      // limits to the same key.
      std::uint32_t minLod, maxLod;
      std::memcpy(&minLod, &s.minLod, 4);
      std::memcpy(&maxLod, &s.maxLod, 4);
      appendKeyU64(key, s.binding);
      for (std::uint32_t v : {s.packedState, s.mipLodBias, minLod, maxLod, std::uint32_t(s.index), s.flags})
        appendKeyU32(key, v);
    }
  }
  return key;
}

ShaderVariantCache& ShaderVariantCache::instance() {
  // The language makes this initialisation happen once even with concurrent first callers, so the
  // budget is read a single time and then stays fixed.
  static ShaderVariantCache cache(machineMemoryBudget());
  return cache;
}

ShaderVariantCache::ShaderVariantCache(std::uint64_t budget) : budget_(budget) {
  map_.max_load_factor(1.0f);
}

std::size_t ShaderVariantCache::keptEntries() {
  std::lock_guard lock(mutex_);
  // Counts the recency list rather than the map, because the map also holds entries still being
  // built.
  return recency_.size();
}

std::size_t ShaderVariantCache::waitersOf(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? 0 : it->second->waiters;
}

std::uint64_t ShaderVariantCache::usedBytes() {
  std::lock_guard lock(mutex_);
  return usedBytes_;
}

void ShaderVariantCache::trim() {
  // Entries still being built are never in the recency order, so the front
  // is always the ready entry with the smallest stamp.
  while (usedBytes_ > budget_ && !recency_.empty()) {
    // The list points at the key stored inside the map node, so the key must be looked up before
    // the node is erased. Node addresses survive rehashing, which keeps the other pointers valid.
    const std::string* key = recency_.front();
    auto it = map_.find(*key);
    recency_.pop_front();
    if (it == map_.end()) continue;
    usedBytes_ -= it->second->accounted;
    // Zero marks the entry as no longer in the recency list. A waiter that wakes after the
    // eviction tests this before using the list iterator, which is dead by now.
    it->second->accounted = 0;
    map_.erase(it);  // waiters that still hold the entry keep it alive
  }
}

void ShaderVariantCache::publish(const std::string& key,
                                 const std::shared_ptr<ShaderVariantCacheEntry>& entry,
                                 const std::vector<std::uint8_t>& out, std::uint32_t resultFlags,
                                 bool readsTexels, bool produced, bool definitive,
                                 const ShaderViewResult* view) {
  std::lock_guard lock(mutex_);
  // Threads already waiting read the outcome from the entry, whether it is
  // kept or not.
  bool copied = true;
  // If copying the result runs out of memory, waiters see a transient failure and the entry is
  // dropped, while the building thread still returns its own intact output.
  try {
    entry->bytes = out;
    if (view) entry->view = *view;
  } catch (const std::bad_alloc&) {
    copied = false;
    definitive = false;
  }
  entry->produced = produced && copied;
  entry->resultFlags = resultFlags;
  entry->readsTexels = readsTexels;
  entry->definitive = definitive;
  entry->isReady = true;
  entry->stamp = ++clock_;
  auto it = map_.find(key);
  // The identity check makes sure that only the entry this builder inserted is kept or erased, not
  // another one under the same key.
  if (definitive && it != map_.end() && it->second == entry) {
    try {
      entry->recency = recency_.insert(recency_.end(), &it->first);
      // The charge is the key, the result, four bytes per row and a flat 120: a 500-byte key, 2000
      // result bytes and 3 rows cost 2632. It is never zero, so a nonzero value can mean "in the
      // recency list".
      entry->accounted =
          key.size() + entry->bytes.size() + 4 * std::uint64_t(entry->view.rowOrder.size()) + 120;
      usedBytes_ += entry->accounted;
      // The new entry sits at the back, so older ones go first; one larger than the whole budget
      // ends up evicting itself too. `it` may be invalid after this call.
      trim();
    } catch (const std::bad_alloc&) {
      map_.erase(it);
    }
  } else if (it != map_.end() && it->second == entry) {
    // A transient outcome is not kept: the next caller builds again.
    map_.erase(it);
  }
  entry->ready.notify_all();
}

bool ShaderVariantCache::lookupOrBuild(const std::string& key, ModuleVariant kind,
                                       std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                                       bool* readsTexels, bool& readsTexelsLocal, bool& validated,
                                       BuildFn build, void* context, bool* definitive,
                                       ShaderViewResult* view) {
  if (definitive) *definitive = false;
  // One name for the flag wherever the caller wants it, so storing and publishing below read the
  // same variable.
  bool& texels = readsTexels ? *readsTexels : readsTexelsLocal;
  std::shared_ptr<ShaderVariantCacheEntry> entry;
  {
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) {
      entry = it->second;
      ++entry->waiters;
      // Waiting releases the mutex so the builder can publish. The shared pointer taken above
      // keeps the entry alive even if it leaves the map meanwhile.
      entry->ready.wait(lock, [&] { return entry->isReady; });
      --entry->waiters;
      // One build per key: a waiter takes the builder's outcome, kept or
      // not, instead of building again.
      if (entry->definitive) {
        entry->stamp = ++clock_;
        if (entry->accounted) recency_.splice(recency_.end(), recency_, entry->recency);
      }
      lock.unlock();
      // A published entry never changes: copy without the lock.
      out = entry->bytes;
      resultFlags = entry->resultFlags;
      if (view) *view = entry->view;
      if (readsTexels) *readsTexels = entry->readsTexels;
      if (definitive) *definitive = entry->definitive;
      return entry->produced;
    }
    try {
      entry = std::make_shared<ShaderVariantCacheEntry>();
      // The unready entry goes in before the mutex is released; that is what turns later callers
      // for this key into waiters.
      map_.emplace(key, entry);
    } catch (const std::bad_alloc&) {
      lock.unlock();
      // Without memory for an entry the build still runs, but unshared: nothing is published, and
      // the persistent cache is not consulted.
      return build(context, definitive);
    }
  }

  bool produced = false;
  bool isDefinitive = false;
  try {
    ShaderDigest digest;
    const bool haveDigest = runtimeShaderKey(key, digest);
    RuntimeShaderCacheScope* scope = runtimeShaderCache();
    // Runs without the mutex, so other keys proceed in parallel. A persistent hit counts as
    // definitive, and `produced` is reported apart from the hit because the stored answer may be
    // that no variant exists.
    if (haveDigest &&
        loadRuntimeShader(scope, digest, kind, out, resultFlags, readsTexelsLocal, produced, view)) {
      if (readsTexels) *readsTexels = readsTexelsLocal;
      isDefinitive = true;
    } else {
      produced = build(context, &isDefinitive);
      if (haveDigest && isDefinitive)
        storeRuntimeShader(scope, digest, kind, out, resultFlags, texels, produced, validated, view);
    }
  } catch (...) {
    // Publishing must happen before the rethrow, or waiters would sleep forever. Passing false for
    // definitive removes the entry, so a later caller builds again.
    publish(key, entry, out, resultFlags, texels, produced, false, view);
    throw;
  }
  publish(key, entry, out, resultFlags, texels, produced, isDefinitive, view);
  if (definitive) *definitive = isDefinitive;
  return produced;
}

}  // namespace orq::ddi
