// The C++ references of forced coverage: exact rasterization of a polygon
// in 24.8 fixed point at sixteen samples with the top-left rule, and the
// conservative overlap of a polygon with a pixel's square.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orq::ddi {

inline constexpr int kPattern[16][2] = {{1, 1},  {-1, -3}, {-3, 2}, {4, -1}, {-5, -2}, {2, 5},
                                        {5, 3},  {3, -5},  {-2, 6}, {0, -7}, {-4, -6}, {-6, 4},
                                        {-8, 0}, {7, -4},  {6, 7},  {-7, -8}};

struct Fixed {
  std::int64_t x, y;  // 24.8
};

// Twice the signed area of a sample against an edge, exactly.
inline __int128 orient(Fixed a, Fixed b, Fixed p) {
  return static_cast<__int128>(b.x - a.x) * (p.y - a.y) - static_cast<__int128>(b.y - a.y) * (p.x - a.x);
}

// The reference: with each edge taken in the winding that puts the inside
// on its positive side, a sample is covered when it lies inside every edge,
// or on an edge that is a left edge (going up the screen, y down) or a top
// edge (horizontal, going right): the D3D top-left rule. Samples sit at
// `pattern`, in 1/16 pixel from the centre.
inline std::uint32_t referenceMask(const std::vector<Fixed>& polygon, Fixed centre,
                                   const int (&pattern)[16][2] = kPattern) {
  __int128 area = 0;
  for (size_t i = 0; i < polygon.size(); ++i)
    area += orient({0, 0}, polygon[i], polygon[(i + 1) % polygon.size()]);
  if (polygon.size() < 3 || area == 0) return 0;
  const int sign = area > 0 ? 1 : -1;
  std::uint32_t mask = 0;
  for (std::uint32_t s = 0; s < 16; ++s) {
    const Fixed p{centre.x + 16 * pattern[s][0], centre.y + 16 * pattern[s][1]};
    bool covered = true;
    for (size_t i = 0; i < polygon.size(); ++i) {
      const Fixed a = polygon[i], b = polygon[(i + 1) % polygon.size()];
      const std::int64_t ux = sign * (b.x - a.x), uy = sign * (b.y - a.y);
      if (ux == 0 && uy == 0) continue;
      const __int128 side = sign * orient(a, b, p);
      const bool topLeft = uy < 0 || (uy == 0 && ux > 0);
      covered = covered && (side > 0 || (side == 0 && topLeft));
    }
    if (covered) mask |= 1u << s;
  }
  return mask;
}

inline std::uint32_t floatBits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// Pixels whose squares a polygon's bounding box reaches, with a margin.
inline void forEachPixel(const std::vector<Fixed>& polygon, auto visit) {
  std::int64_t lo[2] = {INT64_MAX, INT64_MAX}, hi[2] = {INT64_MIN, INT64_MIN};
  for (const Fixed& v : polygon) {
    lo[0] = std::min(lo[0], v.x), lo[1] = std::min(lo[1], v.y);
    hi[0] = std::max(hi[0], v.x), hi[1] = std::max(hi[1], v.y);
  }
  for (std::int64_t y = (lo[1] >> 8) - 1; y <= (hi[1] >> 8) + 1; ++y)
    for (std::int64_t x = (lo[0] >> 8) - 1; x <= (hi[0] >> 8) + 1; ++x)
      visit(static_cast<int>(x), static_cast<int>(y));
}

// Whether closed segments pq and rs meet, exactly.
inline bool segmentsMeet(Fixed p, Fixed q, Fixed r, Fixed s) {
  auto sign = [](__int128 v) { return (v > 0) - (v < 0); };
  auto within = [](Fixed a, Fixed b, Fixed c) {  // c collinear with ab: on it?
    return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
           c.y <= std::max(a.y, b.y);
  };
  const int d1 = sign(orient(p, q, r)), d2 = sign(orient(p, q, s));
  const int d3 = sign(orient(r, s, p)), d4 = sign(orient(r, s, q));
  if (d1 * d2 < 0 && d3 * d4 < 0) return true;
  return (d1 == 0 && within(p, q, r)) || (d2 == 0 && within(p, q, s)) || (d3 == 0 && within(r, s, p)) ||
         (d4 == 0 && within(r, s, q));
}

// The conservative reference, by intersection rather than by separating
// axes: a closed polygon of one to three vertices meets the closed square
// of half-size h around the centre when a vertex lies in the square, a
// corner of the square lies inside the polygon, or two edges meet. The
// square is inside when its four corners lie strictly inside every edge.
struct Overlap {
  bool meets, inside;
};
inline Overlap referenceOverlap(const std::vector<Fixed>& polygon, Fixed centre, std::int64_t h) {
  const Fixed corners[4] = {{centre.x - h, centre.y - h},
                            {centre.x + h, centre.y - h},
                            {centre.x + h, centre.y + h},
                            {centre.x - h, centre.y + h}};
  const size_t n = polygon.size();
  Overlap result{false, n == 3};
  for (const Fixed& v : polygon)
    result.meets = result.meets || (std::abs(v.x - centre.x) <= h && std::abs(v.y - centre.y) <= h);
  __int128 area = 0;
  for (size_t i = 0; i < n; ++i) area += orient({0, 0}, polygon[i], polygon[(i + 1) % n]);
  if (area == 0) result.inside = false;
  for (const Fixed& c : corners) {
    bool strictly = area != 0;
    for (size_t i = 0; i < n && strictly; ++i)
      strictly = (area > 0 ? orient(polygon[i], polygon[(i + 1) % n], c)
                           : orient(polygon[(i + 1) % n], polygon[i], c)) > 0;
    result.meets = result.meets || strictly;
    result.inside = result.inside && strictly;
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < 4; ++k)
      result.meets =
          result.meets || segmentsMeet(polygon[i], polygon[(i + 1) % n], corners[k], corners[(k + 1) % 4]);
  return result;
}

}  // namespace orq::ddi
