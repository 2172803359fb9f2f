// Acceleration-structure build inputs in the flat wire form the host reads.
#pragma once

#include <vector>

#include "driver/ddi/ddi-recording.h"
#include "platform/ddi/ddi-resource-records.h"
#include "protocol/device-records.h"

namespace orq::ddi {

// The inputs and, for a bottom-level build, one record per geometry; false
// for a type, layout, flag or geometry type the host does not know, and for
// a missing geometry array or pointer.
bool projectRaytracingInputs(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in,
                             RaytracingInputsWire& inputs, std::vector<RaytracingGeometryWire>& geometries);

}  // namespace orq::ddi
