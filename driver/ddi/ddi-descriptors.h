// Layouts of descriptor-backed resources that several areas read.
#pragma once

#include <cstdint>

#include "protocol/device-records.h"

namespace orq {

// The shape of a sampler-feedback map.
struct FeedbackMapLayout {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t regionWidth;
  std::uint32_t regionHeight;
  std::uint32_t mipCount;
  std::uint32_t arraySize;
  std::uint32_t format;
};

// True when the description is a valid sampler-feedback map; the layout is
// filled, or zeroed on failure.
bool feedbackMapLayout(const TextureDescription& description, FeedbackMapLayout& layout);

}  // namespace orq
