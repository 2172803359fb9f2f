// The geometry stream generator's HLSL: the upstream outputs re-declared and
// copied per vertex, with what each emulation adds. The text depends only on
// the arguments and the signatures, so identical pipelines compile once.
#include "driver/shader/shader-geometry-stream-internal.h"

#include "driver/dxil/dxil-ops.h"
#include "driver/shader/shader-hlsl-text.h"
#include "driver/shader/shader-line-clip.h"
#include "driver/shader/shader-raster-coverage.h"
#include "driver/shader/shader-raster-sidecar.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// Declaration modifiers by DXIL interpolation mode.
constexpr const char* kInterpolationModifiers[] = {
    "",        "nointerpolation ",     "linear ", "centroid ", "noperspective ", "noperspective centroid ",
    "sample ", "noperspective sample "};
// Highest mode that may index kInterpolationModifiers; output() and rasterValues() both refuse
// anything larger before they read the table.
constexpr std::uint32_t kLastInterpolationMode = numberOf(Interpolation::noPerspectiveSample);

/// The driver's viewport buffer: register b0 of reserved space -12, written
/// as the unsigned number HLSL takes.
constexpr const char* kViewportBuffer =
    "cbuffer ORQ_LineViewport : register(b0, space4294967284) { "
    "float4 orqViewports[16];";

// First choice for the marker's semantic; readSignatures() lengthens it when the upstream shader
// already has an output of that name.
constexpr const char* kMarkerSemantic = "ORQ_SO_VALID";

/// The projection-record buffer: register u0 of reserved space -15.
constexpr const char* kRecordBuffer =
    "RWByteAddressBuffer orqProjectionRecords : register(u0, space4294967281);\n";

// Decides which weight an attribute gets: "n" instead of "t" in line mode, "affine" instead of
// "homogeneous" in forced coverage.
bool noPerspective(std::uint32_t mode) {
  const auto m = static_cast<Interpolation>(mode);
  return m == Interpolation::noPerspective || m == Interpolation::noPerspectiveCentroid ||
         m == Interpolation::noPerspectiveSample;
}

// Flat: constant across the primitive.
bool constantMode(std::uint32_t mode) {
  return mode == numberOf(Interpolation::constant);
}

// Interpolated, with or without perspective: every mode from linear on.
bool interpolatedMode(std::uint32_t mode) {
  // Relies on the enum placing the undefined and constant modes below linear. Mode 0, which
  // output() assumes when no interpolation entry matches, therefore does not count as
  // interpolated.
  return mode >= numberOf(Interpolation::linear);
}

// Interpolated with perspective correction.
bool perspectiveMode(std::uint32_t mode) {
  const auto m = static_cast<Interpolation>(mode);
  return m == Interpolation::linear || m == Interpolation::linearCentroid || m == Interpolation::linearSample;
}

// The input keyword, output stream type and vertex count of main's signature. Line mode and forced
// coverage replace the stream with TriangleStream but keep the input side.
struct Primitive {
  const char* text;
  const char* stream;
  std::uint32_t vertices;
};

// Kinds 3 and 4 give the same text; they differ in legalCombination(), where projections without
// conservative mode accept 3 but not 4. An unknown kind yields nullopt, which fails the whole
// request.
std::optional<Primitive> primitiveOf(std::uint32_t kind) {
  switch (kind) {
    case 1:
      return Primitive{"point", "PointStream", 1};
    case 2:
      return Primitive{"line", "LineStream", 2};
    case 3:
    case 4:
      return Primitive{"triangle", "TriangleStream", 3};
    default:
      return std::nullopt;
  }
}

/// A lookup key of a semantic name and index, letter case ignored.
std::string semanticKey(std::string_view name, std::uint32_t index) {
  // The NUL between name and index keeps pairs apart that would otherwise join to the same text:
  // "A1" with index 2 and "A" with index 12 would both give "a12". The 11 reserved characters are
  // the separator and the ten digits of the largest 32-bit index.
  std::string key;
  key.reserve(name.size() + 11);
  for (char c : name) key += char(std::tolower(static_cast<unsigned char>(c)));
  key += '\0';
  key += std::to_string(index);
  return key;
}

bool sixteenBit(std::uint32_t kind) {
  const auto type = static_cast<ComponentType>(kind);
  return type == ComponentType::i16 || type == ComponentType::u16 || type == ComponentType::f16;
}

/// The signature component type a raster kind is read as; 0 for a kind no
/// raster value takes.
std::uint32_t rasterComponentType(std::uint32_t kind) {
  // Drops the width, so i16 and i32 both compare equal to a signed 32-bit signature field.
  // rasterValues() checks the width separately through sixteenBit().
  switch (static_cast<ComponentType>(kind)) {
    case ComponentType::i16:
    case ComponentType::i32:
      return kComponentSint32;
    case ComponentType::u16:
    case ComponentType::u32:
      return kComponentUint32;
    case ComponentType::f16:
    case ComponentType::f32:
      return kComponentFloat32;
    default:
      return 0;
  }
}

/// A value of the projection record; its offset is given when it is added.
RasterSidecarField sidecarField(std::string semanticName, std::string memberName, std::uint32_t semanticIndex,
                                std::uint32_t systemValue, std::uint32_t componentType,
                                std::uint32_t componentCount, bool sidecarOnly) {
  // recordOffset keeps its default here, because it depends on what the plan already holds when
  // addField() takes the field.
  RasterSidecarField field;
  field.semanticName = std::move(semanticName);
  field.memberName = std::move(memberName);
  field.semanticIndex = semanticIndex;
  field.systemValue = systemValue;
  field.componentType = componentType;
  field.componentCount = componentCount;
  field.sidecarOnly = sidecarOnly;
  return field;
}

// Any of these makes forcedCoverage() put the rasterization in a function of its own instead of
// straight into main.
bool capture(const GeometryStreamRequest& r) {
  return r.streamOutput || r.projectCorners || r.sidecarPlan;
}

/// The argument rules: which emulations combine.
bool legalCombination(const GeometryStreamRequest& r) {
  // Looks at the arguments alone, before any signature is read. The user clip plane count is not
  // judged here; write() compares it with the planes actually found.
  const bool cull = !r.cullDistanceName.empty();
  const bool clipPolygon = !r.clipPolygonName.empty();
  if (r.validityOutput && cull) return false;
  // Projections need the interpolation list and exclude the marker. Outside conservative mode they
  // work on lines and plain triangles without culling.
  if (r.projections) {
    if (r.validityOutput || !r.interpolations) return false;
    if (!r.conservative && ((r.primitiveKind != 2 && r.primitiveKind != 3) || cull)) return false;
  }
  // Line mode needs the interpolation list because lineStatement() picks flat, perspective or
  // screen-linear values from each output's mode.
  if (r.lineMode && (r.projections || r.validityOutput || r.primitiveKind != 2 || !r.interpolations || cull))
    return false;
  if (!clipPolygon && r.twoBanks) return false;
  // A clip polygon name is what switches on forced coverage. It replaces line mode, and takes
  // projections in conservative mode alone.
  if (clipPolygon && ((r.projections && !r.conservative) || r.validityOutput || r.lineMode ||
                      r.primitiveKind < 1 || r.primitiveKind > 4 || !r.interpolations))
    return false;
  if (r.clampToDrawable && (!r.conservative || !clipPolygon)) return false;
  // Stream output, projected corners and a sidecar plan all hang on conservative forced coverage
  // of triangles.
  if (capture(r) && ((r.primitiveKind != 3 && r.primitiveKind != 4) || !r.conservative || !clipPolygon))
    return false;
  // A sidecar plan is a refinement of projected corners, so projectCorners must be set with it; a
  // plan on its own is refused.
  if (r.sidecarPlan && (r.validityOutput || r.streamOutput || r.upstreamIsGeometry || !r.projectCorners))
    return false;
  return true;
}

/// The text pieces of the shader, gathered over the upstream outputs.
struct Pieces {
  // Members of ORQ_Input, one for each upstream output, including those that are not re-emitted.
  std::string inputs;
  // Members of ORQ_Output; projectionRecords() pastes the same text into the replay shader's
  // output struct, so both stages declare these alike.
  std::string outputs;
  // Statements that fill "o" from "input", pasted once per vertex by reemitVertices(). Line mode
  // and forced coverage use lines and corners instead.
  std::string copies;
  std::string lines;
  // Early returns placed ahead of the rest of the body, so a rejected primitive emits nothing.
  std::string tests;
  std::string raster;
  /// Forced coverage: what every corner of the covering primitive writes.
  std::string corners;
  // The capture members and their copies stay out of outputs, so the replay shader does not
  // declare them.
  std::string captureDeclarations;
  std::string captureCopies;
  // One HLSL expression per user clip component, as wide as the primitive has vertices. The number
  // of entries has to match userClipPlaneCount.
  std::vector<std::string> userPlanes;
  // Held back until assemble(), so that these fields come after the clip polygon members in the
  // record.
  std::vector<RasterSidecarField> rasterFields;
  // Outside forced coverage a barycentric entry is an unfinished statement ending in "float3(";
  // reemitVertices() completes it for each vertex.
  std::vector<std::string> rasterStatements;
  // Runs parallel to rasterStatements and is true where the statement still needs its corner value
  // and closing bracket.
  std::vector<bool> barycentric;
  // Member name of SV_Position. Being non-empty also marks the position as seen, which is how a
  // second one is refused.
  std::string position;
  std::string viewport;
};

// Builds one shader and is meant for a single write(). output() walks the upstream outputs and
// fills pieces_, later steps add what needs the full set, and assemble() joins the pieces. Text
// and plan are appended to as it goes, so both can be partly filled when write() returns false.
class Writer {
 public:
  Writer(const GeometryStreamRequest& r, GeometryStreamText& s, Primitive p)
      : r_(r), s_(s), primitive_(p), forced_(!r.clipPolygonName.empty()) {
    // Without a cull distance name the routing names stay empty. With the name "CULL" they become
    // "CULL_ROUTING_LAYER" and "CULL_ROUTING_VIEWPORT".
    if (r.cullDistanceName.empty()) return;
    const std::string routing = std::string(r.cullDistanceName) + "_ROUTING";
    layerName_ = routing + "_LAYER";
    viewportName_ = routing + "_VIEWPORT";
  }

  bool write() {
    if (!readSignatures()) return false;
    std::unordered_map<std::string, std::uint32_t> modes;
    // emplace keeps the first entry when a semantic is listed twice.
    if (r_.interpolations)
      for (const RasterInputInterpolation& i : *r_.interpolations)
        modes.emplace(semanticKey(i.semanticName, i.semanticIndex), i.interpolationMode);
    for (const SignatureField& p : s_.pixelInputs)
      pixelInputs_.insert(semanticKey(p.semanticName, p.semanticIndex));
    // The index becomes part of the member name, and in a sidecar plan this order also fixes the
    // record offsets.
    for (std::uint32_t i = 0; i < s_.upstream.size(); ++i)
      if (!output(i, modes)) return false;
    // Has to wait for the loop, since components from several upstream outputs may share one
    // vector.
    declareClipDistances();
    // Forced coverage is what fills userPlanes, so in the other modes the requested count must be
    // 0. A forced clip output with mask xyz gives three planes and needs a count of 3.
    if (pieces_.userPlanes.size() != r_.userClipPlaneCount) return false;
    if (r_.projections && !rasterValues()) return false;
    if (r_.streamOutput && !captureMembers()) return false;
    return assemble();
  }

 private:
  bool readSignatures() {
    const Bytes& upstream = *r_.upstream;
    if (!signature(upstream, kFourCCOsg1, s_.upstream, false, r_.upstreamIsGeometry, r_.conservative, false))
      return false;
    // Lengthens the marker until no upstream output bears its name: if ORQ_SO_VALID is taken,
    // ORQ_SO_VALIDX is tried next.
    if (r_.validityOutput) {
      s_.markerSemantic = kMarkerSemantic;
      while (signatureSemanticName(upstream, kFourCCOsg1, s_.markerSemantic)) s_.markerSemantic += 'X';
    }
    // Reordering comes before the capture plan because a capture's fieldIndex and the memberN
    // names both count positions in s_.upstream. Moving it later would make captures point at
    // other outputs.
    if (r_.upstreamOutputOrder && !r_.upstreamIsGeometry &&
        !orderSignature(s_.upstream, *r_.upstreamOutputOrder))
      return false;
    if (r_.streamOutput &&
        !conservativeStreamCapturePlan(*r_.streamOutput, s_.upstream, upstream, r_.pixel, s_.captures))
      return false;
    // Culling needs the upstream order and, outside forced coverage, at least one output that
    // carries the cull or clip distance name; otherwise there is nothing to test or write.
    if (!r_.cullDistanceName.empty()) {
      if (!r_.upstreamOutputOrder) return false;
      bool named = false;
      for (const SignatureField& f : s_.upstream)
        named |=
            sameName(f.semanticName, r_.cullDistanceName) || sameName(f.semanticName, r_.clipDistanceName);
      if (!named && !forced_) return false;
    }
    // With a geometry stage in the pipeline the pixel shader gets SV_PrimitiveID from that stage's
    // output, so main must take the id and write it to each vertex.
    if (r_.pixel && !r_.upstreamIsGeometry)
      s_.primitiveRead = signatureSystemValue(*r_.pixel, kFourCCIsg1, kSystemValuePrimitiveId);
    // The replay vertex shader's output struct has no primitive id member, so the two cannot be
    // combined.
    if (s_.primitiveRead && r_.sidecarPlan) return false;
    if (r_.pixel && !r_.cullDistanceName.empty()) {
      // Tells output() whether the named distance elements must also reach the pixel stage or may
      // end here.
      clipRead_ = signatureSystemValue(*r_.pixel, kFourCCIsg1, kSystemValueClipDistance);
      cullRead_ = signatureSystemValue(*r_.pixel, kFourCCIsg1, kSystemValueCullDistance);
    }
    // Conservative mode needs the pixel shader, because output() drops ordinary outputs that it
    // does not read.
    if (r_.conservative &&
        (!r_.pixel || !signature(*r_.pixel, kFourCCIsg1, s_.pixelInputs, false, false, true, r_.sidecarPlan)))
      return false;
    // One natively low-precision output is enough to set the flag for the whole shader.
    for (const SignatureField& f : s_.upstream) s_.native16 |= f.nativeLowPrecision;
    return true;
  }

  /// Declares and copies upstream output `i`.
  bool output(std::uint32_t i, const std::unordered_map<std::string, std::uint32_t>& modes) {
    const SignatureField& f = s_.upstream[i];
    // The name is pasted into HLSL source, so anything but an identifier is refused.
    if (!identifier(f.semanticName)) return false;
    // Outside conservative mode every output is kept. In it, system values are kept in any case
    // and ordinary outputs when the pixel shader has an input of the same semantic.
    const bool retained = !r_.conservative || f.systemValue != kSystemValueNone ||
                          pixelInputs_.contains(semanticKey(f.semanticName, f.semanticIndex));
    // The member is packed: a mask of x, y and w (binary 1011) gives a three-component vector
    // whose subscript 2 is w.
    const std::uint32_t c = std::uint32_t(std::popcount(f.mask));
    const char* const t = signatureFieldType(f);
    if (!t) return false;
    // rasterValues() and captureMembers() build the same name from the field index, so the pattern
    // must stay equal in all three places.
    const std::string m = "member" + std::to_string(i);
    const std::string columns = c > 1 ? std::to_string(c) : std::string();
    const bool isFloat = f.componentType == kComponentFloat32;

    // View routing values arrive as ordinary elements named after the
    // cull-distance linkage and leave as the system values they stand for.
    const char* routing = nullptr;
    if (!r_.cullDistanceName.empty() && !forced_) {
      const bool layer = sameName(f.semanticName, layerName_);
      const bool viewport = sameName(f.semanticName, viewportName_);
      if (layer || viewport) {
        // A routing element must be a scalar unsigned integer with index 0 and no system value of
        // its own, as it is redeclared as the array index system value.
        if (f.systemValue != kSystemValueNone || f.componentType != kComponentUint32 || c != 1 ||
            f.semanticIndex != 0)
          return false;
        routing = layer ? "SV_RenderTargetArrayIndex" : "SV_ViewportArrayIndex";
        (layer ? s_.layerPresent : s_.viewportPresent) = true;
      }
    }

    std::uint32_t mode = 0;
    if (auto it = modes.find(semanticKey(f.semanticName, f.semanticIndex)); it != modes.end())
      mode = it->second;
    // Keeps the modifier lookups below within the table.
    if (mode > kLastInterpolationMode) return false;

    // Conservative mode widens low-precision attributes that get
    // interpolated to 32-bit floats.
    const bool lowPrecision = f.minPrecision != kMinPrecisionDefault || f.nativeLowPrecision;
    const bool lp = r_.conservative && f.systemValue == kSystemValueNone && interpolatedMode(mode) &&
                    isFloat && lowPrecision;
    // The retained list describes the output as declared, not as received, so a widened attribute
    // loses its precision marks here too.
    if (retained) {
      SignatureField& kept = s_.retained.emplace_back(f);
      if (lp) {
        kept.minPrecision = kMinPrecisionDefault;
        kept.nativeLowPrecision = false;
      }
    }

    // Both calls can refuse an output and both record the position member that assemble() insists
    // on.
    if (r_.lineMode && !lineStatement(f, m, mode, isFloat)) return false;
    if (forced_ && !cornerStatement(f, m, mode, isFloat, lp, retained)) return false;

    // A system value with index 0 goes without its digit, as in SV_Position; ordinary semantics
    // carry it even when it is 0, as in TEXCOORD0.
    const std::string declared =
        std::string(t) + columns + " " + m + " : " + f.semanticName +
        (f.semanticIndex != 0 || f.systemValue == kSystemValueNone ? std::to_string(f.semanticIndex)
                                                                   : std::string()) +
        ";\n";
    // After an upstream geometry shader the inputs are matched by position, through ORQ_GS_CAPTURE
    // and the index, while the outputs keep their own semantics for the pixel shader.
    if (r_.upstreamIsGeometry)
      pieces_.inputs +=
          "    " + std::string(t) + columns + " " + m + " : ORQ_GS_CAPTURE" + std::to_string(i) + ";\n";
    else
      pieces_.inputs += "    " + std::string(kInterpolationModifiers[mode]) + declared;

    const bool distances = !r_.cullDistanceName.empty();
    const bool isClip = distances && sameName(f.semanticName, r_.clipDistanceName);
    const bool isCull = distances && sameName(f.semanticName, r_.cullDistanceName);
    // Clip and cull distances arrive under linkage names rather than as system values; they are
    // passed on when the pixel shader reads the matching system value.
    const bool readAsSystemValue = (isCull && cullRead_) || (isClip && clipRead_);
    // Otherwise a distance element ends in this stage: its values feed the tests or
    // SV_ClipDistance and need no interpolator. Forced coverage passes it on whenever it is
    // retained.
    if (retained && (!(isClip || isCull) || readAsSystemValue || forced_)) {
      if (routing) {
        pieces_.outputs += "    " + std::string(t) + " " + m + " : " + routing + ";\n";
      } else if (forced_) {
        // The corners carry values already interpolated at each corner, so
        // the rasterizer must pass them on without perspective.
        const bool interpolated = f.systemValue == kSystemValueNone && interpolatedMode(mode);
        // Corner values are weighted sums, so an interpolated attribute must be a float. A
        // low-precision one must have been widened, which happens in conservative mode alone.
        if (interpolated && (!isFloat || (!lp && lowPrecision))) return false;
        // Widening swaps the type at the front of the declaration: with t as "min16float",
        // "min16float4 member2 : TEXCOORD1;" loses its first ten characters and becomes "float4
        // member2 : TEXCOORD1;".
        pieces_.outputs += "    " +
                           std::string(interpolated ? "noperspective " : kInterpolationModifiers[mode]) +
                           (lp ? "float" + declared.substr(std::strlen(t)) : declared);
      } else {
        pieces_.outputs += "    " + std::string(kInterpolationModifiers[mode]) + declared;
      }
      // Routing is read from vertex 0 for all vertices, so the whole primitive goes to a single
      // layer and viewport.
      pieces_.copies += "o." + m + (routing ? "=v[0]." : "=input.") + m + ";\n";
      // Added in step with outputs, so the record starts with these values in declaration order. A
      // widened attribute is stored as a float.
      addField(sidecarField(f.semanticName, m, f.semanticIndex, f.systemValue,
                            lp ? kComponentFloat32 : f.componentType, c, false));
    }

    // In forced coverage a clip distance becomes a plane for the coverage code and is not written
    // to SV_ClipDistance.
    if (isClip && forced_) {
      if (!isFloat || f.minPrecision != kMinPrecisionDefault) return false;
      for (std::uint32_t k = 0; k < c; ++k) userPlane(m + component(c, k));
    } else if (isClip) {
      // Collects the components for declareClipDistances(), which runs after all outputs are
      // known.
      if (!isFloat || f.minPrecision != kMinPrecisionDefault) return false;
      for (std::uint32_t k = 0; k < c; ++k) clipValues_.push_back("input." + m + component(c, k));
    }
    if (isCull) {
      if (!isFloat) return false;
      // A primitive whose vertices all lie behind one cull plane is dropped.
      for (std::uint32_t k = 0; k < c; ++k) {
        // For component 1 of member3 in a line this writes "if (!(v[0].member3[1] >= 0.0f) &&
        // !(v[1].member3[1] >= 0.0f)) return;". The negated comparison makes a NaN distance count
        // as behind the plane, which "< 0" would not.
        pieces_.tests += "if (";
        for (std::uint32_t j = 0; j < primitive_.vertices; ++j)
          pieces_.tests +=
              (j ? " && !(v[" : "!(v[") + std::to_string(j) + "]." + m + component(c, k) + " >= 0.0f)";
        pieces_.tests += ") return;\n";
      }
    }
    return true;
  }

  /// The clip distances leave in vectors of up to four components, one
  /// semantic index each: a scalar per index is refused from index 2 on by
  /// some compilers, this form is taken by all for any count.
  void declareClipDistances() {
    // Six components give a float4 orqClip0 at SV_ClipDistance0 and a float2 orqClip1 at
    // SV_ClipDistance1. Components of different upstream outputs can land in the same vector.
    for (std::size_t first = 0; first < clipValues_.size(); first += kClipVectorWidth) {
      const std::size_t n = std::min(kClipVectorWidth, clipValues_.size() - first);
      const std::string j = std::to_string(first / kClipVectorWidth);
      const std::string type = n > 1 ? "float" + std::to_string(n) : std::string("float");
      pieces_.outputs += "    " + type + " orqClip" + j + " : SV_ClipDistance" + j + ";\n";
      std::string values;
      for (std::size_t k = 0; k < n; ++k) values += (k ? "," : "") + clipValues_[first + k];
      pieces_.copies += "o.orqClip" + j + "=" + type + "(" + values + ");\n";
    }
    // Stays 0 in forced coverage, where output() sends clip distances to userPlane() instead.
    s_.clipComponents = std::uint32_t(clipValues_.size());
  }

  // A scalar takes no subscript. k counts the packed components of the member, not the columns of
  // the signature register.
  static std::string component(std::uint32_t count, std::uint32_t k) {
    return count > 1 ? "[" + std::to_string(k) + "]" : std::string();
  }

  /// The attribute of a quad corner in line mode: interpolated along the
  /// clipped segment, or taken from the first vertex.
  bool lineStatement(const SignatureField& f, const std::string& m, std::uint32_t mode, bool isFloat) {
    // Flat values come from v[0]. The others are blended with t, the parameter along the
    // clip-space segment, or with n, the same point's parameter on screen; expandLine() declares
    // both.
    switch (f.systemValue) {
      case kSystemValuePosition:
        // The expansion needs one full-precision float4 position, so a partial, low-precision or
        // second one is refused.
        if (!isFloat || f.mask != 0xF || f.minPrecision != kMinPrecisionDefault || !pieces_.position.empty())
          return false;
        pieces_.position = m;
        break;
      case kSystemValueViewportArrayIndex:
        pieces_.viewport = m;
        break;
      case kSystemValueCullDistance:
        return false;
      default:
        break;
    }
    // Integers cannot be blended, and layer and viewport must be equal on all four corners, so
    // these are flat whatever their mode says.
    const bool flat = constantMode(mode) || f.systemValue == kSystemValueRenderTargetArrayIndex ||
                      f.systemValue == kSystemValueViewportArrayIndex || !isFloat;
    // The position gets a statement here like any other output; expandLine() pastes this text
    // first and then overwrites that member.
    pieces_.lines +=
        "o." + m + "=" +
        (flat ? "v[0]." + m
              : "lerp(v[0]." + m + ", v[1]." + m + ", " + (noPerspective(mode) ? "n" : "t") + ")") +
        ";\n";
    return true;
  }

  /// Forced coverage: the position and viewport members, and what a corner
  /// of the covering primitive writes of a retained output, weighted by the
  /// corner's barycentrics.
  bool cornerStatement(const SignatureField& f, const std::string& m, std::uint32_t mode, bool isFloat,
                       bool lp, bool retained) {
    // Real clip or cull system values are refused, as user planes come in through the named clip
    // element. The position gets no corner statement, because the coverage code receives its
    // member name and handles it itself.
    switch (f.systemValue) {
      case kSystemValueClipDistance:
      case kSystemValueCullDistance:
        return false;
      case kSystemValuePosition:
        if (!isFloat || f.mask != 0xF || f.minPrecision != kMinPrecisionDefault || !pieces_.position.empty())
          return false;
        pieces_.position = m;
        return true;
      case kSystemValueViewportArrayIndex:
        if (retained) pieces_.viewport = m;
        break;
      default:
        break;
    }
    if (!retained) return true;
    const std::uint32_t c = std::uint32_t(std::popcount(f.mask));
    // The conversion to float sits on each vertex's value, so the weighting already runs at 32
    // bits.
    const auto value = [&](std::uint32_t k) {
      const std::string read = "v[" + std::to_string(k) + "]." + m;
      return lp ? "float" + (c > 1 ? std::to_string(c) : std::string()) + "(" + read + ")" : read;
    };
    const bool point = primitive_.vertices == 1;
    std::string& out = pieces_.corners;
    out += "o." + m + "=" + value(0);
    // A point has nothing to blend and flat values come from vertex 0. A point attribute with
    // perspective is still multiplied by "reciprocal", so that it leaves in the same form as the
    // homogeneous sums of the other primitives.
    if (point || constantMode(mode) || !isFloat || f.systemValue == kSystemValueRenderTargetArrayIndex ||
        f.systemValue == kSystemValueViewportArrayIndex) {
      if (point && perspectiveMode(mode)) out += "*reciprocal";
    } else {
      const std::string w = noPerspective(mode) ? "affine" : "homogeneous";
      // For a line without perspective this gives
      // "o.member2=v[0].member2*affine.x+v[1].member2*affine.y;", and a triangle adds the third
      // vertex with ".z". These weights have to be in scope where the coverage code pastes the
      // statements.
      out += "*" + w + ".x+" + value(1) + "*" + w + ".y";
      if (primitive_.vertices == 3) out += "+" + value(2) + "*" + w + ".z";
    }
    out += ";\n";
    return true;
  }

  /// A user clip distance component: a primitive with a NaN distance is
  /// dropped, the others are clipped against (or, conservatively, tested
  /// with) the distance at each vertex.
  void userPlane(const std::string& read) {
    // The argument already carries its subscript, such as "member3[1]"; this puts the vertex in
    // front of it.
    const auto at = [&](std::uint32_t j) { return "v[" + std::to_string(j) + "]." + read; };
    // One NaN among the vertices is enough to drop the primitive, unlike the cull test, where all
    // vertices must fail.
    pieces_.tests += "if(";
    for (std::uint32_t j = 0; j < primitive_.vertices; ++j)
      pieces_.tests += (j ? "||isnan(" : "isnan(") + at(j) + ")";
    pieces_.tests += ")return;\n";
    // The width follows the vertex count, so each lane of the expression is one vertex's distance
    // to this plane.
    switch (primitive_.vertices) {
      case 1:
        pieces_.userPlanes.push_back(at(0));
        break;
      case 2:
        pieces_.userPlanes.push_back("float2(" + at(0) + ", " + at(1) + ")");
        break;
      default:
        pieces_.userPlanes.push_back("float3(" + at(0) + ", " + at(1) + ", " + at(2) + ")");
        break;
    }
  }

  /// Appends a value to the projection record, after the ones declared
  /// before it.
  void addField(RasterSidecarField field) {
    // Without a sidecar plan there is no record, so callers may add fields unconditionally.
    RasterSidecarPlan* const plan = r_.sidecarPlan;
    if (!plan) return;
    // Offsets are in bytes at four per component, with no padding. After a float4 at 0 a float2
    // sits at 16 and leaves the stride at 24.
    field.recordOffset = plan->replayWire.stride;
    plan->replayWire.stride += 4 * field.componentCount;
    plan->fields.push_back(std::move(field));
  }

  /// The stream-output captures: one member per capture and what each
  /// corner copies into it.
  bool captureMembers() {
    // Captures are declared nointerpolation and copied from "v[corner]", so each corner carries an
    // untouched vertex value. The name "corner" must exist where the copies are pasted.
    for (std::uint32_t i = 0; i < s_.captures.size(); ++i) {
      const ConservativeStreamCapture& capture = s_.captures[i];
      if (capture.fieldIndex >= s_.upstream.size()) return false;
      const SignatureField& f = s_.upstream[capture.fieldIndex];
      const char* const type = f.componentType == kComponentUint32   ? "uint"
                               : f.componentType == kComponentSint32 ? "int"
                                                                     : "float";
      const auto cw = std::uint32_t(std::popcount(capture.capturedMask));
      const std::string vector = cw > 1 ? type + std::to_string(cw) : std::string(type);
      const std::string member = "orqSO" + std::to_string(i);
      pieces_.captureDeclarations +=
          "    nointerpolation " + vector + " " + member + " : " + capture.captureName + "0;\n";
      std::string& copy = pieces_.captureCopies;
      copy += "o." + member + "=" + (cw > 1 ? vector + "(" : std::string());
      const std::uint32_t count = std::uint32_t(std::popcount(f.mask));
      std::uint32_t position = 0;
      bool first = true;
      for (std::uint32_t bit = 0; bit < 4; ++bit) {
        // position advances for each declared component, captured or not. With a field mask of x,
        // y, w and a capture of y, w, x moves it to 1, y reads [1], z is skipped and w reads [2].
        if (!(f.mask >> bit & 1)) continue;
        if (capture.capturedMask >> bit & 1) {
          copy += (first ? "v[corner].member" : ",v[corner].member") + std::to_string(capture.fieldIndex) +
                  component(count, position);
          first = false;
        }
        ++position;
      }
      copy += cw > 1 ? ");\n" : ";\n";
    }
    return true;
  }

  /// The values the pixel shader reads that the rasterizer cannot give it.
  bool rasterValues() {
    std::unordered_map<std::string, std::uint32_t> byName;
    // The first output with a given semantic wins; the index found is also the number in its
    // member name.
    for (std::uint32_t i = 0; i < s_.upstream.size(); ++i)
      byName.emplace(semanticKey(s_.upstream[i].semanticName, s_.upstream[i].semanticIndex), i);
    std::uint32_t i = 0;
    for (const RasterInputProjection& p : *r_.projections) {
      const std::string member = "orqRaster" + std::to_string(i++);
      if (p.interpolationMode > kLastInterpolationMode || !identifier(p.projectedName)) return false;
      const std::uint32_t expected = rasterComponentType(p.componentType);
      // 16-bit values are accepted in conservative mode alone, so elsewhere a low-precision source
      // fails the width comparison or the precision check below.
      if (expected == 0 || (sixteenBit(p.componentType) && !r_.conservative)) return false;
      std::string type;
      if (!p.barycentric) {
        const auto it = byName.find(semanticKey(p.semanticName, p.semanticIndex));
        // The requested vertex must exist in this primitive: vertex 2 is valid for a triangle but
        // not for a line.
        if (it == byName.end() || p.vertex >= primitive_.vertices) return false;
        const SignatureField& f = s_.upstream[it->second];
        bool lowPrecision = f.nativeLowPrecision;
        if (f.minPrecision != kMinPrecisionDefault) {
          if (!r_.conservative) return false;
          lowPrecision = true;
        }
        const std::uint32_t count = std::uint32_t(std::popcount(f.mask));
        const char* const t = signatureFieldType(f);
        // The source must agree with the request in width and type, and sourceColumn counts packed
        // components, so column 2 needs at least three bits in the mask.
        if (lowPrecision != sixteenBit(p.componentType) || f.mask == 0 || p.sourceColumn >= count ||
            f.componentType != expected || !t)
          return false;
        type = t;
        pieces_.rasterStatements.push_back("o." + member + "=v[" + std::to_string(p.vertex) + "].member" +
                                           std::to_string(it->second) + component(count, p.sourceColumn) +
                                           ";\n");
        pieces_.barycentric.push_back(false);
      } else {
        // Barycentrics are a full-precision float3 and need an interpolating mode. For lines they
        // are given in conservative mode alone.
        if (p.componentType != numberOf(ComponentType::f32) || !interpolatedMode(p.interpolationMode) ||
            (primitive_.vertices == 2 && !r_.conservative))
          return false;
        type = "float3";
        // In forced coverage the corner's weights are the barycentrics themselves. Otherwise the
        // statement is left open, since its value differs for each vertex.
        pieces_.rasterStatements.push_back(
            forced_ ? "o." + member + "=" + (noPerspective(p.interpolationMode) ? "affine" : "homogeneous") +
                          ";\n"
                    : "o." + member + "=float3(");
        pieces_.barycentric.push_back(!forced_);
      }
      // Both kinds of statement join the corner text here; reemitVertices() does not run in forced
      // coverage.
      if (forced_) pieces_.corners += pieces_.rasterStatements.back();
      // Forced corners carry weights computed beforehand, so the rasterizer must not apply
      // perspective to them again.
      const char* const modifier =
          forced_ && p.barycentric ? "noperspective " : kInterpolationModifiers[p.interpolationMode];
      pieces_.raster +=
          "    " + std::string(modifier) + type + " " + member + " : " + p.projectedName + "0;\n";
      // A vertex value is one scalar and barycentrics take three components, so a record grows by
      // 4 or 12 bytes for each entry.
      pieces_.rasterFields.push_back(
          sidecarField(p.projectedName, member, 0, 0, expected, p.barycentric ? 3u : 1u, false));
    }
    return true;
  }

  // The order matters: the clip polygon members and then the raster fields enter the plan, after
  // which projectionRecords() can use the final stride. Both happen before any body text is
  // written.
  bool assemble() {
    std::string& h = s_.hlsl;
    const bool lineEndpoints = r_.lineMode && !r_.lineEndpointsName.empty();
    h += "struct ORQ_Output {\n" + pieces_.outputs + pieces_.captureDeclarations;
    if (s_.primitiveRead) h += "    uint orqPrimitive : SV_PrimitiveID;\n";
    if (lineEndpoints)
      h += "    nointerpolation float4 orqLineEndpoints : " + std::string(r_.lineEndpointsName) + "0;\n";
    if (forced_) clipPolygonMembers();
    if (r_.validityOutput) h += "    uint orqValidity : " + s_.markerSemantic + "0;\n";
    h += pieces_.raster + "};\n";
    // Runs after clipPolygonMembers() has added its fields; nothing may be added once the record
    // code is generated from the offsets.
    for (RasterSidecarField& field : pieces_.rasterFields) addField(std::move(field));
    if (r_.sidecarPlan) {
      if (!projectionRecords()) return false;
      h += kRecordBuffer;
      // With a plan the geometry stage streams a position and a record number, while the
      // attributes travel through the record buffer and are loaded by the replay shader.
      h += "struct ORQ_Token { float4 position : SV_Position; nointerpolation uint record : ";
      h += kCaptureTokenSemantic;
      h += "0; };\n";
    }

    // When none of these holds, ORQ_Output serves as the input type too and vertices are appended
    // unchanged. reemitVertices() tests the same conditions for its share, so a new one belongs in
    // both.
    const bool ownInput = r_.lineMode || !r_.cullDistanceName.empty() || r_.validityOutput ||
                          r_.projections || s_.primitiveRead || forced_;
    if (ownInput) h += "struct ORQ_Input {\n" + pieces_.inputs + "};\n";
    const char* stream = primitive_.stream;
    // kViewportBuffer leaves its brace open so that members can be added; their order here sets
    // their offsets in the constant buffer. Both modes need a position and emit triangles whatever
    // the input primitive is.
    if (r_.lineMode || forced_) {
      if (pieces_.position.empty()) return false;
      h += std::string(kViewportBuffer) + (forced_ ? " float4 orqViewportDepth[16];" : "") +
           (r_.conservative ? " uint4 orqReservedSamplePattern; float4 orqConservativeDepthBias;" : "") +
           " };\n";
      if (forced_) appendForcedRasterSupport(h);
      stream = "TriangleStream";
    }

    // A line quad is a strip of four vertices. Forced coverage asks its helper, since the count
    // depends on banks and conservative mode.
    const std::uint32_t maxVertices = forced_ ? forcedRasterVertexCount(r_.twoBanks, r_.conservative)
                                      : r_.conservative ? 3
                                      : r_.lineMode     ? 4
                                                        : primitive_.vertices;
    const std::string count = std::to_string(primitive_.vertices);
    // Built once as a string because forcedCoverage() may have to place it after a helper
    // function.
    const std::string header = "[maxvertexcount(" + std::to_string(maxVertices) + ")]\nvoid main(" +
                               primitive_.text + (ownInput ? " ORQ_Input v[" : " ORQ_Output v[") + count +
                               "]" + (s_.primitiveRead ? ", uint primitive : SV_PrimitiveID" : "") +
                               ", inout " + stream + (r_.sidecarPlan ? "<ORQ_Token>" : "<ORQ_Output>") +
                               " s) {\n";
    if (forced_) {
      forcedCoverage(header);
      return true;
    }
    // The tests come first, so they return before any vertex is appended.
    h += header + pieces_.tests;
    if (r_.lineMode) {
      if (!expandLine()) return false;
    } else {
      reemitVertices();
    }
    h += "}\n";
    return true;
  }

  /// The clip polygon, the depth and 1/w planes and, conservatively, the
  /// per-pixel clip planes, each a member the pixel stage reads flat.
  void clipPolygonMembers() {
    std::string& h = s_.hlsl;
    const std::string name(r_.clipPolygonName);
    const std::uint32_t k = r_.userClipPlaneCount;
    // Two integers per polygon vertex, then the count and the bank.
    const std::uint32_t capacity = primitive_.vertices < 3 ? 8 : r_.conservative ? 18 : 18 + 2 * k;
    // The count always takes a slot and the bank one more when there are two banks: 19 or 20
    // integers for a conservative triangle.
    const std::uint32_t total = capacity + 1 + (r_.twoBanks ? 1 : 0);
    // Rounds capacity plus one up to whole groups of four. A triangle outside conservative mode
    // with one user plane has capacity 20 and a total of 21, giving widths 4, 4, 4, 4, 4 and 1.
    // Capacity is even, so a bank fits into the last member without needing another.
    for (std::uint32_t j = 0; j < (capacity + 4) / 4; ++j) {
      const std::uint32_t w = std::min(total - 4 * j, 4u);
      const std::string member = "orqClipPolygon" + std::to_string(j);
      h += "    nointerpolation int" + std::to_string(w) + " " + member + " : " + name + std::to_string(j) +
           ";\n";
      s_.clipPolygonWidths.push_back(w);
      // Marked sidecar-only: the value is stored in the record but the replay shader neither
      // declares nor loads it.
      addField(sidecarField(name, member, j, 0, kComponentSint32, w, true));
    }
    h += "    nointerpolation float3 orqDepthPlane : " + name + "_ZW0;\n";
    h += "    nointerpolation float3 orqReciprocalPlane : " + name + "_ZW1;\n";
    for (std::uint32_t j = 0; j < 2; ++j)
      addField(sidecarField(name + "_ZW", j == 0 ? "orqDepthPlane" : "orqReciprocalPlane", j, 0,
                            kComponentFloat32, 3, true));
    if (!r_.conservative) return;
    // Three floats per user plane, packed in fours across plane borders. Three planes make nine
    // floats, so the members are 4, 4 and 1 wide, the last declared as a plain float.
    for (std::uint32_t j = 0; j < (3 * k + 3) / 4; ++j) {
      const std::uint32_t remaining = 3 * k - 4 * j;
      const std::uint32_t w = std::min(remaining, 4u);
      const std::string member = "orqClipPlane" + std::to_string(j);
      h += "    nointerpolation " + (remaining == 1 ? std::string("float") : "float" + std::to_string(w)) +
           " " + member + " : " + name + "_CLIP" + std::to_string(j) + ";\n";
      addField(sidecarField(name + "_CLIP", member, j, 0, kComponentFloat32, w, true));
    }
  }

  /// The records' stores in the geometry stage and the replay vertex
  /// shader that loads them back.
  bool projectionRecords() {
    // Needs the complete field list, because the stride is written into the replay text as a
    // constant.
    const RasterSidecarPlan& plan = *r_.sidecarPlan;
    const std::uint32_t stride = plan.replayWire.stride;
    if (plan.fields.empty() || pieces_.position.empty() || stride == 0 || plan.name.empty()) return false;
    std::string loads;
    for (const RasterSidecarField& field : plan.fields) {
      const std::string x = field.componentCount > 1 ? std::to_string(field.componentCount) : std::string();
      const std::string target = "o." + field.memberName;
      const std::string address = "recordAddress+" + std::to_string(field.recordOffset) + "u";
      const char* const type = field.componentType == kComponentFloat32  ? "float"
                               : field.componentType == kComponentSint32 ? "int"
                                                                         : "uint";
      const bool unsignedField = field.componentType == kComponentUint32;
      // The conversion brings low-precision members to 32 bits, so that each component fills the
      // four bytes addField() reserved.
      const std::string value = std::string(type) + x + "(" + target + ")";
      // A float2 at offset 16 becomes
      // "orqProjectionRecords.Store2(recordAddress+16u,asuint(float2(o.member1)));". The loads
      // below use the same offset and undo the bit cast.
      recordStores_ += "orqProjectionRecords.Store" + x + "(" + address + "," +
                       (unsignedField ? value : "asuint(" + value + ")") + ");\n";
      if (field.sidecarOnly) continue;
      const std::string read = "orqProjectionRecords.Load" + x + "(" + address + ")";
      loads += target + "=" +
               (field.componentType == kComponentFloat32  ? "asfloat(" + read + ")"
                : field.componentType == kComponentSint32 ? "asint(" + read + ")"
                                                          : read) +
               ";\n";
    }
    // A record number of 0xffffffff puts the vertex at x=2, y=2 with w=1, outside the clip volume,
    // so a triangle of three such vertices is clipped away. Otherwise the address is the header
    // size plus record times stride: record 4 with stride 96 starts 384 bytes after the header.
    // The key is record/3, so records 3, 4 and 5 share key 1 as one triangle.
    s_.replay = "struct ORQ_ReplayOutput {\n" + pieces_.outputs + pieces_.raster +
                "    nointerpolation uint orqRecordKey : " + plan.name + "0;\n};\n" + kRecordBuffer +
                "ORQ_ReplayOutput main(uint record : ORQ_REPLAY0) { ORQ_ReplayOutput o=(ORQ_ReplayOutput)0;\n"
                "if(record==0xffffffffu){o." +
                pieces_.position +
                "=float4(2,2,0.5f,1); return o;}\n"
                "uint recordAddress=" +
                std::to_string(kProjectionRecordHeaderBytes) + "u+record*" + std::to_string(stride) + "u;\n" +
                loads + "o.orqRecordKey=record/3u; return o; }\n";
    return true;
  }

  /// The software rasterization body; with a capture it runs in a function
  /// of its own and main writes the corners it hands back.
  void forcedCoverage(const std::string& header) {
    std::string& h = s_.hlsl;
    const bool captured = capture(r_);
    // The function must stand before main in the text, so the header is held back until it has
    // been closed.
    if (captured) {
      openProjectionFunction(h, s_.primitiveRead, r_.twoBanks);
    } else {
      h += header;
    }
    // The tests use a bare return, so they leave whichever function is open here, which must
    // therefore return void.
    h += pieces_.tests;
    appendForcedRasterCoverage(h, pieces_.position, pieces_.viewport, pieces_.corners, pieces_.userPlanes,
                               primitive_.vertices == 1, primitive_.vertices == 2, r_.lineWidth, r_.depthClip,
                               s_.primitiveRead, r_.twoBanks, r_.conservative, r_.frontCounterClockwise,
                               r_.clampToDrawable, captured);
    if (!captured) {
      h += "}\n";
      return;
    }
    closeProjectionFunction(h);
    h += header;
    // Nothing is appended after this call, so the helper's text has to close main as well. A
    // stride of 0 goes with the absence of a record plan.
    appendProjectedCornerEmission(h, {.positionMember = pieces_.position,
                                      .primitiveRead = s_.primitiveRead,
                                      .twoBanks = r_.twoBanks,
                                      .captureStatements = pieces_.captureCopies,
                                      .recordStride = r_.sidecarPlan ? r_.sidecarPlan->replayWire.stride : 0,
                                      .recordStores = recordStores_});
  }

  void reemitVertices() {
    std::string& h = s_.hlsl;
    // True exactly when assemble() declared no ORQ_Input, in which case v[] already has the output
    // type.
    const bool asIs =
        r_.cullDistanceName.empty() && !r_.validityOutput && !r_.projections && !s_.primitiveRead;
    // The rest of an open "float3(" statement: the corner's barycentrics, the closing bracket and
    // the end of the line.
    static constexpr const char* kCorners[] = {"1,0,0);\n", "0,1,0);\n", "0,0,1);\n"};
    for (std::uint32_t j = 0; j < primitive_.vertices; ++j) {
      const std::string vertex = std::to_string(j);
      if (asIs) {
        h += "s.Append(v[" + vertex + "]);\n";
        continue;
      }
      h += "{ ORQ_Input input=v[" + vertex + "]; ORQ_Output o;\n" + pieces_.copies;
      if (s_.primitiveRead) h += "o.orqPrimitive=primitive;\n";
      if (r_.validityOutput) h += "o.orqValidity=1;\n";
      for (std::size_t k = 0; k < pieces_.rasterStatements.size(); ++k) {
        h += pieces_.rasterStatements[k];
        // For vertex 1 this completes "o.orqRaster0=float3(" to "o.orqRaster0=float3(0,1,0);".
        if (pieces_.barycentric[k]) h += kCorners[j < 2 ? j : 2];
      }
      h += "s.Append(o); }\n";
    }
    // Points form no strip, so there is nothing to restart.
    if (primitive_.vertices > 1) h += "s.RestartStrip();\n";
  }

  /// The line as a screen-aligned quad around the clipped segment.
  bool expandLine() {
    std::string& h = s_.hlsl;
    const std::string& position = pieces_.position;
    // a and b remain the unclipped ends. The clip text that follows must provide p and q, the
    // clipped ends, and lo and hi, their parameters between a and b.
    h += "float4 a=v[0]." + position + ", b=v[1]." + position + ";\n";
    appendLineClip(h, r_.depthClip, {});
    const std::string width = hlslFixed(r_.lineWidth);
    // A viewport index of 16 or more falls back to 0. delta is twice the distance in pixels,
    // because normalized coordinates span 2, and !(length2>0) drops both zero and NaN lengths. The
    // offset is half the width on each side: width 4 in a viewport 800 across gives 4/800=0.005,
    // which is 2 pixels.
    h += "uint viewport=" + (pieces_.viewport.empty() ? std::string("0") : "v[0]." + pieces_.viewport) +
         ";\nif(viewport>=16) viewport=0; float2 extent=orqViewports[viewport].xy * float2(1,-1);\n"
         "if(any(extent==0)) return; float2 delta=(q.xy/q.w - p.xy/p.w)*extent;\n"
         "float length2=dot(delta,delta); if(!(length2>0)) return;\n"
         "float2 offset=float2(-delta.y,delta.x)*rsqrt(length2)/extent*" +
         width + ";\n";
    // Corners 0 and 1 sit at the start and 2 and 3 at the end. n turns t into a screen-linear
    // parameter: with w going from 1 to 3, t=0.5 gives pos.w=2 and n=0.5*3/2=0.75.
    if (r_.lineEndpointsName.empty()) {
      h += "[unroll] for(uint k=0; k<4; ++k) { float t=k<2?lo:hi; float4 pos=k<2?p:q; float n=t*b.w/pos.w; "
           "ORQ_Output o;\n" +
           pieces_.lines;
    } else {
      h += "float2 origin=orqViewports[viewport].zw+orqViewports[viewport].xy*0.5f;\n"
           "float2 pa=origin+p.xy/p.w*extent*0.5f, pb=origin+q.xy/q.w*extent*0.5f;\n"
           "float2 direction=normalize(delta), normal=float2(-direction.y,direction.x);\n"
           "float axial=dot(abs(direction),float2(0.5f,0.5f));\n"
           "float radial=0.5f+dot(abs(normal),float2(0.5f,0.5f));\n"
           "float lineLength=sqrt(length2)*0.5f;\n"
           "offset=normal*radial*2.0f/extent;\n"
           "[unroll] for(uint k=0; k<4; ++k) { float u=k<2?-axial/lineLength:1.0f+axial/lineLength; "
           "float denominator=q.w+u*(p.w-q.w); "
           "float projected=denominator>0?u*p.w/denominator:(k<2?0.0f:1.0f); float t=lerp(lo,hi,projected); "
           "float4 pos=lerp(a,b,t); if(pos.w<=0){t=k<2?lo:hi;pos=k<2?p:q;} "
           "pos.xy=(lerp(pa,pb,u)-origin)*2.0f/extent*pos.w; float n=t*b.w/pos.w; ORQ_Output o;\n" +
           pieces_.lines + "o.orqLineEndpoints=float4(pa,pb);\n";
    }
    if (s_.primitiveRead) h += "o.orqPrimitive=primitive;\n";
    // Comes after pieces_.lines, which also assigns the position. Multiplying the offset by pos.w
    // cancels the later division by w, so the width is the same at both ends; k&1 picks the side.
    h += "o." + position + "=pos; o." + position +
         ".xy+=offset*pos.w*(k&1 ? -1.0f : 1.0f); s.Append(o); }\n" + "s.RestartStrip();\n";
    return true;
  }

  // Held by reference, so the request and the text must outlive the writer.
  const GeometryStreamRequest& r_;
  GeometryStreamText& s_;
  const Primitive primitive_;
  Pieces pieces_;
  // Filled from the pixel signature in conservative mode and empty otherwise, where output() keeps
  // everything without asking it.
  std::unordered_set<std::string> pixelInputs_;
  std::string layerName_;
  std::string viewportName_;
  const bool forced_;
  // Written by projectionRecords() and read by forcedCoverage(), which assemble() therefore calls
  // later.
  std::string recordStores_;
  bool clipRead_ = false;
  bool cullRead_ = false;
  /// The clip distances to write, one expression per component.
  std::vector<std::string> clipValues_;
  // The widest vector HLSL has.
  static constexpr std::size_t kClipVectorWidth = 4;
};

}  // namespace

bool writeGeometryStream(const GeometryStreamRequest& request, GeometryStreamText& text) {
  // Reset before any check, so a refused request does not leave an old plan behind, and addField()
  // starts from a stride of zero.
  if (RasterSidecarPlan* const plan = request.sidecarPlan) {
    *plan = {};
    plan->name = std::string(request.clipPolygonName) + "_KEY";
  }
  if (!legalCombination(request)) return false;
  // Runs after the combination check, so an illegal request leaves the caller's validity record as
  // it was.
  if (!request.sidecarPlan && request.validityOutput) *request.validityOutput = {};
  const auto primitive = primitiveOf(request.primitiveKind);
  if (!primitive || !request.upstream) return false;
  text.vertices = primitive->vertices;
  // On failure the text may be half written and should not be compiled.
  return Writer(request, text, *primitive).write();
}

// The output is cleared first, so it is empty when writing the text fails; the compile step runs
// only after a successful write.
bool geometryStreamVariant(const GeometryStreamRequest& request, Bytes& output) {
  output.clear();
  GeometryStreamText text;
  return writeGeometryStream(request, text) && compileGeometryStream(request, text, output);
}

bool geometryStreamVariant(const Bytes& upstream, std::uint32_t primitiveKind,
                           std::string_view cullDistanceName, const Bytes* pixel, Bytes& output,
                           std::string_view clipDistanceName,
                           const std::vector<std::uint32_t>* upstreamOutputOrder,
                           ShaderOutputWire* validityOutput, std::vector<RasterInputProjection>* projections,
                           const std::vector<RasterInputInterpolation>* interpolations, bool lineMode,
                           bool depthClip, float lineWidth, std::string_view lineEndpointsName,
                           std::string_view clipPolygonName, bool twoBanks, std::uint32_t userClipPlaneCount,
                           bool upstreamIsGeometry, bool conservative, bool frontCounterClockwise,
                           bool clampToDrawable, const StreamOutputWire* streamOutput, bool projectCorners,
                           RasterSidecarPlan* sidecarPlan) {
  // Designated initializers must follow the member order of the record, so a new argument has to
  // be placed alike in both.
  const GeometryStreamRequest request{.upstream = &upstream,
                                      .primitiveKind = primitiveKind,
                                      .cullDistanceName = cullDistanceName,
                                      .pixel = pixel,
                                      .clipDistanceName = clipDistanceName,
                                      .upstreamOutputOrder = upstreamOutputOrder,
                                      .validityOutput = validityOutput,
                                      .projections = projections,
                                      .interpolations = interpolations,
                                      .lineMode = lineMode,
                                      .depthClip = depthClip,
                                      .lineWidth = lineWidth,
                                      .lineEndpointsName = lineEndpointsName,
                                      .clipPolygonName = clipPolygonName,
                                      .twoBanks = twoBanks,
                                      .userClipPlaneCount = userClipPlaneCount,
                                      .upstreamIsGeometry = upstreamIsGeometry,
                                      .conservative = conservative,
                                      .frontCounterClockwise = frontCounterClockwise,
                                      .clampToDrawable = clampToDrawable,
                                      .streamOutput = streamOutput,
                                      .projectCorners = projectCorners,
                                      .sidecarPlan = sidecarPlan};
  return geometryStreamVariant(request, output);
}

}  // namespace orq::ddi
