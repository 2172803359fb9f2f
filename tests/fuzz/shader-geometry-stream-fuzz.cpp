// Application containers through the geometry stream generator's HLSL
// writer: the same bytes stand for the upstream stage and the pixel shader,
// and the first word picks the primitive and the emulations. Whatever the
// signatures hold, the writer refuses or writes text; the compile is left
// out (it runs the compiler, not the driver's readers).
#include "driver/shader/shader-geometry-stream-internal.h"
#include "tests/fuzz/fuzz-input.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orq::ddi;
  orq::fuzz::Reader in{data, size};
  const std::uint32_t options = in.take<std::uint32_t>();
  const std::vector<std::uint8_t> bytes(in.data, in.data + in.size);

  std::vector<std::uint32_t> order;
  std::vector<SignatureField> fields;
  if (signature(bytes, kFourCCOsg1, fields, false, false, true, true))
    for (const SignatureField& f : fields) order.push_back(f.registerIndex * 16 + f.mask);
  const std::vector<RasterInputInterpolation> modes{{"TEXCOORD", 0, options >> 8 & 0xF}};
  std::vector<RasterInputProjection> projections(2);
  projections[0].projectedName = "ORQ_RASTER_VALUE_0X";
  projections[0].componentType = 9;
  projections[0].interpolationMode = 2;
  projections[0].barycentric = true;
  projections[1].semanticName = "TEXCOORD";
  projections[1].projectedName = "ORQ_RASTER_VALUE_1X";
  projections[1].componentType = options >> 12 & 0xF;
  projections[1].sourceColumn = options >> 16 & 3;
  projections[1].vertex = options >> 18 & 3;
  orq::ShaderOutputWire wire{};

  GeometryStreamRequest r;
  r.upstream = &bytes;
  r.primitiveKind = options & 7;
  const bool cull = options & 8;
  if (cull) {
    r.cullDistanceName = "ORQ_CULL";
    r.clipDistanceName = "SV_ClipDistance";
    r.upstreamOutputOrder = &order;
  }
  if (options & 0x10) r.pixel = &bytes;
  if (options & 0x20) r.validityOutput = &wire;
  if (options & 0x40) {
    r.projections = &projections;
    r.interpolations = &modes;
  }
  if (options & 0x80) r.interpolations = &modes;
  r.upstreamIsGeometry = options & 0x100000;
  r.conservative = options & 0x200000;
  GeometryStreamText text;
  (void)writeGeometryStream(r, text);
  return 0;
}
