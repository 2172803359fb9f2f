// The projection-record plan of the forced-coverage geometry stage: where
// each corner value lies in a record, the replay vertex shader that reads the
// records back and the input description the host binds them with.
#pragma once

#include "driver/dxil/passes/raster-passes.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orq::ddi {

struct RasterSidecarPlan {
  /// The record layout, in the order the values were declared.
  std::vector<RasterSidecarField> fields;
  /// Container of the replay vertex shader.
  std::vector<std::uint8_t> replayShader;
  /// Record stride, element count and the record input of the replay shader.
  RasterReplayWire replayWire{};
  /// Semantic of the record key the replay shader writes and the pixel pass
  /// reads.
  std::string name;
};

}  // namespace orq::ddi
