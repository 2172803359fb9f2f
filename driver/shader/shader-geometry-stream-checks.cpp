// The generated geometry stage's compile and the checks of its result: the
// compiler decides how the declared elements are laid out, and only a
// program whose signatures are the ones the text meant reaches the pipeline.
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "driver/shader/shader-raster-sidecar.h"
#include "driver/shader/shader-variant-builder.h"
#include "driver/shader/shader-variant-routes.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes are copied out because the blob is released with its reference. A null blob would be
// dereferenced here, so callers test it first.
Bytes bytesOf(const DxcRef<dxc::IDxcBlob>& blob) {
  const auto* p = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
  return {p, p + blob->GetBufferSize()};
}

/// The profile: the upstream geometry shader's own shader model, otherwise
/// 6.2 exactly when 16-bit values cross the stage.
bool profileOf(const GeometryStreamRequest& r, const GeometryStreamText& s, std::wstring& profile) {
  // A pass-through stage needs no particular shader model, so the choice rests on native16 alone;
  // attempt hands the same flag to the compiler as the 16-bit types option.
  if (!r.upstreamIsGeometry) {
    profile = s.native16 ? L"gs_6_2" : L"gs_6_0";
    return true;
  }
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // The program version is the first 32-bit word of the DXIL part, so a part shorter than four
  // bytes is refused before it is read.
  if (!containerPart(*r.upstream, kFourCCDxil, data, size) || size < 4) return false;
  // The low four bits hold the minor version and the next four the major. A low byte of 0x62
  // passes the test for 6 and gives gs_6_2; the higher bits are masked away.
  const std::uint32_t version = readU32(data, 0);
  if ((version >> 4 & 0xF) != 6) return false;
  profile = L"gs_6_" + std::to_wstring(version & 0xF);
  return true;
}

/// The compiled program and its signatures.
struct Compiled {
  Bytes program;
  std::vector<SignatureField> inputs;
  // The checks consume this list: each generated element is removed once verified, and what
  // remains is compared with the outputs the stage passes on. The program itself keeps the full
  // signature.
  std::vector<SignatureField> outputs;
};

bool readSignatures(Compiled& c, bool dropPrimitiveIds, bool fold) {
  // compileGeometryStream uses one Compiled for both attempts, so the lists of a refused first
  // attempt are emptied before the second is read.
  c.inputs.clear();
  c.outputs.clear();
  return signature(c.program, kFourCCIsg1, c.inputs, dropPrimitiveIds, false, fold, false) &&
         signature(c.program, kFourCCOsg1, c.outputs, dropPrimitiveIds, false, fold, false);
}

/// The upstream outputs as an upstream geometry shader's captured values.
std::vector<SignatureField> relabelled(const std::vector<SignatureField>& upstream) {
  std::vector<SignatureField> out = upstream;
  // The new semantic index is the position in the upstream list, so the fourth output becomes
  // ORQ_GS_CAPTURE3. System values are cleared because the captures arrive as plain elements;
  // register, mask and component type stay as they were.
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    out[i].semanticName = "ORQ_GS_CAPTURE";
    out[i].semanticIndex = i;
    out[i].systemValue = kSystemValueNone;
  }
  return out;
}

/// Takes the output named `name` (case ignored) out of the list.
std::optional<SignatureField> takeOutput(std::vector<SignatureField>& outputs, std::string_view name) {
  // Only the name is matched, not the semantic index, stream or type, so callers test those on the
  // returned field. The first match is removed even if the caller then refuses it.
  const auto it = std::find_if(outputs.begin(), outputs.end(),
                               [&](const SignatureField& f) { return sameName(f.semanticName, name); });
  if (it == outputs.end()) return std::nullopt;
  SignatureField f = std::move(*it);
  outputs.erase(it);
  return f;
}

/// Takes the output of semantic `name` (case ignored) and `index` out of
/// the list when it is a generated value of `componentType` in stream 0.
std::optional<SignatureField> takeGenerated(std::vector<SignatureField>& outputs, std::string_view name,
                                            std::uint32_t index, std::uint32_t componentType) {
  const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const SignatureField& f) {
    return f.semanticIndex == index && sameName(f.semanticName, name);
  });
  // Only the first element with this name and index is judged. If its system value, stream or type
  // is wrong, the result is empty and the list stays untouched, unlike takeOutput.
  if (it == outputs.end() || it->systemValue != kSystemValueNone || it->stream != 0 ||
      it->componentType != componentType)
    return std::nullopt;
  SignatureField f = std::move(*it);
  outputs.erase(it);
  return f;
}

std::uint32_t bits(std::uint32_t mask) {
  return std::uint32_t(std::popcount(mask));
}

/// Puts the compiled shader's inputs where the upstream stage wrote them,
/// through the raster-input rebinding of the variant builder.
bool rebindInputs(Compiled& c, const std::vector<SignatureField>& sorted) {
  // Each record asks for one input, found by semantic name and index, to sit at the register and
  // component mask the upstream stage wrote. The names stay the same and only the location
  // changes.
  std::vector<RasterInputProjection> records(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    records[i].semanticName = sorted[i].semanticName;
    records[i].semanticIndex = sorted[i].semanticIndex;
    records[i].projectedRow = sorted[i].registerIndex;
    records[i].projectedMask = sorted[i].mask;
  }
  VariantRequest request =
      containerVariant(c.program, ShaderStage::Geometry, ModuleVariant::RasterInputProjection, 2);
  // The request holds a pointer to the local records, so they must stay alive until
  // shaderModuleVariant has returned.
  request.projections = &records;
  Compiled rebound;
  std::uint32_t flags = 0;
  if (!shaderModuleVariant(request, rebound.program, flags)) return false;
  // The rewritten program is not taken on faith: its signatures are read again and its inputs must
  // equal the sorted upstream list. Work goes on in a separate object, so a refusal leaves the
  // caller's program and lists as they were.
  if (!signature(rebound.program, kFourCCIsg1, rebound.inputs, false, false, true, false) ||
      !sameSignature(sorted, rebound.inputs) ||
      !signature(rebound.program, kFourCCOsg1, rebound.outputs, false, false, true, false))
    return false;
  c = std::move(rebound);
  return true;
}

/// One compile attempt and whether its program is accepted.
bool attempt(dxc::DxcCreateInstanceProc factory, const GeometryStreamRequest& r, const GeometryStreamText& s,
             const std::wstring& profile, unsigned index, Compiled& c) {
  // Any of these features turns on the compiler's own validation. Without them, for example in a
  // conservative stage with none of these additions, the text is compiled with -Vd.
  const bool validate = r.lineMode || !r.clipPolygonName.empty() || s.primitiveRead ||
                        !r.cullDistanceName.empty() || r.projections;
  // Packing is tried only in the first attempt of a conservative request. If that result is
  // refused, the second attempt compiles the same text without the option.
  const bool pack = r.conservative && index == 0;
  const auto blob = compileGeneratedShader(factory, s.hlsl, profile, validate, s.native16, pack);
  if (!blob) return false;
  c.program = bytesOf(blob);
  // When the stage reads primitive ids they are left out of both lists, so that they do not
  // disturb the comparison with the upstream signature. compileGeometryStream looks for the output
  // id in the program at the end.
  if (!readSignatures(c, s.primitiveRead, r.conservative)) return false;
  // For these requests a successful compile with readable signatures is enough here; their layout
  // is judged by the later checks in compileGeometryStream.
  if (r.upstreamIsGeometry || !r.conservative) return true;
  if (index != 0) return compatibleSignature(s.upstream, c.inputs, false);
  if (!compatibleSignature(s.upstream, c.inputs, true)) return false;
  std::vector<SignatureField> sorted = s.upstream;
  // Elements are ordered by register and, within one register, by mask: register 1 comes first,
  // then register 2 with mask 0x3, then register 2 with mask 0xC. The comparison below and the one
  // in rebindInputs both expect this order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const SignatureField& a, const SignatureField& b) {
    return a.registerIndex != b.registerIndex ? a.registerIndex < b.registerIndex : a.mask < b.mask;
  });
  // Rebinding runs only when the packed layout differs from what the upstream stage wrote. If it
  // fails too, the attempt is refused and the unpacked compile follows.
  return sameSignature(sorted, c.inputs) || rebindInputs(c, sorted);
}

/// The validity marker and the raster values, each taken out of the
/// output list once found as declared.
// The signature component type of the output that carries a projected
// input of DXIL component type `type`: float for the float types, signed for
// the signed integers, unsigned for every other.
std::uint32_t projectedComponentType(std::uint32_t type) {
  // Width is not visible in the result: f16 and f32 both give the 32-bit float type.
  // checkAddedOutputs therefore compares precision separately, through sixteenBitComponent.
  if (type == numberOf(ComponentType::f16) || type == numberOf(ComponentType::f32)) return kComponentFloat32;
  if (type == numberOf(ComponentType::i16) || type == numberOf(ComponentType::i32)) return kComponentSint32;
  return kComponentUint32;
}

// Whether a DXIL component type is 16 bits wide.
bool sixteenBitComponent(std::uint32_t type) {
  return type == numberOf(ComponentType::i16) || type == numberOf(ComponentType::u16) ||
         type == numberOf(ComponentType::f16);
}

// Must run before the layout comparisons, which would otherwise meet the marker and the projected
// values as extra outputs. It also writes the locations the compiler chose through the request's
// pointers. A failure part way leaves earlier projections already updated, so they count only
// after true.
bool checkAddedOutputs(const GeometryStreamRequest& r, const GeometryStreamText& s, Compiled& c) {
  if (r.validityOutput) {
    const auto marker = takeOutput(c.outputs, s.markerSemantic);
    if (!marker || marker->componentType != kComponentUint32 || marker->systemValue != kSystemValueNone ||
        marker->stream != 0 || std::popcount(marker->mask) != 1)
      return false;
    *r.validityOutput = {0, marker->registerIndex, marker->mask, 0};
  }
  if (r.projections) {
    for (RasterInputProjection& p : *r.projections) {
      const auto value = takeOutput(c.outputs, p.projectedName);
      if (!value) return false;
      const std::uint32_t expected = projectedComponentType(p.componentType);
      // Either form of reduced precision counts, native 16-bit or minimum precision. An f16
      // barycentric value must thus be a float with low precision and three components, while a
      // plain u32 value must be unsigned, full precision and one component.
      const bool lowPrecision = value->nativeLowPrecision || value->minPrecision != kMinPrecisionDefault;
      const bool sixteenBit = sixteenBitComponent(p.componentType);
      if (value->systemValue != kSystemValueNone || value->stream != 0 || value->semanticIndex != 0 ||
          value->componentType != expected || lowPrecision != sixteenBit ||
          std::popcount(value->mask) != (p.barycentric ? 3 : 1))
        return false;
      // Row and mask are the compiler's choice and are known only now, from the compiled
      // signature.
      p.projectedRow = value->registerIndex;
      p.projectedMask = value->mask;
    }
  }
  return true;
}

/// The stream-output captures as the compiled stage declares them, taken
/// out of the output list, and the application's declaration moved onto
/// them.
bool checkCaptures(const GeometryStreamRequest& r, const GeometryStreamText& s, Compiled& c) {
  // This second reading keeps every output, while the captures are removed from c.outputs below.
  // The stream-output projection needs the list with the captures still in it.
  std::vector<SignatureField> full;
  if (!signature(c.program, kFourCCOsg1, full, false, false, true, false)) return false;
  // The captures are copied because the text description is const and each one has its compiled
  // field filled in below.
  std::vector<ConservativeStreamCapture> captures = s.captures;
  for (ConservativeStreamCapture& capture : captures) {
    if (capture.fieldIndex >= s.upstream.size()) return false;
    const SignatureField& f = s.upstream[capture.fieldIndex];
    const auto generated = takeGenerated(c.outputs, capture.captureName, 0, f.componentType);
    // Only the number of components is compared, since the compiler may place them elsewhere in
    // the register: a captured mask of 0x3 matches a generated mask of 0xC.
    if (!generated || generated->nativeLowPrecision || generated->minPrecision != kMinPrecisionDefault ||
        bits(generated->mask) != bits(capture.capturedMask))
      return false;
    capture.generatedField = *generated;
  }
  StreamOutputWire wire = *r.streamOutput;
  return projectConservativeStreamOutput(wire, s.upstream, captures, full);
}

/// The clip polygon, its planes and, conservatively, the clip planes, each
/// as declared, then the re-emitted outputs.
bool checkClipPolygon(const GeometryStreamRequest& r, const GeometryStreamText& s, Compiled& c) {
  const std::string name(r.clipPolygonName);
  for (std::uint32_t j = 0; j < s.clipPolygonWidths.size(); ++j) {
    const std::uint32_t w = s.clipPolygonWidths[j];
    const auto member = takeGenerated(c.outputs, name, j, kComponentSint32);
    // Without conservative rasterization the member must start at the first component, so width 3
    // requires mask 0x7. A conservative stage may have been packed, so there only the component
    // count must equal the width.
    if (!member || (r.conservative ? bits(member->mask) != w : member->mask != (1u << w) - 1)) return false;
  }
  for (std::uint32_t j = 0; j < 2; ++j) {
    const auto plane = takeGenerated(c.outputs, name + "_ZW", j, kComponentFloat32);
    if (!plane || bits(plane->mask) != 3) return false;
  }
  if (r.conservative) {
    // Three floats per clip plane are spread over elements of up to four components. Two planes
    // give 6 floats: element 0 must have 4 components, element 1 has 2, and the loop ends at index
    // 2. With no planes nothing is looked for.
    const std::uint32_t floats = 3 * r.userClipPlaneCount;
    for (std::uint32_t j = 0; 4 * j < floats; ++j) {
      const auto plane = takeGenerated(c.outputs, name + "_CLIP", j, kComponentFloat32);
      if (!plane || bits(plane->mask) != std::min(floats - 4 * j, 4u)) return false;
    }
  }
  // Everything generated has been taken out by now, so the remaining outputs must match the
  // retained ones. An upstream geometry shader changes only the input side, where its values
  // arrive under capture names.
  if (!r.upstreamIsGeometry)
    return compatibleSignature(s.upstream, c.inputs, r.conservative) &&
           compatibleSignature(s.retained, c.outputs, r.conservative);
  std::vector<SignatureField> captured = relabelled(s.upstream);
  std::stable_sort(captured.begin(), captured.end(), [](const SignatureField& a, const SignatureField& b) {
    return a.semanticIndex < b.semanticIndex;
  });
  return compatibleSignature(captured, c.inputs, r.conservative) &&
         compatibleSignature(s.retained, c.outputs, r.conservative);
}

/// The projection-record path: the stage writes only tokens, and the replay
/// vertex shader compiled beside it outputs every re-emitted value and the
/// record key.
bool checkProjectionRecords(dxc::DxcCreateInstanceProc factory, const GeometryStreamRequest& r,
                            const GeometryStreamText& s, Compiled& c, Bytes& output) {
  RasterSidecarPlan& plan = *r.sidecarPlan;
  // The two permitted outputs are the token and the position. The token is taken from the list,
  // and the position is looked up in the program's own signature.
  if (c.outputs.size() != 2 || !compatibleSignature(s.upstream, c.inputs, true)) return false;
  const auto token = takeOutput(c.outputs, kCaptureTokenSemantic);
  if (!token || token->systemValue != kSystemValueNone || token->componentType != kComponentUint32 ||
      bits(token->mask) != 1 || !signatureSystemValue(c.program, kFourCCOsg1, kSystemValuePosition))
    return false;

  const auto blob =
      compileGeneratedShader(factory, s.replay, s.native16 ? L"vs_6_2" : L"vs_6_0", true, s.native16, true);
  if (!blob) return false;
  // The plan belongs to the caller and is filled as the checks proceed, so its replay shader may
  // be set even when a later check returns false.
  plan.replayShader = bytesOf(blob);
  std::vector<SignatureField> inputs, outputs;
  if (!signature(plan.replayShader, kFourCCIsg1, inputs, false, false, false, false) || inputs.size() != 1 ||
      inputs[0].componentType != kComponentUint32 || inputs[0].mask != 1 ||
      !signature(plan.replayShader, kFourCCOsg1, outputs, false, false, true, false))
    return false;
  // Sidecar-only fields are not replayed, and the record key adds one output. With five fields,
  // two of them sidecar-only, the replay shader must have 3 + 1 = 4 outputs.
  const std::size_t replayed = std::size_t(
      std::count_if(plan.fields.begin(), plan.fields.end(), [](const auto& f) { return !f.sidecarOnly; }));
  if (outputs.size() != replayed + 1) return false;
  const auto key = takeGenerated(outputs, plan.name, 0, kComponentUint32);
  if (!key || bits(key->mask) != 1) return false;
  // The total was fixed above and the key has been removed, so finding each replayed field by
  // name, index and component count accounts for the rest. Registers are not compared, as the
  // compiler assigns them.
  for (const RasterSidecarField& field : plan.fields) {
    if (field.sidecarOnly) continue;
    const bool found = std::any_of(outputs.begin(), outputs.end(), [&](const SignatureField& f) {
      return f.semanticIndex == field.semanticIndex && sameName(f.semanticName, field.semanticName) &&
             bits(f.mask) == field.componentCount;
    });
    if (!found) return false;
  }

  RasterReplayWire& wire = plan.replayWire;
  wire.elementCount = 1;
  wire.elements[0] = {};
  wire.elements[0].format = 42;  // R32_UINT: the record number
  // The register comes from the compiled replay shader's signature, so the input layout agrees
  // with the shader it is used with.
  wire.elements[0].inputRegister = inputs[0].registerIndex;
  output = std::move(c.program);
  return true;
}

bool checkLineQuad(const GeometryStreamRequest& r, const GeometryStreamText& s, Compiled& c) {
  // An empty name means that no endpoints were requested. Otherwise they must fill one whole
  // float4 element in stream 0, and they are removed so that the comparison below sees only the
  // passed-on outputs.
  if (!r.lineEndpointsName.empty()) {
    const auto endpoints = takeOutput(c.outputs, r.lineEndpointsName);
    if (!endpoints || endpoints->systemValue != kSystemValueNone ||
        endpoints->componentType != kComponentFloat32 || endpoints->mask != 0xF ||
        endpoints->semanticIndex != 0 || endpoints->stream != 0)
      return false;
  }
  if (!r.upstreamIsGeometry)
    return compatibleSignature(s.upstream, c.inputs, false) &&
           compatibleSignature(s.upstream, c.outputs, false);
  // Only the inputs carry capture names; the quad's outputs are still compared with the upstream
  // elements under their own semantics.
  std::vector<SignatureField> captured = relabelled(s.upstream);
  std::stable_sort(captured.begin(), captured.end(), [](const SignatureField& a, const SignatureField& b) {
    return a.semanticIndex < b.semanticIndex;
  });
  return compatibleSignature(captured, c.inputs, false) && compatibleSignature(s.upstream, c.outputs, false);
}

/// Exactly one routing output of `systemValue`, a single unsigned scalar.
bool oneRoutingOutput(const std::vector<SignatureField>& outputs, std::uint32_t systemValue) {
  // Counting, rather than stopping at the first match, makes both a missing output and a duplicate
  // fail.
  std::size_t found = 0;
  for (const SignatureField& f : outputs)
    if (f.systemValue == systemValue) {
      if (f.componentType != kComponentUint32 || std::popcount(f.mask) != 1 || f.semanticIndex != 0)
        return false;
      ++found;
    }
  return found == 1;
}

/// The culling stage: inputs in the module's own row order, the clip
/// distances and routing values as the system values they became.
bool checkCulling(dxc::DxcCreateInstanceProc factory, const GeometryStreamRequest& r,
                  const GeometryStreamText& s, Compiled& c) {
  CompilerSession session;
  session.factory = factory;
  if (FAILED(createCompilerObject(factory, dxc::CLSID_DxcUtils, session.utils)) ||
      FAILED(createCompilerObject(factory, dxc::CLSID_DxcCompiler, session.compiler)))
    return false;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  std::string_view disassembly;
  if (FAILED(session.disassemble(c.program, blob, disassembly))) return false;
  std::vector<std::uint32_t> order;
  // The inputs are put into the order read from the disassembly before they are compared with the
  // upstream list.
  if (!shaderSignatureOrder(disassembly, false, order) || !orderSignature(c.inputs, order)) return false;
  const bool linked = r.upstreamIsGeometry ? compatibleSignature(relabelled(s.upstream), c.inputs, true)
                                           : compatibleSignature(s.upstream, c.inputs, false);
  if (!linked) return false;
  std::uint32_t clips = 0;
  for (const SignatureField& f : c.outputs)
    if (f.systemValue == kSystemValueClipDistance) {
      if (f.componentType != kComponentFloat32) return false;
      // Components are summed over all clip-distance elements, so their split does not matter:
      // masks 0xF and 0x3 make 6, which must equal clipComponents.
      clips += std::uint32_t(std::popcount(f.mask));
    }
  if (clips != s.clipComponents) return false;
  if (s.layerPresent && !oneRoutingOutput(c.outputs, kSystemValueRenderTargetArrayIndex)) return false;
  if (s.viewportPresent && !oneRoutingOutput(c.outputs, kSystemValueViewportArrayIndex)) return false;
  return true;
}

}  // namespace

bool compileGeometryStream(const GeometryStreamRequest& r, const GeometryStreamText& s, Bytes& output) {
  // Cleared first and assigned only once every check has passed, so the output is empty whenever
  // the result is false.
  output.clear();
  const dxc::DxcCreateInstanceProc factory = assemblerFactory();
  if (!factory) return false;
  std::wstring profile;
  if (!profileOf(r, s, profile)) return false;

  Compiled c;
  bool accepted = false;
  const unsigned attempts = r.conservative ? 2 : 1;
  for (unsigned a = 0; a < attempts && !accepted; ++a) accepted = attempt(factory, r, s, profile, a, c);
  if (!accepted) return false;

  const bool forced = !r.clipPolygonName.empty();
  // The record path has its own complete set of checks and moves the program out itself, so none
  // of the steps below apply to it.
  if (r.sidecarPlan) return checkProjectionRecords(factory, r, s, c, output);
  // Captures leave the output list here, before the layout comparisons, which would otherwise
  // count them as unexpected elements.
  if (r.streamOutput && !checkCaptures(r, s, c)) return false;
  // A clip polygon takes precedence: when both names are set, the stage is checked as a
  // clip-polygon stage and checkCulling is not run.
  if (r.cullDistanceName.empty() || forced) {
    if (!checkAddedOutputs(r, s, c)) return false;
    // A stage with neither clip polygon nor line mode must reproduce the upstream signature
    // exactly on both sides once the added outputs are gone.
    const bool laidOut = forced ? checkClipPolygon(r, s, c)
                         : r.lineMode
                             ? checkLineQuad(r, s, c)
                             : sameSignature(s.upstream, c.inputs) && sameSignature(s.upstream, c.outputs);
    if (!laidOut) return false;
  } else if (!checkCulling(factory, r, s, c)) {
    return false;
  }
  // The program is searched directly because the lists read by attempt leave primitive ids out
  // when primitiveRead is set.
  if (s.primitiveRead && !signatureSystemValue(c.program, kFourCCOsg1, kSystemValuePrimitiveId)) return false;
  output = std::move(c.program);
  return true;
}

}  // namespace orq::ddi
