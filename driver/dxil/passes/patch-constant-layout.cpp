// The patch-constant layout of natively compiled tessellation modules, for
// modules converted from legacy bytecode, which declare each tessellation
// factor as an element of its own.
#include "driver/dxil/passes/patch-constant-layout.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

namespace {

// One element of the patch-constant list as it was read.
struct Element {
  SignatureElement element;
  std::uint32_t semanticIndex = 0;
};

// Where the loads and stores of an old element id go.
struct Remap {
  std::uint32_t id = 0;
  std::uint32_t rowOffset = 0;
};

// The factor counts a tessellator domain needs: its edge factors and its
// inside factors.
struct DomainFactors {
  std::uint32_t edges;
  std::uint32_t inside;
};
constexpr std::array<DomainFactors, 4> kDomainFactors = {{
    {0, 0},  // undefined
    {2, 0},  // isoline
    {3, 1},  // triangle
    {4, 2},  // quad
}};

// Plans one factor kind (its elements' places in `elements`): false when it
// cannot be brought into the single-element layout; else `base` is the
// place of the element the kind merges into, or empty when nothing is to
// merge.
bool planMerge(const std::vector<Element>& elements, const std::vector<size_t>& ofKind, std::uint32_t count,
               bool domainShader, std::optional<size_t>& base) {
  base.reset();
  if (count == 0) return ofKind.empty();
  if (ofKind.empty()) return domainShader;
  if (ofKind.size() == 1 && elements[ofKind[0]].element.rows == count &&
      elements[ofKind[0]].element.columns == 1)
    return true;
  if (ofKind.size() != count) return false;
  for (size_t place : ofKind)
    if (elements[place].semanticIndex == 0) {
      base = place;
      break;
    }
  if (!base) return false;
  const SignatureElement& first = elements[*base].element;
  std::vector<bool> seen(count, false);
  for (size_t place : ofKind) {
    const SignatureElement& e = elements[place].element;
    const std::uint32_t index = elements[place].semanticIndex;
    // One factor per row of one column, in semantic-index order below the
    // base, and otherwise the base's own declaration.
    if (e.rows != 1 || e.columns != 1 || index >= count || seen[index] ||
        std::uint64_t(e.startRow) != std::uint64_t(first.startRow) + index ||
        e.startColumn != first.startColumn)
      return false;
    if (e.semanticName != first.semanticName || e.componentType != first.componentType ||
        e.interpolationMode != first.interpolationMode || e.properties != first.properties)
      return false;
    seen[index] = true;
  }
  return true;
}

// Whether the line calls a patch-constant load or store function, read or
// not.
bool namesPatchConstantCall(std::string_view line) {
  return callsDxilFunction(line, DxilOp::StorePatchConstant) ||
         callsDxilFunction(line, DxilOp::LoadPatchConstant);
}

// The patch-constant load or store on the line, known by its opcode, its
// function and its operand count. Only the element and row operands are
// read (typed, by role) and only they are rewritten, so the other operands'
// types are left unchecked: a full match of every call made the layout
// slower than the parse alone.
bool readPatchConstantCall(std::string_view line, DxilCall& call) {
  if (!rawCall(line, call.raw)) return false;
  const std::optional<DxilOp> op = namedDxilOp(call.raw);
  if (op != DxilOp::StorePatchConstant && op != DxilOp::LoadPatchConstant) return false;
  call.op = *op;
  return call.operandCount() == dxilOperandCount(*op);
}

// Moves the patch-constant loads and stores to the new ids and rows.
bool remapPatchConstantCalls(const ModuleText& model, ModuleEdits& edits,
                             const std::map<std::uint32_t, Remap>& remap) {
  DxilCall call;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    const std::string& text = model.lines[line];
    // Most lines are no such call: a search is cheaper than the parse.
    if (!namesDxilFunction(text, DxilOp::StorePatchConstant, '.') &&
        !namesDxilFunction(text, DxilOp::LoadPatchConstant, '.'))
      continue;
    if (!readPatchConstantCall(text, call)) {
      if (namesPatchConstantCall(text)) return decline("a patch-constant load or store does not read");
      continue;
    }
    std::optional<std::uint32_t> id = call.constant(OperandRole::element);
    if (!id) return decline("a patch-constant load or store names its element at run time");
    auto found = remap.find(*id);
    if (found == remap.end()) return decline("a patch-constant load or store names no element");
    std::vector<std::string> args(call.raw.args.begin(), call.raw.args.end());
    args[operandPosition(call.op, OperandRole::element)] = integerOperand("i32", found->second.id);
    if (found->second.rowOffset != 0) {
      // A run-time row through a merged-away factor cannot be moved.
      std::optional<std::uint32_t> row = call.constant(OperandRole::row);
      if (!row || std::uint64_t(*row) + found->second.rowOffset > UINT32_MAX)
        return decline("a merged tessellation factor is stored at a run-time row");
      args[operandPosition(call.op, OperandRole::row)] =
          integerOperand("i32", *row + found->second.rowOffset);
    }
    std::string rendered = rawRender(call.raw, args, call.raw.result, true);
    rendered.pop_back();  // one line for one: the legacy clean-up commits the edits in place
    edits.replace(line, std::move(rendered));
  }
  return true;
}

}  // namespace

bool normalizeLegacyTessellationPatchSignature(const ModuleText& model, ModuleEdits& edits,
                                               const EntryPoint& entry, unsigned domain, bool domainShader) {
  if (domain == 0 || domain >= kDomainFactors.size())
    return decline("the tessellator domain is no isoline, triangle or quad");
  MetadataIndex metadata(model);
  std::vector<std::string> signatures;
  if (!metadata.get(entry.signatures, signatures) || signatures.size() != 3)
    return decline("the entry's signatures do not read");
  const std::string& listNode = signatures[size_t(SignatureKind::patchConstant)];
  if (listNode == "null") return domainShader || decline("the hull shader has no patch constants");
  std::vector<SignatureElement> read;
  if (!readSignature(metadata, entry, SignatureKind::patchConstant, read))
    return decline("the patch-constant signature does not read");

  std::vector<Element> elements(read.size());
  std::vector<size_t> edges, inside;
  for (size_t k = 0; k < read.size(); ++k) {
    elements[k].element = std::move(read[k]);
    const SignatureElement& element = elements[k].element;
    if (element.semanticIndices.empty()) return decline("a patch constant has no semantic index");
    elements[k].semanticIndex = element.semanticIndices[0];
    if (element.semanticKind == semantic::tessFactor) edges.push_back(k);
    if (element.semanticKind == semantic::insideTessFactor) inside.push_back(k);
  }

  const DomainFactors factors = kDomainFactors[domain];
  std::optional<size_t> edgeBase, insideBase;
  if (!planMerge(elements, edges, factors.edges, domainShader, edgeBase) ||
      !planMerge(elements, inside, factors.inside, domainShader, insideBase))
    return decline("the tessellation factors do not merge into the native layout");

  // The elements merged away: every factor of a merged kind but its base.
  std::vector<bool> mergedAway(elements.size(), false);
  for (auto [base, ofKind] : {std::pair{edgeBase, &edges}, std::pair{insideBase, &inside}})
    if (base)
      for (size_t place : *ofKind) mergedAway[place] = place != *base;

  std::map<std::uint32_t, Remap> remap;
  std::vector<std::string> newList;
  newList.reserve(elements.size());
  for (size_t k = 0; k < elements.size(); ++k) {
    if (mergedAway[k]) continue;
    SignatureElement& element = elements[k].element;
    const std::uint32_t newId = std::uint32_t(newList.size());
    const std::vector<size_t>* merged = edgeBase == k ? &edges : insideBase == k ? &inside : nullptr;
    if (merged) {
      std::vector<std::string> indices;
      for (std::uint32_t i = 0; i < merged->size(); ++i) indices.push_back(integerOperand("i32", i));
      const std::string indexNode = edits.add(indices);
      if (indexNode.empty()) return decline("no metadata node number is left");
      element.elements[field::indices] = indexNode;
      element.elements[field::rows] = integerOperand("i32", merged->size());
      for (size_t place : *merged)
        if (!remap.emplace(elements[place].element.id, Remap{newId, elements[place].semanticIndex}).second)
          return decline("two patch constants share an id");
    } else if (!remap.emplace(element.id, Remap{newId, 0}).second) {
      return decline("two patch constants share an id");
    }
    element.elements[field::id] = integerOperand("i32", newId);
    edits.set(element.node, element.elements);
    newList.push_back(element.node);
  }
  edits.set(listNode, newList);
  return remapPatchConstantCalls(model, edits, remap);
}

}  // namespace orq::ddi
