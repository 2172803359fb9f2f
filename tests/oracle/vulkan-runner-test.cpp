// The Vulkan runner itself: compute over storage and constant buffers in a
// remapped register space, and a vertex and geometry pair linked by
// semantic whose outputs transform feedback captures.
#include "oracle/vulkan-test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orq::oracle {
namespace {

// A failed compile is reported with its log but does not stop the test, since a function that
// returns a value cannot use the fatal form.
SpirvProgram compiled(std::string_view hlsl, VulkanStage stage) {
  SpirvProgram p;
  std::string log;
  EXPECT_TRUE(compileHlslToSpirv(hlsl, stage, p, log)) << log;
  return p;
}

// The copy is bytewise, so T has to be trivially copyable. An empty vector may give a null
// pointer, which memcpy must not receive even for a size of zero.
template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The index counts 32-bit words, and the caller keeps it inside the buffer.
std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  std::uint32_t w = 0;
  std::memcpy(&w, bytes.data() + index * 4, 4);
  return w;
}

TEST(VulkanRunnerTest, ComputeReadsAndWritesBuffersInAnyRegisterSpace) {
  auto* vk = vulkanForTest();
  // With no runner to use, the test ends here without checking anything.
  if (!vk) return;
  // Space -12 is the driver's reserved space; glslang keeps seven bits of it.
  const SpirvProgram program = compiled(R"(
cbuffer Scale : register(b0, space4294967284) { uint scale; };
RWStructuredBuffer<uint> values : register(u0);
RWByteAddressBuffer total : register(u1, space3);
[numthreads(4, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  values[id.x] = values[id.x] * scale;
  uint before;
  total.InterlockedAdd(0, values[id.x], before);
}
)",
                                        VulkanStage::Compute);
  // Space 4294967284 is -12 as a 32-bit word, and its low seven bits are 116, the set named by the
  // failure message below. The scale is padded to 16 bytes, one constant-buffer register.
  std::vector<VulkanBuffer> buffers{{glslangSet(-12), 0, bytesOf(std::vector<std::uint32_t>{3, 0, 0, 0})},
                                    {0, 0, bytesOf(std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8})},
                                    {3, 1, bytesOf(std::vector<std::uint32_t>{100})}};
  std::string why;
  ASSERT_TRUE(vk->dispatch(program, 2, 1, 1, buffers, why)) << why;
  // Two groups of four threads cover the eight values, each tripled in place. Their sum is 3 * 36
  // = 108, which the atomic adds to the initial 100.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(wordAt(buffers[1].data, i), 3 * (i + 1));
  EXPECT_EQ(wordAt(buffers[2].data, 0), 100u + 3 * 36);

  // Leaves out the constant buffer alone, so the message has to name that binding.
  std::vector<VulkanBuffer> missing{buffers[1], buffers[2]};
  EXPECT_FALSE(vk->dispatch(program, 1, 1, 1, missing, why));
  EXPECT_NE(why.find("set 116 binding 0"), std::string::npos) << why;
}

TEST(VulkanRunnerTest, GeometryOutputsAreCapturedBySemantic) {
  auto* vk = vulkanForTest();
  if (!vk) return;
  // The vertex stage declares its outputs in another order than the
  // geometry stage reads them: locations follow the semantics.
  const SpirvProgram vertex = compiled(R"(
StructuredBuffer<float4> positions : register(t0);
struct V { float w : WEIGHT; float4 p : SV_Position; uint id : VERTEX_ID; };
V main(uint v : SV_VertexID) { V o; o.p = positions[v]; o.w = float(v) * 0.5; o.id = v; return o; }
)",
                                       VulkanStage::Vertex);
  const SpirvProgram geometry = compiled(R"(
struct In { float4 p : SV_Position; uint id : VERTEX_ID; float w : WEIGHT; };
struct Out { float4 p : SV_Position; float2 pair : PAIR; uint primitive : PRIMITIVE; };
[maxvertexcount(4)]
void main(triangle In v[3], uint primitive : SV_PrimitiveID, inout TriangleStream<Out> s) {
  if (primitive == 1) return;
  for (uint i = 0; i < 3; ++i) {
    Out o; o.p = v[i].p; o.pair = float2(v[i].id, v[i].w); o.primitive = primitive; s.Append(o);
  }
  s.RestartStrip();
}
)",
                                         VulkanStage::Geometry);
  std::vector<float> positions;
  // Each vertex carries its own number in x and y, so a captured position tells which input it
  // came from. Many lie outside the clip volume, which does no harm because transform feedback
  // captures before clipping.
  for (int i = 0; i < 9; ++i) positions.insert(positions.end(), {float(i), -float(i), 0.25f, 1.0f});
  std::vector<VulkanBuffer> buffers{{0, 0, bytesOf(positions)}};
  DrawRequest request;
  request.vertex = &vertex;
  request.geometry = &geometry;
  // Nine vertices make three triangles, and the geometry stage emits three vertices for each one
  // it keeps. The room for 16 captured vertices therefore exceeds the six that arrive.
  request.vertexCount = 9;
  request.capture = true;
  request.captureVertices = 16;
  Capture capture;
  std::string why;
  ASSERT_TRUE(vk->draw(request, buffers, &capture, why)) << why;
  ASSERT_EQ(capture.vertices(0), 6u);  // the second triangle is dropped
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Skips the dropped triangle: captured vertices 3 to 5 come from input vertices 6 to 8, which
    // belong to primitive 2.
    const std::uint32_t v = i < 3 ? i : i + 3;
    EXPECT_EQ(capture.real("SV_POSITION", i, 0), float(v));
    EXPECT_EQ(capture.real("SV_POSITION", i, 1), -float(v));
    EXPECT_EQ(capture.real("PAIR", i, 0), float(v));
    EXPECT_EQ(capture.real("PAIR", i, 1), float(v) * 0.5f);
    EXPECT_EQ(capture.word("PRIMITIVE", i), i < 3 ? 0u : 2u);
  }
}

}  // namespace
}  // namespace orq::oracle
