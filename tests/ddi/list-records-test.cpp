// The command records of subsystem 5: acceleration-structure builds,
// post-build information and copies, and the surface copies of blt, read
// back with the one command-stream walker.
#include <gtest/gtest.h>

#include "driver/ddi/ddi-present.h"
#include "protocol/command-stream-format.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;

class ListRecordsTest : public ResourceTest {
 protected:
  // The list is built before there is a device, so it gets its device only after open(). It also
  // starts closed, and a closed list latches an error instead of recording.
  void SetUp() override {
    ResourceTest::SetUp();
    open();
    list.device = device();
    list.closed = false;
  }
  // The records of the list, one byte string each.
  std::vector<std::vector<std::uint8_t>> records() {
    // Collects the whole list from its first chunk on, so a later call returns the earlier records
    // again, followed by the new ones.
    std::vector<std::vector<std::uint8_t>> out;
    for (const CommandStream::Chunk& chunk : list.stream.chunks())
      walkCommands(chunk.data, chunk.used, [&](const CommandRecordView& r) {
        out.emplace_back(r.bytes, r.bytes + r.size);
        return true;
      });
    return out;
  }
  CommandList list{nullptr, 0, kDirectList};
};

// Copies the object's memory as it lies, padding included, so T must be trivially copyable. An
// array is appended whole: two UINT64 sources add 16 bytes.
template <class T>
void append(std::vector<std::uint8_t>& bytes, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof value);
}

// Only the vertex address varies, so two geometries can be told apart in a record. The stride of
// 12 is three 32-bit floats.
D3D12_RAYTRACING_GEOMETRY_DESC triangles(std::uint64_t vertices) {
  D3D12_RAYTRACING_GEOMETRY_DESC g = {};
  g.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
  g.Flags = D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
  g.Triangles.Transform3x4 = 0x1000;
  g.Triangles.IndexFormat = DXGI_FORMAT_R16_UINT;
  g.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
  g.Triangles.IndexCount = 36;
  g.Triangles.VertexCount = 24;
  g.Triangles.IndexBuffer = 0x2000;
  g.Triangles.VertexBuffer = {vertices, 12};
  return g;
}

TEST_F(ListRecordsTest, ABottomLevelBuildCarriesItsGeometryAndPostbuildRecords) {
  const D3D12_RAYTRACING_GEOMETRY_DESC geometries[] = {triangles(0x3000), triangles(0x4000)};
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.DestAccelerationStructureData = 0xA000;
  build.ScratchAccelerationStructureData = 0xB000;
  build.Inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  build.Inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
  build.Inputs.NumDescs = 2;
  build.Inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  // This pointer shares a union with InstanceDescs. It must not reach the record as an instance
  // address, and the expected bytes have zeros where no address was given.
  build.Inputs.pGeometryDescs = geometries;
  const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC postbuild = {
      0xC000, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE};
  buildRaytracingAccelerationStructure(&list, &build, 1, &postbuild);
  const auto out = records();
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::uint8_t> expected;
  // 192 bytes: 8 of header, four addresses (32), the inputs (16), instance layout and post-build
  // count (8), two geometries of 56 and one post-build record of 16.
  append(expected, commandHeader(0x78, 192));
  append(expected, std::uint64_t(0xA000));
  append(expected, std::uint64_t(0));
  append(expected, std::uint64_t(0xB000));
  append(expected, std::uint64_t(0));
  // Bottom level is 1, prefer fast trace is 4, and there are two geometries.
  append(expected, RaytracingInputsWire{1, 4, 2, 0});
  append(expected, std::uint64_t(1) << 32);  // no instance layout, one post-build record
  for (std::uint64_t vertices : {0x3000, 0x4000}) {
    RaytracingGeometryWire g = {};
    g.type = 0;
    g.flags = 1;
    g.triangles = {0x1000, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R32G32B32_FLOAT, 36, 24, 0x2000, vertices, 12};
    append(expected, g);
  }
  append(expected, RaytracingPostbuildWire{
                       0xC000, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE, 0});
  EXPECT_EQ(out[0], expected);

  // Geometry through pointers gives the same record.
  const D3D12_RAYTRACING_GEOMETRY_DESC* pointers[] = {&geometries[0], &geometries[1]};
  // The layout only says how the driver finds the descriptions. It leaves no trace in a
  // bottom-level record, so the same expected bytes serve again.
  build.Inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS;
  build.Inputs.ppGeometryDescs = pointers;
  buildRaytracingAccelerationStructure(&list, &build, 1, &postbuild);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records()[1], expected);
  EXPECT_EQ(list.latchedResult, S_OK);
}

TEST_F(ListRecordsTest, TopLevelBuildsEmissionsAndCopies) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.DestAccelerationStructureData = 0xA000;
  build.Inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  build.Inputs.NumDescs = 5;
  // For a top-level build the instances lie in GPU memory, so the driver can't flatten the layout
  // and passes it on: instanceLayout is 1 below.
  build.Inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS;
  build.Inputs.InstanceDescs = 0xD000;
  buildRaytracingAccelerationStructure(&list, &build, 0, nullptr);
  const UINT64 sources[] = {0x100, 0x200};
  const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC info = {
      0xE000, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_CURRENT_SIZE};
  emitRaytracingAccelerationStructurePostbuildInfo(&list, &info, 2, sources);
  copyRaytracingAccelerationStructure(&list, 0xF000, 0xA000,
                                      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT);
  const auto out = records();
  ASSERT_EQ(out.size(), 3u);
  RaytracingBuildCommand top = {};
  // The fixed part alone, 64 bytes, as there is neither geometry nor a post-build record. Fields
  // left at zero here are expected as zero in the record.
  top.header = commandHeader(0x78, 64);
  top.destination = 0xA000;
  top.instances = 0xD000;
  top.inputs = {0, 0, 5, 0};
  top.instanceLayout = 1;
  EXPECT_EQ(out[0], bytesOf(top));
  std::vector<std::uint8_t> emit;
  // 24 fixed bytes and two 8-byte sources make 40. The 3 is the current-size kind, the 2 the
  // number of sources.
  append(emit, RaytracingEmitCommand{commandHeader(0x7B, 40), 0xE000, 3, 2});
  append(emit, sources);
  EXPECT_EQ(out[1], emit);
  EXPECT_EQ(out[2], bytesOf(RaytracingCopyCommand{commandHeader(0x79, 32), 0xF000, 0xA000, 1, 0}));
}

TEST_F(ListRecordsTest, RefusedBuildsLatchAndRecordNothing) {
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC build = {};
  build.Inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  // A flag value the driver refuses. The entry returns nothing, so the error is seen only in the
  // list's latched result.
  build.Inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS(64);
  buildRaytracingAccelerationStructure(&list, &build, 0, nullptr);
  EXPECT_EQ(list.latchedResult, E_INVALIDARG);
  EXPECT_TRUE(records().empty());
  // A latched list records nothing more, and a closed one latches.
  build.Inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_NONE;
  // The input is valid now, so only the error latched before keeps this build out of the list.
  buildRaytracingAccelerationStructure(&list, &build, 0, nullptr);
  EXPECT_TRUE(records().empty());
  // Left as constructed, hence closed.
  CommandList closed{device(), 0, kDirectList};
  copyRaytracingAccelerationStructure(&closed, 1, 2, 0);
  EXPECT_EQ(closed.latchedResult, E_INVALIDARG);
  CommandList open{device(), 0, kDirectList};
  open.closed = false;
  emitRaytracingAccelerationStructurePostbuildInfo(&open, nullptr, 0, nullptr);
  EXPECT_EQ(open.latchedResult, E_INVALIDARG);
  buildRaytracingAccelerationStructure(nullptr, &build, 0, nullptr);  // nothing
  // The prebuild query answers zeros for what does not project.
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO prebuild = {1, 2, 3};
  build.Inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS(64);
  // The answer starts out as 1, 2, 3, so zeros afterwards prove that the refused query wrote them
  // and did not just return.
  raytracingPrebuildInfo(device(), &build.Inputs, &prebuild);
  EXPECT_EQ(prebuild.ResultDataMaxSizeInBytes, 0u);
  EXPECT_EQ(prebuild.ScratchDataSizeInBytes, 0u);
}

TEST_F(ListRecordsTest, PrebuildQueriesIgnoreWhereTheGeometryLives) {
  const D3D12_RAYTRACING_GEOMETRY_DESC one[] = {triangles(0x3000)};
  const D3D12_RAYTRACING_GEOMETRY_DESC moved[] = {triangles(0x9000)};
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs = {};
  inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
  inputs.NumDescs = 1;
  inputs.pGeometryDescs = one;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO first = {}, second = {};
  raytracingPrebuildInfo(device(), &inputs, &first);
  const auto calls = host->calls(0x10028);
  ASSERT_EQ(calls.size(), 1u);
  // 16 bytes of inputs and one geometry of 56.
  EXPECT_EQ(calls[0].request.size(), 16u + 56);
  RaytracingGeometryWire sent;
  std::memcpy(&sent, calls[0].request.data() + 16, sizeof sent);
  // Addresses are cleared before the request is sent, while the stride stays because it describes
  // the geometry's shape. Builds that differ only in where their data lies thus send equal
  // requests, which lets the cache answer the second one.
  EXPECT_EQ(sent.triangles.vertexBuffer, 0u);
  EXPECT_EQ(sent.triangles.transform, 0u);
  EXPECT_EQ(sent.triangles.vertexStride, 12u);
  EXPECT_EQ(first.ResultDataMaxSizeInBytes, 72u * 16);
  inputs.pGeometryDescs = moved;
  raytracingPrebuildInfo(device(), &inputs, &second);
  EXPECT_EQ(host->calls(0x10028).size(), 1u) << "the same request, answered from the cache";
  EXPECT_EQ(second.ScratchDataSizeInBytes, first.ScratchDataSizeInBytes);
}

TEST_F(ListRecordsTest, SerializedStructuresMatchTheHostIdentity) {
  D3D12_SERIALIZED_DATA_DRIVER_MATCHING_IDENTIFIER id = {};
  // The simulated host's identity block holds the words 1, 2, 3, 4.
  const std::uint64_t identity[4] = {1, 2, 3, 4};
  // The identifier is 32 bytes: the GUID takes the first two words, the versioning data the last
  // two.
  std::memcpy(&id, identity, sizeof id);
  EXPECT_EQ(UINT(checkDriverMatchingIdentifier(device(), 0, &id)), 0u);
  id.DriverOpaqueVersioningData[3] ^= 1;
  EXPECT_EQ(UINT(checkDriverMatchingIdentifier(device(), 0, &id)), 3u);
  // The versioning data is still wrong, yet the answer changes from 3 (incompatible version) to 2
  // (unrecognized): the GUID is judged first. The next call shows that an unsupported type, 1,
  // comes before both.
  id.DriverOpaqueGUID.Data1 ^= 1;
  EXPECT_EQ(UINT(checkDriverMatchingIdentifier(device(), 0, &id)), 2u);
  EXPECT_EQ(UINT(checkDriverMatchingIdentifier(device(), 1, &id)), 1u);
  EXPECT_EQ(UINT(checkDriverMatchingIdentifier(device(), 0, nullptr)), 2u);
}

TEST_F(ListRecordsTest, BltCopiesASourceRectangle) {
  Resource* source = committed(textureArgs(kRgba8, 64, 64)).resource;
  Resource* target = committed(textureArgs(kRgba8, 64, 64)).resource;
  ASSERT_TRUE(source && target);
  // Both rectangles are 16 by 16, so nothing is scaled. The target comes first, and the final 1 is
  // the mode.
  BltArgs args = {target, 0, {10, 20, 26, 36}, source, 0, {1, 2, 17, 18}, 1};
  blt(&list, &args);
  ASSERT_EQ(list.latchedResult, S_OK);
  const auto out = records();
  ASSERT_EQ(out.size(), 1u);
  // Starts as zeros, so every field not put below is expected to be zero.
  std::vector<std::uint8_t> expected(160, 0);
  // The type of the value decides how many bytes are written, which is why plain numbers are cast
  // to 32 bits.
  auto put = [&](std::size_t at, auto value) { std::memcpy(expected.data() + at, &value, sizeof value); };
  put(0, commandHeader(0x48, 160));
  put(8, target->hostId);
  put(24, std::uint32_t(64));
  put(28, kRgba8);
  // The source repeats the target's layout 56 bytes further on: 8, 24 and 28 become 64, 80 and 84.
  put(64, source->hostId);
  put(80, std::uint32_t(64));
  put(84, kRgba8);
  // Of the target rectangle only the corner (10, 20) is recorded; the size follows from the source
  // box.
  put(120, std::uint32_t(10));
  put(124, std::uint32_t(20));
  put(132, std::uint32_t(1));
  // Left, top, front, right, bottom, back. A back of 1 makes the box one texel deep; an equal
  // front and back would be empty. Its 24 bytes end the record at 160.
  const std::uint32_t box[6] = {1, 2, 0, 17, 18, 1};
  std::memcpy(expected.data() + 136, box, sizeof box);
  EXPECT_EQ(out[0], expected);

  struct Case {
    const char* name;
    BltArgs args;
    HRESULT result;
  };
  // In the negative and the backwards case both rectangles have equal sizes, even where the width
  // is -16, so a comparison of sizes alone would let them through.
  const Case cases[] = {
      {"scaling", {target, 0, {0, 0, 32, 32}, source, 0, {0, 0, 16, 16}, 1}, E_NOTIMPL},
      {"another mode", {target, 0, {0, 0, 16, 16}, source, 0, {0, 0, 16, 16}, 2}, E_NOTIMPL},
      // Coordinates are signed: a rectangle that starts before the resource
      // is refused, not read as one four billion texels wide.
      {"negative left", {target, 0, {0, 0, 16, 16}, source, 0, {-16, 0, 0, 16}, 1}, E_INVALIDARG},
      {"backwards", {target, 0, {16, 0, 0, 16}, source, 0, {16, 0, 0, 16}, 1}, E_INVALIDARG},
      {"a buffer", {target, 0, {0, 0, 1, 1}, nullptr, 0, {0, 0, 1, 1}, 1}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // Each case needs its own list, since a latched error would hide the result of the next one.
    CommandList fresh{device(), 0, kDirectList};
    fresh.closed = false;
    blt(&fresh, &c.args);
    EXPECT_EQ(fresh.latchedResult, c.result) << c.name;
    EXPECT_TRUE(fresh.stream.empty()) << c.name;
  }
  CommandList closed{device(), 0, kDirectList};
  // Here the source comes before the target, unlike in BltArgs. Both resources are valid, so the
  // refusal comes from the closed list.
  recordSurfaceCopy(closed, *source, 0, *target, 0, 0, 0, nullptr);
  EXPECT_EQ(closed.latchedResult, E_INVALIDARG);
  EXPECT_TRUE(closed.stream.empty());
}

}  // namespace
}  // namespace orq::ddi::test
