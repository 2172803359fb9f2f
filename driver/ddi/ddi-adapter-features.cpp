// The extended features the runtime negotiates per device: video, the
// runtime shader cache and its callbacks.
#include <cstring>
#include <initializer_list>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-video.h"
#include "driver/shader/shader-runtime-cache.h"

namespace orq::ddi {
namespace {

// Answers the runtime's queries for extended features and their versions, then records what it
// turns on. Both queries build a short local list and pass it to one shared helper, while the
// enabling and callback calls keep their results in the device. The shader cache flag and
// callbacks are written under featureMutex; the enabled video version is a separate atomic.
constexpr UINT kFeatureVideo = 2;
constexpr UINT kFeatureShaderCache = 4;
constexpr UINT kFeatureShaderCacheCallbacks = 10;

// The list protocol of the three list entries: a count query without an
// array, E_INVALIDARG for an array that is too small.
HRESULT answerList(UINT* count, UINT* out, const UINT* list, UINT length) {
  if (out) {
    // A too small array leaves count and array untouched. On success a capacity of 5 for a list of
    // 2 comes back as 2.
    if (*count < length) return E_INVALIDARG;
    std::memcpy(out, list, length * sizeof(UINT));
  }
  *count = length;
  return S_OK;
}

}  // namespace

HRESULT extendedFeatures(Device* device, UINT* count, UINT* features) {
  // A runtime without the highest-feature argument knows every feature.
  return extendedFeatures96(device, kFeatureShaderCacheCallbacks, count, features);
}

HRESULT extendedFeatures96(Device* device, UINT highest, UINT* count, UINT* features) {
  if (!device || !count) return E_INVALIDARG;
  UINT list[3];
  UINT length = 0;
  // The comparisons are signed, so a highest of 0x80000000 or above turns negative and yields an
  // empty list. A highest of 4 gives 2 and 4, or just 4 without native video.
  INT known = INT(highest);
  if (known >= INT(kFeatureVideo)) {
    if (nativeVideoFeatureVersion(*device)) list[length++] = kFeatureVideo;
    if (known >= INT(kFeatureShaderCache)) list[length++] = kFeatureShaderCache;
    if (known >= INT(kFeatureShaderCacheCallbacks)) list[length++] = kFeatureShaderCacheCallbacks;
  }
  return answerList(count, features, list, length);
}

HRESULT extendedFeatureVersions(Device* device, UINT feature, UINT* count, UINT* versions) {
  if (!device || !count) return E_INVALIDARG;
  UINT list[2];
  UINT length = 0;
  if (feature == kFeatureVideo) {
    UINT video = nativeVideoFeatureVersion(*device);
    if (video == 0) return E_INVALIDARG;
    list[length++] = video;
    // A native version of 30 lists 30, then 25; a native 25 is listed once.
    if (video > 25) list[length++] = 25;
  } else if (feature == kFeatureShaderCache) {
    list[length++] = 1;
  } else if (feature == kFeatureShaderCacheCallbacks) {
    list[length++] = 2;
  } else {
    return E_INVALIDARG;
  }
  return answerList(count, versions, list, length);
}

HRESULT enableExtendedFeature(Device* device, UINT feature, UINT version) {
  if (!device) return E_INVALIDARG;
  if (feature == kFeatureVideo) {
    UINT video = nativeVideoFeatureVersion(*device);
    if (video == 0 || (version != 25 && version != video)) return E_INVALIDARG;
    device->video.enabledVersion.store(version, std::memory_order_release);
    return S_OK;
  }
  if (feature == kFeatureShaderCache && version == 1) {
    std::lock_guard<std::mutex> lock(device->featureMutex);
    device->shaderCacheEnabled = 1;
    return S_OK;
  }
  // Nothing is stored here, since the functions arrive through setExtendedFeatureCallbacks.
  if (feature == kFeatureShaderCacheCallbacks && version == 2) return S_OK;
  return E_INVALIDARG;
}

HRESULT setExtendedFeatureCallbacks(Device* device, UINT tableType, const void* record, SIZE_T size) {
  if (!device || tableType != kFeatureShaderCacheCallbacks || !record || size != sizeof(ShaderCacheCallbacks))
    return E_INVALIDARG;
  ShaderCacheCallbacks callbacks;
  std::memcpy(&callbacks, record, sizeof callbacks);
  // Checking the local copy first means a record lacking either function leaves the earlier pair
  // in place.
  if (!callbacks.find || !callbacks.store) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(device->featureMutex);
  device->shaderCacheFind = callbacks.find;
  device->shaderCacheStore = callbacks.store;
  return S_OK;
}

RuntimeShaderCacheDevice Device::shaderCache() {
  // No lock is taken here; the mutex is handed over along with the fields it guards.
  return {runtimeDevice, featureMutex, shaderCacheFind, shaderCacheStore, shaderCacheEnabled};
}

}  // namespace orq::ddi
