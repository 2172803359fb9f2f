// The shader stage enumeration and what each stage is called in DXIL and
// counted as in the pipeline-statistics record: shared by the passes and by
// shader ingress above them.
#pragma once

#include <cstdint>

namespace orq {

/// The shader stage index used throughout the driver.
enum class ShaderStage : std::uint32_t {
  Vertex = 0,
  Pixel = 1,
  Compute = 2,  // also DXIL libraries
  Geometry = 3,
  Hull = 4,
  Domain = 5,
  Mesh = 6,
  Amplification = 7,
};

inline constexpr std::uint32_t kShaderStageCount = 8;

}  // namespace orq

namespace orq::ddi {

/// The u64 counters of the pipeline-statistics record, in its order.
enum class StatisticsSlot : std::uint32_t {
  inputVertices,
  inputPrimitives,
  vertexInvocations,
  geometryInvocations,
  geometryPrimitives,
  clipperInvocations,
  clipperPrimitives,
  pixelInvocations,
  hullInvocations,
  domainInvocations,
  computeInvocations,
  amplificationInvocations,
  meshInvocations,
  meshPrimitives,
};

/// A stage's DXIL shader-model prefix and its invocation counter in the
/// pipeline-statistics record.
struct StageInfo {
  const char* name;
  StatisticsSlot statisticsSlot;
};

/// Indexed by `ShaderStage`.
inline constexpr StageInfo stageInfo[kShaderStageCount] = {
    {"vs", StatisticsSlot::vertexInvocations},  {"ps", StatisticsSlot::pixelInvocations},
    {"cs", StatisticsSlot::computeInvocations}, {"gs", StatisticsSlot::geometryInvocations},
    {"hs", StatisticsSlot::hullInvocations},    {"ds", StatisticsSlot::domainInvocations},
    {"ms", StatisticsSlot::meshInvocations},    {"as", StatisticsSlot::amplificationInvocations},
};

}  // namespace orq::ddi
