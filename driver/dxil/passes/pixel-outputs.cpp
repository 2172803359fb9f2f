// Pixel outputs that must match the pipeline rather than the shader: the
// targets beyond a dual-source pair, depth and stencil-reference outputs the
// pipeline cannot take, and the signedness of integer render targets.
#include <array>
#include <map>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

namespace {

// Component types of integer targets.
constexpr std::uint32_t kSignedType = numberOf(ComponentType::i32);
constexpr std::uint32_t kUnsignedType = numberOf(ComponentType::u32);

// Dual-source blending reads targets 0 and 1; D3D has eight.
constexpr std::uint32_t kDualSourceTargets = 2;
constexpr std::uint32_t kTargetCount = 8;

// The output signature of the module's pixel-shader entry.
struct PixelOutputs {
  EntryPoint entry;
  SignatureLists lists;
  std::vector<SignatureElement> elements;
};

bool readPixelOutputs(const MetadataIndex& metadata, PixelOutputs& outputs) {
  ShaderModel shaderModel;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  if (!readEntryPoint(metadata, outputs.entry) ||
      !readSignatureLists(metadata, outputs.entry, outputs.lists) ||
      !readSignature(metadata, outputs.entry, SignatureKind::output, outputs.elements))
    return decline("the entry's output signature does not read");
  if (outputs.lists[SignatureKind::output] == "null") return decline("the shader has no outputs");
  return true;
}

// The one semantic index of a render target, below kTargetCount.
bool targetIndex(const SignatureElement& element, std::uint32_t& index) {
  if (element.semanticIndices.size() != 1 || element.semanticIndices[0] >= kTargetCount) return false;
  index = element.semanticIndices[0];
  return true;
}

// The output components of a pixel shader: 64 rows of 4 columns, the
// component in row r and column c at bit 4r + c.
constexpr std::uint32_t kOutputRows = 64;

// The end of an element's components: one past its last, counted over rows.
std::uint32_t componentEnd(const SignatureElement& element) {
  return (element.startRow + element.rows - 1) * 4 + static_cast<std::uint32_t>(element.startColumn) +
         element.columns;
}

// The components that the kept packed outputs occupy.
struct OutputComponents {
  std::array<std::uint32_t, kOutputRows * 4 / 32> words{};
  std::uint32_t end = 0;  // the largest componentEnd added

  void add(const SignatureElement& element) {
    end = std::max(end, componentEnd(element));
    for (std::uint32_t r = 0; r < element.rows; ++r)
      for (std::uint32_t c = 0; c < element.columns; ++c) {
        std::uint32_t bit = (element.startRow + r) * 4 + static_cast<std::uint32_t>(element.startColumn) + c;
        words[bit / 32] |= 1u << (bit % 32);
      }
  }
};

// Shrinks the view-ID state to the kept outputs: the output count becomes
// the kept components' end, and the removed components lose their
// dependencies; kept components keep their places. True without a view-ID
// state; false when it does not read or does not describe `outputEnd`
// output components.
bool shrinkOutputViewState(const MetadataIndex& metadata, std::uint32_t outputEnd,
                           const OutputComponents& kept, ModuleEdits& edits) {
  if (!metadata.has("!dx.viewIdState")) return true;
  ViewIdTables tables;
  if (!readViewIdTables(metadata, ShaderStage::Pixel, tables) || tables.streams.size() != 1 ||
      outputEnd == 0 || tables.streams[0].count != outputEnd)
    return false;
  ScalarMap moved(outputEnd, kNoScalar);
  for (std::uint32_t scalar = 0; scalar < kept.end; ++scalar)
    if (kept.words[scalar / 32] & (1u << (scalar % 32))) moved[scalar] = scalar;
  if (!remapViewIdOutputs(tables, 0, moved, kept.end)) return false;
  edits.set(tables.node, {renderViewIdTables(tables)});
  return true;
}

// What becomes of one output element.
struct Mapping {
  std::uint32_t newId = 0;
  bool remove = false;
};

// Rewrites the element id of a storeOutput line, or removes the line. False
// when a store does not read or names an element the signature lacks.
bool rewriteStores(const ModuleText& model, const std::map<std::uint32_t, Mapping>& mappings,
                   ModuleEdits& edits) {
  const std::string stores = dxilCallee(DxilOp::StoreOutput, "") + ".";
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const std::string& line = model.lines[n];
    // Most lines of a pixel shader store outputs: each is read only as far
    // as its element.
    if (!opensVoidCall(line, stores)) continue;
    Operand element;
    const bool store = peekDxilOp(line, 0, element) == DxilOp::StoreOutput;
    std::optional<std::uint32_t> id = element.u32();
    if (!store || !id) return decline("an output store is not a call of the operation's form");
    auto mapping = mappings.find(*id);
    if (mapping == mappings.end()) return decline("an output store names an element the signature lacks");
    if (mapping->second.remove) {
      edits.replace(n, "");
    } else if (mapping->second.newId != *id) {
      edits.replace(n, replaceCallOperand(line, 0, integerOperand("i32", mapping->second.newId)));
    }
  }
  return true;
}

// Clears the stencil-reference flag in the entry's shader flags.
bool clearStencilFlag(const EntryPoint& entry, ModuleEdits& edits) {
  std::vector<std::string> elements = entry.elements;
  return editEntryShaderFlags(edits, entry.node, elements, 0, shaderFlags({ShaderFlag::stencilReference}));
}

// Removes the outputs that dual-source pruning or the attachment mask
// select, renumbers the rest and their stores, and keeps the signature
// lists, the shader flags and the view-ID state in step. Writes `out` only
// on success.
bool pruneFragmentOutputModule(std::string_view module, bool dualSource, std::uint32_t mask, std::string& out,
                               std::uint32_t& pruned) {
  pruned = 0;
  ModuleText model(module);
  MetadataIndex metadata(model);
  PixelOutputs outputs;
  if (!readPixelOutputs(metadata, outputs)) return false;

  ModuleEdits edits(model);
  std::map<std::uint32_t, Mapping> mappings;
  std::vector<std::string> kept;
  OutputComponents keptComponents;
  std::uint32_t maxAll = 0;
  bool removed = false, packedRemoved = false;
  for (SignatureElement& element : outputs.elements) {
    if (element.rows == 0 || element.columns == 0 || element.columns > 4)
      return decline("an output has no rows or columns, or more than four columns");
    bool remove = false;
    if (dualSource && element.semanticKind == semantic::target) {
      std::uint32_t index = 0;
      if (!targetIndex(element, index)) return decline("a render target has no single index below 8");
      remove = index >= kDualSourceTargets;
    } else if ((mask & kPrunedDepthOutput) &&
               (element.semanticKind == semantic::depth || element.semanticKind == semantic::depthLessEqual ||
                element.semanticKind == semantic::depthGreaterEqual)) {
      pruned |= kPrunedDepthOutput;
      remove = true;
    } else if ((mask & kPrunedStencilReference) && element.semanticKind == semantic::stencilRef) {
      pruned |= kPrunedStencilReference;
      remove = true;
    }

    if (element.startRow != kUnallocatedRow) {
      if (element.startRow >= kOutputRows || element.rows > kOutputRows - element.startRow ||
          element.startColumn < 0 || element.startColumn > 3 ||
          element.columns > 4 - static_cast<std::uint32_t>(element.startColumn))
        return decline("an output's register lies outside the output rows");
      maxAll = std::max(maxAll, componentEnd(element));
      if (remove)
        packedRemoved = true;
      else
        keptComponents.add(element);
    } else if (element.startColumn < kUnallocatedColumn) {
      return decline("an output without a register has a negative start column");
    }

    Mapping mapping{static_cast<std::uint32_t>(kept.size()), remove};
    if (!mappings.emplace(element.id, mapping).second) return decline("two outputs have one element id");
    removed = removed || remove;
    if (remove) continue;
    if (mapping.newId != element.id) {
      element.elements[kSignatureId] = integerOperand("i32", mapping.newId);
      edits.set(element.node, element.elements);
    }
    kept.push_back(element.node);
  }
  if (!removed)
    return decline(dualSource ? "the shader writes no render target above index 1"
                              : "the shader writes no output the mask names");
  if (dualSource && kept.empty()) return decline("no output would be left");

  SignatureLists& lists = outputs.lists;
  if (!kept.empty()) {
    edits.set(lists[SignatureKind::output], kept);
  } else {
    lists[SignatureKind::output] = "null";
    if (lists[SignatureKind::input] == "null" && lists[SignatureKind::patchConstant] == "null") {
      outputs.entry.elements[kEntrySignatures] = "null";
      edits.set(outputs.entry.node, outputs.entry.elements);
    } else {
      edits.set(lists.node, lists.elements());
    }
  }
  if ((pruned & kPrunedStencilReference) && !clearStencilFlag(outputs.entry, edits))
    return decline("the entry's shader flags do not read");
  if (!rewriteStores(model, mappings, edits)) return false;
  if (packedRemoved && !shrinkOutputViewState(metadata, maxAll, keptComponents, edits))
    return decline("the view-ID state does not describe the outputs");
  return finishModule(edits, model, {.pruneDeclarations = true}, out);
}

}  // namespace

bool pruneDualSourceModule(std::string_view module, std::string& out) {
  std::uint32_t pruned = 0;
  return pruneFragmentOutputModule(module, true, 0, out, pruned);
}

bool pruneAttachmentOutputModule(std::string_view module, std::uint32_t mask, std::string& out,
                                 std::uint32_t& pruned) {
  if (mask == 0 || mask > (kPrunedDepthOutput | kPrunedStencilReference))
    return decline("the mask names neither depth nor stencil reference");
  return pruneFragmentOutputModule(module, false, mask, out, pruned);
}

bool projectIntegerAttachmentModule(std::string_view module, std::uint32_t codes, std::string& out) {
  out.clear();
  ModuleText model(module);
  MetadataIndex metadata(model);
  PixelOutputs outputs;
  if (!readPixelOutputs(metadata, outputs)) return false;
  ModuleEdits edits(model);
  std::uint32_t applied = 0;
  for (SignatureElement& element : outputs.elements) {
    if (element.semanticKind != semantic::target) continue;
    std::uint32_t index = 0;
    if (!targetIndex(element, index)) return decline("a render target has no single index below 8");
    std::uint32_t code = (codes >> (2 * index)) & 3;
    if (code == 0) continue;
    if (code == 3) return decline("a target's code is 3");
    if (element.componentType != kSignedType && element.componentType != kUnsignedType)
      return decline("a coded target is no 32-bit integer output");
    std::uint32_t wanted = code == 1 ? kUnsignedType : kSignedType;
    if (element.componentType == wanted) return decline("a coded target already has that signedness");
    element.elements[kSignatureComponentType] = integerOperand("i8", wanted);
    edits.set(element.node, element.elements);
    applied |= code << (2 * index);
  }
  // A code for a target the shader does not write cannot be honoured.
  if (applied != codes) return decline("a code names a target the shader does not write");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
