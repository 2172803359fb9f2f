// Replaying captured vertices: a generated vertex shader whose inputs are the
// captured record's values and whose outputs are the captured shader's, so
// that the capture draws as if that shader had run again.
#include "driver/shader/shader-replay-vertex.h"

#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-signatures.h"

#include <bit>
#include <iterator>
#include <string>
#include <string_view>

namespace orq::ddi {
namespace {

/// A declaration names at most this many outputs, one entry each.
constexpr std::size_t kDeclarationEntries = std::size(StreamOutputWire{}.entries);
constexpr std::uint32_t kComponentBytes = 4;
constexpr std::string_view kReplaySemantic = "ORQ_REPLAY";

/// DXGI formats of 32-bit values by component type (1 unsigned, 2 signed,
/// 3 float) and component count.
constexpr std::uint32_t kReplayFormats[3][4] = {
    {42, 17, 7, 3},  // R32_UINT, R32G32_UINT, R32G32B32_UINT, R32G32B32A32_UINT
    {43, 18, 8, 4},  // R32_SINT ... R32G32B32A32_SINT
    {41, 16, 6, 2},  // R32_FLOAT ... R32G32B32A32_FLOAT
};

/// The HLSL type of a 32-bit element of `count` components.
std::string vectorType(std::uint32_t componentType, std::uint32_t count) {
  static constexpr const char* kScalars[] = {"uint", "int", "float"};
  std::string type = kScalars[componentType - kComponentUint32];
  if (count > 1) type += std::to_string(count);
  return type;
}

/// Whether captured output `field` can be read back from entry `entry` of
/// the declaration and written again by a vertex shader.
bool replayable(const SignatureField& field, const StreamOutputEntryWire& entry) {
  return identifier(field.semanticName) && field.stream == 0 && !field.nativeLowPrecision &&
         field.minPrecision == kMinPrecisionDefault && field.systemValue != kSystemValuePrimitiveId &&
         entry.stream == 0 && entry.outputSlot == 0 && entry.registerIndex == field.registerIndex &&
         entry.componentMask == field.mask && field.componentType >= kComponentUint32 &&
         field.componentType <= kComponentFloat32 && field.mask != 0 && field.mask <= 0xF;
}

/// The replay shader's text: one input per captured output, read from the
/// record, and the captured outputs under their own semantics.
bool replayText(const std::vector<SignatureField>& outputs, const StreamOutputWire& declaration,
                std::string& hlsl) {
  std::string inputs = "struct ORQ_Input {\n";
  std::string written = "};\nstruct ORQ_Output {\n";
  std::string copies = "};\nORQ_Output main(ORQ_Input v){ ORQ_Output o;\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const SignatureField& field = outputs[i];
    if (!replayable(field, declaration.entries[i])) return false;
    const std::string member = "member" + std::to_string(i);
    const std::string type = vectorType(field.componentType, std::uint32_t(std::popcount(field.mask)));
    inputs += "    " + type + " " + member + " : " + std::string(kReplaySemantic) + std::to_string(i) + ";\n";
    written += "    ";
    if (field.componentType != kComponentFloat32) written += "nointerpolation ";
    written += type + " " + member + " : " + field.semanticName;
    // Index 0 stays implicit on system values only.
    if (field.semanticIndex != 0 || field.systemValue == kSystemValueNone)
      written += std::to_string(field.semanticIndex);
    written += ";\n";
    copies += "    o." + member + "=v." + member + ";\n";
  }
  hlsl = inputs + written + copies + "return o; }\n";
  return true;
}

/// Writes the replay input layout from the compiled shader's inputs; false
/// when an input is not the one planned or the values do not fill exactly
/// the declared stride.
bool replayLayout(const std::vector<SignatureField>& outputs, const std::vector<SignatureField>& inputs,
                  std::uint32_t stride, RasterReplayWire& replay) {
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const SignatureField& field = outputs[i];
    const std::uint32_t count = std::uint32_t(std::popcount(field.mask));
    const SignatureField* input = nullptr;
    for (const SignatureField& candidate : inputs) {
      if (candidate.semanticIndex == i && sameName(candidate.semanticName, kReplaySemantic)) {
        input = &candidate;
        break;
      }
    }
    if (!input || input->systemValue != kSystemValueNone || input->componentType != field.componentType ||
        input->mask != (1u << count) - 1)
      return false;
    replay.elements[i] = {0, offset, kReplayFormats[field.componentType - kComponentUint32][count - 1],
                          0, 0,      input->registerIndex};
    replay.elementCount = std::uint32_t(i + 1);
    offset += kComponentBytes * count;
  }
  return offset == stride;
}

}  // namespace

bool shaderConservativeReplayVertex(const std::vector<std::uint8_t>& captured,
                                    const StreamOutputWire& declaration, std::vector<std::uint8_t>& out,
                                    RasterReplayWire& replay) {
  out.clear();
  replay = {};
  std::vector<SignatureField> outputs;
  if (!signature(captured, kFourCCOsg1, outputs, false, false, true, false)) return false;
  // One declaration entry per output: the record holds 31, so a shader with
  // more outputs cannot have been captured whole.
  if (declaration.entryCount != outputs.size() || outputs.size() > kDeclarationEntries ||
      declaration.strideCount != 1)
    return false;
  std::string hlsl;
  if (!replayText(outputs, declaration, hlsl)) return false;

  const dxc::DxcCreateInstanceProc factory = assemblerFactory();
  if (!factory) return false;
  const auto blob = compileGeneratedShader(factory, hlsl, L"vs_6_0", true, false, true);
  if (!blob) return false;
  const auto* data = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
  std::vector<std::uint8_t> compiled(data, data + blob->GetBufferSize());

  std::vector<SignatureField> inputs, written;
  if (!signature(compiled, kFourCCIsg1, inputs, false, false, false, false) ||
      inputs.size() != outputs.size())
    return false;
  if (!signature(compiled, kFourCCOsg1, written, false, false, true, false) ||
      !compatibleSignature(outputs, written, true))
    return false;
  if (!replayLayout(outputs, inputs, declaration.strides[0], replay)) return false;
  out = std::move(compiled);
  return true;
}

}  // namespace orq::ddi
