/*
 * Keeps shader cache values in memory and answers the driver's find and store callbacks from them.
 * The callbacks are static functions that receive only a runtime device handle, so a process-wide
 * registry maps the handle to its store. A store must be attached before its handle is used, and
 * must outlive the calls in progress on it. One mutex guards the registry, another in each store
 * guards its values, call log and failure switches.
 */
#include "sim/runtime/shader-cache-store.h"

#include <cstring>
#include <unordered_map>

#include "sim/kernel/fake-kernel.h"

namespace orq::sim {
namespace {

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<void*, ShaderCacheStore*>& registry() {
  static std::unordered_map<void*, ShaderCacheStore*> stores;
  return stores;
}

}  // namespace

ShaderCacheStore::~ShaderCacheStore() {
  detach();
}

void ShaderCacheStore::attach(void* runtimeDevice) {
  // Leaves the old handle first, so a store is registered under at most one. This runs before the
  // lock because detach takes the same non-recursive mutex.
  detach();
  std::lock_guard<std::mutex> lock(registryMutex());
  // Takes the handle over from any store already registered under it.
  registry()[runtimeDevice] = this;
  runtimeDevice_ = runtimeDevice;
}

void ShaderCacheStore::detach() {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(runtimeDevice_);
  // The owner check keeps the entry of another store that has since taken over this handle.
  if (it != registry().end() && it->second == this) registry().erase(it);
  runtimeDevice_ = nullptr;
}

ShaderCacheStore* ShaderCacheStore::attached(void* runtimeDevice) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(runtimeDevice);
  return it == registry().end() ? nullptr : it->second;
}

ShaderCacheCallbacks ShaderCacheStore::callbacks() {
  return {&ShaderCacheStore::find, &ShaderCacheStore::store};
}

// A null value buffer asks for the size alone. With a 100-byte entry, a buffer of 64 answers
// E_INVALIDARG and leaves *valueSize at 64, while one of 128 receives 100 bytes and sets it to
// 100.
HRESULT ShaderCacheStore::find(void* runtimeDevice, void* runtimePipeline, const void* hash16,
                               const void* key, UINT keySize, void* value, UINT64* valueSize) {
  const InsideSimulation inside;
  ShaderCacheStore* self = attached(runtimeDevice);
  if (!self) return E_UNEXPECTED;
  std::lock_guard<std::mutex> lock(self->mutex_);
  // Reads the size before the lookup can overwrite it, so the log keeps what the caller asked
  // with.
  Call call = {false, runtimeDevice, runtimePipeline, {}, {}, value != nullptr, valueSize ? *valueSize : 0,
               S_OK};
  if (hash16) std::memcpy(call.hash, hash16, sizeof call.hash);
  if (key) call.key.assign(static_cast<const char*>(key), keySize);
  HRESULT result = self->findFailure_;
  // A null key leaves call.key empty, so it is refused here before it could match an entry stored
  // under an empty key.
  if (result >= 0 && (!key || !valueSize)) result = E_INVALIDARG;
  if (result >= 0) {
    auto it = self->values_.find(call.key);
    if (it == self->values_.end()) {
      result = kNotFound;
    } else if (value && *valueSize < it->second.size()) {
      result = E_INVALIDARG;
    } else {
      if (value) std::memcpy(value, it->second.data(), it->second.size());
      *valueSize = it->second.size();
    }
  }
  // Failed calls are logged too; only those on an unattached handle leave no record.
  call.result = result;
  self->calls_.push_back(std::move(call));
  return result;
}

HRESULT ShaderCacheStore::store(void* runtimeDevice, void* runtimePipeline, const void* hash16,
                                const void* key, UINT keySize, const void* value, UINT64 valueSize) {
  const InsideSimulation inside;
  ShaderCacheStore* self = attached(runtimeDevice);
  if (!self) return E_UNEXPECTED;
  std::lock_guard<std::mutex> lock(self->mutex_);
  Call call = {true, runtimeDevice, runtimePipeline, {}, {}, value != nullptr, valueSize, S_OK};
  if (hash16) std::memcpy(call.hash, hash16, sizeof call.hash);
  if (key) call.key.assign(static_cast<const char*>(key), keySize);
  HRESULT result = self->storeFailure_;
  // A null value with size zero is accepted and stores an empty entry.
  if (result >= 0 && (!key || (!value && valueSize))) result = E_INVALIDARG;
  if (result >= 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    // Replaces the whole value when the key already exists.
    self->values_[call.key].assign(bytes, bytes + valueSize);
  }
  call.result = result;
  self->calls_.push_back(std::move(call));
  return result;
}

void ShaderCacheStore::failFind(HRESULT result) {
  std::lock_guard<std::mutex> lock(mutex_);
  findFailure_ = result;
}

void ShaderCacheStore::failStore(HRESULT result) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeFailure_ = result;
}

std::vector<ShaderCacheStore::Call> ShaderCacheStore::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t ShaderCacheStore::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.size();
}

bool ShaderCacheStore::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.count(key) != 0;
}

// Gives an empty vector for a missing key as well as for an empty value; contains tells them
// apart.
std::vector<std::uint8_t> ShaderCacheStore::value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::vector<std::uint8_t>{} : it->second;
}

void ShaderCacheStore::put(const std::string& key, std::vector<std::uint8_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
}

// The failure switches and the attachment survive this.
void ShaderCacheStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
  calls_.clear();
}

}  // namespace orq::sim
