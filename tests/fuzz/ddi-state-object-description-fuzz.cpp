// The state-object description writer over subobjects built from arbitrary
// bytes: configurations, hit groups, export summaries and work graphs whose
// node lists may loop, repeat or point anywhere in the graph. Whatever the
// writer accepts, the host's decoder reads whole.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "driver/ddi/ddi-state-object.h"
#include "sim/host/host-state-objects.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using namespace orq::ddi;
using Sub = orq::StateSubobject;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kMaxSubobjects = 8, kMaxNodes = 6, kMaxNameChars = 6;

// Everything the subobjects point at, at stable addresses.
struct Pool {
  // The reader is copied, so its position lives in the pool from here on: everything must draw
  // through this member, or bytes would be read twice.
  explicit Pool(orq::fuzz::Reader input) : in(input) {}

  orq::fuzz::Reader in;
  // Appending to a deque leaves references to its earlier elements valid, so pointers handed out
  // below hold for as long as the pool does. A plain vector would move its elements as it grew.
  std::deque<std::wstring> names;
  std::deque<UINT> words;
  std::deque<std::array<UINT, 4>> records;
  // Arrays the descriptions point at are vectors: a deque's elements are
  // not contiguous across its blocks.
  std::deque<std::vector<ExportSummaryEntry>> entryLists;
  std::deque<std::vector<const StateSubobjectDesc*>> associationLists;
  std::deque<StateSubobjectDesc> associated;
  std::deque<ExportSummaryDesc> summaries;
  std::deque<HitGroupDesc> hitGroups;
  std::deque<WorkGraphDesc> graphs;
  std::deque<NodeDesc> nodes;
  std::deque<ThreadLaunchProperties> properties;
  std::deque<NodeListEntry> lists;
  std::deque<std::vector<NodeOutputDesc>> outputLists;

  // A name, null or empty now and then, with characters of any value.
  const wchar_t* name() {
    const std::uint8_t shape = in.take<std::uint8_t>();
    // Multiples of 8 give null. Otherwise the length is the remainder by 7: a shape of 7 gives an
    // empty string, 9 gives two characters.
    if (shape % 8 == 0) return nullptr;
    std::wstring& s = names.emplace_back();
    for (std::size_t i = 0; i < shape % (kMaxNameChars + 1); ++i) {
      const auto c = in.take<std::uint16_t>();
      // Three values in four become a lowercase letter, as 29 becomes 'd'. Multiples of 4 go in
      // unchanged: 44 is a comma, and 0 ends the name early for whoever reads it as a C string.
      s.push_back(wchar_t(c % 4 ? 'a' + c % 26 : c));
    }
    return s.c_str();
  }
  const UINT* word() { return &words.emplace_back(in.take<UINT>()); }
  // A small record of a configuration subobject; the records of types that
  // hold pointers (root signatures, libraries, collections, hit groups,
  // graphs) are zero here, as no pointer can come from bytes.
  const void* record(std::uint32_t type) {
    auto& r = records.emplace_back();
    // The words are drawn before the type is looked at, so each record takes the same share of the
    // input even when it is zeroed afterwards.
    for (UINT& w : r) w = in.take<UINT>();
    switch (Sub(type)) {
      case Sub::kGlobalRootSignature:
      case Sub::kLocalRootSignature:
      case Sub::kDxilLibrary:
      case Sub::kExistingCollection:
      case Sub::kHitGroup:
      case Sub::kWorkGraph:
        r = {};
        break;
      default:
        break;
    }
    return r.data();
  }

  const StateSubobjectDesc* association() {
    StateSubobjectDesc& s = associated.emplace_back();
    s.type = in.take<std::uint8_t>() % 12;
    s.description = record(s.type);
    return &s;
  }

  const ExportSummaryDesc* summary() {
    ExportSummaryDesc& d = summaries.emplace_back();
    d.functionCount = in.take<std::uint8_t>() % 4;
    d.flags = in.take<UINT>();
    // Sized once and not grown afterwards, so the references into it and the pointer stored in the
    // description stay good.
    std::vector<ExportSummaryEntry>& entries = entryLists.emplace_back(d.functionCount);
    for (UINT i = 0; i < d.functionCount; ++i) {
      ExportSummaryEntry& e = entries[i];
      e.unmangledName = name();
      e.mangledName = name();
      e.flags = in.take<std::uint8_t>() % 2;
      e.associatedCount = in.take<std::uint8_t>() % 3;
      std::vector<const StateSubobjectDesc*>& associations = associationLists.emplace_back();
      for (UINT k = 0; k < e.associatedCount; ++k) associations.push_back(association());
      // The address is taken only after the last push, since a push may move the array.
      e.associated = e.associatedCount ? associations.data() : nullptr;
    }
    d.entries = d.functionCount ? entries.data() : nullptr;
    return &d;
  }

  // A list of the graph's nodes; its last entry may lead back into it.
  const NodeListEntry* list(const std::vector<NodeDesc*>& graphNodes) {
    // The low two bits give the length, 0 to 3, and the top three decide whether the list loops.
    // Length 0 is a null list.
    const std::uint8_t shape = in.take<std::uint8_t>();
    const std::size_t length = shape % 4;
    if (length == 0 || graphNodes.empty()) return nullptr;
    std::vector<NodeListEntry*> made;
    for (std::size_t i = 0; i < length; ++i) {
      NodeListEntry& e = lists.emplace_back();
      const std::uint8_t pick = in.take<std::uint8_t>();
      // 0xFF makes an entry without a node. Picks may repeat, so one node can stand in a list more
      // than once.
      e.node = pick == 0xFF ? nullptr : graphNodes[pick % graphNodes.size()];
      if (!made.empty()) made.back()->next = &e;
      made.push_back(&e);
    }
    // A shape of 0xEB makes three entries and links the third to the second (235 % 3 is 1), so a
    // walk that waits for a null next would not end.
    if ((shape & 0xE0) == 0xE0) made.back()->next = made[shape % made.size()];
    return made.front();
  }

  const WorkGraphDesc* graph() {
    WorkGraphDesc& g = graphs.emplace_back();
    g.programName = name();
    g.version = in.take<std::uint8_t>() % 3;
    g.flags = in.take<std::uint8_t>() % 3;
    const std::size_t count = 1 + in.take<std::uint8_t>() % kMaxNodes;
    std::vector<NodeDesc*> graphNodes;
    // All nodes exist before the first is filled in, so a list or shared input can point at a
    // later node or at the node itself.
    for (std::size_t i = 0; i < count; ++i) graphNodes.push_back(&nodes.emplace_back());
    for (NodeDesc* n : graphNodes) {
      ThreadLaunchProperties& p = properties.emplace_back();
      // A braced list evaluates its elements from left to right, which fixes the order in which
      // the input's bytes are drawn.
      p.head = {name(),          in.take<std::uint8_t>() % 2u,       0,
                in.take<BOOL>(), {in.take<UINT>(), in.take<UINT>()}, in.take<std::uint8_t>()};
      if (in.take<std::uint8_t>() % 2) p.localRootIndex = word();
      const std::uint8_t shared = in.take<std::uint8_t>();
      // With four nodes, a byte of 9 picks node 1 and a byte of 10 picks none.
      p.sharedInput = shared % 3 == 0 ? graphNodes[shared % count] : nullptr;
      p.firstList = list(graphNodes);
      p.secondList = list(graphNodes);
      p.outputCount = in.take<std::uint8_t>() % 3;
      std::vector<NodeOutputDesc>& outputs = outputLists.emplace_back(p.outputCount);
      for (UINT o = 0; o < p.outputCount; ++o) {
        NodeOutputDesc& out = outputs[o];
        out.name = name();
        out.arrayIndex = in.take<std::uint8_t>();
        if (in.take<std::uint8_t>() % 2) out.firstOptional = word();
        out.targets = list(graphNodes);
      }
      // A multiple of 8 leaves the pointer null while outputCount still says one or two.
      p.outputs = p.outputCount && in.take<std::uint8_t>() % 8 ? outputs.data() : nullptr;
      const std::uint8_t kind = in.take<std::uint8_t>();
      *n = {kind % 4 ? 0 : g.version + 1, UINT(kind % 17 == 0), name(), kLaunchThread, &p};
    }
    // One byte value in eight makes the count one less than the nodes made, which is zero for a
    // graph of one node.
    g.nodeCount = UINT(count) - (in.take<std::uint8_t>() % 8 == 0);
    // This list stays only if the next byte is a multiple of 4; otherwise the chain below replaces
    // it.
    g.nodes = list(graphNodes);
    // The node list usually names every node once.
    if (in.take<std::uint8_t>() % 4) {
      NodeListEntry* previous = nullptr;
      for (NodeDesc* n : graphNodes) {
        NodeListEntry& e = lists.emplace_back();
        e.node = n;
        if (previous)
          previous->next = &e;
        else
          g.nodes = &e;
        previous = &e;
      }
    }
    // Usually one entry point, the first node.
    if (in.take<std::uint8_t>() % 4) {
      g.entryPoints = &lists.emplace_back(NodeListEntry{graphNodes.front(), nullptr});
      g.entryPointCount = 1;
    } else {
      g.entryPoints = list(graphNodes);
      // The count is drawn apart from the list, so the two may disagree, such as a null list with
      // a count of 2.
      g.entryPointCount = in.take<std::uint8_t>() % 3;
    }
    return &g;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  static Device device;
  device.version = kWorkGraphVersion;
  // The subobjects point into the pool, so it has to outlive the projection below.
  Pool pool({bytes, length});
  const UINT type =
      pool.in.take<std::uint8_t>() % 2 ? kStateObjectRaytracingPipeline : kStateObjectCollection;
  const std::size_t count = pool.in.take<std::uint8_t>() % (kMaxSubobjects + 1);
  std::vector<StateSubobjectDesc> subobjects;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t kind = pool.in.take<std::uint8_t>();
    switch (kind % 5) {
      case 0:
        // Only the small descriptor is copied; its description still points at the record in the
        // pool.
        subobjects.push_back(*pool.association());
        break;
      case 1: {
        HitGroupDesc& h = pool.hitGroups.emplace_back();
        h = {pool.name(), pool.in.take<UINT>(), pool.name(), pool.name(), pool.name(), pool.in.take<UINT>()};
        subobjects.push_back({std::uint32_t(Sub::kHitGroup), &h});
        break;
      }
      case 2:
        subobjects.push_back({std::uint32_t(Sub::kExportSummary), pool.summary()});
        break;
      case 3:
        subobjects.push_back({std::uint32_t(Sub::kWorkGraph), pool.graph()});
        break;
      default:
        // The whole byte serves as the type, so values such as 254 occur here. Multiples of 7
        // carry no description: 14 has a null one, 9 a record.
        subobjects.push_back({std::uint32_t(kind), kind % 7 ? pool.record(kind) : nullptr});
    }
  }
  const CreateStateObjectArgs args = {type, UINT(subobjects.size()), subobjects.data()};
  Projection projection;
  // The limit lies between 64 and 65599 bytes, so the same subobjects can be tried with little
  // room or with plenty.
  projection.limit = 64 + pool.in.take<std::uint16_t>();
  const HRESULT hr = projectStateObject(device, args, projection, nullptr);
  // A refusal is a valid outcome; the checks below concern accepted descriptions only.
  if (FAILED(hr)) return 0;
  check(projection.bytes.size() <= projection.limit);
  check(orq::sim::decodeStateDescription(projection.bytes.data(), projection.bytes.size()).has_value());
  return 0;
}
