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

/// A stage's DXIL shader-model prefix and its invocation counter in the
/// pipeline-statistics record.
struct StageInfo {
  const char* name;
  std::uint32_t statisticsSlot;
};

/// Indexed by `ShaderStage`.
inline constexpr StageInfo stageInfo[kShaderStageCount] = {
    {"vs", 2}, {"ps", 7}, {"cs", 10}, {"gs", 3}, {"hs", 8}, {"ds", 9}, {"ms", 12}, {"as", 11},
};

}  // namespace orq::ddi
