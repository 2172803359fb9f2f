// State-object creation and lifetime: the description road, which has the
// host create the object, and the generic-program road, which makes driver
// pipelines; both register what command lists look up device-wide.
#include "driver/ddi/ddi-state-object.h"

#include <new>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-pipeline.h"

namespace orq::ddi {
namespace {

// Both creation entries meet in createStateObjectImpl, which picks a road and builds the object by
// placement in memory the caller supplies. The described road projects the subobjects to bytes,
// has the host create from them and keeps the handle; the generic road keeps a map of pipelines
// and leaves hostHandle at 0. The device-wide maps are changed under identifierMutex, and the
// destructor takes the object's entries out again, so it doubles as the cleanup for a creation
// that fails after construction.
constexpr std::uint64_t kCapARaytracingAdditions = capabilityBit(13);

// An addition follows its parent's road whatever its own subobjects say; without a parent, one
// generic-program subobject is enough to choose that road.
bool usesGenericPrograms(const CreateStateObjectArgs& args, const StateObject* parent) {
  if (parent) return !parent->genericPrograms.empty();
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i)
    if (args.subobjects[i].type == std::uint32_t(orq::StateSubobject::kGenericProgram)) return true;
  return false;
}

// Entries may be appended but not moved, dropped or resized: with older entries {A, B}, newer {A,
// B, C} passes and {B, A, C} fails. The lengths are compared first because std::equal reads as
// many newer elements as there are older ones.
bool sameEntries(const WorkGraphProgramDescription& older, const WorkGraphProgramDescription& newer) {
  if (newer.entryIdentities.size() < older.entryIdentities.size() ||
      newer.entryRecordSizes.size() < older.entryRecordSizes.size())
    return false;
  return std::equal(older.entryIdentities.begin(), older.entryIdentities.end(),
                    newer.entryIdentities.begin()) &&
         std::equal(older.entryRecordSizes.begin(), older.entryRecordSizes.end(),
                    newer.entryRecordSizes.begin());
}

// The parent's programs, each replaced by the program of the same name that
// extends it, and the new ones after them.
HRESULT mergePrograms(const StateObject& parent, Projection& projection) {
  // Works on a copy, so a refusal leaves the projection's list as it was. Replacing in place keeps
  // each parent program at its index, which registerPrograms uses as half of its key: parent [P,
  // Q] with new [Q', R] gives [P, Q', R].
  WorkGraphPrograms merged = parent.workGraphPrograms;
  for (auto& program : projection.workGraphPrograms) {
    auto old =
        std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return p->name == program->name; });
    if (old == merged.end()) {
      merged.push_back(program);
      continue;
    }
    if (!sameEntries(**old, *program)) return E_INVALIDARG;
    *old = program;
  }
  projection.workGraphPrograms = std::move(merged);
  return S_OK;
}

void registerPrograms(StateObject& object) {
  std::lock_guard lock(object.device->identifierMutex);
  for (std::size_t i = 0; i < object.workGraphPrograms.size(); ++i)
    object.device->workGraphPrograms.try_emplace({object.hostHandle, i}, object.workGraphPrograms[i]);
}

void registerPipelines(StateObject& object) {
  std::lock_guard lock(object.device->identifierMutex);
  for (const auto& [name, pipeline] : object.genericPrograms)
    object.device->genericPrograms[pipeline->hostHandle] = pipeline;
}

HRESULT createGenericObject(Device& device, const CreateStateObjectArgs& args, void* memory,
                            const StateObject* parent) {
  GenericPrograms programs;
  if (HRESULT hr = projectGenericPrograms(device, args, programs, parent); FAILED(hr)) return hr;
  auto store =
      std::make_shared<ShaderIdentifierStore>(&device, std::vector<std::shared_ptr<ShaderIdentifierStore>>{});
  // The type is fixed to executable and hostHandle stays 0, so the destructor has no host object
  // to release; addToStateObject recognises such a parent by its nonempty genericPrograms.
  auto* object = new (memory) StateObject(&device, kStateObjectExecutable, std::move(store));
  object->genericPrograms = std::move(programs);
  try {
    registerPipelines(*object);
  } catch (...) {
    // The guard inside registerPipelines has unwound by now, so the destructor can lock
    // identifierMutex again.
    object->~StateObject();
    throw;
  }
  return S_OK;
}

HRESULT createDescribedObject(Device& device, const CreateStateObjectArgs& args, void* memory,
                              const StateObject* parent) {
  Projection projection;
  if (HRESULT hr = projectStateObject(device, args, projection, parent); FAILED(hr)) return hr;
  if (parent) {
    // The new store retains the parent's, so the parent's identifiers outlive the parent for as
    // long as this object's store does.
    projection.identifierStores.push_back(parent->store);
    if (HRESULT hr = mergePrograms(*parent, projection); FAILED(hr)) return hr;
  }
  auto store = std::make_shared<ShaderIdentifierStore>(&device, std::move(projection.identifierStores));
  auto* object = new (memory) StateObject(&device, args.type, std::move(store));
  const HRESULT hr =
      device.transport.createStateObject(projection.bytes.data(), std::uint32_t(projection.bytes.size()),
                                         object->hostHandle, parent ? parent->hostHandle : 0);
  if (FAILED(hr)) {
    // Zeroed first so that the destructor neither erases programs nor releases a handle for an
    // object the host did not create.
    object->hostHandle = 0;
    object->~StateObject();
    return hr;
  }
  object->nodeShaders = projection.nodeShaders || (parent && parent->nodeShaders);
  object->workGraphPrograms = std::move(projection.workGraphPrograms);
  object->rayLibraries = std::move(projection.rayLibraries);
  object->hitGroups = std::move(projection.hitGroups);
  try {
    registerPrograms(*object);
  } catch (...) {
    object->~StateObject();
    throw;
  }
  return hr;
}

}  // namespace

StateObject::~StateObject() {
  if (!genericPrograms.empty()) {
    std::lock_guard lock(device->identifierMutex);
    // A count of 1 means this object's map holds the last shared reference; a pipeline held
    // elsewhere keeps its entry.
    for (const auto& [name, pipeline] : genericPrograms)
      if (pipeline.use_count() == 1) device->genericPrograms.erase(pipeline->hostHandle);
  }
  if (hostHandle) {
    {
      std::lock_guard lock(device->identifierMutex);
      for (std::size_t i = 0; i < workGraphPrograms.size(); ++i)
        device->workGraphPrograms.erase({hostHandle, i});
    }
    // Runs after the entries are erased and the lock is dropped, so no lookup finds a program
    // under a released handle. A destructor cannot return the failure, so it goes to the device.
    if (HRESULT hr = device->transport.release(hostHandle); FAILED(hr)) device->setError(hr);
  }
}

HRESULT createStateObjectImpl(Device* device, const CreateStateObjectArgs* args, void* memory,
                              const StateObject* parent) {
  if (!device || !args || !memory || (args->subobjectCount && !args->subobjects)) return E_INVALIDARG;
  if (usesGenericPrograms(*args, parent)) return createGenericObject(*device, *args, memory, parent);
  return createDescribedObject(*device, *args, memory, parent);
}

SIZE_T stateObjectSize(Device* device, const void* args) {
  return device && args ? kStateObjectBytes : 0;
}

SIZE_T addToStateObjectSize(Device* device, const void* args) {
  return device && args ? kStateObjectBytes : 0;
}

HRESULT createStateObject(Device* device, const void* args, void* stateObject, void*) {
  return createStateObjectImpl(device, static_cast<const CreateStateObjectArgs*>(args), stateObject, nullptr);
}

HRESULT addToStateObject(Device* device, const void* argsRecord, void* stateObject, void*) {
  const auto* args = static_cast<const AddToStateObjectArgs*>(argsRecord);
  if (!device || !args) return E_INVALIDARG;
  const auto* parent = static_cast<const StateObject*>(args->existing);
  if (!parent || parent->device != device || (!parent->hostHandle && parent->genericPrograms.empty()) ||
      parent->type != args->type)
    return E_INVALIDARG;
  if (args->type == kStateObjectExecutable) {
    if (device->version < kWorkGraphVersion) return E_NOTIMPL;
  } else if (args->type == kStateObjectRaytracingPipeline) {
    if (!holds(device->transport.capabilitiesA(), kCapARaytracingAdditions)) return E_NOTIMPL;
  } else {
    return E_INVALIDARG;
  }
  const CreateStateObjectArgs create = {args->type, args->subobjectCount, args->subobjects};
  return createStateObjectImpl(device, &create, stateObject, parent);
}

void destroyStateObject(Device* device, void* stateObject) {
  auto* object = static_cast<StateObject*>(stateObject);
  if (!object || object->device != device) return;
  // Only the destructor runs, because the memory belongs to the runtime.
  object->~StateObject();
}

}  // namespace orq::ddi
