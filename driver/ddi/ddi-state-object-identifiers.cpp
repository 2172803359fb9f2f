// Identifiers and stack sizes of a finished state object: shader
// identifiers cached per state object and shared device-wide, stack sizes,
// program identifiers and work-graph memory, asked of the host by name.
#include <cstring>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-state-object.h"

namespace orq::ddi {
namespace {

// Answer words of a shader-identifier query.
constexpr std::size_t kHasIdentifierWord = 4, kSharingKeyWord = 5;

const StateObject* hostObject(const void* handle) {
  const auto* object = static_cast<const StateObject*>(handle);
  return object && object->hostHandle ? object : nullptr;
}

bool usableName(const wchar_t* wide, std::string& name) {
  return exportName(wide, name) && !name.empty();
}

HRESULT query(const StateObject& object, const std::string& name, StateObjectQuery kind, DeviceReply& reply) {
  const HRESULT hr = object.device->transport.queryStateObject(object.hostHandle, name.data(),
                                                               std::uint32_t(name.size()), kind, reply);
  if (FAILED(hr)) object.device->setError(hr);
  return hr;
}

// The identifier under a sharing key: the device's live one, or a new one
// from the answer.
std::shared_ptr<ShaderIdentifierWire> liveOrNewIdentifier(const Device& device, std::uint64_t key,
                                                          const DeviceReply& reply) {
  if (key) {
    auto it = device.shaderIdentifiers.find(key);
    if (auto live = it != device.shaderIdentifiers.end() ? it->second.lock() : nullptr) return live;
  }
  auto made = std::make_shared<ShaderIdentifierWire>();
  std::memcpy(made->bytes, reply.words, sizeof made->bytes);
  return made;
}

// The identifier of a name not asked for before (or asked for by another
// thread meanwhile), cached under both spellings; kept out of line so that
// the lookup before it needs no frame.
[[gnu::noinline]] const ShaderIdentifierWire* newIdentifier(const StateObject* object,
                                                            const wchar_t* wideName) {
  ShaderIdentifierStore& store = *object->store;
  std::string name;
  if (!usableName(wideName, name)) return nullptr;
  std::lock_guard storeLock(store.mutex);
  if (auto it = store.identifiers.find(name); it != store.identifiers.end())
    return it->second.identifier.get();
  DeviceReply reply;
  if (FAILED(query(*object, name, StateObjectQuery::kShaderIdentifier, reply)) ||
      reply.words[kHasIdentifierWord] == 0)
    return nullptr;
  ShaderIdentifierIndex::Pending indexed = store.byWideName.prepare(wideName);
  const std::uint64_t key = reply.words[kSharingKeyWord];
  Device& device = *object->device;
  std::lock_guard deviceLock(device.identifierMutex);
  auto identifier = liveOrNewIdentifier(device, key, reply);
  const auto stored =
      store.identifiers.emplace(std::move(name), ShaderIdentifierStore::Identifier{key, identifier}).first;
  if (key) {
    try {
      device.shaderIdentifiers[key] = identifier;
    } catch (...) {
      // A failed call keeps nothing, so that a later one asks the host
      // again, and the device shares only what a store holds.
      store.identifiers.erase(stored);
      throw;
    }
  }
  store.byWideName.add(std::move(indexed), identifier.get());
  return identifier.get();
}

}  // namespace

ShaderIdentifierStore::~ShaderIdentifierStore() {
  {
    std::lock_guard lock(device->identifierMutex);
    for (auto& [name, entry] : identifiers) {
      entry.identifier.reset();
      auto it = device->shaderIdentifiers.find(entry.key);
      if (it != device->shaderIdentifiers.end() && it->second.expired()) device->shaderIdentifiers.erase(it);
    }
  }
  retained.clear();
}

const void* getShaderIdentifier(Device*, void* stateObject, const wchar_t* wideName) {
  const StateObject* object = hostObject(stateObject);
  if (!object || !wideName) return nullptr;
  // A name asked for before is found as the application spells it, without
  // a lock; the rest are kept apart so that this stays a short call.
  if (const ShaderIdentifierWire* known = object->store->byWideName.find(wideName)) return known;
  return newIdentifier(object, wideName);
}

UINT64 getShaderStackSize(Device*, void* stateObject, const wchar_t* wideName) {
  const StateObject* object = hostObject(stateObject);
  std::string name;
  if (!object || !usableName(wideName, name)) return kNoShaderStackSize;
  DeviceReply reply;
  if (FAILED(query(*object, name, StateObjectQuery::kShaderStackSize, reply))) return kNoShaderStackSize;
  return std::uint32_t(reply.words[0]);
}

ProgramIdentifier getProgramIdentifier(Device*, void* stateObject, const wchar_t* wideName) {
  ProgramIdentifier identifier = {};
  const auto* object = static_cast<const StateObject*>(stateObject);
  std::string name;
  if (!object || !usableName(wideName, name)) return identifier;
  if (!object->genericPrograms.empty()) {
    auto it = object->genericPrograms.find(name);
    if (it == object->genericPrograms.end()) return identifier;
    identifier.words[0] = it->second->hostHandle;
    identifier.words[2] = object->device->transport.hostDevice();
    identifier.words[3] = kGenericProgramTag;
    return identifier;
  }
  if (!object->hostHandle) return identifier;
  DeviceReply reply;
  if (FAILED(query(*object, name, StateObjectQuery::kProgramIdentifier, reply))) return identifier;
  std::memcpy(identifier.words, reply.words, sizeof identifier.words);
  return identifier;
}

void getWorkGraphMemoryRequirements(Device*, void* stateObject, const wchar_t* wideName,
                                    WorkGraphMemoryRequirements* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  const StateObject* object = hostObject(stateObject);
  std::string name;
  if (!object || !usableName(wideName, name)) return;
  DeviceReply reply;
  if (FAILED(query(*object, name, StateObjectQuery::kWorkGraphMemory, reply))) return;
  out->minimumBytes = reply.words[0];
  out->maximumBytes = reply.words[1];
  out->granularityBytes = std::uint32_t(reply.words[2]);
}

}  // namespace orq::ddi
