// Work graphs: a graph of node records and lists written flat, every node
// reference as a node index, while the program the driver keeps for later
// commands is built beside it.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "driver/ddi/ddi-state-object.h"

namespace orq::ddi {
namespace {

// Caps the node list so that node indices and counts fit in 32 bits.
constexpr std::uint64_t kMaxNodes = 0xFFFFFFFFull;
// The bytes per component of a dispatch grid stored in a record.
constexpr std::uint32_t kGridSixteenBit = 2, kGridThirtyTwoBit = 4;

// Where the fields of one launch mode lie, beyond the common head.
struct LaunchLayout {
  UINT a, b, c;
  const UINT* localRootIndex;
  const NodeDesc* sharedInput;
  const UINT* dispatchGrid;
  const UINT* maxDispatchGrid;
  const RecordDispatchGridDesc* recordGrid;
  const NodeListEntry* firstList;
  const NodeListEntry* secondList;
  UINT outputCount;
  const NodeOutputDesc* outputs;
};

// Brings the three property structures into one shape so that node() need not know the launch
// mode. Fields a mode lacks stay zero or null: only broadcasting nodes have grids, and only
// coalescing nodes fill c. The pointers still refer to the caller's description.
bool layout(const NodeDesc& node, LaunchLayout& out) {
  out = {};
  if (!node.properties) return false;
  switch (node.launchMode) {
    case kLaunchThread: {
      const auto& p = *static_cast<const ThreadLaunchProperties*>(node.properties);
      // The values are assigned by position, so a field added to or moved in LaunchLayout must be
      // matched in all three cases.
      out = {p.a,     p.b,     0,           p.localRootIndex, p.sharedInput, nullptr,
             nullptr, nullptr, p.firstList, p.secondList,     p.outputCount, p.outputs};
      return true;
    }
    case kLaunchBroadcasting: {
      const auto& p = *static_cast<const BroadcastingLaunchProperties*>(node.properties);
      out = {p.a,
             p.b,
             0,
             p.localRootIndex,
             p.sharedInput,
             p.dispatchGrid,
             p.maxDispatchGrid,
             p.recordGrid,
             p.firstList,
             p.secondList,
             p.outputCount,
             p.outputs};
      return true;
    }
    case kLaunchCoalescing: {
      const auto& p = *static_cast<const CoalescingLaunchProperties*>(node.properties);
      out = {p.a,     p.b,     p.c,         p.localRootIndex, p.sharedInput, nullptr,
             nullptr, nullptr, p.firstList, p.secondList,     p.outputCount, p.outputs};
      return true;
    }
    default:
      return false;
  }
}

// Relies on each mode's properties beginning with the common head. The properties must not be
// null, which identity() and layout() check.
const LaunchPropertiesHead& head(const NodeDesc& node) {
  return *static_cast<const LaunchPropertiesHead*>(node.properties);
}

// Without a grid the outputs keep their values, which are zero in the freshly cleared wires of
// both callers.
void recordGrid(const RecordDispatchGridDesc* grid, std::uint32_t& offset, std::uint32_t& components,
                std::uint32_t& bytes) {
  if (!grid) return;
  offset = grid->byteOffset;
  components = grid->componentCount;
  bytes = grid->sixteenBit ? kGridSixteenBit : kGridThirtyTwoBit;
}

bool nonEmpty(const wchar_t* name) {
  return name && name[0] != 0;
}

// The writer of one work graph.
struct GraphProjection {
  GraphProjection(Projection& target, const WorkGraphProgramDescription* extended)
      : projection(target), base(extended) {}

  Projection& projection;
  // The program being extended, or null for a new graph.
  const WorkGraphProgramDescription* base;
  std::unordered_map<const NodeDesc*, std::uint32_t> nodeIndexByPointer;
  // Runs parallel to nodeIdentities. A new node starts at zero and gets its size when node()
  // writes it.
  std::vector<std::uint32_t> nodeRecordSizes;
  std::vector<NodeIdentity> nodeIdentities;
  std::map<NodeIdentity, std::uint32_t> nodeIndexByIdentity;
  // The nodes given by this description in list order, which is also the order they are written
  // in. Nodes inherited from the base are absent unless given again.
  std::vector<const NodeDesc*> listed;
  // Entry points as node indices, with those of the base first.
  std::vector<std::uint32_t> entries;

  bool write(const WorkGraphDesc& graph);
  bool identity(const NodeDesc& node, NodeIdentity& out) const;
  bool index(const NodeDesc* node, std::uint32_t& out) const;
  bool listNodes(const WorkGraphDesc& graph);
  bool listEntries(const WorkGraphDesc& graph);
  bool node(const NodeDesc& node, std::uint32_t version);
  bool links(const NodeListEntry* list);
  bool nodeOutput(const NodeOutputDesc& output);
  bool keepProgram(const WorkGraphDesc& graph);
};

// A node is known by its name together with its array index. False means an unknown type or launch
// mode, missing properties or an empty name.
bool GraphProjection::identity(const NodeDesc& node, NodeIdentity& out) const {
  if (node.type != 0 || node.launchMode < kLaunchBroadcasting || node.launchMode > kLaunchThread ||
      !node.properties)
    return false;
  if (!exportName(head(node).name, out.name) || out.name.empty()) return false;
  out.arrayIndex = head(node).arrayIndex;
  return true;
}

// Resolves a reference by pointer first and then by identity, so a reference may use a separate
// descriptor or name a node that exists only in the base. A null reference succeeds and yields
// kNoNode.
bool GraphProjection::index(const NodeDesc* node, std::uint32_t& out) const {
  if (!node) {
    out = kNoNode;
    return true;
  }
  if (auto it = nodeIndexByPointer.find(node); it != nodeIndexByPointer.end()) {
    out = it->second;
    return true;
  }
  NodeIdentity id;
  if (!identity(*node, id)) return false;
  auto it = nodeIndexByIdentity.find(id);
  if (it == nodeIndexByIdentity.end()) return false;
  out = it->second;
  return true;
}

bool GraphProjection::listNodes(const WorkGraphDesc& graph) {
  std::unordered_set<std::uint32_t> seen;
  // A list entry met twice means the list loops, which would otherwise never end.
  std::unordered_set<const NodeListEntry*> entriesSeen;
  for (const NodeListEntry* e = graph.nodes; e; e = e->next) {
    if (!entriesSeen.insert(e).second || !e->node || listed.size() >= graph.nodeCount) return false;
    NodeIdentity id;
    if (!identity(*e->node, id)) return false;
    // A node already known from the base keeps its index; any other takes the next free one.
    auto [it, added] = nodeIndexByIdentity.try_emplace(id, std::uint32_t(nodeIdentities.size()));
    if (added) {
      if (nodeIdentities.size() >= kMaxNodes) return false;
      nodeIdentities.push_back(id);
      nodeRecordSizes.push_back(0);
    }
    // Within one description neither an identity nor a descriptor may occur twice.
    if (!seen.insert(it->second).second || !nodeIndexByPointer.try_emplace(e->node, it->second).second)
      return false;
    listed.push_back(e->node);
  }
  // An extension may state either the nodes it lists or the total after merging. With 5 nodes in
  // the base and 2 listed, one of them new, both 2 and 6 are accepted.
  const std::uint64_t total = base ? nodeIdentities.size() : listed.size();
  return listed.size() == graph.nodeCount || total == graph.nodeCount;
}

bool GraphProjection::listEntries(const WorkGraphDesc& graph) {
  std::set<std::uint32_t> entrySet;
  if (base) {
    // Inherited entry points come first and in their old order, so their positions stay the same
    // in the extended program. Each must still be a known node, which requires listNodes to have
    // run.
    for (const NodeIdentity& id : base->entryIdentities) {
      auto it = nodeIndexByIdentity.find(id);
      if (it == nodeIndexByIdentity.end() || !entrySet.insert(it->second).second) return false;
      entries.push_back(it->second);
    }
  }
  std::unordered_set<const NodeListEntry*> seen;
  std::unordered_set<std::uint32_t> listedHere;
  std::uint64_t count = 0;
  for (const NodeListEntry* e = graph.entryPoints; e; e = e->next) {
    std::uint32_t at = 0;
    if (!seen.insert(e).second || !e->node || !index(e->node, at) || at == kNoNode ||
        !listedHere.insert(at).second || ++count > graph.entryPointCount)
      return false;
    // Naming an inherited entry point again is allowed but adds nothing.
    if (entrySet.insert(at).second) entries.push_back(at);
  }
  // As with nodes, the stated count may be that of this list or, in an extension, the merged
  // total.
  if (count == graph.entryPointCount) return entries.size() < kMaxNodes;
  return base && entries.size() == graph.entryPointCount;
}

// Writes a node list as a count followed by node indices. Both a looping list and one longer than
// the graph's node count are refused.
bool GraphProjection::links(const NodeListEntry* list) {
  std::vector<std::uint32_t> indices;
  std::unordered_set<const NodeListEntry*> seen;
  for (const NodeListEntry* e = list; e; e = e->next) {
    std::uint32_t at = 0;
    if (!seen.insert(e).second || !e->node || !index(e->node, at) || indices.size() >= nodeIdentities.size())
      return false;
    indices.push_back(at);
  }
  return projection.put(std::uint32_t(indices.size())) &&
         projection.append(indices.data(), indices.size() * sizeof(std::uint32_t));
}

bool GraphProjection::nodeOutput(const NodeOutputDesc& output) {
  WorkGraphOutputWire wire = {};
  wire.arrayIndex = output.arrayIndex;
  std::memcpy(wire.values, output.values, sizeof wire.values);
  wire.value = output.value;
  if (output.flag) wire.flags |= kOutputFlag;
  // The flag bit tells an absent value from one that is present and zero.
  if (output.firstOptional) {
    wire.flags |= kOutputFirstOptional;
    wire.firstOptional = *output.firstOptional;
  }
  if (output.secondOptional) {
    wire.flags |= kOutputSecondOptional;
    wire.secondOptional = *output.secondOptional;
  }
  recordGrid(output.recordGrid, wire.recordGridOffset, wire.recordGridComponents,
             wire.recordGridComponentBytes);
  if (!nonEmpty(output.name)) return false;
  return projection.put(wire) && projection.name(output.name) && links(output.targets);
}

bool GraphProjection::node(const NodeDesc& desc, std::uint32_t version) {
  LaunchLayout l;
  if (desc.type != 0 || desc.version > version || !layout(desc, l)) return false;
  auto it = nodeIndexByPointer.find(&desc);
  if (it == nodeIndexByPointer.end() || it->second >= nodeRecordSizes.size()) return false;
  const std::uint32_t at = it->second;
  const LaunchPropertiesHead& h = head(desc);
  // An inherited node may be given again but must keep its input record size, since entry points
  // already kept with the base depend on it.
  if (base && at < base->nodeRecordSizes.size() && base->nodeRecordSizes[at] != h.inputRecordBytes)
    return false;
  nodeRecordSizes[at] = h.inputRecordBytes;

  WorkGraphNodeWire wire = {};
  wire.version = desc.version;
  wire.launchMode = desc.launchMode;
  wire.arrayIndex = h.arrayIndex;
  wire.values[0] = h.values[0];
  wire.values[1] = h.values[1];
  wire.inputRecordBytes = h.inputRecordBytes;
  wire.a = l.a;
  wire.b = l.b;
  wire.c = l.c;
  wire.outputCount = l.outputCount;
  if (h.flag) wire.flags |= kNodeFlag;
  if (l.localRootIndex) {
    wire.flags |= kNodeLocalRootIndex;
    wire.localRootIndex = *l.localRootIndex;
  }
  if (!index(l.sharedInput, wire.sharedInput)) return false;
  if (l.dispatchGrid) {
    wire.flags |= kNodeDispatchGrid;
    std::memcpy(wire.dispatchGrid, l.dispatchGrid, sizeof wire.dispatchGrid);
  }
  if (l.maxDispatchGrid) {
    wire.flags |= kNodeMaxDispatchGrid;
    std::memcpy(wire.maxDispatchGrid, l.maxDispatchGrid, sizeof wire.maxDispatchGrid);
  }
  recordGrid(l.recordGrid, wire.recordGridOffset, wire.recordGridComponents, wire.recordGridComponentBytes);
  if ((l.outputCount && !l.outputs) || !nonEmpty(desc.shader) || !nonEmpty(h.name)) return false;
  // An extension lists nodes in any order, so each is preceded by its index. In a new graph the
  // list position is the index, and none is written.
  if (base && !projection.put(at)) return false;
  if (!projection.put(wire) || !projection.name(h.name) || !projection.name(desc.shader) ||
      !links(l.firstList) || !links(l.secondList))
    return false;
  for (std::uint32_t i = 0; i < l.outputCount; ++i)
    if (!nodeOutput(l.outputs[i])) return false;
  return true;
}

// Builds the program that dispatchGraph later consults, where an input's entryPointIndex selects a
// slot of entryRecordSizes.
bool GraphProjection::keepProgram(const WorkGraphDesc& graph) {
  auto program = std::make_shared<WorkGraphProgramDescription>();
  if (!exportName(graph.programName, program->name)) return false;
  std::vector<std::uint32_t> order = entries;
  // In a new graph the kept entry points are sorted by node version, with ties in their given
  // order: versions 1, 0, 1 for A, B, C give B, A, C. An extension keeps the order of entries, so
  // inherited positions do not move.
  if (!base) {
    std::vector<std::uint32_t> versionOf(nodeIdentities.size());
    for (const NodeDesc* n : listed) versionOf[nodeIndexByPointer.at(n)] = n->version;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return versionOf[x] < versionOf[y]; });
  }
  for (std::uint32_t at : order) {
    program->entryRecordSizes.push_back(nodeRecordSizes[at]);
    program->entryIdentities.push_back(nodeIdentities[at]);
  }
  program->nodeIdentities = nodeIdentities;
  // Moved out last, since the loop above still reads the sizes.
  program->nodeRecordSizes = std::move(nodeRecordSizes);
  projection.workGraphPrograms.push_back(std::move(program));
  return true;
}

bool GraphProjection::write(const WorkGraphDesc& graph) {
  // The low flag bit must agree with the presence of a base, so an extension without its base and
  // a new graph that collides with one both fail.
  if (!nonEmpty(graph.programName) || graph.flags > 1 || bool(graph.flags & 1) != (base != nullptr))
    return false;
  if (base) {
    if (base->nodeIdentities.size() != base->nodeRecordSizes.size() ||
        base->nodeIdentities.size() > kMaxNodes)
      return false;
    // Starting from the base's lists keeps its node indices unchanged, and new nodes are numbered
    // after them.
    nodeIdentities = base->nodeIdentities;
    nodeRecordSizes = base->nodeRecordSizes;
    for (std::uint32_t i = 0; i < nodeIdentities.size(); ++i)
      if (!nodeIndexByIdentity.try_emplace(nodeIdentities[i], i).second) return false;
  }
  if (!listNodes(graph) || !listEntries(graph)) return false;
  WorkGraphWire wire = {graph.version, 0, std::uint32_t(nodeIdentities.size()),
                        std::uint32_t(entries.size())};
  if (base) wire.flags |= kGraphExtends | kGraphExtended;
  if (projection.recordSharing) wire.flags |= kGraphRecordSharing;
  if (!projection.put(wire) || !projection.name(graph.programName) ||
      !projection.put(std::uint32_t(entries.size())) ||
      !projection.append(entries.data(), entries.size() * sizeof(std::uint32_t)))
    return false;
  // The wire's node count is the merged total, so an extension also states how many node records
  // follow.
  if (base && !projection.put(std::uint32_t(listed.size()))) return false;
  for (const NodeDesc* n : listed)
    if (!node(*n, graph.version)) return false;
  // Must come after the nodes are written, because node() fills in the record sizes the program
  // keeps.
  return keepProgram(graph);
}

}  // namespace

bool projectWorkGraph(Projection& projection, const WorkGraphProgramDescription* base,
                      const WorkGraphDesc& graph) {
  GraphProjection writer{projection, base};
  return writer.write(graph);
}

}  // namespace orq::ddi
