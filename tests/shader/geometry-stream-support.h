// What the generated geometry stage's suites share: small upstream and
// pixel stages compiled by the stand-in compiler, their signatures read
// back, and the stage's text for one request.
#pragma once

#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"
#include "tests/shader/hlsl-stages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::test {

inline std::vector<ddi::SignatureField> fields(const std::vector<std::uint8_t>& container, std::uint32_t part,
                                               bool dropPrimitiveIds = false) {
  std::vector<ddi::SignatureField> out;
  EXPECT_TRUE(ddi::signature(container, part, out, dropPrimitiveIds, false, true, false));
  return out;
}

// The element points into the list: a temporary list would leave it dangling.
const ddi::SignatureField* named(std::vector<ddi::SignatureField>&&, std::string_view,
                                 std::uint32_t = 0) = delete;
inline const ddi::SignatureField* named(const std::vector<ddi::SignatureField>& list, std::string_view name,
                                        std::uint32_t index = 0) {
  for (const ddi::SignatureField& f : list)
    if (ddi::sameName(f.semanticName, name) && f.semanticIndex == index) return &f;
  return nullptr;
}

/// The written text, empty when the writer refuses.
inline std::string textOf(const ddi::GeometryStreamRequest& r) {
  ddi::GeometryStreamText text;
  return ddi::writeGeometryStream(r, text) ? text.hlsl : std::string();
}

/// The module row order of a container's outputs as the caller passes it.
inline std::vector<std::uint32_t> outputOrder(const std::vector<std::uint8_t>& container) {
  std::vector<std::uint32_t> order;
  for (const ddi::SignatureField& f : fields(container, ddi::kFourCCOsg1))
    order.push_back(f.registerIndex * 16 + f.mask);
  return order;
}

}  // namespace orq::test
