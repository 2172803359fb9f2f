// One geometry shader out of two: the application's geometry shader runs as
// written, and every primitive it emits on stream 0 is handed to a
// driver-generated geometry stage (the projection module), whose vertices
// are what reaches the rasterizer.
#pragma once

#include <string>
#include <string_view>

namespace orq::ddi {

/// Composes the application geometry shader `geometry` with the projection
/// geometry shader `projection`, which reads one primitive of the
/// application's stream-0 output as input rows named "ORQ_GS_CAPTURE" and
/// emits a triangle strip. The result keeps the application's inputs, entry,
/// input primitive and instance count, and has the projection's outputs.
/// Clears `out`; false when the two cannot be composed (either module is no
/// readable geometry shader, their shader models differ, the capture does
/// not fit, the projection's inputs do not match the capture, or either
/// module already uses the names the composition adds).
bool composeGeometryProjectionModule(std::string_view geometry, std::string_view projection,
                                     std::string& out);

}  // namespace orq::ddi
