// Pipelines: the captured description they share with pipeline libraries,
// the runtime's pipeline object, and the hull-shader patch state of a
// pipeline drawn with other control-point counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/dxil/shader-stage.h"
#include "platform/ddi/ddi-pipeline-records.h"
#include "protocol/device-records.h"

namespace orq::ddi {

inline constexpr std::uint32_t kStageSlots = kShaderStageCount;

/// A shader as a pipeline captured it.
struct CachedShader {
  std::uint8_t present = 0;
  std::uint8_t streamOutputOnly = 0;
  std::uint32_t signatureCount = 0;
  ShaderOutputWire signature[kMaxSignatureEntries] = {};
  StreamOutputWire streamOutput = {};
  Bytes dxil;
};

enum class PipelineKind : std::uint8_t {
  kGraphics = 0,
  kCompute = 1,
};

/// Everything that rebuilds a pipeline without its handles: immutable once
/// complete, shared by the pipeline, its patch state and libraries.
struct CachedPipeline {
  PipelineKind kind = PipelineKind::kGraphics;
  GraphicsPipelineDescription description = {};  // its eight handles zero
  ViewInstancingWire viewInstancing = {};
  Bytes rootSignature;
  CachedShader shaders[kStageSlots];

  const CachedShader& shader(ShaderStage stage) const { return shaders[std::size_t(stage)]; }
};

struct PatchPipelineState;

/// The pipeline object the runtime holds and lists bind.
struct Pipeline {
  Device* device = nullptr;
  std::uint64_t hostHandle = 0;
  std::shared_ptr<const CachedPipeline> cached;
  std::shared_ptr<PatchPipelineState> patch;  // owns the host handle when present

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();
};
inline constexpr SIZE_T kPipelineBytes = 48;
static_assert(fillsRuntimeSize<Pipeline>(kPipelineBytes));

/// The hull-shader variants of a pipeline drawn with other control-point
/// counts than its hull shader declares, built once per count.
struct PatchPipelineState {
  Device* device = nullptr;
  std::uint64_t hostPipeline = 0;  // owned: released with the state
  std::shared_ptr<const CachedPipeline> cached;
  std::uint32_t hullInputCount = 0;
  std::uint32_t rootFeatures = 0;
  const PipelineVariants* variants = nullptr;
  std::mutex mutex;  // serialises the builds
  // Bit n: the n-point variant was attempted and needs no further attempt.
  // Read without the lock on every draw.
  std::atomic<std::uint64_t> doneMask{0};

  PatchPipelineState() = default;
  PatchPipelineState(const PatchPipelineState&) = delete;
  PatchPipelineState& operator=(const PatchPipelineState&) = delete;
  ~PatchPipelineState();
};

/// The captured form of a shader object; absent for null.
CachedShader captureShader(const Shader* shader);

/// Fills the runtime's pipeline object; makes its patch state when the
/// pipeline has a hull shader that declares its control points.
HRESULT ownPipeline(Device& device, std::uint64_t hostHandle, std::shared_ptr<const CachedPipeline> cached,
                    std::uint32_t rootFeatures, const PipelineVariants& variants, Pipeline* pipeline);

/// Pipeline creation for both argument versions; flags are the DDI
/// pipeline flags.
HRESULT createPipelineImpl(Device* device, const CreatePipelineArgs0075* args, void* pipeline,
                           std::uint32_t flags, const PipelineVariants& variants);

}  // namespace orq::ddi
