// The routing table of the variant builder: for each kind, the passes that
// rewrite the disassembly, in order and with the arguments its parameter word
// and inputs give them, the result flags, and the optimiser list the result
// needs. A pass that is not built yet makes its kind not producible.
#include "driver/shader/shader-variant-routes.h"

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"

#include <iterator>
#include <utility>

namespace orq::ddi {
namespace {

// The result bit of the work-graph kinds saying the library was inspected,
// or for the sharing kind, is ready for the host.
constexpr std::uint32_t kLibraryInspected = 0x40000000;

using detail::contains;

using Stage = ShaderStage;

// Precondition: `index` is below 32, since a wider shift of a 32-bit word is undefined. For word
// 0x28, indexes 3 and 5 give true and index 4 gives false.
bool bit(std::uint32_t word, unsigned index) {
  return (word >> index) & 1;
}

// A refusal becomes the definitive answer, so a route whose pass may refuse only for the moment
// has to return `failed` itself instead.
RouteResult rewrittenIf(bool applied) {
  return applied ? RouteResult::rewritten : RouteResult::notProducible;
}

/// The current text of a chain of passes: the disassembly until a pass
/// rewrites it, then the last output. Two buffers serve the whole chain.
class TextChain {
 public:
  // Keeps a view, not a copy: the disassembly must outlive the chain.
  explicit TextChain(std::string_view text) : current_(text) {}

  // Fetch this again after each successful step and do not use it after take(), because the
  // buffers behind the view change places.
  std::string_view text() const { return current_; }
  bool changed() const { return changed_; }

  /// Runs `pass`(current text, output); its output becomes the current text
  /// when it returns true.
  template <class Pass>
  bool step(Pass&& pass) {
    // A refused pass may have left partial text here, and the next one must start with an empty
    // output.
    scratch_.clear();
    // On refusal the current text and the held output stay as they were, so the following pass
    // continues from the last good text.
    if (!pass(current_, scratch_)) return false;
    // The pass may have been reading `held_` through `current_`, so its output went to the other
    // buffer and replaces the held one only now that the pass has returned.
    held_.swap(scratch_);
    // The swap moved the contents, so the view must be pointed at the held buffer again.
    current_ = held_;
    changed_ = true;
    return true;
  }
  /// A pass that only takes the text.
  bool step(TextPass pass) {
    // A null pass counts as one that does not apply. The capturing lambda cannot convert to a
    // TextPass, so this call reaches the template overload and does not recurse.
    return pass && step([pass](std::string_view text, std::string& out) { return pass(text, out); });
  }

  /// The last output; empty when nothing changed.
  std::string take() { return std::move(held_); }

 private:
  // Views either the caller's disassembly or `held_`. A copied chain would still view the buffer
  // of its source, so keep a chain where it was created.
  std::string_view current_;
  std::string held_;
  std::string scratch_;
  // Kept apart from the held text because a pass may return true with an empty output, which still
  // counts as a change.
  bool changed_ = false;
};

/// A kind whose one pass takes only the text.
template <TextPass VariantPasses::*pass>
RouteResult textPassRoute(VariantBuild& b) {
  // The table member is a template argument, but its pointer is read for each build, so an entry
  // left null makes the kind not producible.
  const TextPass run = b.passes.*pass;
  return rewrittenIf(run && run(b.text, b.out));
}

RouteResult queryInstrumentation(VariantBuild& b) {
  const auto run = b.passes.instrumentQuery;
  if (!run) return RouteResult::notProducible;
  const std::uint32_t p = b.request.parameter;
  std::uint32_t bits = 0;
  // Bit 1 is inverted: vertices are captured unless it is set. Parameter 0 therefore captures
  // vertices without counting undiscarded ones, while 0x3 counts and does not capture.
  if (!run(b.text, b.request.stage, b.out, &bits, bit(p, 0), !bit(p, 1), {}, {}, {}, bit(p, 2), bit(p, 3),
           bit(p, 4), b.request.streamOutput, bit(p, 5)))
    return RouteResult::notProducible;
  b.flags = bits;
  // Captures change what the shader outputs: the compiler's finalisation
  // recomputes the signatures.
  const bool geometryCapture =
      b.request.stage == Stage::Geometry && ((bits & 0xF00000) || b.request.streamOutput);
  // The result bits are read together with the stage: 0x80 selects the optimiser for mesh shaders
  // only, as 0xF00000 does for geometry shaders only.
  const bool meshCapture = b.request.stage == Stage::Mesh && (bits & 0x80);
  // This kind is validated only when optimised, so leaving the list null also makes validation
  // unnecessary for plain counting.
  b.optimizer = geometryCapture || meshCapture ? &kOptimizerListE : nullptr;
  return RouteResult::rewritten;
}

// Runs every legalization that applies as one chain, each pass reading the output of those before
// it, and records one or more result bits per applied pass. A pass that does not apply is skipped.
// Only the transcendental and mesh row passes can fail the whole kind, when they report that the
// shader needs them and yet do not apply.
RouteResult nativeLegalization(VariantBuild& b) {
  const VariantPasses& p = b.passes;
  const Stage stage = b.request.stage;
  TextChain chain(b.text);
  std::uint32_t bits = 0;
  // Sets the bit only when the pass rewrote the text; a null or refusing pass leaves both the text
  // and the bits alone.
  auto plain = [&](TextPass pass, std::uint32_t chainBit) {
    if (chain.step(pass)) bits |= chainBit;
  };

  plain(p.legalizeRawGather, 0x400);
  plain(p.legalizeTextureOffsets, 0x8000);
  plain(p.scalarizeRawBuffer, 0x1);
  plain(p.legalizeLegacyHalf, 0x2);
  plain(p.legalizeDoubleArithmetic, 0x200);
  if (p.legalizePreservedArithmetic) {
    bool mul = false, add = false;
    // What the pass reports in `mul` and `add` counts only when its output was taken. Both
    // together give 0x104.
    if (chain.step([&](std::string_view text, std::string& out) {
          return p.legalizePreservedArithmetic(text, out, mul, add);
        }))
      bits |= (mul ? 0x4u : 0u) | (add ? 0x100u : 0u);
  }
  plain(p.legalizePreservedDivisionMad, 0x2000);
  if (p.legalizeTranscendentalSpecialValues) {
    bool required = false;
    const bool applied = chain.step([&](std::string_view text, std::string& out) {
      return p.legalizeTranscendentalSpecialValues(text, out, required);
    });
    // A shader that calls IsNormal cannot run without this pass: the flag
    // tells the publisher so even when the chain fails.
    if (required) b.flagsAtOnce |= 0x20000;
    // A required rewrite reports 0x24000, which is 0x4000 for the applied pass plus the 0x20000
    // already raised at once; an optional one reports 0x4000 alone.
    if (applied) bits |= required ? 0x24000u : 0x4000u;
    // Stops as a transient failure, so that the missing rewrite is not recorded as a definitive
    // answer.
    if (required && !applied) return RouteResult::failed;
  }
  if (stage == Stage::Pixel) plain(p.hoistInputDerivative, 0x8);
  plain(p.legalizeIntegerIntrinsics, 0x1000);
  plain(p.legalizeIntegerDivision, 0x10);
  // Fixes the view index to 0 here; the view instance kind runs the same pass with the index from
  // its parameter.
  if (p.specializeViewId && chain.step([&](std::string_view text, std::string& out) {
        return p.specializeViewId(text, stage, 0, out);
      }))
    bits |= 0x20;
  if (stage == Stage::Pixel) {
    plain(p.legalizeEmptyWaveReadFirst, 0x40);
    plain(p.legalizeSampleHelper, 0x80);
    plain(p.legalizeLegacyRovLoop, 0x800);
  } else if (stage == Stage::Mesh && p.projectMeshOutputRows) {
    bool needed = false;
    const bool applied = chain.step(
        [&](std::string_view text, std::string& out) { return p.projectMeshOutputRows(text, out, needed); });
    // Raised before the outcome is known, so the need is reported even when the next lines fail
    // the build.
    if (needed) b.flagsAtOnce |= 0x10000;
    if (applied) bits |= 0x10000;
    if (needed && !applied) return RouteResult::failed;
  }

  // The bits decide, not whether the chain changed: a rewrite that reports no bit does not make
  // the variant producible by itself.
  if (bits == 0) return RouteResult::notProducible;
  b.flags = bits;
  b.out = chain.take();
  // The two tested bits cannot meet, since 0x10000 is set for mesh shaders only and 0x800 for
  // pixel shaders only. Other rewrites go without the optimiser.
  b.optimizer = (bits & 0x10000) ? &kOptimizerListG : (bits & 0x800) ? &kOptimizerListF : nullptr;
  return RouteResult::rewritten;
}

RouteResult atomic64(VariantBuild& b) {
  const auto run = b.passes.legalizeAtomic64;
  bool lockAdded = false;
  if (!run || !run(b.text, b.request.stage, b.out, lockAdded)) return RouteResult::notProducible;
  b.flags = lockAdded ? 1 : 0;
  // The parameter does not reach the pass; it only chooses the optimiser list, so both choices
  // rewrite the text alike.
  b.optimizer = b.request.parameter != 0 ? &kOptimizerListD : &kOptimizerListB;
  return RouteResult::rewritten;
}

RouteResult workGraphLibrary(VariantBuild& b) {
  // Inspection is independent of the rewrite below: its answer goes to `flagsAtOnce` and stands
  // even when no double arithmetic needs legalizing. A library with node shaders and no need for
  // sharing reports 0x60000000, and one with both reports 0xE0000000.
  if (const auto inspect = b.passes.inspectWorkGraphLibrary) {
    bool hasNodeShaders = false, needsSharing = false;
    if (inspect(b.text, hasNodeShaders, needsSharing))
      b.flagsAtOnce =
          std::uint32_t(needsSharing) << 31 | std::uint32_t(hasNodeShaders) << 29 | kLibraryInspected;
  }
  const auto legalize = b.passes.legalizeDoubleArithmetic;
  if (!legalize || !legalize(b.text, b.out)) return RouteResult::notProducible;
  // The same bit that the native legalization reports for this pass.
  b.flags = 0x200;
  return RouteResult::rewritten;
}

RouteResult fixedSampleCount(VariantBuild& b) {
  const auto run = b.passes.specializeRasterSampleCount;
  return rewrittenIf(run && run(b.text, b.request.parameter, b.out));
}

RouteResult attachmentPruned(VariantBuild& b) {
  const auto run = b.passes.pruneAttachmentOutput;
  std::uint32_t pruned = 0;
  if (!run || !run(b.text, b.request.parameter, b.out, pruned)) return RouteResult::notProducible;
  b.flags = pruned;
  return RouteResult::rewritten;
}

RouteResult computeLod(VariantBuild& b) {
  const auto run = b.passes.legalizeComputeLod;
  // Without binding keys there is nothing to hand the pass by reference, so the kind is not
  // producible.
  return rewrittenIf(run && b.request.bindingKeys && run(b.text, *b.request.bindingKeys, b.out));
}

// Projects the cull distances first and then, for a nonzero parameter, rewrites the linkage of
// that result with the parameter as mask.
RouteResult distanceAttributes(VariantBuild& b) {
  const VariantRequest& r = b.request;
  const auto project = b.passes.projectCullDistance;
  if (!project || !project(b.text, r.stage, r.firstName, r.secondName, b.out, r.parameter))
    return RouteResult::notProducible;
  // The order is taken from the original disassembly, not from the projected text, and goes back
  // through the request.
  if (r.rowOrder && !shaderSignatureOrder(b.text, true, *r.rowOrder)) return RouteResult::failed;
  if (r.parameter == 0) return RouteResult::rewritten;
  // Without the linkage pass the projection already in `out` is dropped, because a nonzero
  // parameter needs both rewrites.
  const auto link = b.passes.projectViewLinkage;
  if (!link) return RouteResult::notProducible;
  const std::string prefix = std::string(r.firstName) + "_ROUTING";
  std::string linked;
  // Writes to a separate string because the pass is still reading `out`.
  if (!link(b.out, r.parameter, prefix, linked, nullptr, nullptr)) return RouteResult::failed;
  // An empty output with success means the linkage needed no change, so the projected text stays.
  if (!linked.empty()) b.out = std::move(linked);
  return RouteResult::rewritten;
}

RouteResult mipMetadata(VariantBuild& b) {
  const VariantRequest& r = b.request;
  TextChain chain(b.text);
  // The results of both steps are ignored on purpose: a pass that does not apply leaves the chain
  // as it was, and the mip pass reads whatever text is current.
  chain.step(b.passes.legalizeRawGather);
  chain.step(b.passes.legalizeTextureOffsets);
  bool needsFinalize = false;
  bool mipped = false;
  if (r.bindingKeys && r.mipRanges && b.passes.legalizeMipMetadata)
    mipped = b.passes.legalizeMipMetadata(chain.text(), *r.mipRanges, *r.bindingKeys, r.feedbackSamplers,
                                          r.parameter, b.out, needsFinalize);
  // When the mip pass does not run or apply, the earlier rewrites alone still make a variant. The
  // assignment also replaces anything a refusing pass left in `out`.
  if (!mipped) {
    if (!chain.changed()) return RouteResult::notProducible;
    b.out = chain.take();
  }

  // Tells whether at least one range has the given field set; absent ranges count as none.
  auto anyRange = [&](std::uint8_t MipDescriptorRange::*field) {
    if (!r.mipRanges) return false;
    for (const auto& range : *r.mipRanges)
      if (range.*field) return true;
    return false;
  };
  const bool converted = convertedFromLegacy(b.text);
  // List E is tested first and wins when the conditions for both lists hold. The shader features
  // are looked up in the original disassembly, not in the rewritten text.
  if (needsFinalize ||
      (contains(b.text, "@dx.op.checkAccessFullyMapped") && anyRange(&MipDescriptorRange::residency)) ||
      converted)
    b.optimizer = &kOptimizerListE;
  else if ((anyRange(&MipDescriptorRange::multisample) &&
            (contains(b.text, "@dx.op.textureStoreSample.") || contains(b.text, "RWTexture2DMS"))) ||
           (r.feedbackSamplers && contains(b.text, "@dx.op.writeSamplerFeedback")))
    b.optimizer = &kOptimizerListA;
  else
    b.optimizer = nullptr;
  return RouteResult::rewritten;
}

RouteResult rasterInputPlan(VariantBuild& b) {
  const VariantRequest& r = b.request;
  // Both vectors are passed by reference, so they must exist before the call.
  if (!r.projections || !r.interpolations) return RouteResult::failed;
  const auto plan = b.passes.rasterInputProjectionPlan;
  // Parameter 1 sets the first option and 2 the second; other values set neither. A pass that is
  // not built answers false, and the route still ends as analyzed.
  b.analysisResult =
      plan && plan(b.text, *r.projections, *r.interpolations, r.parameter == 1, r.parameter == 2);
  return RouteResult::analyzed;
}

RouteResult rasterInputProjection(VariantBuild& b) {
  const VariantRequest& r = b.request;
  if (!r.projections) return RouteResult::notProducible;
  // Parameter 2 rebinds with the projections read-only. Other values project, with the option off
  // for 0 and on for the rest, and that pass may change the projections.
  if (r.parameter == 2) {
    const auto rebind = b.passes.rebindRasterInput;
    return rewrittenIf(rebind && rebind(b.text, *r.projections, b.out));
  }
  const auto project = b.passes.projectRasterInput;
  return rewrittenIf(project && project(b.text, *r.projections, b.out, r.parameter != 0));
}

RouteResult hullInputCount(VariantBuild& b) {
  const auto run = b.passes.projectHullInputCount;
  return rewrittenIf(run && run(b.text, b.request.parameter, b.out));
}

// Specializes the view index, then projects the linkage, then routes the view location, each on
// the text the previous step left. The last two run only when requested, and the variant exists if
// at least one step rewrote the text.
RouteResult viewInstance(VariantBuild& b) {
  const VariantRequest& r = b.request;
  const VariantPasses& p = b.passes;
  if (!p.specializeViewId) return RouteResult::notProducible;
  // Taken from the original disassembly, because a successful specialization may remove the calls.
  const bool callsViewId = contains(b.text, "@dx.op.viewID.i32");
  TextChain chain(b.text);
  chain.step([&](std::string_view text, std::string& out) {
    return p.specializeViewId(text, r.stage, r.parameter, out);
  });

  if (r.linkageMask != 0) {
    // The shader reads the view index but could not be specialized, so linkage must not be built
    // on text that still depends on it.
    if (!chain.changed() && callsViewId) return RouteResult::failed;
    if (!p.projectViewLinkage) return RouteResult::notProducible;
    // The mask decides the direction of `rowOrder`: with 1 it is filled here from the original
    // signature, with 2 it is handed to the pass as input, and with other values it is not used.
    if (r.linkageMask == 1 && r.rowOrder && !shaderSignatureOrder(b.text, false, *r.rowOrder)) {
      // Leaves the caller an empty order rather than a partly filled one.
      r.rowOrder->clear();
      return RouteResult::failed;
    }
    const std::vector<std::uint32_t>* downstreamOrder = r.linkageMask == 2 ? r.rowOrder : nullptr;
    std::string linked;
    if (!p.projectViewLinkage(chain.text(), r.linkageMask, r.linkagePrefix, linked, r.linkageResult,
                              downstreamOrder))
      return RouteResult::failed;
    if (!linked.empty()) {
      // Enters the finished linkage text into the chain as if a pass had produced it, so that
      // routing continues from it.
      chain.step([&](std::string_view, std::string& out) {
        out.swap(linked);
        return true;
      });
      // Set only when the linkage pass really changed the text; otherwise the caller's value
      // stays.
      if (r.usesViewId) *r.usesViewId = true;
    }
  }

  if (r.viewLocation) {
    if (!chain.changed() && callsViewId) return RouteResult::failed;
    const auto route = p.projectViewRouting;
    if (!route) return RouteResult::notProducible;
    if (!chain.step([&](std::string_view text, std::string& out) {
          return route(text, r.stage, *r.viewLocation, r.rasterizedStream, r.downstreamLinkage, r.routingName,
                       r.streamOutput, out);
        }))
      return RouteResult::failed;
  }

  if (!chain.changed()) return RouteResult::notProducible;
  b.out = chain.take();
  // Specializing the view index alone needs no optimiser; a linkage or routing request does, even
  // if the linkage pass changed nothing.
  b.optimizer = r.viewLocation || r.linkageMask ? &kOptimizerListA : nullptr;
  return RouteResult::rewritten;
}

RouteResult streamOutputMarker(VariantBuild& b) {
  const auto run = b.passes.markStreamOutput;
  std::uint32_t row = 0;
  if (!run || !run(b.text, b.out, row)) return RouteResult::notProducible;
  // The flags of this kind carry the row reported by the pass, not a set of bits.
  b.flags = row;
  return RouteResult::rewritten;
}

RouteResult streamOutputInstance(VariantBuild& b) {
  const auto run = b.passes.projectStreamOutputInstance;
  if (!run || !run(b.text, b.out)) return RouteResult::notProducible;
  // Success with an empty output means the shader already fits, and that answer is definitive,
  // unlike the one of forced coverage.
  return b.out.empty() ? RouteResult::producedEmpty : RouteResult::rewritten;
}

RouteResult lineCoverage(VariantBuild& b) {
  const VariantRequest& r = b.request;
  const std::uint32_t p = r.parameter;
  const auto line = b.passes.projectLineCoverage;
  if (!line) return RouteResult::notProducible;
  std::string covered;
  // True for the low three bits 2 and 3, whose forced coverage must be in the text before the line
  // pass runs.
  if ((p & 6) == 2) {
    // Lines drawn as quads with forced coverage: the pixel shader first
    // computes its coverage in intrinsic mode.
    const auto force = b.passes.projectForcedTriangleCoverage;
    if (!force) return RouteResult::notProducible;
    bool sampleFrequency = false;
    // Uses one sample and takes only the driver sample pattern from the parameter, bit 3. The
    // reported sample frequency is not passed on.
    if (!force(b.text, {}, false, 0, false, bit(p, 3), false, covered, sampleFrequency, false, false, false,
               1, false, false, false, nullptr))
      return RouteResult::failed;
  }
  // Views the local string when the first pass wrote text, so that string must live until the line
  // pass returns.
  const std::string_view source = covered.empty() ? b.text : std::string_view(covered);
  const bool maskCoverage = (p & 6) == 2 || (p & 6) == 4;
  const std::uint32_t low = p & 7;
  // By the low three bits: 1 scales alpha only, 2 and 5 scale alpha and mask coverage, 3 and 4
  // only mask coverage, and 0, 6 and 7 do neither.
  const bool scaleAlpha = low == 1 || low == 2 || low == 5;
  return rewrittenIf(line(source, r.firstName, maskCoverage, scaleAlpha, b.out));
}

RouteResult workGraphSharing(VariantBuild& b) {
  const auto run = b.passes.legalizeWorkGraphSharing;
  if (!run) return RouteResult::notProducible;
  bool helpers = false;
  // Unlike in most routes, a refusal is transient here, because "nothing to do" is reported as
  // success with an empty output.
  if (!run(b.text, b.out, helpers)) return RouteResult::failed;
  // Library services read from bit 30 that the library is ready: at once
  // when it needs nothing, and only with its built container when it was
  // rewritten, so a rewrite lost in the compiler steps is no success.
  if (b.out.empty()) {
    b.flagsAtOnce = kLibraryInspected;
    return RouteResult::notProducible;
  }
  b.flags = kLibraryInspected;
  // Record-atomic helpers must be inlined before the library is emitted.
  b.optimizer = helpers ? &kOptimizerListC : &kOptimizerListATail;
  return RouteResult::rewritten;
}

RouteResult forcedCoverage(VariantBuild& b) {
  const VariantRequest& r = b.request;
  const std::uint32_t p = r.parameter;
  const auto run = b.passes.projectForcedTriangleCoverage;
  if (!run) return RouteResult::notProducible;
  bool sampleFrequency = false;
  // Bits 6 to 9 hold the clip distance count, 0 to 15, and bits 10 to 15 the sample count, 0 to
  // 63. Parameter 0x1085 gives two clip distances and four samples, allows sample shading (bit 0)
  // and takes the driver sample pattern (bit 2).
  if (!run(b.text, r.firstName, bit(p, 0), (p >> 6) & 0xF, bit(p, 1), bit(p, 2), bit(p, 3), b.out,
           sampleFrequency, bit(p, 4), bit(p, 5), bit(p, 31), (p >> 10) & 0x3F, bit(p, 30), bit(p, 29),
           bit(p, 28), r.sidecarPlan))
    return RouteResult::notProducible;
  // Set before the empty check, so the sample frequency is also reported when the text needs no
  // change.
  b.flags = sampleFrequency ? 1 : 0;
  if (b.out.empty()) return RouteResult::producedEmptyTransient;
  // Bit 31, the conservative mode, needs a different list from the other modes.
  b.optimizer = bit(p, 31) ? &kOptimizerListE : &kOptimizerListA;
  return RouteResult::rewritten;
}

RouteResult geometryCompose(VariantBuild& b) {
  const auto* second = b.request.secondShader;
  // Rejects an absent, empty or oversized second container before the compiler sees it.
  if (!second || second->empty() || second->size() > kMaxContainerSize) return RouteResult::failed;
  const auto compose = b.passes.composeGeometryProjection;
  if (!compose) return RouteResult::notProducible;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  std::string_view projection;
  // `projection` points into `blob`, which therefore has to stay alive until the compose pass has
  // returned.
  if (FAILED(b.compiler.disassemble(*second, blob, projection))) return RouteResult::failed;
  return rewrittenIf(compose(b.text, projection, b.out));
}

RouteResult integerAttachment(VariantBuild& b) {
  const auto run = b.passes.projectIntegerAttachment;
  return rewrittenIf(run && run(b.text, b.request.parameter, b.out));
}

RouteResult meshCullDistance(VariantBuild& b) {
  const auto run = b.passes.projectMeshCullDistance;
  return rewrittenIf(run && run(b.text, b.request.stage, b.request.firstName, b.out));
}

/// Ingress and generated HLSL share the caches but are built elsewhere.
RouteResult builtElsewhere(VariantBuild&) {
  // Transient rather than definitive, so a request that lands here leaves no lasting answer for
  // its kind.
  return RouteResult::failed;
}

using VP = VariantPasses;
constexpr auto kAlways = Validation::always;

// The rows are found by position, so row N must stay at the numeric value of kind N, and a new
// kind needs its row at that place. A null list means no optimiser unless the route sets one
// itself.
constexpr KindRoute kRoutes[kLastModuleVariant + 1] = {
    /*  0 */ {queryInstrumentation, nullptr, Validation::whenOptimized, true},
    /*  1 */ {textPassRoute<&VP::pruneDualSource>, nullptr, Validation::never, true},
    /*  2 */ {nativeLegalization, nullptr, kAlways, true},
    /*  3 */ {atomic64, nullptr, kAlways, true},
    /*  4 */ {workGraphLibrary, &kOptimizerListATail, kAlways, true},
    /*  5 */ {fixedSampleCount, nullptr, kAlways, true},
    /*  6 */ {attachmentPruned, nullptr, kAlways, true},
    /*  7 */ {computeLod, nullptr, kAlways, true},
    /*  8 */ {distanceAttributes, nullptr, kAlways, false},
    /*  9 */ {textPassRoute<&VP::guardBandPosition>, nullptr, kAlways, true},
    /* 10 */ {mipMetadata, nullptr, kAlways, true},
    /* 11 */ {rasterInputPlan, nullptr, Validation::never, false},
    /* 12 */ {rasterInputProjection, &kOptimizerListA, kAlways, false},
    /* 13 */ {hullInputCount, &kOptimizerListA, kAlways, true},
    /* 14 */ {viewInstance, nullptr, kAlways, false},  // cached through its own key extension
    /* 15 */ {streamOutputMarker, &kOptimizerListA, kAlways, true},
    /* 16 */ {streamOutputInstance, &kOptimizerListA, kAlways, true},
    /* 17 */ {textPassRoute<&VP::projectFixedDepthBias>, &kOptimizerListA, kAlways, true},
    /* 18 */ {lineCoverage, &kOptimizerListA, kAlways, true},
    /* 19 */ {workGraphSharing, nullptr, kAlways, true},
    /* 20 */ {forcedCoverage, nullptr, kAlways, false},
    /* 21 */ {geometryCompose, &kOptimizerListB, kAlways, false},
    /* 22 */ {integerAttachment, nullptr, kAlways, true},
    /* 23 */ {textPassRoute<&VP::projectDomainInputRows>, &kOptimizerListE, kAlways, true},
    /* 24 */ {meshCullDistance, &kOptimizerListH, kAlways, true},
    /* 25 */ {builtElsewhere, nullptr, Validation::never, false},
    /* 26 */ {builtElsewhere, nullptr, Validation::never, false},
};

}  // namespace

// The conversion to unsigned lets one comparison cover every value outside the table. The returned
// row has static storage and stays valid.
const KindRoute* variantRoute(ModuleVariant kind) {
  const auto index = std::uint32_t(kind);
  return index < std::size(kRoutes) ? &kRoutes[index] : nullptr;
}

}  // namespace orq::ddi
