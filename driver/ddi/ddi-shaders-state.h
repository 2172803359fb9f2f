// Input layouts and fixed-function state objects: the blocks of the pipeline
// description each one fills, kept in the description's own layout.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
#include "platform/ddi/ddi-pipeline-records.h"
#include "protocol/device-records.h"

namespace orq::ddi {

/// The blocks of the pipeline description that the state objects fill, in
/// the description's own layout.
struct BlendBlock {
  std::uint32_t alphaToCoverage;
  std::uint32_t independentBlend;
  BlendTargetWire targets[8];
};
static_assert(sizeof(BlendBlock) == 328);

struct DepthStencilBlock {
  std::uint32_t depthEnable;
  std::uint32_t depthWriteMask;
  std::uint32_t depthFunction;
  std::uint32_t stencilEnable;
  std::uint32_t frontStencilEnable;
  std::uint32_t backStencilEnable;
  std::uint32_t stencilReadMask;
  std::uint32_t stencilWriteMask;
  std::uint32_t depthBoundsTest;
  std::uint32_t frontStencilOps[4];
  std::uint32_t backStencilOps[4];
};
static_assert(sizeof(DepthStencilBlock) == 68);

struct RasterizerBlock {
  std::uint32_t fillMode;
  std::uint32_t cullMode;
  std::uint32_t frontCounterClockwise;
  std::uint32_t depthBias;
  float depthBiasClamp;
  float slopeScaledDepthBias;
  std::uint32_t depthClip;
  std::uint32_t carried;
  std::uint32_t lineMode;
  std::uint32_t antialiasedLines;
  std::uint32_t forcedSampleCount;
  std::uint32_t conservativeMode;
};
static_assert(sizeof(RasterizerBlock) == 48);

inline constexpr std::uint32_t kMaxInputElements = 32;

struct InputLayout {
  Device* device = nullptr;
  std::uint32_t count = 0;
  InputElementWire elements[kMaxInputElements] = {};
};

struct BlendState {
  Device* device = nullptr;
  BlendBlock block = {};
};

struct DepthStencilState {
  Device* device = nullptr;
  DepthStencilBlock block = {};
};

struct RasterizerState {
  Device* device = nullptr;
  RasterizerBlock block = {};
  std::uint8_t depthBiasIsFloat = 0;
};

/// Encodes the two stencil masks of a face pair the way the description
/// stores them: the front mask alone when both agree, else front | back << 8
/// | 0x10000.
constexpr std::uint32_t encodeStencilMask(std::uint32_t front, std::uint32_t back) {
  return front == back ? front : front | back << 8 | 0x10000;
}

/// Fills an input layout from elements; false when there are too many.
bool fillInputLayout(InputLayout& layout, const InputElementWire* elements, std::uint32_t count);
void fillBlendState(BlendState& state, const BlendDescription& description);

}  // namespace orq::ddi
