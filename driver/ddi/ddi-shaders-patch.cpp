// Patch-topology replay: a pipeline with a hull shader drawn with another
// control-point count than its hull shader declares gets, once per count, a
// hull variant for that count registered with its host pipeline.
#include <cstring>
#include <stdexcept>

#include "driver/ddi/ddi-shaders-patch.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-publish.h"

namespace orq::ddi {
namespace {

// Patch-list topologies: 33 (one control point) to 64 (32 points).
constexpr std::uint32_t kFirstPatchTopology = D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST;
constexpr std::uint32_t kLastPatchTopology = D3D_PRIMITIVE_TOPOLOGY_32_CONTROL_POINT_PATCHLIST;
// The size of the pipeline and topology records read during replay. Their payload starts at byte
// 8, so an 8-byte pipeline handle fills the record exactly.
constexpr std::uint64_t kBundleRecordBytes = 16;
constexpr std::uint32_t kLinkBoth = 3;

// What one build attempt leaves: a registered variant, a failure that the
// same inputs would meet again, or a transient one worth another draw.
enum class Attempt {
  kDone,
  kRetry,
};

// Only running out of memory is worth another attempt. Success and every other failure count as
// done, so a variant the host refuses is not rebuilt on each draw.
Attempt settle(HRESULT hr) {
  return hr == E_OUTOFMEMORY ? Attempt::kRetry : Attempt::kDone;
}

// The hull variant as the host takes it: with the mip-metadata variant when
// the root signature needs one, published as a hull shader.
HRESULT publishHull(const PatchPipelineState& state, const Publisher& publisher, const Bytes& hull,
                    HostShaders& shaders, std::uint64_t& handle) {
  // Stays empty unless mipMetadata reports a variant; otherwise the hull is published unchanged.
  // With no root features the call is skipped altogether.
  Bytes mip;
  const Bytes* bytes = &hull;
  GpuPvTransport& transport = publisher.transport();
  if (state.rootFeatures != 0 &&
      state.variants->mipMetadata(hull, ShaderStage::Hull, state.cached->rootSignature, state.rootFeatures,
                                  mipMetadataHost(transport.capabilitiesA(), transport.hostLimit()), mip))
    bytes = &mip;
  return shaders.publish(ShaderStage::Hull, *bytes, handle);
}

// Rewrites the captured hull shader for the count, publishes it and registers the result with the
// host pipeline. Without view instancing that is one handle; with it, the single handle is passed
// as 0 and an array with one handle per view takes its place.
Attempt buildPatchVariant(PatchPipelineState& state, std::uint32_t controlPoints) {
  const Publisher publisher{*state.device, *state.variants};
  const CachedPipeline& cached = *state.cached;
  Bytes hull;
  // Tells whether a refused rewrite would be refused again. It starts as true, so a refusal is
  // final unless the callee clears it.
  bool definitive = true;
  if (!state.variants->hullInputCountVariant(cached.shader(ShaderStage::Hull).dxil, controlPoints, hull,
                                             &definitive))
    return definitive ? Attempt::kDone : Attempt::kRetry;
  GpuPvTransport& transport = publisher.transport();
  HostShaders shaders(publisher);
  const ViewInstancingWire& views = cached.viewInstancing;
  if (views.viewCount == 0) {
    std::uint64_t handle = 0;
    if (HRESULT hr = publishHull(state, publisher, hull, shaders, handle); FAILED(hr)) return settle(hr);
    return settle(transport.setGraphicsPatchVariant(state.hostPipeline, handle, controlPoints, nullptr, 0));
  }
  const std::string link = viewLinkSemantic(cached);
  const std::string raster = link + "_RASTER";
  // Four slots match the limit of four views that viewInstancing accepts at pipeline creation.
  std::uint64_t handles[4] = {};
  for (std::uint32_t view = 0; view < views.viewCount; ++view) {
    ViewInstanceRequest request;
    request.code = &hull;
    request.stage = ShaderStage::Hull;
    request.view = view;
    request.linkageMode = kLinkBoth;
    request.linkageName = link;
    request.rasterName = raster;
    Bytes perView;
    const HRESULT hr = state.variants->viewInstance(request, perView);
    if (FAILED(hr)) return settle(hr);
    // Only S_OK means that perView holds a variant; any other success code publishes the common
    // hull for this view.
    if (HRESULT published =
            publishHull(state, publisher, hr == S_OK ? perView : hull, shaders, handles[view]);
        FAILED(published))
      return settle(published);
  }
  return settle(
      transport.setGraphicsPatchVariant(state.hostPipeline, 0, controlPoints, handles, views.viewCount));
}

void preparePatchTopology(CommandList& list) {
  PatchPipelineState* state = list.patchState.get();
  if (!state || list.topology < kFirstPatchTopology || list.topology > kLastPatchTopology) return;
  // Topology 33 gives 33 - 32 = 1 control point and topology 64 gives 32.
  const std::uint32_t controlPoints = list.topology - (kFirstPatchTopology - 1);
  // The pipeline's own hull shader already takes this count.
  if (controlPoints == state->hullInputCount) return;
  // The mask needs 64 bits, because the count itself is the bit number and reaches 32.
  const std::uint64_t bit = std::uint64_t(1) << controlPoints;
  // The fast path without the lock; the acquire pairs with the release in fetch_or, so a set bit
  // means the attempt behind it has finished.
  if (state->doneMask.load(std::memory_order_acquire) & bit) return;
  std::lock_guard lock(state->mutex);
  // Checked again under the lock, since another thread sharing this state may have finished the
  // same count while this one waited.
  if (state->doneMask.load(std::memory_order_relaxed) & bit) return;
  Attempt attempt = Attempt::kRetry;
  try {
    // If memory runs out the attempt stays kRetry and the bit stays clear, so a later draw tries
    // again.
    attempt = buildPatchVariant(*state, controlPoints);
  } catch (const std::bad_alloc&) {}
  if (attempt == Attempt::kDone) state->doneMask.fetch_or(bit, std::memory_order_release);
}

// A handle not among the bundle's kept states belongs to a pipeline without patch state. Binding
// null then matters: otherwise the previous pipeline's state would be used for the draws that
// follow.
void bindBundlePipeline(CommandList& list, const CommandList& bundle, std::uint64_t hostPipeline) {
  for (const auto& kept : bundle.keptPatchStates) {
    if (kept->hostPipeline == hostPipeline) {
      bindPatchPipeline(list, kept);
      return;
    }
  }
  bindPatchPipeline(list, nullptr);
}

}  // namespace

void bindPatchTopology(CommandList& list, std::uint32_t topology) {
  list.topology = topology;
}

void preparePatchDraw(CommandList& list) {
  preparePatchTopology(list);
}

void replayPatchTopology(CommandList& list, const CommandList& bundle) {
  // With no patch state on either side no draw in the bundle can need a variant, so the walk is
  // skipped and only the bundle's final topology is carried over, if it has one.
  if (!list.patchState && bundle.keptPatchStates.empty()) {
    if (bundle.topology != 0) list.topology = bundle.topology;
    return;
  }
  for (const CommandStream::Chunk& chunk : bundle.stream.chunks()) {
    const CommandWalkResult walked =
        walkCommands(chunk.data, chunk.used, [&](const CommandRecordView& record) {
          switch (record.opcode) {
            case kOpClearState:
            case kOpSetPipelineState: {
              if (record.size != kBundleRecordBytes) throw std::length_error("bundle pipeline");
              std::uint64_t hostPipeline;
              std::memcpy(&hostPipeline, record.bytes + 8, 8);
              // A clear resets the topology and, like a pipeline record, carries the pipeline to
              // bind next.
              if (record.opcode == kOpClearState) list.topology = 0;
              bindBundlePipeline(list, bundle, hostPipeline);
              break;
            }
            case kOpIASetPrimitiveTopology:
              if (record.size != kBundleRecordBytes) throw std::length_error("bundle topology");
              std::memcpy(&list.topology, record.bytes + 8, 4);
              break;
            case kOpDrawIndexedInstanced:
            case kOpDrawInstanced:
            case kOpExecuteIndirect:
              // Prepared at this point of the walk, because a later record may change the topology
              // or the pipeline.
              preparePatchTopology(list);
              break;
            default:
              break;
          }
          return true;
        });
    if (walked.status == CommandWalkStatus::kTruncated) throw std::length_error("bundle packet");
    if (walked.status == CommandWalkStatus::kBadSize) throw std::length_error("bundle extent");
  }
}

}  // namespace orq::ddi
