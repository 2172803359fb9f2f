// The software rasterization of one pixel: the polygon's edge functions at
// sixteen samples in exact 64-bit integer arithmetic, with the top-left rule
// for samples on an edge, and the discard of a pixel none of them covers.
#include <string>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"

namespace orq::ddi {

namespace {

// Vertices are 24.8 fixed point. Each coordinate is bounded to
// |v| < 2^27 (2^19 pixels, far past any viewport and guard band): then
// every product of two coordinate differences stays below 2^57 and the
// signed area of up to 17 edges below 2^60, so no i64 sum can wrap. A
// polygon with a vertex outside the bound covers nothing.
constexpr const char* kCoordinateBias = "134217728";   // 2^27
constexpr const char* kCoordinateRange = "268435456";  // 2^28

struct Edge {
  std::string a, b, e, topLeft, skip;
};

struct Vertex {
  std::string x, y;
};

// Sample s's offset along an axis in 1/256 pixel, as i64.
std::string fixedSampleOffset(ForcedCoverageRun& run, std::uint32_t s, size_t axis) {
  NumberedEmitter& emit = *run.emit;
  if (!run.options.driverSamplePattern) return std::to_string(16 * kStandardPattern[s][axis]);
  const std::string& word = run.words[s / 8 + 2 * axis];
  const std::string shifted = emit.binary("lshr", "i32", word, decimal(4 * (s % 8)));
  const std::string nibble = emit.binary("ashr", "i32", emit.binary("shl", "i32", shifted, "28"), "28");
  const std::string scaled = emit.binary("shl", "i32", nibble, "4");
  return emit("sext i32 " + scaled + " to i64");
}

std::string absolute(ForcedCoverageRun& run, const std::string& x) {
  NumberedEmitter& emit = *run.emit;
  const std::string negative = emit.binary("icmp slt", "i64", x, "0");
  return emit.select(negative, "i64", emit.binary("sub", "i64", "0", x), x);
}

// The discard of the pixel when the condition holds.
void discardWhen(ForcedCoverageRun& run, const std::string& condition) {
  run.use(DxilOp::Discard, "");
  run.code += "  " + dxilCallText(DxilOp::Discard, "", "void", "", {"i1 " + condition}) + "\n";
}

// Whether the pixel overlaps and the host covered its sample.
std::string hostCovered(ForcedCoverageRun& run, const std::string& overlap) {
  NumberedEmitter& emit = *run.emit;
  return emit.binary("and", "i1", overlap, emit.binary("icmp ne", "i32", run.inputCoverage, "0"));
}

// Clip distances of a conservative pixel: a sample counts where 1/w is
// positive and no clip distance is negative, among the samples the host
// covered; the pixel is inside only when every clip distance at the centre
// clears half the square's extent along its gradient (0.5 plus a step of
// 1/256, like the edges).
void clippedCoverage(ForcedCoverageRun& run, std::string& overlap, std::string& atCentre,
                     std::string& inner) {
  NumberedEmitter& emit = *run.emit;
  const std::uint32_t clips = run.options.clipDistanceCount;
  overlap = emit.binary("and", "i1", overlap,
                        emit.binary("fcmp ogt", "float", run.reciprocalWCentre, "0.000000e+00"));
  atCentre = overlap;
  const std::uint32_t firstClip = run.firstPolygonId + run.pointRows + 2;
  std::vector<Plane> planes(clips);
  std::string components[3];
  for (std::uint32_t j = 0; j < clips; ++j) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t at = 3 * j + k;
      components[k] = run.fetch("float", firstClip + at / 4, at & 3);
    }
    planes[j] = {components[0], components[1], components[2]};
  }
  run.use(DxilOp::FAbs, "f32");
  auto magnitude = [&](const std::string& v) { return emit.floatOp(DxilOp::FAbs, v); };
  for (const Plane& plane : planes) {
    const std::string across = magnitude(plane.dx);
    const std::string extent = emit.binary("fadd", "float", across, magnitude(plane.dy));
    const std::string tolerance = emit.binary("fmul", "float", extent, "5.0390625e-01");
    inner = emit.binary("and", "i1", inner,
                        emit.binary("fcmp ogt", "float", run.planeValue(plane, {}), tolerance));
  }
  std::string mask = "0";
  for (std::uint32_t s = 0; s < run.options.sampleCount; ++s) {
    const Offsets o = run.offsetsOf(decimal(s));
    std::string kept =
        emit.binary("fcmp ogt", "float", run.planeValue(run.reciprocalWPlane, o), "0.000000e+00");
    for (const Plane& plane : planes)
      kept = emit.binary("and", "i1", kept,
                         emit.binary("fcmp oge", "float", run.planeValue(plane, o), "0.000000e+00"));
    mask = emit.binary("or", "i32", mask, emit.select(kept, "i32", decimal(1u << s), "0"));
  }
  run.use(DxilOp::Coverage, "i32");
  run.inputCoverage = emit.call(DxilOp::Coverage, "i32", "i32", {});
  if (run.patternSampling) {
    // The host runs one sample; its coverage only says whether it ran.
    run.coverageMask = emit.select(hostCovered(run, overlap), "i32", mask, "0");
  } else {
    run.coverageMask = emit.select(overlap, "i32", emit.binary("and", "i32", mask, run.inputCoverage), "0");
  }
  overlap = emit.binary("and", "i1", overlap, emit.binary("icmp ne", "i32", run.coverageMask, "0"));
}

// Conservative rasterization: the pixel is covered when its square, grown by
// one step of 1/256, meets the polygon. Each edge's half-plane and the
// bounding box are tested against the square; for a convex polygon these
// separating axes are all there are. 129 is half a pixel plus that step.
// The square lies wholly inside when every edge clears it by the same
// margin. Within the coordinate bound (|A| + |B|) * 129 stays below 2^37.
void conservativeCoverage(ForcedCoverageRun& run, const std::vector<Vertex>& v,
                          const std::vector<Edge>& edges, const std::string& countValid,
                          const std::string& polygonValid, const std::string fixed[2]) {
  NumberedEmitter& emit = *run.emit;
  std::string overlap = countValid, inner = polygonValid;
  for (const Edge& edge : edges) {
    const std::string across = absolute(run, edge.a);
    const std::string extent = emit.binary("add", "i64", across, absolute(run, edge.b));
    const std::string tolerance = emit.binary("mul", "i64", extent, "129");
    const std::string reaches =
        emit.binary("icmp sge", "i64", edge.e, emit.binary("sub", "i64", "0", tolerance));
    overlap = emit.binary("and", "i1", overlap, emit.binary("or", "i1", edge.skip, reaches));
    const std::string clears = emit.binary("icmp sgt", "i64", edge.e, tolerance);
    inner = emit.binary("and", "i1", inner, emit.binary("or", "i1", edge.skip, clears));
  }
  const std::string count = run.vertexCount;
  for (size_t a = 0; a < 2; ++a) {
    std::string low = a ? v[0].y : v[0].x, high = low;
    for (std::uint32_t i = 1; i < v.size(); ++i) {
      const std::string& c = a ? v[i].y : v[i].x;
      const std::string active = emit.binary("icmp ult", "i32", decimal(i), count);
      low = emit.select(emit.binary("and", "i1", active, emit.binary("icmp slt", "i64", c, low)), "i64", c,
                        low);
      high = emit.select(emit.binary("and", "i1", active, emit.binary("icmp sgt", "i64", c, high)), "i64", c,
                         high);
    }
    const std::string above = emit.binary("icmp sge", "i64", fixed[a], emit.binary("sub", "i64", low, "129"));
    const std::string below =
        emit.binary("icmp sle", "i64", fixed[a], emit.binary("add", "i64", high, "129"));
    overlap = emit.binary("and", "i1", overlap, emit.binary("and", "i1", above, below));
  }
  std::string atCentre = overlap;
  if (run.conservativeClip()) {
    clippedCoverage(run, overlap, atCentre, inner);
  } else if (run.patternSampling) {
    // Every sample of the forced pattern is covered where the pixel is.
    run.use(DxilOp::Coverage, "i32");
    run.inputCoverage = emit.call(DxilOp::Coverage, "i32", "i32", {});
    run.coverageMask = emit.select(hostCovered(run, overlap), "i32",
                                   decimal((std::uint64_t{1} << run.effectiveSampleCount) - 1), "0");
  }
  run.overlap = overlap;
  run.innerCoverage = emit("zext i1 " + emit.binary("and", "i1", atCentre, inner) + " to i32");
  std::string discard = emit.binary("xor", "i1", overlap, "true");
  if (run.sampleFrequency) {
    // An invocation of a sample the clip distances removed is discarded.
    run.use(DxilOp::SampleIndex, "i32");
    std::string index = emit.call(DxilOp::SampleIndex, "i32", "i32", {});
    if (run.fullSampleCase) index = emit.binary("add", "i32", run.sampleBase, index);
    if (run.conservativeClip()) {
      const std::string bit =
          emit.binary("and", "i32", run.coverageMask,
                      emit.binary("shl", "i32", "1", emit.binary("and", "i32", index, "31")));
      discard = emit.binary("or", "i1", discard, emit.binary("icmp eq", "i32", bit, "0"));
    }
    run.sampleIndex = index;
    run.sampleOffsets = run.offsetsOf(index);
  }
  discardWhen(run, discard);
}

}  // namespace

void forcedCoverageArithmetic(ForcedCoverageRun& run) {
  NumberedEmitter& emit = *run.emit;
  const std::uint32_t n = run.maxVertices;
  const std::uint32_t first = run.firstPolygonId;
  const std::uint32_t zw = first + run.pointRows;
  // The planes: value at vertex 0, then d/dx, then d/dy, of depth and 1/w.
  std::string planes[2][3];
  for (std::uint32_t c = 0; c < 3; ++c)
    for (std::uint32_t p = 0; p < 2; ++p) planes[p][c] = run.fetch("float", zw + p, c);
  run.depthPlane = {planes[0][0], planes[0][1], planes[0][2]};
  run.reciprocalWPlane = {planes[1][0], planes[1][1], planes[1][2]};

  std::vector<Vertex> v(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t row = first + i / 2, column = 2 * (i % 2);
    v[i].x = emit("sext i32 " + run.fetch("i32", row, column) + " to i64");
    v[i].y = emit("sext i32 " + run.fetch("i32", row, column + 1) + " to i64");
  }
  const std::uint32_t countColumn = (2 * n) & 2;
  const std::string count = run.fetch("i32", first + n / 2, countColumn);
  run.vertexCount = count;
  // A conservative point or line still touches the pixels it crosses.
  const std::string atLeast = emit.binary("icmp uge", "i32", count, run.options.conservative ? "1" : "3");
  const std::string atMost = emit.binary("icmp ule", "i32", count, decimal(n));
  std::string countValid = emit.binary("and", "i1", atLeast, atMost);
  if (!run.recordValid.empty()) countValid = emit.binary("and", "i1", countValid, run.recordValid);

  run.use(DxilOp::RoundNi, "f32");
  for (size_t a = 0; a < 2; ++a) {
    std::string p = run.fetch("float", run.positionId, static_cast<std::uint32_t>(a));
    if (run.sampleFrequency) {
      // Per-sample invocations see the sample's position: the emulation
      // starts from the pixel's centre.
      p = emit.binary("fadd", "float", emit.floatOp(DxilOp::RoundNi, p), "5.000000e-01");
    }
    run.pixelPosition[a] = p;
  }
  for (size_t a = 0; a < 2; ++a) {
    const std::string origin = emit("sitofp i64 " + (a ? v[0].y : v[0].x) + " to float");
    run.origin[a] = emit.binary("fmul", "float", origin, "3.906250e-03");
  }
  run.depthCentre = run.planeValue(run.depthPlane, {});
  run.reciprocalWCentre = run.planeValue(run.reciprocalWPlane, {});
  std::string fixed[2];
  for (size_t a = 0; a < 2; ++a)
    fixed[a] = emit("fptosi float " + emit.binary("fmul", "float", run.pixelPosition[a], "2.560000e+02") +
                    " to i64");

  // The signed area, the edges' far ends and the coordinate bound.
  std::string area = "0", bounded = "true";
  std::vector<Vertex> next(n);
  std::vector<Edge> edges(n);
  for (std::uint32_t e = 0; e < n; ++e) {
    const std::string active = emit.binary("icmp ult", "i32", decimal(e), count);
    if (e + 1 < n) {
      const std::string more = emit.binary("icmp ult", "i32", decimal(e + 1), count);
      next[e] = {emit.select(more, "i64", v[e + 1].x, v[0].x), emit.select(more, "i64", v[e + 1].y, v[0].y)};
    } else {
      next[e] = v[0];
    }
    const std::string forward = emit.binary("mul", "i64", v[e].x, next[e].y);
    const std::string cross =
        emit.binary("sub", "i64", forward, emit.binary("mul", "i64", v[e].y, next[e].x));
    area = emit.binary("add", "i64", area, emit.select(active, "i64", cross, "0"));
    edges[e].skip = emit.binary("xor", "i1", active, "true");
    std::string inside = "true";
    for (const std::string* c : {&v[e].x, &v[e].y}) {
      const std::string within =
          emit.binary("icmp ult", "i64", emit.binary("add", "i64", *c, kCoordinateBias), kCoordinateRange);
      inside = emit.binary("and", "i1", inside, within);
    }
    bounded = emit.binary("and", "i1", bounded, emit.binary("or", "i1", edges[e].skip, inside));
  }
  const std::string front = emit.binary("icmp sgt", "i64", area, "0");
  const std::string nonEmpty = emit.binary("and", "i1", countValid, emit.binary("icmp ne", "i64", area, "0"));
  const std::string polygonValid = emit.binary("and", "i1", nonEmpty, bounded);

  // Edge functions oriented so that the inside is positive for either
  // winding; a sample on an edge belongs to it only on a top or left edge.
  for (std::uint32_t e = 0; e < n; ++e) {
    Edge& edge = edges[e];
    const std::string dx = emit.binary("sub", "i64", next[e].x, v[e].x);
    const std::string dy = emit.binary("sub", "i64", next[e].y, v[e].y);
    edge.a = emit.select(front, "i64", dx, emit.binary("sub", "i64", "0", dx));
    edge.b = emit.select(front, "i64", dy, emit.binary("sub", "i64", "0", dy));
    const std::string rx = emit.binary("sub", "i64", fixed[0], v[e].x);
    const std::string ry = emit.binary("sub", "i64", fixed[1], v[e].y);
    const std::string alongY = emit.binary("mul", "i64", edge.a, ry);
    edge.e = emit.binary("sub", "i64", alongY, emit.binary("mul", "i64", edge.b, rx));
    const std::string up = emit.binary("icmp slt", "i64", edge.b, "0");
    const std::string flat = emit.binary("icmp eq", "i64", edge.b, "0");
    edge.topLeft = emit.binary("or", "i1", up,
                               emit.binary("and", "i1", flat, emit.binary("icmp sgt", "i64", edge.a, "0")));
    const std::string empty = emit.binary("and", "i1", flat, emit.binary("icmp eq", "i64", edge.a, "0"));
    edge.skip = emit.binary("or", "i1", edge.skip, empty);
  }

  // The sample base follows the vertex count where the rows carry one.
  if (run.sampleFrequency && (!run.options.conservative || run.fullSampleCase))
    run.sampleBase = run.fetch("i32", first + n / 2, countColumn + 1);
  if (run.options.conservative) {
    conservativeCoverage(run, v, edges, countValid, polygonValid, fixed);
    return;
  }
  for (std::uint32_t s = 0; s < 16; ++s) {
    const std::string ox = fixedSampleOffset(run, s, 0), oy = fixedSampleOffset(run, s, 1);
    std::string covered = polygonValid;
    for (const Edge& edge : edges) {
      const std::string alongY = emit.binary("mul", "i64", edge.a, oy);
      const std::string moved = emit.binary("sub", "i64", alongY, emit.binary("mul", "i64", edge.b, ox));
      const std::string at = emit.binary("add", "i64", edge.e, moved);
      const std::string onEdge =
          emit.binary("and", "i1", emit.binary("icmp eq", "i64", at, "0"), edge.topLeft);
      const std::string inside = emit.binary("or", "i1", emit.binary("icmp sgt", "i64", at, "0"), onEdge);
      covered = emit.binary("and", "i1", covered, emit.binary("or", "i1", edge.skip, inside));
    }
    run.coverageMask =
        emit.binary("or", "i32", run.coverageMask, emit.select(covered, "i32", decimal(1u << s), "0"));
  }
  run.nothingCovered = emit.binary("icmp eq", "i32", run.coverageMask, "0");
  std::string discard = run.nothingCovered;
  if (run.sampleFrequency) {
    run.use(DxilOp::SampleIndex, "i32");
    const std::string index =
        emit.binary("add", "i32", run.sampleBase, emit.call(DxilOp::SampleIndex, "i32", "i32", {}));
    const std::string bit =
        emit.binary("and", "i32", run.coverageMask,
                    emit.binary("shl", "i32", "1", emit.binary("and", "i32", index, "15")));
    const std::string uncovered = emit.binary("icmp eq", "i32", bit, "0");
    discard = emit.binary("or", "i1", uncovered, emit.binary("icmp uge", "i32", index, "16"));
    run.sampleIndex = index;
    run.sampleOffsets = run.offsetsOf(index);
  }
  discardWhen(run, discard);

  if (run.centroid) {
    run.use(DxilOp::FirstbitLo, "i32");
    const std::string lowest = emit.call(DxilOp::FirstbitLo, "i32", "i32", {{"i32", run.coverageMask}});
    const std::string someCovered = emit.binary("xor", "i1", run.nothingCovered, "true");
    const std::string partial =
        emit.binary("and", "i1", someCovered, emit.binary("icmp ne", "i32", run.coverageMask, "65535"));
    run.centroidOffsets = run.offsetsOf(emit.select(partial, "i32", lowest, "16"));
  }
}

}  // namespace orq::ddi
