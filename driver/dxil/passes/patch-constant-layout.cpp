// The patch-constant layout of natively compiled tessellation modules, for
// modules converted from legacy bytecode, which declare each tessellation
// factor as an element of its own.
#include "driver/dxil/passes/patch-constant-layout.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi {

namespace {

using detail::startsWith;

// One element of the patch-constant list as it was read.
struct Element {
  std::string node;
  std::vector<std::string> fields;
  uint32_t id = 0, kind = 0, rows = 0, columns = 0, startRow = 0, startColumn = 0, semanticIndex = 0;
};

// Where the loads and stores of an old element id go.
struct Remap {
  uint32_t id = 0;
  uint32_t rowOffset = 0;
};

// The factor counts a tessellator domain needs: its edge factors and its
// inside factors.
struct DomainFactors {
  uint32_t edges;
  uint32_t inside;
};
constexpr std::array<DomainFactors, 4> kDomainFactors = {{
    {0, 0},  // undefined
    {2, 0},  // isoline
    {3, 1},  // triangle
    {4, 2},  // quad
}};

bool readElement(const ModuleText& model, const std::string& node, Element& element) {
  element.node = node;
  std::vector<std::string> indices;
  return model.get(node, element.fields) && element.fields.size() == field::fieldCount &&
         value32(element.fields[field::id], element.id) &&
         value8(element.fields[field::kind], element.kind) &&
         value32(element.fields[field::rows], element.rows) &&
         value8(element.fields[field::columns], element.columns) &&
         value32(element.fields[field::startRow], element.startRow) &&
         value8(element.fields[field::startColumn], element.startColumn) &&
         model.get(element.fields[field::indices], indices) && !indices.empty() &&
         value32(indices[0], element.semanticIndex);
}

// Plans one factor kind (its elements' places in `elements`): false when it
// cannot be brought into the single-element layout; else `base` is the
// place of the element the kind merges into, or empty when nothing is to
// merge.
bool planMerge(const std::vector<Element>& elements, const std::vector<size_t>& ofKind, uint32_t count,
               bool domainShader, std::optional<size_t>& base) {
  base.reset();
  if (count == 0) return ofKind.empty();
  if (ofKind.empty()) return domainShader;
  if (ofKind.size() == 1 && elements[ofKind[0]].rows == count && elements[ofKind[0]].columns == 1)
    return true;
  if (ofKind.size() != count) return false;
  for (size_t place : ofKind)
    if (elements[place].semanticIndex == 0) {
      base = place;
      break;
    }
  if (!base) return false;
  const Element& first = elements[*base];
  std::vector<bool> seen(count, false);
  for (size_t place : ofKind) {
    const Element& e = elements[place];
    // One factor per row of one column, in semantic-index order below the
    // base, and otherwise the base's own declaration.
    if (e.rows != 1 || e.columns != 1 || e.semanticIndex >= count || seen[e.semanticIndex] ||
        uint64_t(e.startRow) != uint64_t(first.startRow) + e.semanticIndex ||
        e.startColumn != first.startColumn)
      return false;
    for (size_t f : {field::name, field::componentType, field::interpolation, field::properties})
      if (e.fields[f] != first.fields[f]) return false;
    seen[e.semanticIndex] = true;
  }
  return true;
}

constexpr std::string_view kStorePatchConstant = "@dx.op.storePatchConstant.";
constexpr std::string_view kLoadPatchConstant = "@dx.op.loadPatchConstant.";

// Moves the patch-constant loads and stores to the new ids and rows.
bool remapPatchConstantCalls(ModuleText& model, const std::map<uint32_t, Remap>& remap) {
  RawCall call;
  for (std::string& line : model.lines) {
    // Most lines are no such call: a search is cheaper than the parse.
    if (line.find("PatchConstant.") == std::string::npos || !rawCall(line, call) ||
        !(startsWith(call.callee, kStorePatchConstant) || startsWith(call.callee, kLoadPatchConstant)))
      continue;
    uint32_t id = 0, row = 0;
    if (call.args.size() < 4 || !value32(call.args[1], id)) return false;
    auto found = remap.find(id);
    if (found == remap.end()) return false;
    std::vector<std::string> args = call.args;
    args[1] = "i32 " + std::to_string(found->second.id);
    if (found->second.rowOffset != 0) {
      // A run-time row through a merged-away factor cannot be moved.
      if (!value32(args[2], row) || uint64_t(row) + found->second.rowOffset > UINT32_MAX) return false;
      args[2] = "i32 " + std::to_string(row + found->second.rowOffset);
    }
    line = rawRender(call, args, call.result, true);
    line.pop_back();  // the line feed rawRender ends with
  }
  return true;
}

}  // namespace

bool normalizeLegacyTessellationPatchSignature(ModuleText& model, const std::vector<std::string>& entry,
                                               unsigned domain, bool domainShader) {
  if (domain == 0 || domain >= kDomainFactors.size() || entry.size() != kEntryFieldCount) return false;
  std::vector<std::string> signatures;
  if (!model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3) return false;
  const std::string& listNode = signatures[size_t(SignatureKind::patchConstant)];
  if (listNode == "null") return domainShader;

  std::vector<std::string> list;
  if (!model.get(listNode, list)) return false;
  std::vector<Element> elements(list.size());
  std::vector<size_t> edges, inside;
  for (size_t k = 0; k < list.size(); ++k) {
    if (!readElement(model, list[k], elements[k])) return false;
    if (elements[k].kind == semantic::tessFactor) edges.push_back(k);
    if (elements[k].kind == semantic::insideTessFactor) inside.push_back(k);
  }

  const DomainFactors factors = kDomainFactors[domain];
  std::optional<size_t> edgeBase, insideBase;
  if (!planMerge(elements, edges, factors.edges, domainShader, edgeBase) ||
      !planMerge(elements, inside, factors.inside, domainShader, insideBase))
    return false;

  // The elements merged away: every factor of a merged kind but its base.
  std::vector<bool> mergedAway(elements.size(), false);
  for (auto [base, ofKind] : {std::pair{edgeBase, &edges}, std::pair{insideBase, &inside}})
    if (base)
      for (size_t place : *ofKind) mergedAway[place] = place != *base;

  std::map<uint32_t, Remap> remap;
  std::vector<std::string> newList;
  newList.reserve(elements.size());
  for (size_t k = 0; k < elements.size(); ++k) {
    if (mergedAway[k]) continue;
    Element& element = elements[k];
    const uint32_t newId = uint32_t(newList.size());
    const std::vector<size_t>* merged = edgeBase == k ? &edges : insideBase == k ? &inside : nullptr;
    if (merged) {
      std::vector<std::string> indices;
      for (uint32_t i = 0; i < merged->size(); ++i) indices.push_back("i32 " + std::to_string(i));
      const std::string indexNode = model.add(indices);
      if (indexNode.empty()) return false;
      element.fields[field::indices] = indexNode;
      element.fields[field::rows] = "i32 " + std::to_string(merged->size());
      for (size_t place : *merged)
        if (!remap.emplace(elements[place].id, Remap{newId, elements[place].semanticIndex}).second)
          return false;
    } else if (!remap.emplace(element.id, Remap{newId, 0}).second) {
      return false;
    }
    element.fields[field::id] = "i32 " + std::to_string(newId);
    model.set(element.node, element.fields);
    newList.push_back(element.node);
  }
  model.set(listNode, newList);
  return remapPatchConstantCalls(model, remap);
}

}  // namespace orq::ddi
