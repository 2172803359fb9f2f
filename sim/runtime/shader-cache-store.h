// An in-memory persistent shader cache behind the runtime's find and store
// callbacks, with a call log and switches to fail either callback.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ddi/ddi-records.h"

namespace orq::sim {

using ddi::ShaderCacheCallbacks;

class ShaderCacheStore {
 public:
  struct Call {
    bool store;  // false: find
    void* runtimeDevice;
    void* runtimePipeline;
    std::string key;        // the key bytes as given
    std::uint8_t hash[16];  // the 16 bytes the hash pointer named
    bool withBuffer;        // find: a value buffer was given
    std::uint64_t size;     // find: the size asked with; store: the value size
    HRESULT result;
  };

  // A missing key answers this from find.
  static constexpr HRESULT kNotFound = HRESULT(0x887A0002u);

  ShaderCacheStore() = default;
  ShaderCacheStore(const ShaderCacheStore&) = delete;
  ShaderCacheStore& operator=(const ShaderCacheStore&) = delete;
  ~ShaderCacheStore();

  // Routes the callbacks made with this runtime device handle to the store.
  void attach(void* runtimeDevice);
  void detach();

  // The callbacks to hand to the driver (extended feature 10).
  static ShaderCacheCallbacks callbacks();

  // Switches: a failing find or store answers the HRESULT and changes nothing.
  void failFind(HRESULT result);
  void failStore(HRESULT result);

  std::vector<Call> calls() const;
  std::size_t entries() const;
  bool contains(const std::string& key) const;
  std::vector<std::uint8_t> value(const std::string& key) const;
  void put(const std::string& key, std::vector<std::uint8_t> value);
  void clear();

 private:
  static HRESULT find(void* runtimeDevice, void* runtimePipeline, const void* hash16, const void* key,
                      UINT keySize, void* value, UINT64* valueSize);
  static HRESULT store(void* runtimeDevice, void* runtimePipeline, const void* hash16, const void* key,
                       UINT keySize, const void* value, UINT64 valueSize);
  static ShaderCacheStore* attached(void* runtimeDevice);

  mutable std::mutex mutex_;
  void* runtimeDevice_ = nullptr;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::vector<Call> calls_;
  HRESULT findFailure_ = S_OK;
  HRESULT storeFailure_ = S_OK;
};

}  // namespace orq::sim
