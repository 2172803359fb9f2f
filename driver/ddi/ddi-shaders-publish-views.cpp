// Compute pipelines, and view instancing on a host without it: one ordinary
// graphics pipeline per view, with shaders specialised to the view and
// linked by a semantic no application shader uses, combined by the host.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-publish.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/dxil/fresh-names.h"
#include "driver/shader/shader-signatures.h"

namespace orq::ddi {
namespace {

// Root-signature feature: the shaders may route views themselves.
constexpr std::uint32_t kRootFeatureViewRouting = 0x20;
// Link modes of the view-instance variant, by stage.
constexpr std::uint32_t kLinkNone = 0;
// The modes combine as bits, 1 | 2 = 3. As they are handed out below, bit 1 goes to stages fed by
// another shader (hull, domain, geometry and pixel), and bit 2 goes to stages that feed another
// shader ahead of the rasterizer.
constexpr std::uint32_t kLinkRaster = 1;
constexpr std::uint32_t kLinkUpstream = 2;
constexpr std::uint32_t kLinkBoth = 3;

// A stage captured for stream output alone does not count as a link in the chain of shaders.
bool usable(const CachedShader& shader) {
  return shader.present && !shader.streamOutputOnly;
}

// The per-view pipelines, released when the combined one exists or the call
// fails: the host's combined pipeline keeps them alive.
struct PerViewPipelines {
  // The transport is held by reference and must outlive this object. The wire starts zeroed, so if
  // view 2 fails, the handles of views 0 and 1 are released and the empty slots are skipped.
  GpuPvTransport& transport;
  ViewInstancedPipelineWire wire{};
  ~PerViewPipelines() {
    for (std::uint64_t handle : wire.pipelines)
      if (handle) transport.release(handle);
  }
};

// The link mode of a stage in a per-view pipeline.
std::uint32_t stageLinkMode(ShaderStage stage, const CachedPipeline& pipeline) {
  // Vertex, hull and domain without geometry get 2, 3 and 1. Adding a geometry shader turns the
  // domain stage into 3 and gives geometry 1. A vertex shader that feeds the rasterizer directly
  // gets 0.
  const bool geometry = usable(pipeline.shader(ShaderStage::Geometry));
  switch (stage) {
    case ShaderStage::Vertex:
      return geometry || usable(pipeline.shader(ShaderStage::Hull)) ? kLinkUpstream : kLinkNone;
    case ShaderStage::Hull:
      return kLinkBoth;
    case ShaderStage::Domain:
      return geometry ? kLinkBoth : kLinkRaster;
    case ShaderStage::Geometry:
      return kLinkRaster;
    default:
      return kLinkNone;
  }
}

// Compute has no slot and yields null. The view loop dereferences the result unchecked, which
// holds because it passes graphics stages from a fixed list.
std::uint64_t* stageSlot(GraphicsPipelineDescription& d, ShaderStage stage) {
  switch (stage) {
    case ShaderStage::Vertex:
      return &d.vertexShader;
    case ShaderStage::Pixel:
      return &d.pixelShader;
    case ShaderStage::Geometry:
      return &d.geometryShader;
    case ShaderStage::Hull:
      return &d.hullShader;
    case ShaderStage::Domain:
      return &d.domainShader;
    case ShaderStage::Mesh:
      return &d.meshShader;
    case ShaderStage::Amplification:
      return &d.amplificationShader;
    default:
      return nullptr;
  }
}

}  // namespace

// Handles written into a description stay valid only while their HostShaders lives, so it has to
// be declared before the pipeline is created and go out of scope after.
HostShaders::~HostShaders() {
  for (std::uint64_t handle : handles_) publisher_.transport().release(handle);
}

// The handle is cleared first, so a slot that held an earlier handle loses it; that handle stays
// with whoever published it. Empty bytes, or a size that does not fit 32 bits, give E_INVALIDARG.
// The coverage list travels as raw 32-bit values, so 3 entries become 12 bytes.
HRESULT HostShaders::publish(ShaderStage stage, const Bytes& bytes, std::uint64_t& handle,
                             bool firstQueryOption, bool secondQueryOption,
                             const std::vector<std::uint32_t>* coverageList) {
  handle = 0;
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return E_INVALIDARG;
  // Room is made before the host shader exists, so the later push_back cannot throw and leave a
  // handle without an owner.
  handles_.reserve(handles_.size() + 1);
  Bytes list;
  if (coverageList) {
    list.resize(coverageList->size() * sizeof(std::uint32_t));
    std::memcpy(list.data(), coverageList->data(), list.size());
  }
  HRESULT hr = publisher_.transport().createShader(publisher_.variants, std::uint32_t(stage), bytes.data(),
                                                   std::uint32_t(bytes.size()), handle, firstQueryOption,
                                                   secondQueryOption, coverageList ? &list : nullptr);
  if (SUCCEEDED(hr)) handles_.push_back(handle);
  return hr;
}

// A handle this object did not publish is ignored, so callers may pass one that came in with the
// description and belongs to someone else.
void HostShaders::release(std::uint64_t handle) {
  auto found = std::find(handles_.begin(), handles_.end(), handle);
  if (found == handles_.end()) return;
  handles_.erase(found);
  publisher_.transport().release(handle);
}

// The two rewrites chain: the level-of-detail variant is built from the mip variant when there is
// one, otherwise from the original. Both buffers outlive the publish call, and the host shader is
// released on return, after the pipeline has been created from it.
HRESULT publishComputePipeline(const Publisher& publisher, const Bytes& dxil,
                               const RootSignature& rootSignature, std::uint64_t& hostHandle) {
  hostHandle = 0;
  GpuPvTransport& transport = publisher.transport();
  Bytes mip, lod;
  const Bytes* bytes = &dxil;
  if (rootSignature.hostFeatures != 0 &&
      publisher.variants.mipMetadata(dxil, ShaderStage::Compute, rootSignature.blob,
                                     rootSignature.hostFeatures,
                                     mipMetadataHost(transport.capabilitiesA(), transport.hostLimit()), mip))
    bytes = &mip;
  if (publisher.variants.computeLod(*bytes, rootSignature.blob, lod)) bytes = &lod;
  HostShaders shaders(publisher);
  std::uint64_t shader = 0;
  if (HRESULT hr = shaders.publish(ShaderStage::Compute, *bytes, shader); FAILED(hr)) return hr;
  return transport.createComputePipeline(rootSignature.hostHandle, shader, hostHandle);
}

// The largest count over the stages fits them all: a name absent with two letters X is also absent
// with three, because the longer name contains the shorter one.
std::string viewLinkSemantic(const CachedPipeline& pipeline) {
  // Semantics match in either case, so a shader's "orq_internal_view_linkx"
  // takes the lengthened name too.
  std::string name = "ORQ_INTERNAL_VIEW_LINK";
  std::size_t letters = 0;
  for (std::size_t s = 0; s < kStageSlots; ++s) {
    const Bytes& dxil = pipeline.shaders[s].dxil;
    const std::string_view text(reinterpret_cast<const char*>(dxil.data()), dxil.size());
    letters = std::max(letters, lettersToAbsent(text, name, 'X', true));
  }
  return name.append(letters, 'X');
}

// The views are built one after another, each from a fresh copy of the description, and the host
// then combines them. A failure in one view returns at once, and perView releases what the earlier
// views made.
HRESULT publishViewInstancedPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                     const RootSignature& rootSignature, const CachedPipeline& pipeline,
                                     std::uint64_t& hostHandle) {
  hostHandle = 0;
  const ViewInstancingWire& views = pipeline.viewInstancing;
  if (views.viewCount == 0) return E_INVALIDARG;
  PerViewPipelines perView{publisher.transport()};
  perView.wire.viewInstancing = views;
  const std::string link = viewLinkSemantic(pipeline);
  // The raster name contains the link name, so it is just as absent from the application's
  // shaders.
  const std::string raster = link + "_RASTER";

  const CachedShader& vertex = pipeline.shader(ShaderStage::Vertex);
  // A usable vertex shader with no recorded signature elements is taken to write an array index
  // itself, which rules out the simple path below.
  bool vertexRoutes = usable(vertex) && vertex.signatureCount == 0;
  for (std::uint32_t i = 0; usable(vertex) && i < vertex.signatureCount; ++i) {
    const std::uint32_t value = vertex.signature[i].systemValue;
    vertexRoutes |= value == kSystemValueRenderTargetArrayIndex || value == kSystemValueViewportArrayIndex;
  }
  const bool moreStages = usable(pipeline.shader(ShaderStage::Geometry)) ||
                          usable(pipeline.shader(ShaderStage::Hull)) ||
                          usable(pipeline.shader(ShaderStage::Mesh));
  // This finds the last stage before the rasterizer, the one that has to write the view's
  // location: mesh first, then geometry, then domain when a hull shader is present, else vertex.
  ShaderStage routing = ShaderStage::Vertex;
  if (pipeline.shader(ShaderStage::Mesh).present)
    routing = ShaderStage::Mesh;
  else if (pipeline.shader(ShaderStage::Geometry).present)
    routing = ShaderStage::Geometry;
  else if (pipeline.shader(ShaderStage::Hull).present)
    routing = ShaderStage::Domain;
  const bool streamOutput = description.streamOutput.entryCount != 0;
  const bool depthStencilOff = description.depthEnable == 0 && description.stencilEnable == 0;

  for (std::uint32_t view = 0; view < views.viewCount; ++view) {
    GraphicsPipelineDescription perViewDescription = description;
    Bytes variants[kStageSlots];
    HostShaders shaders(publisher);

    // The pixel shader goes first because the value its variant reports decides the path below and
    // is handed to the earlier stages as downstreamValue. Without a pixel shader it stays 0.
    std::uint32_t reported = 0;
    const CachedShader& pixel = pipeline.shader(ShaderStage::Pixel);
    if (pixel.present && !pixel.dxil.empty()) {
      ViewInstanceRequest request;
      request.code = &pixel.dxil;
      request.stage = ShaderStage::Pixel;
      request.view = view;
      request.linkageMode = kLinkRaster;
      request.linkageName = raster;
      request.reportedValue = &reported;
      Bytes& out = variants[std::size_t(ShaderStage::Pixel)];
      const HRESULT hr = publisher.variants.viewInstance(request, out);
      if (FAILED(hr)) return hr;
      // S_OK means a variant was written. Another success code means the shader serves as it is,
      // and the buffer is emptied because an empty buffer later selects the original bytes.
      if (hr == S_OK) {
        if (HRESULT published = shaders.publish(ShaderStage::Pixel, out, perViewDescription.pixelShader);
            FAILED(published))
          return published;
      } else {
        out.clear();
      }
    }

    const bool conservativeOk = description.conservativeMode == 0 || (!pixel.present && depthStencilOff);
    bool routes = false;
    // The simple path leaves the location to the host. Otherwise the shaders write it, which the
    // root signature must allow; when it does not, the view cannot be built.
    if (!moreStages && !streamOutput && !vertexRoutes && reported == 0 && conservativeOk) {
      perViewDescription.flags |= kPipelineViewInstanced;
    } else if (rootSignature.hostFeatures & kRootFeatureViewRouting) {
      perViewDescription.flags |= kPipelineViewInstanced | kPipelineViewRouting;
      routes = true;
    } else {
      return E_NOTIMPL;
    }

    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::Geometry, ShaderStage::Hull,
                              ShaderStage::Domain, ShaderStage::Mesh, ShaderStage::Amplification}) {
      const CachedShader& shader = pipeline.shader(stage);
      if (!shader.present || shader.dxil.empty()) continue;
      const std::uint32_t mode = stageLinkMode(stage, pipeline);
      const bool routed = routes && stage == routing;
      // View 0 can use the original shader when there is neither a link nor a location to write.
      // The same vertex shader in view 1 does go through viewInstance.
      if (!routed && view == 0 && mode == kLinkNone) continue;
      ViewInstanceRequest request;
      request.code = &shader.dxil;
      request.stage = stage;
      request.view = view;
      request.location = routed ? &views.locations[view] : nullptr;
      request.rasterizedStream = streamOutput ? description.streamOutput.rasterizedStream : 0;
      request.linkageMode = mode;
      request.linkageName = link;
      request.downstreamValue = reported;
      request.rasterName = raster;
      request.streamOutput = streamOutput ? &description.streamOutput : nullptr;
      Bytes& out = variants[std::size_t(stage)];
      const HRESULT hr = publisher.variants.viewInstance(request, out);
      if (FAILED(hr)) return hr;
      if (hr != S_OK) {
        out.clear();
        continue;
      }
      if (HRESULT published = shaders.publish(stage, out, *stageSlot(perViewDescription, stage));
          FAILED(published))
        return published;
    }

    // The ladder keeps pointers into these entries, so they live until publishGraphicsPipeline
    // returns. Slots already filled above are kept there unless the ladder needs a mip variant,
    // and the signature fields still describe the source shader.
    CachedShader perViewShaders[kStageSlots];
    for (std::size_t s = 0; s < kStageSlots; ++s) {
      const CachedShader& source = pipeline.shaders[s];
      perViewShaders[s].present = source.present;
      perViewShaders[s].streamOutputOnly = source.streamOutputOnly;
      perViewShaders[s].signatureCount = source.signatureCount;
      std::copy(std::begin(source.signature), std::end(source.signature), perViewShaders[s].signature);
      perViewShaders[s].streamOutput = source.streamOutput;
      perViewShaders[s].dxil = variants[s].empty() ? source.dxil : std::move(variants[s]);
    }
    if (HRESULT hr = publishGraphicsPipeline(publisher, perViewDescription, rootSignature, perViewShaders,
                                             perView.wire.pipelines[view]);
        FAILED(hr))
      return hr;
  }
  return publisher.transport().createViewInstancedPipeline(perView.wire, hostHandle);
}

}  // namespace orq::ddi
