// Facts read from a module's metadata: the entry name, the packed order of a
// signature, native low precision, and growth of the view-ID state.
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi {

namespace {

// Semantic kinds the shader reaches without a signature register: the
// compiler keeps them in the signature with start row -1 (sample index and
// coverage of pixel inputs, depth and stencil outputs, the primitive id and
// culling flag of geometry and mesh stages) or, for intrinsic-only values,
// may list them the same way.
bool mayBeUnallocated(std::uint32_t kind) {
  switch (kind) {
    case semantic::outputControlPointId:
    case semantic::domainLocation:
    case semantic::gsInstanceId:
    case semantic::sampleIndex:
    case semantic::coverage:
    case semantic::innerCoverage:
    case semantic::depth:
    case semantic::depthLessEqual:
    case semantic::depthGreaterEqual:
    case semantic::stencilRef:
    case semantic::dispatchThreadId:
    case semantic::groupId:
    case semantic::groupIndex:
    case semantic::groupThreadId:
    case semantic::viewId:
    case semantic::cullPrimitive:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool shaderEntryPointName(std::string_view text, std::string& name) {
  name.clear();
  EntryPoint entry;
  if (!readEntryPoint(MetadataIndex(text), entry) || entry.name.empty()) return false;
  name = std::move(entry.name);
  return true;
}

bool shaderSignatureOrder(std::string_view text, bool output, std::vector<std::uint32_t>& order) {
  order.clear();
  MetadataIndex metadata(text);
  EntryPoint entry;
  std::vector<SignatureElement> elements;
  if (!readEntryPoint(metadata, entry) ||
      !readSignature(metadata, entry, output ? SignatureKind::output : SignatureKind::input, elements))
    return false;
  for (const SignatureElement& element : elements) {
    if (element.semanticKind == semantic::primitiveId) continue;
    // A system value without a register occupies no row.
    if (element.startRow == kUnallocatedRow && mayBeUnallocated(element.semanticKind)) continue;
    const std::uint32_t startRow = element.startRow;
    // Compared as "rows > 32 - startRow" so a huge row count cannot wrap.
    if (element.rows < 1 || element.columns < 1 || startRow > 31 || element.rows > 32 - startRow ||
        element.startColumn < 0 || element.startColumn > 3 ||
        element.columns > 4 - static_cast<std::uint32_t>(element.startColumn))
      return false;
    std::uint32_t mask = ((1u << element.columns) - 1) << element.startColumn;
    for (std::uint32_t r = 0; r < element.rows; ++r) order.push_back((startRow + r) * 16 + mask);
  }
  return !order.empty();
}

bool shaderNativeLowPrecision(const ModuleText& model, const std::vector<std::string>& entry, bool& native) {
  native = false;
  if (entry.size() < kEntryFieldCount) return false;
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(model), entry[kEntryProperties], properties)) return false;
  // A later flags pair overrides an earlier one.
  if (!properties.shaderFlags.empty())
    native = (properties.shaderFlags.back() & shaderFlags({ShaderFlag::nativeLowPrecision})) != 0;
  return true;
}

namespace {

// The state's words grown to `count` input scalars, with zero rows in the
// dependency table.
bool extendViewWords(ViewIdState& state, std::uint32_t count) {
  if (count < state.inputScalars) return false;
  // One dependency word per 32 outputs for each input, with or without the
  // words of the outputs that depend on the view ID.
  std::uint64_t words = (static_cast<std::uint64_t>(state.outputScalars) + 31) / 32;
  std::uint64_t table = static_cast<std::uint64_t>(state.inputScalars) * words + 2;
  if (state.words.size() != table && state.words.size() != table + words) return false;
  std::uint64_t added = words * (count - state.inputScalars);
  if (added > 65536) return false;

  state.words[0] = "i32 " + std::to_string(count);
  state.words.resize(state.words.size() + added, "i32 0");
  return true;
}

}  // namespace

bool extendViewState(ModuleText& model, std::uint32_t count) {
  MetadataIndex metadata(model);
  if (!metadata.has("!dx.viewIdState")) return true;
  ViewIdState state;
  if (!readViewIdState(metadata, state) || !extendViewWords(state, count)) return false;
  model.set(state.node, {renderViewIdWords(state.words)});
  return true;
}

bool extendViewState(const MetadataIndex& metadata, ModuleEdits& edits, std::uint32_t count) {
  if (!metadata.has("!dx.viewIdState")) return true;
  ViewIdState state;
  if (!readViewIdState(metadata, state) || !extendViewWords(state, count)) return false;
  edits.set(state.node, {renderViewIdWords(state.words)});
  return true;
}

}  // namespace orq::ddi
