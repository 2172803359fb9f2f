// State objects: the driver's state object and what its parts share (the
// bounded description writer, work-graph programs, identifier stores), and
// the steps of creation that the entries run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-identifier-index.h"
#include "driver/ddi/ddi-state-object-metadata.h"
#include "platform/ddi/ddi-state-object-records.h"
#include "protocol/capability-words.h"
#include "protocol/state-object-records.h"

namespace orq::ddi {

struct Pipeline;
struct RootSignature;

/// The first DDI version word that carries work graphs and generic programs.
inline constexpr std::uint64_t kWorkGraphVersion = 0xC0050006C0000ull;
/// The largest description the host accepts.
inline constexpr std::uint64_t kDescriptionLimit = 0x10000000;

/// Converts a wide export or program name to UTF-8: an empty result for a
/// null or empty name; false when it does not convert or passes the largest
/// name the description carries.
bool exportName(const wchar_t* name, std::string& out);

/// A node of a work graph, named by its node id.
struct NodeIdentity {
  std::string name;
  std::uint32_t arrayIndex = 0;
  auto operator<=>(const NodeIdentity&) const = default;
};

/// A work-graph program as the driver keeps it for later commands; never
/// changed once built.
struct WorkGraphProgramDescription {
  std::string name;
  std::vector<std::uint32_t> entryRecordSizes;
  std::vector<NodeIdentity> entryIdentities;
  std::vector<NodeIdentity> nodeIdentities;
  std::vector<std::uint32_t> nodeRecordSizes;
};

/// A normalized ray-tracing library kept for linking.
struct RayLinkLibrary {
  std::vector<std::uint8_t> dxil;
  ShaderLibraryMetadata metadata;
  std::set<std::string, std::less<>> unresolvedExports;
  bool hasDependencies = false;
};

struct RayLinkHitGroup {
  std::string name;
  std::string intersection;
  std::string anyHit;
};

/// The shader identifiers one state object handed out, shared device-wide
/// by the host's sharing key.
struct ShaderIdentifierStore {
  struct Identifier {
    std::uint64_t key = 0;
    std::shared_ptr<ShaderIdentifierWire> identifier;
  };
  explicit ShaderIdentifierStore(Device* owner, std::vector<std::shared_ptr<ShaderIdentifierStore>> kept)
      : device(owner), retained(std::move(kept)) {}
  ShaderIdentifierStore(const ShaderIdentifierStore&) = delete;
  ShaderIdentifierStore& operator=(const ShaderIdentifierStore&) = delete;
  // Erases the device-wide entries nobody else holds, then lets the
  // retained stores go.
  ~ShaderIdentifierStore();

  Device* device;
  std::mutex mutex;
  std::map<std::string, Identifier, std::less<>> identifiers;
  // The same identifiers by the wide names they were asked under, read
  // without the mutex; written under it.
  ShaderIdentifierIndex byWideName;
  std::vector<std::shared_ptr<ShaderIdentifierStore>> retained;
};

using WorkGraphPrograms = std::vector<std::shared_ptr<const WorkGraphProgramDescription>>;
using GenericPrograms = std::map<std::string, std::shared_ptr<Pipeline>, std::less<>>;

/// The driver's state object, constructed in runtime memory.
struct StateObject {
  StateObject(Device* owner, std::uint32_t objectType, std::shared_ptr<ShaderIdentifierStore> identifiers)
      : device(owner), type(objectType), store(std::move(identifiers)) {}
  StateObject(const StateObject&) = delete;
  StateObject& operator=(const StateObject&) = delete;
  // Releases the device-wide entries and the host object, then the members.
  ~StateObject();

  Device* device;
  std::uint64_t hostHandle = 0;
  std::uint32_t type;
  std::uint8_t nodeShaders = 0;
  std::shared_ptr<ShaderIdentifierStore> store;
  WorkGraphPrograms workGraphPrograms;
  std::vector<std::shared_ptr<const RayLinkLibrary>> rayLibraries;
  std::vector<RayLinkHitGroup> hitGroups;
  GenericPrograms genericPrograms;
};
inline constexpr SIZE_T kStateObjectBytes = 160;
static_assert(fillsRuntimeSize<StateObject>(kStateObjectBytes));

/// The description being written for the host, bounded by `limit`, with
/// what the new state object keeps.
struct Projection {
  std::vector<std::uint8_t> bytes;
  std::vector<std::shared_ptr<ShaderIdentifierStore>> identifierStores;
  WorkGraphPrograms workGraphPrograms;
  std::vector<std::shared_ptr<const RayLinkLibrary>> rayLibraries;
  std::vector<RayLinkHitGroup> hitGroups;
  std::set<const RayLinkLibrary*> definedLibraries;
  std::uint8_t recordSharing = 0;
  std::uint8_t nodeShaders = 0;
  std::uint64_t limit = kDescriptionLimit;

  /// Appends a record's bytes; false, appending nothing, past the limit.
  template <class Record>
  bool put(const Record& record) {
    return append(&record, sizeof record);
  }
  /// A wide name as its u32 byte count and UTF-8 bytes.
  bool name(const wchar_t* wide);
  /// An export list: the count, then each name and the name it renames.
  bool exports(std::uint32_t count, const ExportDesc* list);
  bool append(const void* data, std::uint64_t count);
  bool fits(std::uint64_t count) const { return limit >= bytes.size() && limit - bytes.size() >= count; }
};

/// True when the object is a root signature of this device that the host knows.
bool validRootSignature(const Device& device, const void* rootSignature);
/// True when the object is a state object of this device with a host object.
bool hostCollection(const Device& device, const void* collection);

/// The association record of a configuration or root-signature subobject;
/// false for a record the host cannot take.
bool association(const Device& device, const StateSubobjectDesc& subobject, StateAssociationWire& wire);

/// Writes the description of a collection, ray-tracing pipeline or
/// executable into `projection`.
HRESULT projectStateObject(Device& device, const CreateStateObjectArgs& args, Projection& projection,
                           const StateObject* parent);

/// The root signatures a ray-tracing pipeline's libraries are rewritten
/// against for descriptor mip metadata: none, the global one for every
/// library before it is split or linked, or the kept local one (with the
/// global one second) for each library record as it is written.
struct LibraryMipRoots {
  enum class Mode {
    none,
    global,
    local
  };
  Mode mode = Mode::none;
  const RootSignature* global = nullptr;
  const RootSignature* local = nullptr;
};
/// Chooses them from the subobjects (export summaries looked through);
/// E_INVALIDARG for a null record.
HRESULT libraryMipRoots(const Device& device, const CreateStateObjectArgs& args, const StateObject* parent,
                        bool linking, LibraryMipRoots& roots);
/// Replaces a library by its mip-metadata variant against one or two root
/// signatures; false, leaving it as it was, when no variant results.
bool rewriteLibraryMipMetadata(const Device& device, std::vector<std::uint8_t>& library,
                               const RootSignature& first, const RootSignature* second);

/// What the export summaries say of names, for linking: the flags of each
/// name, and the mangled names paired with each unmangled one.
struct LinkNames {
  std::map<std::string, std::uint32_t> exportFlags;
  std::map<std::string, std::set<std::string>> unmangledToMangled;
};

/// A library reduced to the exports its subobject declares, with its
/// metadata; empty when it cannot be (nothing is retained then).
std::shared_ptr<const RayLinkLibrary> normalizeRayLibrary(const std::vector<std::uint8_t>& bytes,
                                                          std::uint32_t count, const ExportDesc* exports,
                                                          const LinkNames& names);
/// Keeps a library once per content; `defined` when this description
/// defines it.
void retainRayLibrary(Projection& projection, std::shared_ptr<const RayLinkLibrary> library, bool defined);
/// What linking starts from: the parent's libraries and hit groups, and the
/// summaries' names.
HRESULT seedLinking(const CreateStateObjectArgs& args, const StateObject* parent, Projection& projection,
                    LinkNames& names);
/// A library subobject's normalized form, or each export's when the whole
/// cannot be made.
void retainLibrary(Projection& projection, const std::vector<std::uint8_t>& bytes,
                   const DxilLibraryDesc& library, const LinkNames& names);
/// What an included collection brings to linking.
HRESULT retainCollection(Projection& projection, const StateObject& collection,
                         const ExistingCollectionDesc& desc, const LinkNames& names);
using LinkedRecordWriter = std::function<bool(std::vector<std::uint8_t>&, std::uint32_t, const ExportDesc*)>;
/// Appends one linked library per group of the pipeline's shaders that
/// needs one; E_NOTIMPL for a shader that cannot be made self-contained.
HRESULT linkRayLibraries(const CreateStateObjectArgs& args, Projection& projection, const LinkNames& names,
                         const LinkedRecordWriter& write, std::uint32_t& records);

/// What splitting a library reads of the description being written.
struct SplitContext {
  const CreateStateObjectArgs& args;
  const std::vector<std::vector<std::uint8_t>>& prepared;  // empty without preparation
  const std::map<std::wstring, bool>& resolvedExports;     // true while every summary entry is resolved
  bool raytracingPipeline;
  std::function<bool(std::vector<std::uint8_t>&, std::uint32_t, const ExportDesc*)> writeRecord;
};

/// Writes a library whose exports the summaries call resolved as one record
/// per group of its shaders, plus one of the whole library for the rest;
/// `pieces` counts the records written.
HRESULT splitLibrary(const SplitContext& context, const DxilLibraryDesc& library,
                     const std::vector<std::uint8_t>& bytes, std::uint32_t& pieces);

/// Writes one work graph into the projection and keeps its program; false
/// for a graph that cannot be described.
bool projectWorkGraph(Projection& projection, const WorkGraphProgramDescription* base,
                      const WorkGraphDesc& graph);

/// The generic-program road: each program made into a driver pipeline.
HRESULT projectGenericPrograms(Device& device, const CreateStateObjectArgs& args, GenericPrograms& programs,
                               const StateObject* parent);

/// Creates a state object in `memory`; on failure the memory holds none.
HRESULT createStateObjectImpl(Device* device, const CreateStateObjectArgs* args, void* memory,
                              const StateObject* parent);

}  // namespace orq::ddi
