// The host's reading of state-object descriptions: a strict cursor over the
// flat bytes, one decoder per record type, and the query answers derived
// from what a description names.
#include "sim/host/host-state-objects.h"

#include <cstring>

namespace orq::sim {
namespace {

using Sub = StateSubobject;

constexpr std::uint32_t kContainerMagic = 0x43425844;  // "DXBC"
constexpr std::uint64_t kStackBytesPerNameByte = 16, kStackBytesBase = 256;
constexpr std::uint64_t kGraphBytesPerNode = 4096, kGraphGranularity = 256;

// Reads a byte range front to back; every read checks what is left.
struct Cursor {
  // Points into the caller's buffer without owning it, so the bytes must outlive the cursor. p and
  // left move together.
  const std::uint8_t* p;
  std::uint64_t left;

  // Copies with memcpy because fields in the flat bytes need not be aligned. A failed read moves
  // nothing and leaves out as it was.
  template <class T>
  bool get(T& out) {
    if (left < sizeof out) return false;
    std::memcpy(&out, p, sizeof out);
    p += sizeof out;
    left -= sizeof out;
    return true;
  }
  bool bytes(std::uint64_t count, std::vector<std::uint8_t>& out) {
    if (left < count) return false;
    out.assign(p, p + count);
    p += count;
    left -= count;
    return true;
  }
  // A name is a 32-bit byte count followed by that many bytes, with no terminator. A count of zero
  // succeeds with an empty string, so callers that need a name check for empty themselves. When
  // the count is bad the cursor already stands past it, which is harmless because every caller
  // gives up on false.
  bool name(std::string& out) {
    std::uint32_t count = 0;
    if (!get(count) || count > kMaxNameBytes || left < count) return false;
    out.assign(reinterpret_cast<const char*>(p), count);
    p += count;
    left -= count;
    return true;
  }
  bool exports(std::vector<HostExport>& out) {
    std::uint32_t count = 0;
    // An export is two names, each with at least its 4-byte count, so it takes 8 bytes or more.
    // With 20 bytes left a count of 3 is refused before resize can allocate for it.
    if (!get(count) || count > left / 8) return false;
    out.resize(count);
    for (HostExport& e : out)
      if (!name(e.name) || e.name.empty() || !name(e.renames)) return false;
    return true;
  }
  // Reads a counted list of node indices, each below nodes. The count may not exceed the number of
  // nodes, but repeated indices pass. Without out the list is only checked and stepped over.
  bool list(std::uint32_t nodes, std::vector<std::uint32_t>* out = nullptr) {
    std::uint32_t count = 0;
    if (!get(count) || count > left / 4 || count > nodes) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t index = 0;
      if (!get(index) || index >= nodes) return false;
      if (out) out->push_back(index);
    }
    return true;
  }
};

bool associationType(std::uint32_t type) {
  switch (Sub(type)) {
    case Sub::kStateObjectConfig:
    case Sub::kGlobalRootSignature:
    case Sub::kLocalRootSignature:
    case Sub::kNodeMask:
    case Sub::kRaytracingShaderConfig:
    case Sub::kRaytracingPipelineConfig:
      return true;
    default:
      return false;
  }
}

// The payload repeats the type from the record header, and the two must agree. Which of the
// remaining fields may be nonzero depends on that type.
bool association(Cursor& c, std::uint32_t type, StateAssociationWire& wire) {
  if (!c.get(wire) || wire.type != type || wire.zero != 0) return false;
  const bool rootRecord =
      type == std::uint32_t(Sub::kGlobalRootSignature) || type == std::uint32_t(Sub::kLocalRootSignature);
  // Root-signature records carry their handle in rootSignature, so both value words must be zero;
  // the other association types must leave the handle zero instead.
  if (rootRecord) return wire.value == 0 && wire.second == 0;
  if (wire.rootSignature != 0) return false;
  if (type == std::uint32_t(Sub::kNodeMask)) return wire.value <= 1 && wire.second == 0;
  if (type == std::uint32_t(Sub::kStateObjectConfig)) return wire.second == 0;
  return true;
}

bool library(Cursor& c, HostStateRecord& r) {
  // The size word is stored whole, but only the bits under kLibraryBytesMask give the byte count.
  if (!c.get(r.librarySizeWord) || !c.bytes(r.librarySizeWord & kLibraryBytesMask, r.library)) return false;
  std::uint32_t magic = 0, size = 0;
  // A DXBC container header is 32 bytes with the total size at offset 24. Checking the length
  // first keeps both copies inside the vector, and the size found there must equal the bytes sent.
  if (r.library.size() < 32) return false;
  std::memcpy(&magic, r.library.data(), 4);
  std::memcpy(&size, r.library.data() + 24, 4);
  return magic == kContainerMagic && size == r.library.size() && c.exports(r.exports);
}

// Only the group's own name is required; any of the three shader names may be empty.
bool hitGroup(Cursor& c, HostStateRecord& r) {
  return c.get(r.hitGroupType) && c.get(r.hitGroupValue) && c.name(r.hitGroup) && !r.hitGroup.empty() &&
         c.name(r.closestHit) && c.name(r.anyHit) && c.name(r.intersection);
}

bool graphOutput(Cursor& c, std::uint32_t nodes) {
  WorkGraphOutputWire output;
  std::string name;
  constexpr std::uint32_t known = kOutputFlag | kOutputFirstOptional | kOutputSecondOptional;
  return c.get(output) && (output.flags & ~known) == 0 && c.name(name) && !name.empty() && c.list(nodes);
}

bool graphNode(Cursor& c, HostStateRecord& r, bool extends) {
  const std::uint32_t nodes = r.graph.nodeCount;
  // An extending graph prefixes each node with an index. It is range-checked but not stored, so
  // nodes, nodeNames and nodeShaders follow payload order and stay parallel to each other.
  if (extends) {
    std::uint32_t index = 0;
    if (!c.get(index) || index >= nodes) return false;
  }
  WorkGraphNodeWire node;
  std::string name, shader;
  if (!c.get(node) || node.launchMode < 1 || node.launchMode > 3 || node.version > r.graph.version ||
      (node.sharedInput != kNoNode && node.sharedInput >= nodes) || !c.name(name) || name.empty() ||
      !c.name(shader) || shader.empty() || !c.list(nodes) || !c.list(nodes))
    return false;
  // outputCount needs no bound up front: each output consumes bytes, so a count that is too large
  // fails once the payload runs out.
  for (std::uint32_t i = 0; i < node.outputCount; ++i)
    if (!graphOutput(c, nodes)) return false;
  r.nodes.push_back(node);
  r.nodeNames.push_back(std::move(name));
  r.nodeShaders.push_back(std::move(shader));
  return true;
}

bool workGraph(Cursor& c, HostStateRecord& r) {
  if (!c.get(r.graph) || r.graph.flags > (kGraphExtends | kGraphRecordSharing | kGraphExtended)) return false;
  const bool extends = r.graph.flags & kGraphExtends;
  // The two flags must be both set or both clear.
  if (extends != bool(r.graph.flags & kGraphExtended)) return false;
  // An ordinary graph describes all its nodes, so listed starts at nodeCount. An extending graph
  // sends its own number, which may be smaller.
  std::uint32_t entries = 0, listed = r.graph.nodeCount;
  if (!c.name(r.program) || r.program.empty() || !c.get(entries) || entries != r.graph.entryPointCount ||
      entries > c.left / 4)
    return false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint32_t index = 0;
    if (!c.get(index) || index >= r.graph.nodeCount) return false;
    r.entryPoints.push_back(index);
  }
  if (extends && (!c.get(listed) || listed > r.graph.nodeCount)) return false;
  for (std::uint32_t i = 0; i < listed; ++i)
    if (!graphNode(c, r, extends)) return false;
  return true;
}

// Walks the whole summary to prove it well formed, but keeps only summaryCount. The flag words are
// read to advance the cursor and are not checked.
bool exportSummary(Cursor& c, HostStateRecord& r) {
  std::uint32_t flags = 0;
  if (!c.get(r.summaryCount) || !c.get(flags)) return false;
  for (std::uint32_t i = 0; i < r.summaryCount; ++i) {
    std::string unmangled, mangled;
    std::uint32_t entryFlags = 0, associated = 0;
    if (!c.name(unmangled) || !c.name(mangled) || !c.get(entryFlags) || !c.get(associated) ||
        associated > c.left / sizeof(StateAssociationWire))
      return false;
    for (std::uint32_t k = 0; k < associated; ++k) {
      StateAssociationWire wire;
      if (!c.get(wire) || !associationType(wire.type)) return false;
    }
  }
  return true;
}

bool record(Cursor& c, HostStateRecord& r) {
  if (associationType(r.type)) return association(c, r.type, r.association);
  switch (Sub(r.type)) {
    case Sub::kDxilLibrary:
    case Sub::kLinkedLibrary:
      return library(c, r);
    case Sub::kExistingCollection:
      return c.get(r.collection) && r.collection != 0 && c.exports(r.exports);
    case Sub::kHitGroup:
      return hitGroup(c, r);
    case Sub::kWorkGraph:
      return workGraph(c, r);
    case Sub::kExportSummary:
      return exportSummary(c, r);
    default:
      return false;
  }
}

// A sharing key that is the same for the same name with the same content.
std::uint64_t sharingKey(const std::string& name, const std::vector<std::uint8_t>& content) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
  for (char ch : name) mix(std::uint8_t(ch));
  // The zero byte separates name from content, so "ab" with "c" and "a" with "bc" feed different
  // bytes to the hash.
  mix(0);
  for (std::uint8_t b : content) mix(b);
  // Setting the low bit keeps the key from ever being 0, which the export tables use for "no
  // sharing key".
  return h | 1;
}

}  // namespace

std::optional<HostStateDescription> decodeStateDescription(const std::uint8_t* bytes, std::uint64_t size) {
  // A null pointer is treated as zero bytes, so the first read fails and the result is nullopt.
  Cursor c{bytes, bytes ? size : 0};
  HostStateDescription d;
  std::uint32_t count = 0;
  if (!c.get(d.type) || !c.get(count)) return std::nullopt;
  if (d.type != 0 && d.type != 3 && d.type != 4) return std::nullopt;
  while (c.left) {
    StateSubobjectWire header;
    if (!c.get(header) || header.payloadBytes > c.left) return std::nullopt;
    // Each record gets a cursor limited to its own payload, so a decoder cannot run into the next
    // record. Bytes left over in the payload reject the whole description.
    Cursor payload{c.p, header.payloadBytes};
    HostStateRecord r;
    r.type = header.type;
    if (!record(payload, r) || payload.left != 0) return std::nullopt;
    c.p += header.payloadBytes;
    c.left -= header.payloadBytes;
    d.records.push_back(std::move(r));
  }
  // The announced count is only compared at the end and never sizes anything: a header saying 3
  // followed by two records is refused.
  if (d.records.size() != count) return std::nullopt;
  return d;
}

// Builds the object aside and stores it last, so a false return leaves the model unchanged. Parent
// and collection contents are copied, so those handles may be forgotten later. Adding a handle
// again replaces its object.
bool StateObjectModel::add(std::uint64_t handle, std::uint64_t device,
                           const HostStateDescription& description, std::uint64_t parent) {
  Object object;
  object.device = device;
  object.description = description;
  if (parent) {
    auto it = objects_.find(parent);
    if (it == objects_.end()) return false;
    object.exports = it->second.exports;
    object.programs = it->second.programs;
    object.everyName = it->second.everyName;
  }
  for (const HostStateRecord& r : description.records) {
    switch (Sub(r.type)) {
      case Sub::kDxilLibrary:
      case Sub::kLinkedLibrary:
        // A library without an export list exports everything under names the host does not read,
        // so from then on any name counts as known.
        if (r.exports.empty()) object.everyName = true;
        // The table is indexed by the visible name, but the key hashes the source name. Exporting
        // "A" as "B" therefore gives "B" the same key as "A" exported directly from the same
        // library bytes.
        for (const HostExport& e : r.exports)
          object.exports[e.name] = sharingKey(e.renames.empty() ? e.name : e.renames, r.library);
        break;
      case Sub::kExistingCollection: {
        auto it = objects_.find(r.collection);
        if (it == objects_.end()) return false;
        // insert keeps entries that are already present, whereas the explicit exports below
        // overwrite them.
        if (r.exports.empty()) object.exports.insert(it->second.exports.begin(), it->second.exports.end());
        for (const HostExport& e : r.exports) {
          const std::string& source = e.renames.empty() ? e.name : e.renames;
          auto found = it->second.exports.find(source);
          // A name missing from the collection's table is still accepted if the collection exports
          // every name; it then gets key 0.
          if (found == it->second.exports.end() && !it->second.everyName) return false;
          object.exports[e.name] = found == it->second.exports.end() ? 0 : found->second;
        }
        object.everyName = object.everyName || it->second.everyName;
        break;
      }
      case Sub::kHitGroup:
        object.exports[r.hitGroup] = 0;
        break;
      case Sub::kWorkGraph: {
        Program program{r.program, r.graph.nodeCount};
        bool replaced = false;
        // A program with the same name is replaced in place, so it keeps its position, which the
        // program identifier query answers as words[1].
        for (Program& p : object.programs)
          if (p.name == program.name) p = program, replaced = true;
        if (!replaced) object.programs.push_back(program);
        break;
      }
      default:
        break;
    }
  }
  objects_[handle] = std::move(object);
  return true;
}

void StateObjectModel::forget(std::uint64_t handle) {
  objects_.erase(handle);
}

// The pointer refers to the stored object, so it must not be used after forget on that handle.
const HostStateDescription* StateObjectModel::description(std::uint64_t handle) const {
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : &it->second.description;
}

HRESULT StateObjectModel::answer(std::uint64_t handle, StateObjectQuery query, const std::string& name,
                                 std::uint64_t (&words)[8]) const {
  // Clearing first means failures and unknown names leave no stale words behind.
  std::memset(words, 0, sizeof words);
  auto it = objects_.find(handle);
  if (it == objects_.end() || name.empty()) return E_INVALIDARG;
  const Object& object = it->second;
  auto exported = object.exports.find(name);
  const bool known = exported != object.exports.end() || object.everyName;
  switch (query) {
    case StateObjectQuery::kShaderIdentifier: {
      // An unknown name is a successful answer here, told apart by words[4] staying 0; the stack
      // size query fails for the same name.
      if (!known) return S_OK;  // no identifier
      const std::uint64_t key = exported != object.exports.end() ? exported->second : 0;
      // With a key, the identifier depends only on source name and library bytes, so it matches
      // across state objects. Without one, the handle is mixed in to tie it to this object.
      const std::uint64_t seed = key ? key : sharingKey(name, {}) ^ handle;
      for (int w = 0; w < 4; ++w) words[w] = seed * std::uint64_t(w + 1);
      words[4] = 1;
      words[5] = key;
      return S_OK;
    }
    case StateObjectQuery::kShaderStackSize:
      if (!known) return E_INVALIDARG;
      // A six-byte name answers 256 + 16 * 6 = 352.
      words[0] = kStackBytesBase + kStackBytesPerNameByte * name.size();
      return S_OK;
    case StateObjectQuery::kProgramIdentifier:
    case StateObjectQuery::kWorkGraphMemory:
      for (std::size_t i = 0; i < object.programs.size(); ++i) {
        if (object.programs[i].name != name) continue;
        if (query == StateObjectQuery::kProgramIdentifier) {
          words[0] = handle;
          words[1] = i;
          words[2] = object.device;
          words[3] = kWorkGraphProgramTag;
        } else {
          // A program of 3 nodes answers 12288, 49152 and 256.
          words[0] = kGraphBytesPerNode * object.programs[i].nodes;
          words[1] = 4 * words[0];
          words[2] = kGraphGranularity;
        }
        return S_OK;
      }
      // Programs are matched by their own names only; everyName does not make one known.
      return E_INVALIDARG;
  }
  return E_INVALIDARG;
}

}  // namespace orq::sim
