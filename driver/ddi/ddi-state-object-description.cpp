// The state-object description: the runtime's typed subobjects, full of
// pointers and wide names, written as the one flat byte string the host
// creates the state object from, with every library prepared on the way.
#include <cstring>
#include <map>
#include <string>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-library-services.h"

namespace orq::ddi {
namespace {

using Sub = orq::StateSubobject;

// What the transport offers state objects.
constexpr std::uint64_t kCapAExecutables = 0x8FB8000000ull;
// Without this capability association() leaves out the flags of a ray-tracing pipeline
// configuration and sends zero.
constexpr std::uint64_t kCapARaytracingAdditions = capabilityBit(13);
// Lets libraryRecord apply the 64-bit atomics rewrite to libraries of pipelines and collections.
constexpr std::uint64_t kCapARaytracingAtomic64 = capabilityBit(40);
// Decides whether ray-tracing pipelines prepare their libraries up front and whether collections
// may keep libraries for linking.
constexpr std::uint64_t kCapBPreparedLibraries = 0x40;
// Configuration flags that let a state object grow by additions.
constexpr std::uint32_t kConfigAllowAdditions = D3D12_STATE_OBJECT_FLAG_ALLOW_STATE_OBJECT_ADDITIONS;
// Either flag on a collection makes decideLinking keep its libraries.
constexpr std::uint32_t kConfigAllowDependencies =
    D3D12_STATE_OBJECT_FLAG_ALLOW_LOCAL_DEPENDENCIES_ON_EXTERNAL_DEFINITIONS |
    D3D12_STATE_OBJECT_FLAG_ALLOW_EXTERNAL_DEPENDENCIES_ON_LOCAL_DEFINITIONS;

bool is(std::uint32_t type, Sub sub) {
  return type == std::uint32_t(sub);
}

// An unchecked cast: the caller must have matched the subobject's type and ruled out a null
// description.
template <class Record>
const Record& record(const StateSubobjectDesc& subobject) {
  return *static_cast<const Record*>(subobject.description);
}

bool fromWorkGraphBuild(const Device& device) {
  return device.version >= kWorkGraphVersion;
}

// The one description being written: the projection, the record counter
// and the prepared libraries, one slot per subobject.
struct DescriptionWriter {
  DescriptionWriter(Device& d, const CreateStateObjectArgs& a, Projection& p, const StateObject* parentObject)
      : device(d), args(a), projection(p), parent(parentObject) {}

  Device& device;
  const CreateStateObjectArgs& args;
  Projection& projection;
  // The state object this one extends, or null. It supplies kept ray libraries and the work graphs
  // that new graphs may extend.
  const StateObject* parent;
  // The number of records in the description. It starts as the subobject count, grows when a
  // library is split and is handed to linkRayLibraries, then is written into the header at the
  // very end.
  std::uint32_t records = 0;
  // Indexed like the subobjects, with an empty slot for anything that is not a library. A slot is
  // moved from when its library is written, unless exports were resolved and later splits still
  // need it.
  std::vector<std::vector<std::uint8_t>> prepared;
  // Set when prepareLibraries ran its loop, even if it met no library; only then may prepared be
  // indexed.
  bool preparedAny = false;
  // Maps each export name to true while no counted summary entry for it has carried flags. An
  // empty map means no library is split.
  std::map<std::wstring, bool> resolvedExports;
  bool linking = false;
  LinkNames linkNames;
  LibraryMipRoots mipRoots;

  const StateSubobjectDesc& subobject(std::uint32_t i) const { return args.subobjects[i]; }
  std::uint64_t capA() const { return device.transport.capabilitiesA(); }
  bool executable() const { return args.type == kStateObjectExecutable; }

  HRESULT admit();
  HRESULT prepareLibraries();
  HRESULT resolveExports();
  HRESULT decideLinking();
  HRESULT chooseMipRoots() { return libraryMipRoots(device, args, parent, linking, mipRoots); }
  HRESULT writeRecords();
  HRESULT writeRecord(const StateSubobjectDesc& subobject, std::uint32_t index);
  HRESULT writeLibrary(const DxilLibraryDesc& library, std::uint32_t index, std::size_t start);
  HRESULT writeCollection(const ExistingCollectionDesc& collection);
  HRESULT writeHitGroup(const HitGroupDesc& group);
  HRESULT writeWorkGraph(const WorkGraphDesc& graph);
  HRESULT writeExportSummary(const ExportSummaryDesc& summary);
  bool libraryRecord(std::vector<std::uint8_t>& bytes, std::uint32_t exportCount, const ExportDesc* exports,
                     Sub type);
  void finishRecord(std::size_t start);
};

// Decides whether this kind of state object can be built at all and writes the header: the type,
// then the record count at byte 4. Executables need the work-graph version, a transport capability
// and a nonzero state object option, while collections and ray-tracing pipelines are always
// admitted.
HRESULT DescriptionWriter::admit() {
  const bool allowed = args.type == kStateObjectCollection || args.type == kStateObjectRaytracingPipeline ||
                       (executable() && fromWorkGraphBuild(device) && holds(capA(), kCapAExecutables) &&
                        device.transport.stateObjectOption() != 0);
  if (!allowed) return E_NOTIMPL;
  if (args.subobjectCount && !args.subobjects) return E_INVALIDARG;
  // One check covers both header fields, which is why the two writes below ignore their results.
  if (!projection.fits(kStateDescriptionHeaderBytes)) return E_INVALIDARG;
  projection.put(args.type);
  projection.put(args.subobjectCount);
  records = args.subobjectCount;
  return S_OK;
}

// Ingress of every library, with the work-graph inspection where the state
// object can hold nodes; executables whose libraries share records get the
// sharing rewrite in every library.
HRESULT DescriptionWriter::prepareLibraries() {
  // Executables keep both settings. Pipelines prepare only with the host capability and never
  // inspect for nodes, and collections do both or neither, depending on the device version.
  bool prepare = true, inspect = true;
  if (args.type == kStateObjectRaytracingPipeline) {
    prepare = holds(device.transport.capabilitiesB(), kCapBPreparedLibraries);
    inspect = false;
  } else if (args.type == kStateObjectCollection) {
    prepare = inspect = fromWorkGraphBuild(device);
  }
  if (!prepare) return S_OK;
  preparedAny = true;
  prepared.resize(args.subobjectCount);
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i) {
    const StateSubobjectDesc& s = subobject(i);
    if (!s.description) return E_INVALIDARG;
    if (is(s.type, Sub::kDxilLibrary)) {
      const auto& library = record<DxilLibraryDesc>(s);
      if (!library.container) return E_INVALIDARG;
      bool needsSharing = false, nodeShaders = false;
      // Null result pointers turn the inspection off, and both flags then stay false.
      HRESULT hr = shaderLibraryDxil(static_cast<const std::uint32_t*>(library.container), prepared[i],
                                     inspect ? &needsSharing : nullptr, inspect ? &nodeShaders : nullptr);
      if (FAILED(hr)) return hr;
      if (nodeShaders) projection.nodeShaders = 1;
      if (executable() && needsSharing) projection.recordSharing = 1;
      // Only collections get here, since pipelines are not inspected. Their node libraries are
      // rewritten at once, whereas executables wait until the whole list has been seen.
      if (!executable() && nodeShaders) {
        if (hr = projectWorkGraphLibrary(prepared[i]); FAILED(hr)) return hr;
      }
    } else if (is(s.type, Sub::kStateObjectConfig) && executable()) {
      // An executable open to additions gets the sharing rewrite even if none of its present
      // libraries needs it.
      if (record<StateObjectConfigDesc>(s).flags & kConfigAllowAdditions) projection.recordSharing = 1;
    } else if (is(s.type, Sub::kExistingCollection)) {
      const auto* collection = static_cast<const StateObject*>(record<ExistingCollectionDesc>(s).collection);
      if (!hostCollection(device, collection)) return E_INVALIDARG;
      // A collection's libraries are not among the prepared ones, so its recorded nodeShaders flag
      // stands in for inspecting them.
      if (collection->nodeShaders) {
        projection.nodeShaders = 1;
        if (executable()) projection.recordSharing = 1;
      }
    }
  }
  // The rewrite needs a second pass because the last subobject can still turn sharing on, and then
  // libraries prepared earlier need it too. The loop above sets the flag for executables only, so
  // it causes no second rewrite of a collection's library.
  if (!projection.recordSharing) return S_OK;
  for (std::vector<std::uint8_t>& library : prepared) {
    if (library.empty()) continue;
    if (HRESULT hr = projectWorkGraphLibrary(library); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Fills in the payload size once the payload is written. A record starting at byte 100 in a buffer
// now 148 bytes long gets 48 less the size of its own header.
void DescriptionWriter::finishRecord(std::size_t start) {
  const auto payload = std::uint32_t(projection.bytes.size() - start - sizeof(StateSubobjectWire));
  std::memcpy(projection.bytes.data() + start + offsetof(StateSubobjectWire, payloadBytes), &payload,
              sizeof payload);
}

// Writes one whole library record: header, size word, library bytes and exports. The rewrites come
// first because they may change the length. On false the buffer can hold a partial record, so
// callers must fail the whole description.
bool DescriptionWriter::libraryRecord(std::vector<std::uint8_t>& bytes, std::uint32_t exportCount,
                                      const ExportDesc* exports, Sub type) {
  // The low bits, under kLibraryBytesMask, hold the byte count, and the flags share the same word.
  std::uint32_t sizeWord = 0;
  // Each record of a split library is rewritten on its own bytes.
  if (type == Sub::kDxilLibrary && mipRoots.mode == LibraryMipRoots::Mode::local &&
      rewriteLibraryMipMetadata(device, bytes, *mipRoots.local, mipRoots.global))
    sizeWord |= kLibraryLocalMipMetadata;
  if (!executable() && holds(capA(), kCapARaytracingAtomic64) && projectRaytracingAtomic64Library(bytes))
    sizeWord |= kLibraryAtomic64;
  // A larger library would spill its size into the flag bits.
  if (bytes.size() > kLibraryBytesMask) return false;
  sizeWord |= std::uint32_t(bytes.size());
  const std::size_t start = projection.bytes.size();
  // The comma expression patches the payload size only after each write before it has succeeded.
  return projection.put(StateSubobjectWire{std::uint32_t(type), 0}) && projection.put(sizeWord) &&
         projection.append(bytes.data(), bytes.size()) && projection.exports(exportCount, exports) &&
         (finishRecord(start), true);
}

// Takes the prepared bytes, or translates the container now if nothing was prepared, and writes
// them as one record or as several split pieces. The header that writeRecord put at start is
// dropped again, because libraryRecord writes its own for each piece.
HRESULT DescriptionWriter::writeLibrary(const DxilLibraryDesc& library, std::uint32_t index,
                                        std::size_t start) {
  std::vector<std::uint8_t> bytes;
  if (preparedAny) {
    // Splitting compares the libraries of other subobjects with this one.
    bytes = resolvedExports.empty() ? std::move(prepared[index]) : prepared[index];
  } else {
    if (!library.container) return E_INVALIDARG;
    if (HRESULT hr =
            shaderLibraryDxil(static_cast<const std::uint32_t*>(library.container), bytes, nullptr, nullptr);
        FAILED(hr))
      return hr;
  }
  // A library the global rewrite leaves alone reaches the host as it is.
  if (mipRoots.mode == LibraryMipRoots::Mode::global)
    rewriteLibraryMipMetadata(device, bytes, *mipRoots.global, nullptr);
  if (library.exportCount && !library.exports) return E_INVALIDARG;
  // Linking receives the bytes after the global mip rewrite but before the per-record rewrites in
  // libraryRecord.
  if (linking) retainLibrary(projection, bytes, library, linkNames);
  // The library writer writes whole records.
  projection.bytes.resize(start);
  // Without resolved names or an explicit export list there is nothing to split by, so the library
  // becomes a single record.
  if (resolvedExports.empty() || !library.exportCount)
    return libraryRecord(bytes, library.exportCount, library.exports, Sub::kDxilLibrary) ? S_OK
                                                                                         : E_INVALIDARG;
  const SplitContext context{
      args, prepared, resolvedExports, args.type == kStateObjectRaytracingPipeline,
      [this](std::vector<std::uint8_t>& piece, std::uint32_t count, const ExportDesc* list) {
        return libraryRecord(piece, count, list, Sub::kDxilLibrary);
      }};
  std::uint32_t pieces = 0;
  if (HRESULT hr = splitLibrary(context, library, bytes, pieces); FAILED(hr)) return hr;
  // One piece is already counted as the subobject itself, so a library split in three among five
  // subobjects gives 5 + 2 = 7 records. Zero pieces would wrap to the largest value and be refused
  // too, as records is at least 1 here.
  if (pieces - 1 > ~std::uint32_t(0) - records) return E_INVALIDARG;
  records += pieces - 1;
  return S_OK;
}

// Libraries are kept for linking where shaders may call across libraries
// and state objects: a pipeline or collection whose parent keeps libraries,
// that allows dependencies, holds a library calling other functions, or
// includes a collection that keeps libraries.
HRESULT DescriptionWriter::decideLinking() {
  // Pipelines ask for preparedAny because the loop below reads prepared[i]. Executables and state
  // objects with node shaders are never linked.
  const bool possible = !executable() && !projection.nodeShaders &&
                        (args.type == kStateObjectRaytracingPipeline
                             ? preparedAny
                             : holds(device.transport.capabilitiesB(), kCapBPreparedLibraries));
  if (!possible) return S_OK;
  linking = parent && !parent->rayLibraries.empty();
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i) {
    const StateSubobjectDesc& s = subobject(i);
    // Checked again because prepareLibraries may have returned before its own loop.
    if (!s.description) return E_INVALIDARG;
    if (is(s.type, Sub::kStateObjectConfig) && args.type == kStateObjectCollection &&
        (record<StateObjectConfigDesc>(s).flags & kConfigAllowDependencies))
      linking = true;
    // Only pipelines look inside their libraries for outside calls; collections rely on the
    // configuration flags, the parent and the collections they include.
    if (is(s.type, Sub::kDxilLibrary) && args.type == kStateObjectRaytracingPipeline) {
      ShaderLibraryMetadata metadata;
      if (readShaderLibraryMetadata(prepared[i].data(), prepared[i].size(), metadata) &&
          externalLibraryDependencies(metadata))
        linking = true;
    }
    if (is(s.type, Sub::kExistingCollection)) {
      const auto* collection = static_cast<const StateObject*>(record<ExistingCollectionDesc>(s).collection);
      if (!hostCollection(device, collection)) return E_INVALIDARG;
      if (!collection->rayLibraries.empty()) linking = true;
    }
  }
  // Seeding happens before any record is written, so that the libraries retained during writing
  // join those already gathered.
  return linking ? seedLinking(args, parent, projection, linkNames) : S_OK;
}

// The exports every counted summary entry calls resolved: those a library
// may be split for. Collections count only summaries with overall flags.
HRESULT DescriptionWriter::resolveExports() {
  // No names are gathered, and so nothing is split, for executables, for state objects with node
  // shaders and for pipelines that link. This reads linking, so decideLinking must have run.
  if (executable() || projection.nodeShaders || (linking && args.type == kStateObjectRaytracingPipeline))
    return S_OK;
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i) {
    const StateSubobjectDesc& s = subobject(i);
    // A summary without a description is passed over here and refused later by writeRecord.
    if (!is(s.type, Sub::kExportSummary) || !s.description) continue;
    const auto& summary = record<ExportSummaryDesc>(s);
    if (!summary.functionCount || (args.type == kStateObjectCollection && !summary.flags)) continue;
    if (!summary.entries) return E_INVALIDARG;
    for (std::uint32_t k = 0; k < summary.functionCount; ++k) {
      const ExportSummaryEntry& entry = summary.entries[k];
      for (const wchar_t* name : {entry.unmangledName, entry.mangledName}) {
        if (!name || !name[0]) continue;
        // An existing entry is kept, and a single flagged one settles the name: flags of 0, 1 and
        // 0 for the same name leave it false, in whatever order they come.
        auto it = resolvedExports.try_emplace(name, true).first;
        if (entry.flags) it->second = false;
      }
    }
  }
  return S_OK;
}

// The record refers to the collection by its host handle, followed by the exports taken from it.
// When linking, the collection is also retained so that its libraries can take part.
HRESULT DescriptionWriter::writeCollection(const ExistingCollectionDesc& desc) {
  const auto* collection = static_cast<const StateObject*>(desc.collection);
  if (!hostCollection(device, collection)) return E_INVALIDARG;
  if (!projection.put(collection->hostHandle) || !projection.exports(desc.exportCount, desc.exports))
    return E_INVALIDARG;
  projection.identifierStores.push_back(collection->store);
  return linking ? retainCollection(projection, *collection, desc, linkNames) : S_OK;
}

HRESULT DescriptionWriter::writeHitGroup(const HitGroupDesc& group) {
  // A hit group must have a name of its own; the shader imports are passed to the name writer
  // without such a check.
  if (!group.name || group.name[0] == 0) return E_INVALIDARG;
  const bool written = projection.put(group.type) && projection.put(group.value) &&
                       projection.name(group.name) && projection.name(group.closestHit) &&
                       projection.name(group.anyHit) && projection.name(group.intersection);
  if (!written) return E_INVALIDARG;
  // Hit groups whose two imports may live in one library are paired when
  // their shaders are linked.
  if (linking && group.anyHit && group.anyHit[0] && group.intersection && group.intersection[0]) {
    // Kept in UTF-8, the same form in which names are written to the description.
    RayLinkHitGroup kept;
    if (!exportName(group.name, kept.name) || !exportName(group.intersection, kept.intersection) ||
        !exportName(group.anyHit, kept.anyHit))
      return E_INVALIDARG;
    projection.hitGroups.push_back(std::move(kept));
  }
  return S_OK;
}

// Looks for the graph to extend by its program name among the parent's work graphs. Without a
// match base stays null, and the projection then accepts only a graph that does not claim to
// extend another.
HRESULT DescriptionWriter::writeWorkGraph(const WorkGraphDesc& graph) {
  if (!fromWorkGraphBuild(device)) return E_NOTIMPL;
  const WorkGraphProgramDescription* base = nullptr;
  if (parent) {
    std::string name;
    if (!exportName(graph.programName, name) || name.empty()) return E_INVALIDARG;
    for (const auto& program : parent->workGraphPrograms)
      if (program->name == name) base = program.get();
  }
  return projectWorkGraph(projection, base, graph) ? S_OK : E_INVALIDARG;
}

// Writes each function with both names, its flags and its associated subobjects inline.
// Associations have no payload size of their own, so their count must precede them.
HRESULT DescriptionWriter::writeExportSummary(const ExportSummaryDesc& summary) {
  if (summary.functionCount && !summary.entries) return E_INVALIDARG;
  if (!projection.put(summary.functionCount) || !projection.put(summary.flags)) return E_INVALIDARG;
  for (std::uint32_t i = 0; i < summary.functionCount; ++i) {
    const ExportSummaryEntry& entry = summary.entries[i];
    if (entry.associatedCount && !entry.associated) return E_INVALIDARG;
    if (!projection.name(entry.unmangledName) || !projection.name(entry.mangledName) ||
        !projection.put(entry.flags) || !projection.put(entry.associatedCount))
      return E_INVALIDARG;
    for (std::uint32_t k = 0; k < entry.associatedCount; ++k) {
      // An associated subobject must be one of the simple kinds association() can express; a
      // library or hit group fails here.
      StateAssociationWire wire;
      if (!entry.associated[k] || !association(device, *entry.associated[k], wire) || !projection.put(wire))
        return E_INVALIDARG;
    }
  }
  return S_OK;
}

HRESULT DescriptionWriter::writeRecord(const StateSubobjectDesc& s, std::uint32_t index) {
  if (!s.description) return E_INVALIDARG;
  const std::size_t start = projection.bytes.size();
  // The header goes in with a payload size of zero, and finishRecord fills it in once the payload
  // length is known.
  if (!projection.put(StateSubobjectWire{s.type, 0})) return E_INVALIDARG;
  HRESULT hr = S_OK;
  switch (Sub(s.type)) {
    case Sub::kDxilLibrary:
      // Returns directly because libraryRecord has already finished each record it wrote; patching
      // at start here could cover several pieces with one size.
      return writeLibrary(record<DxilLibraryDesc>(s), index, start);
    case Sub::kExistingCollection:
      hr = writeCollection(record<ExistingCollectionDesc>(s));
      break;
    case Sub::kHitGroup:
      hr = writeHitGroup(record<HitGroupDesc>(s));
      break;
    case Sub::kWorkGraph:
      hr = writeWorkGraph(record<WorkGraphDesc>(s));
      break;
    case Sub::kExportSummary:
      hr = writeExportSummary(record<ExportSummaryDesc>(s));
      break;
    default: {
      StateAssociationWire wire;
      // This covers types without a wire form as well as simple subobjects with invalid contents,
      // such as a root signature of another device.
      if (!association(device, s, wire)) return E_NOTIMPL;
      if (!projection.put(wire)) return E_INVALIDARG;
    }
  }
  if (SUCCEEDED(hr)) finishRecord(start);
  return hr;
}

// Writes the subobjects in their given order, then the libraries linked from them, and last of all
// corrects the record count.
HRESULT DescriptionWriter::writeRecords() {
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i)
    if (HRESULT hr = writeRecord(subobject(i), i); FAILED(hr)) return hr;
  if (linking && args.type == kStateObjectRaytracingPipeline) {
    // Linking waits until each subobject is written, because only then are all retained libraries
    // and hit groups known. Its output uses the linked-library type, which skips the local mip
    // rewrite.
    const LinkedRecordWriter linked = [this](std::vector<std::uint8_t>& bytes, std::uint32_t count,
                                             const ExportDesc* list) {
      return libraryRecord(bytes, count, list, Sub::kLinkedLibrary);
    };
    if (HRESULT hr = linkRayLibraries(args, projection, linkNames, linked, records); FAILED(hr)) return hr;
  }
  // Overwrites the count that admit() put behind the type, since splitting and linking may have
  // changed it.
  std::memcpy(projection.bytes.data() + 4, &records, sizeof records);
  return S_OK;
}

}  // namespace

// Turns a simple subobject into its fixed-size form, both for records of their own and inside
// export summaries. False means a null description, a type without such a form or a value out of
// range; the wire may then be partly filled.
bool association(const Device& device, const StateSubobjectDesc& subobject, StateAssociationWire& wire) {
  wire = {};
  wire.type = subobject.type;
  if (!subobject.description) return false;
  switch (Sub(subobject.type)) {
    case Sub::kStateObjectConfig:
      wire.value = record<StateObjectConfigDesc>(subobject).flags;
      return true;
    case Sub::kGlobalRootSignature:
    case Sub::kLocalRootSignature: {
      const void* root = record<RootSignatureSubobjectDesc>(subobject).rootSignature;
      // A null root signature is accepted and travels as the zero handle left by the reset above.
      if (!root) return true;
      if (!validRootSignature(device, root)) return false;
      wire.rootSignature = static_cast<const RootSignature*>(root)->hostHandle;
      return true;
    }
    case Sub::kNodeMask:
      wire.value = record<NodeMaskDesc>(subobject).mask;
      // Only masks 0 and 1 are accepted, so no node beyond the first can be named.
      return wire.value <= 1;
    case Sub::kRaytracingShaderConfig:
      wire.value = record<RaytracingShaderConfigDesc>(subobject).maxPayloadBytes;
      wire.second = record<RaytracingShaderConfigDesc>(subobject).maxAttributeBytes;
      return true;
    case Sub::kRaytracingPipelineConfig: {
      const auto& config = record<RaytracingPipelineConfigDesc>(subobject);
      wire.value = config.maxRecursionDepth;
      if (holds(device.transport.capabilitiesA(), kCapARaytracingAdditions)) wire.second = config.flags;
      return true;
    }
    default:
      return false;
  }
}

// Checks the size limit before touching the buffer, so a failed append changes nothing. Null data
// is allowed with a count of zero, as for an empty list.
bool Projection::append(const void* data, std::uint64_t count) {
  if (!fits(count) || (!data && count)) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + count);
  return true;
}

// Writes a four-byte length and then the UTF-8 text without a terminator, so "hit" takes 4 + 3 = 7
// bytes. The room for both parts is checked first, which is why the length write needs no check.
bool Projection::name(const wchar_t* wide) {
  std::string utf8;
  if (!exportName(wide, utf8) || !fits(4 + std::uint64_t(utf8.size()))) return false;
  put(std::uint32_t(utf8.size()));
  return append(utf8.data(), utf8.size());
}

// Writes the count and then a pair of names per export, the exported name and its rename. The name
// is required and flags must be zero; a failure midway leaves the earlier pairs in the buffer.
bool Projection::exports(std::uint32_t count, const ExportDesc* list) {
  if (count && !list) return false;
  if (!put(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const ExportDesc& e = list[i];
    if (!e.name || e.name[0] == 0 || e.flags != 0 || !name(e.name) || !name(e.renames)) return false;
  }
  return true;
}

// The object must come from this very device and have a nonzero host handle, as the handle is what
// the description carries.
bool validRootSignature(const Device& device, const void* rootSignature) {
  const auto* root = static_cast<const RootSignature*>(rootSignature);
  return root && root->device == &device && root->hostHandle != 0;
}

bool hostCollection(const Device& device, const void* collection) {
  const auto* object = static_cast<const StateObject*>(collection);
  return object && object->device == &device && object->hostHandle != 0;
}

// Runs the steps in the order their results depend on. Preparing finds node shaders, which rule
// out linking; the linking decision feeds both the choice of mip roots and the resolving of
// exports; and all of these must be settled before the first library is written. The first failure
// ends the work, leaving whatever was written so far in the projection.
HRESULT projectStateObject(Device& device, const CreateStateObjectArgs& args, Projection& projection,
                           const StateObject* parent) {
  DescriptionWriter writer{device, args, projection, parent};
  if (HRESULT hr = writer.admit(); FAILED(hr)) return hr;
  if (HRESULT hr = writer.prepareLibraries(); FAILED(hr)) return hr;
  if (HRESULT hr = writer.decideLinking(); FAILED(hr)) return hr;
  if (HRESULT hr = writer.chooseMipRoots(); FAILED(hr)) return hr;
  if (HRESULT hr = writer.resolveExports(); FAILED(hr)) return hr;
  return writer.writeRecords();
}

}  // namespace orq::ddi
