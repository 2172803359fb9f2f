// Host shader objects: publication of a shader with the variants the host
// needs, and the content-keyed cache that lets the same code published with
// the same options share one host object within the shader budget.
#include <algorithm>
#include <cstring>

#include "common/entry-guard.h"
#include "driver/transport/created-handle.h"
#include "driver/transport/gpupv-transport.h"

namespace orq {

// Publishes shaders to the host together with their derived variants and shares identical ones
// through a cache. createShader legalizes the code, publishes it with its query and attachment
// variants, and enters the result under a key built from the given code and options. The first
// caller for a key publishes outside cacheLock_ while later ones wait for its result. Releasing
// drops a reference, and unreferenced objects stay cached until the budget is exceeded. The base
// ShaderObjectVariants builds nothing: code then goes out as given and the result is not cached.
bool ShaderObjectVariants::nativeLegalization(const void*, std::uint32_t, std::uint32_t,
                                              std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                                              bool* definitive) const {
  out.clear();
  resultFlags = 0;
  if (definitive) *definitive = true;
  return false;
}
bool ShaderObjectVariants::atomic64(const void*, std::uint32_t, std::uint32_t, std::vector<std::uint8_t>& out,
                                    bool& lockAdded, bool* definitive) const {
  out.clear();
  lockAdded = false;
  if (definitive) *definitive = true;
  return false;
}
bool ShaderObjectVariants::query(const void*, std::uint32_t, std::uint32_t, std::vector<std::uint8_t>& out,
                                 std::uint32_t& resultFlags, const bool (&)[6]) const {
  out.clear();
  resultFlags = 0;
  return false;
}
bool ShaderObjectVariants::attachmentOutputs(const void*, std::uint32_t, std::uint32_t& bits) const {
  bits = 0;
  return false;
}
bool ShaderObjectVariants::attachment(const void*, std::uint32_t, std::uint32_t,
                                      std::vector<std::uint8_t>& out, std::uint32_t& pruned) const {
  out.clear();
  pruned = 0;
  return false;
}

namespace {

constexpr std::uint32_t kPixelStage = 1;
// Result flags of the native legalization that say the host cannot run the
// shader without it.
constexpr std::uint32_t kLegalizationRequired = 0x30000;
// Narrower than the mask for the main shader: flag 0x10000 alone makes the main code fail with
// E_NOTIMPL but lets a query variant through unlegalized.
constexpr std::uint32_t kQueryLegalizationRequired = 0x20000;
// Result flags sent with a query variant the caller built.
constexpr std::uint64_t kCallerQueryVariantFlags = 32;
// Removable pixel outputs: depth and stencil reference.
constexpr std::uint32_t kDepthOutputs = 1;
constexpr std::uint32_t kStencilReferenceOutput = 2;
// What an object costs the budget beyond its key and bytes.
constexpr std::uint64_t kShaderObjectOverhead = 96;

void appendBytes(std::string& key, const void* bytes, std::size_t length) {
  key.append(static_cast<const char*>(bytes), length);
}

// Builds the cache key from five option bytes, a 4-byte length and the raw contents, which is
// where the 9 in the reservation comes from. The length marks where the code ends; without it,
// code AB with variant C and code A with variant BC would give the same key.
std::string shaderObjectKey(std::uint32_t stage, bool atomic64, bool firstQueryOption, bool secondQueryOption,
                            const void* code, std::uint32_t length,
                            const std::vector<std::uint8_t>* queryVariant) {
  std::string key;
  key.reserve(9 + length + (queryVariant ? queryVariant->size() : 0));
  key.push_back(char(stage));
  key.push_back(char(atomic64));
  key.push_back(char(firstQueryOption));
  key.push_back(char(secondQueryOption));
  key.push_back(char(queryVariant != nullptr));
  appendBytes(key, &length, 4);
  appendBytes(key, code, length);
  if (queryVariant) appendBytes(key, queryVariant->data(), queryVariant->size());
  return key;
}

// The code after the native and, where the host asks for it, the
// 64-bit-atomic legalization; E_NOTIMPL when a required legalization
// cannot be built.
struct LegalizedCode {
  std::vector<std::uint8_t> bytes;  // empty: the code as given
  bool atomic64Applied = false;

  // The result may point into bytes, so it is valid only while this object lives unchanged. It
  // must be paired with size(), which makes the same choice between given and rewritten code.
  const void* data(const void* given) const { return bytes.empty() ? given : bytes.data(); }
  std::uint32_t size(std::uint32_t given) const {
    return bytes.empty() ? given : std::uint32_t(bytes.size());
  }
};

HRESULT legalize(const ShaderObjectVariants& variants, std::uint32_t stage, const void* code,
                 std::uint32_t length, bool withAtomic64, std::uint32_t requiredFlags,
                 LegalizedCode& result) {
  std::uint32_t flags = 0;
  if (!variants.nativeLegalization(code, length, stage, result.bytes, flags, nullptr)) {
    result.bytes.clear();
    if (flags & requiredFlags) return E_NOTIMPL;
  }
  // The atomic pass works on the output of the native pass, not on the original code. Failing to
  // build it is no error: the earlier bytes stay, and atomic64Applied remains false so that the
  // host is told so.
  if (withAtomic64) {
    std::vector<std::uint8_t> atomic;
    bool lockAdded = false;
    if (variants.atomic64(result.data(code), result.size(length), stage, atomic, lockAdded, nullptr) &&
        !atomic.empty()) {
      result.bytes = std::move(atomic);
      result.atomic64Applied = true;
    }
  }
  return S_OK;
}

}  // namespace

// What one publication made: whether it may be cached and what it costs.
struct GpuPvTransport::ShaderPublication {
  bool cacheable = false;
  std::uint64_t publishedBytes = 0;
};

std::size_t GpuPvTransport::cachedShaderObjects() {
  std::lock_guard lock(cacheLock_);
  return shadersByKey_.size();
}

std::uint64_t GpuPvTransport::publishedShaderBytes() {
  std::lock_guard lock(cacheLock_);
  return publishedShaderBytes_;
}

// Publishes versions of a pixel shader with its depth and stencil reference outputs removed,
// singly and together. Known outputs 3 give the masks 1, 2 and 3, and known outputs 0 give none.
// These variants are optional: a failure only clears cacheable, and the result is S_OK either way,
// so callers must look at the publication for the outcome.
HRESULT GpuPvTransport::publishAttachmentVariants(const ShaderObjectVariants& variants, std::uint64_t shader,
                                                  const void* code, std::uint32_t length, bool ofQueryVariant,
                                                  ShaderPublication& publication) {
  std::uint32_t written = 0;
  std::uint32_t masks[3] = {};
  std::uint32_t count = 0;
  const bool known = variants.attachmentOutputs(code, length, written);
  if (!known) {
    masks[count++] = kDepthOutputs | kStencilReferenceOutput;
  } else {
    if (written & kDepthOutputs) masks[count++] = kDepthOutputs;
    if (written & kStencilReferenceOutput) masks[count++] = kStencilReferenceOutput;
    if ((written & 3) == 3) masks[count++] = kDepthOutputs | kStencilReferenceOutput;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> variant;
    std::uint32_t pruned = 0;
    // The builder may remove less than the mask asks for, but not nothing and nothing outside it.
    // For mask 3 a pruned value of 1 is accepted and sent as 1; for mask 1 a value of 3 is
    // refused.
    if (!variants.attachment(code, length, masks[i], variant, pruned) || pruned == 0 ||
        (pruned & ~masks[i]) || variant.empty()) {
      publication.cacheable = false;
      continue;
    }
    const std::uint64_t args[8] = {hostDevice(), shader, pruned, ofQueryVariant ? 1u : 0u};
    DeviceReply reply;
    HRESULT hr = callNoThrow(DeviceOperation::kPublishShaderAttachment, args, variant.data(),
                             std::uint32_t(variant.size()), reply);
    if (FAILED(hr)) {
      publication.cacheable = false;
      continue;
    }
    publication.publishedBytes += variant.size();
    // Without knowing the outputs, the single-output variants follow only
    // when the shader has something to remove at all.
    if (!known && i == 0) {
      // Appending here lengthens the running loop. Only the first pass can do it, so count goes
      // from 1 to 3 and fills the array exactly.
      masks[count++] = kDepthOutputs;
      masks[count++] = kStencilReferenceOutput;
    }
  }
  return S_OK;
}

// Publishes the main shader first, because its handle is what the variants attach to. After that,
// a failure to build or send a variant made here leaves a usable but uncacheable shader. A failure
// to send a variant the caller supplied releases the shader and fails the whole call.
HRESULT GpuPvTransport::publishShaderObject(const ShaderObjectVariants& variants, std::uint32_t stage,
                                            const void* code, std::uint32_t length, bool atomic64Applied,
                                            bool firstQueryOption, bool secondQueryOption,
                                            std::uint64_t& handle, ShaderPublication& publication,
                                            const std::vector<std::uint8_t>* queryVariant) {
  handle = 0;
  publication = {};
  const std::uint64_t args[8] = {hostDevice(), stage, atomic64Applied ? 1u : 0u};
  DeviceReply reply;
  HRESULT hr =
      created(callNoThrow(DeviceOperation::kPublishShaderObject, args, code, length, reply), reply, handle);
  if (FAILED(hr)) return hr;
  publication.cacheable = true;
  publication.publishedBytes = length;
  const bool pixel = stage == kPixelStage;
  // The host object already exists, so an allocation failure has to be settled here. Let out of
  // this method, it would turn a usable shader into an error.
  try {
    if (pixel) publishAttachmentVariants(variants, handle, code, length, false, publication);

    std::vector<std::uint8_t> built;
    const std::vector<std::uint8_t>* query = queryVariant;
    std::uint64_t queryFlags = kCallerQueryVariantFlags;
    if (!query) {
      const std::uint64_t b = capabilitiesB();
      const bool options[6] = {firstQueryOption, secondQueryOption, true,
                               (b & 2) != 0,     (b & 4) != 0,      holds(b, kCapBQueryVariantOption)};
      std::uint32_t flags = 0;
      if (!variants.query(code, length, stage, built, flags, options) || built.empty()) {
        publication.cacheable = false;
        return hr;
      }
      query = &built;
      queryFlags = flags;
    }
    const std::uint64_t queryArgs[8] = {hostDevice(), handle, queryFlags};
    HRESULT queried = callNoThrow(DeviceOperation::kPublishShaderQueryVariant, queryArgs, query->data(),
                                  std::uint32_t(query->size()), reply);
    if (FAILED(queried)) {
      publication.cacheable = false;
      if (!queryVariant) return hr;
      // The caller's variant is part of what it asked for: the shader alone
      // is no answer, and its host object must not outlive the failure.
      release(handle);
      handle = 0;
      return queried;
    }
    publication.publishedBytes += query->size();
    if (pixel)
      publishAttachmentVariants(variants, handle, query->data(), std::uint32_t(query->size()), true,
                                publication);
  } catch (const std::bad_alloc&) {
    publication.cacheable = false;
    if (queryVariant) {
      release(handle);
      handle = 0;
      return E_OUTOFMEMORY;
    }
  }
  return hr;
}

HRESULT GpuPvTransport::createShader(const ShaderObjectVariants& variants, std::uint32_t stage,
                                     const void* code, std::uint32_t length, std::uint64_t& handle,
                                     bool firstQueryOption, bool secondQueryOption,
                                     const std::vector<std::uint8_t>* queryVariant) {
  handle = 0;
  return guardedEntry([&]() -> HRESULT {
    const std::uint64_t a = capabilitiesA();
    if (queryVariant &&
        (stage != kPixelStage || queryVariant->empty() || !holds(a, kCapACallerPixelVariants)))
      return E_INVALIDARG;
    const bool withAtomic64 = holds(a, kCapAAtomic64);

    auto publish = [&](ShaderPublication& publication) -> HRESULT {
      LegalizedCode legal;
      HRESULT hr = legalize(variants, stage, code, length, withAtomic64, kLegalizationRequired, legal);
      if (FAILED(hr)) return hr;
      LegalizedCode legalQuery;
      if (queryVariant) {
        hr = legalize(variants, stage, queryVariant->data(), std::uint32_t(queryVariant->size()),
                      withAtomic64, kQueryLegalizationRequired, legalQuery);
        if (FAILED(hr)) return hr;
        // The host object carries one atomic flag, sent with the main code, so the main code and
        // the query variant must agree on it.
        if (legalQuery.atomic64Applied != legal.atomic64Applied) return E_NOTIMPL;
        // The publication takes a vector, so a variant that needed no change is copied in; an
        // empty one would send no code.
        if (legalQuery.bytes.empty()) legalQuery.bytes = *queryVariant;
      }
      return publishShaderObject(variants, stage, legal.data(code), legal.size(length), legal.atomic64Applied,
                                 firstQueryOption, secondQueryOption, handle, publication,
                                 queryVariant ? &legalQuery.bytes : nullptr);
    };

    // The budget is 0 until open has stored one and again after a device reset. Such publications
    // bypass the cache, and their handles are released directly at the host.
    if (!code || length == 0 || shaderBudget() == 0) {
      ShaderPublication publication;
      return publish(publication);
    }

    const std::string key =
        shaderObjectKey(stage, withAtomic64, firstQueryOption, secondQueryOption, code, length, queryVariant);
    std::unique_lock lock(cacheLock_);
    if (auto found = shadersByKey_.find(key); found != shadersByKey_.end()) {
      // This copy keeps the object alive while the wait gives up the lock, since the publisher may
      // erase the entry meanwhile. The waiter count stops trimShaderObjects from evicting the
      // object between its publication and the moment this thread takes a reference.
      std::shared_ptr<ShaderObject> object = found->second;
      ++object->waiters;
      object->readyChanged.wait(lock, [&] { return object->ready; });
      --object->waiters;
      if (object->published) {
        if (HRESULT status = backend_.connectionStatus(); FAILED(status)) return status;
        ++object->references;
        object->stamp = ++useStamp_;
        handle = object->handle;
        return S_OK;
      }
      // The first publication failed or could not be cached, so there is nothing to share. Each
      // waiter then publishes its own uncached object.
      lock.unlock();
      ShaderPublication publication;
      return publish(publication);
    }

    auto object = std::make_shared<ShaderObject>();
    // The unready entry goes in before the lock is dropped, which makes other threads with the
    // same key wait instead of publishing a second copy.
    shadersByKey_.emplace(key, object);
    lock.unlock();
    ShaderPublication publication;
    HRESULT hr = E_OUTOFMEMORY;
    // No exception may leave from here, because ready would stay false and the waiters would sleep
    // forever. The preset E_OUTOFMEMORY is the result in that case.
    try {
      hr = publish(publication);
    } catch (...) {
      publication.cacheable = false;
    }
    lock.lock();
    bool cached = false;
    if (SUCCEEDED(hr) && publication.cacheable && handle != 0) {
      try {
        // The insertion that can throw comes before the fields and the byte count change. If it
        // fails, the caller still gets its handle, just as an uncached one.
        shadersByHandle_.emplace(handle, object);
        object->handle = handle;
        object->stamp = ++useStamp_;
        object->references = 1;
        object->published = true;
        // For 1000 bytes of code that legalization left alone, with a built query variant of 1200
        // bytes and nothing else, this is 1009 for the key, 2200 published and 96 overhead,
        // together 3305.
        object->bytes = key.size() + publication.publishedBytes + kShaderObjectOverhead;
        publishedShaderBytes_ += object->bytes;
        cached = true;
      } catch (const std::bad_alloc&) {}
    }
    if (!cached) shadersByKey_.erase(key);
    object->ready = true;
    object->readyChanged.notify_all();
    return hr;
  });
}

// Evicts the least recently used objects until the cache fits its budget. The caller must hold the
// lock and gets it back held, but it is dropped around each host call, so the maps may have
// changed on return. Each round therefore searches from the start and keeps no iterator.
HRESULT GpuPvTransport::trimShaderObjects(std::unique_lock<std::mutex>& lock) {
  while (publishedShaderBytes_ > shaderBudget()) {
    auto victim = shadersByKey_.end();
    for (auto it = shadersByKey_.begin(); it != shadersByKey_.end(); ++it) {
      const ShaderObject& object = *it->second;
      if (!object.published || object.references != 0 || object.waiters != 0) continue;
      if (victim == shadersByKey_.end() || object.stamp < victim->second->stamp) victim = it;
    }
    // What remains is referenced, awaited or still being published, so the cache may stay above
    // its budget until a later release.
    if (victim == shadersByKey_.end()) return S_OK;
    std::shared_ptr<ShaderObject> object = victim->second;
    publishedShaderBytes_ -= object->bytes;
    shadersByHandle_.erase(object->handle);
    shadersByKey_.erase(victim);
    // The victim has left both maps and the byte count before the lock is dropped, so no other
    // thread can pick up a handle that is about to be released.
    object->published = false;
    lock.unlock();
    const std::uint64_t args[8] = {object->handle};
    DeviceReply reply;
    HRESULT hr = callNoThrow(DeviceOperation::kRelease, args, nullptr, 0, reply);
    lock.lock();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT GpuPvTransport::releaseCachedShader(std::uint64_t handle, bool& cached) {
  std::unique_lock lock(cacheLock_);
  auto found = shadersByHandle_.find(handle);
  // With cached false, release() sends the handle to the host itself. With cached true, this
  // method's result is final, including the E_INVALIDARG for an object that has no references
  // left.
  cached = found != shadersByHandle_.end();
  if (!cached) return S_OK;
  ShaderObject& object = *found->second;
  if (object.references == 0) return E_INVALIDARG;
  --object.references;
  object.stamp = ++useStamp_;
  // On a failed connection the reference is still dropped, but trimming is skipped because it
  // would need host calls.
  if (FAILED(backend_.connectionStatus())) return S_OK;
  return trimShaderObjects(lock);
}

// Empties the tables without telling the host. Threads still waiting on or publishing an object
// hold their own shared_ptr to it, so clearing the maps does not destroy it under them.
void GpuPvTransport::forgetShaderObjects() {
  std::lock_guard lock(cacheLock_);
  shadersByKey_.clear();
  shadersByHandle_.clear();
  publishedShaderBytes_ = 0;
  useStamp_ = 0;
}

}  // namespace orq
