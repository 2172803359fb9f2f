// The parametric clip of a line segment that generated geometry stages run
// before they turn the segment into a screen rectangle.
#pragma once

#include <string>
#include <vector>

namespace orq::ddi {

/// Appends to `text` the clip of the segment between the clip-space float4
/// values "a" and "b", which the text before it declares, against the four
/// side planes, with `depthClip` also z >= 0 and z <= w, and then each user
/// clip distance of `userPlanes` (float2 expressions: .x at a, .y at b). The
/// text declares float "lo" and "hi", the kept parameter interval on a to b,
/// and float4 "p" and "q", the clipped endpoints; it returns from the
/// enclosing function when nothing of the segment is kept.
void appendLineClip(std::string& text, bool depthClip, const std::vector<std::string>& userPlanes);

}  // namespace orq::ddi
