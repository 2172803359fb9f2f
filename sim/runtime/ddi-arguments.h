// The arguments the runtime hands the driver for the common objects of an
// application: a buffer, a two-dimensional texture and a heap, as a runtime
// fills them from the application's descriptions, and the inputs of a
// prebuild query.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"

#include "d3d12.h"
#include "platform/ddi/ddi-resource-records.h"

namespace orq::sim {

inline ddi::CreateResourceArgs bufferArgs(std::uint64_t width, std::uint32_t flags = 0) {
  ddi::CreateResourceArgs args = {};
  args.type = ddi::kResourceBuffer;
  args.width = width;
  args.height = 1;
  args.depthOrArraySize = 1;
  args.mipLevels = 1;
  args.sampleCount = 1;
  args.layout = ddi::kDdiLayoutRowMajor;
  args.flags = flags;
  return args;
}
inline ddi::CreateResourceArgs textureArgs(std::uint32_t format, std::uint64_t width, std::uint32_t height,
                                           std::uint16_t mips = 1, std::uint16_t layers = 1) {
  ddi::CreateResourceArgs args = {};
  args.type = ddi::kResourceTexture2D;
  args.format = format;
  args.width = width;
  args.height = height;
  args.depthOrArraySize = layers;
  args.mipLevels = mips;
  args.sampleCount = 1;
  return args;
}
inline ddi::CreateHeapArgs heapArgs(std::uint64_t size, std::uint32_t cpuPage = 0, std::uint32_t flags = 0) {
  ddi::CreateHeapArgs args = {};
  args.byteSize = size;
  args.cpuPageProperty = cpuPage;
  args.flags = flags;
  return args;
}

// The inputs of a bottom-level acceleration structure over one triangle
// geometry (36 16-bit indices, 24 float3 vertices), for prebuild queries.
struct TriangleInputs {
  D3D12_RAYTRACING_GEOMETRY_DESC geometry = {};
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs = {};
  TriangleInputs() {
    geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
    geometry.Triangles.IndexFormat = DXGI_FORMAT_R16_UINT;
    geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
    geometry.Triangles.IndexCount = 36;
    geometry.Triangles.VertexCount = 24;
    geometry.Triangles.VertexBuffer = {0x3000, 12};
    inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
    inputs.NumDescs = 1;
    inputs.pGeometryDescs = &geometry;
  }
  TriangleInputs(const TriangleInputs&) = delete;
  TriangleInputs& operator=(const TriangleInputs&) = delete;
};

}  // namespace orq::sim
