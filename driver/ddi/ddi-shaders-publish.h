// Publication: the publishers that turn a pipeline description and its
// captured shaders into a host pipeline, rung by rung of the ladder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/dxil/shader-stage.h"
#include "protocol/device-records.h"

namespace orq::ddi {

/// What every publisher works with.
struct Publisher {
  Device& device;
  const PipelineVariants& variants;
  GpuPvTransport& transport() const { return device.transport; }
};

/// Host shader objects made during one publication step, released when the
/// step ends: the host pipeline keeps what it references.
class HostShaders {
 public:
  explicit HostShaders(const Publisher& publisher) : publisher_(publisher) {}
  HostShaders(const HostShaders&) = delete;
  HostShaders& operator=(const HostShaders&) = delete;
  ~HostShaders();

  /// Publishes bytes of a stage; E_INVALIDARG for no bytes or 4 GiB and
  /// more. The handle is released with the others.
  HRESULT publish(ShaderStage stage, const Bytes& bytes, std::uint64_t& handle, bool firstQueryOption = false,
                  bool secondQueryOption = true, const std::vector<std::uint32_t>* coverageList = nullptr);
  /// Releases one handle now (a stage replaced by its variant).
  void release(std::uint64_t handle);

 private:
  const Publisher& publisher_;
  std::vector<std::uint64_t> handles_;
};

HRESULT publishGraphicsPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                const RootSignature& rootSignature,
                                const CachedShader (&shaders)[kStageSlots], std::uint64_t& hostHandle);

/// The last step of every rung: the variants that depend on the final
/// description, then the host pipeline.
struct CoreStages {
  const Bytes* hull = nullptr;
  const Bytes* domain = nullptr;
  const Bytes* pixel = nullptr;
  const Bytes* geometry = nullptr;
  const Bytes* vertex = nullptr;
  std::uint64_t extraVertexShader = 0;
  std::uint32_t rootFeatures = 0;
  const RasterReplayWire* replay = nullptr;
};
HRESULT publishGraphicsPipelineCore(const Publisher& publisher, GraphicsPipelineDescription& description,
                                    const CoreStages& stages, std::uint64_t& hostHandle);

HRESULT publishComputePipeline(const Publisher& publisher, const Bytes& dxil,
                               const RootSignature& rootSignature, std::uint64_t& hostHandle);
HRESULT publishViewInstancedPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                     const RootSignature& rootSignature, const CachedPipeline& pipeline,
                                     std::uint64_t& hostHandle);

/// A semantic name for linking the stages of per-view pipelines that none
/// of the pipeline's containers holds.
std::string viewLinkSemantic(const CachedPipeline& pipeline);

/// The primitive a geometry shader emits: 0 unknown, 1 point, 2 line,
/// 3 triangle.
std::uint32_t geometryOutputVertices(const std::uint8_t* container, std::size_t size);

}  // namespace orq::ddi
