// Acceleration-structure commands: the runtime's build inputs flattened into
// a wire form without guest pointers, the prebuild-size query, the build,
// post-build and copy records, and the check of serialized structures.
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "driver/ddi/ddi-arithmetic.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-raytracing.h"
#include "protocol/command-records.h"

namespace orq::ddi {
namespace {

constexpr std::uint32_t kTopLevel = 0;
constexpr std::uint32_t kBottomLevel = 1;
// The six lowest flag bits in any combination; a value of 64 or more is refused.
constexpr std::uint32_t kMaxBuildFlags = 63;
constexpr std::uint64_t kMaxPrebuildRecordBytes = 0xFFFFFFE0ull;

// The type picks which half of the description is read. Everything but triangles is read as boxes,
// so the type must have passed readRaytracingInputs first.
RaytracingGeometryWire geometryWire(const D3D12_RAYTRACING_GEOMETRY_DESC& g) {
  RaytracingGeometryWire wire = {};
  wire.type = enumBits(g.Type);
  wire.flags = enumBits(g.Flags);
  if (wire.type == D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES) {
    const D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC& t = g.Triangles;
    // The transform, index and vertex addresses are GPU virtual addresses. They are copied as
    // numbers and not followed here.
    wire.triangles = {
        t.Transform3x4, enumBits(t.IndexFormat), enumBits(t.VertexFormat),    t.IndexCount,
        t.VertexCount,  t.IndexBuffer,           t.VertexBuffer.StartAddress, t.VertexBuffer.StrideInBytes};
  } else {
    wire.boxes = {g.AABBs.AABBCount, g.AABBs.AABBs.StartAddress, g.AABBs.AABBs.StrideInBytes, {}};
  }
  return wire;
}

// Geometry `i` of bottom-level inputs, in either layout.
const D3D12_RAYTRACING_GEOMETRY_DESC* geometryOf(
    const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in, UINT i) {
  // Makes no checks of its own: readRaytracingInputs must have accepted the layout and the array.
  // In the pointer layout the result can be null, which that function tests for.
  return enumBits(in.DescsLayout) == D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS ? in.ppGeometryDescs[i]
                                                                             : &in.pGeometryDescs[i];
}

// The inputs' wire and the number of geometry records that follow it, with
// every geometry checked, so that a caller can write the records straight
// into their place.
bool readRaytracingInputs(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in,
                          RaytracingInputsWire& inputs, std::uint32_t& geometries) {
  // Both outputs are reset first, so a caller that reuses them sees nothing of an earlier call.
  inputs = {};
  geometries = 0;
  const std::uint32_t type = enumBits(in.Type), layout = enumBits(in.DescsLayout), flags = enumBits(in.Flags);
  if (type > kBottomLevel || layout > 1 || flags > kMaxBuildFlags) return false;
  inputs = {type, flags, in.NumDescs, 0};
  // A top-level build counts instances in NumDescs. They are passed on by GPU address, so no
  // geometry record follows and the count stays 0.
  if (type != kBottomLevel) return true;
  const bool pointers = layout == D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS;
  // The array may be missing only when there is nothing in it: a bottom-level build of zero
  // geometries is accepted.
  if (in.NumDescs && (pointers ? !in.ppGeometryDescs : !in.pGeometryDescs)) return false;
  for (UINT i = 0; i < in.NumDescs; ++i) {
    const D3D12_RAYTRACING_GEOMETRY_DESC* g = geometryOf(in, i);
    if (!g || enumBits(g->Type) > 1) return false;
  }
  // The count is set once every geometry has passed, so a false result goes with a count of 0.
  geometries = in.NumDescs;
  return true;
}

}  // namespace

// Checks everything first and converts afterwards, so the vector is empty when the result is
// false.
bool projectRaytracingInputs(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& in,
                             RaytracingInputsWire& inputs, std::vector<RaytracingGeometryWire>& geometries) {
  geometries.clear();
  std::uint32_t count = 0;
  if (!readRaytracingInputs(in, inputs, count)) return false;
  geometries.reserve(count);
  for (UINT i = 0; i < count; ++i) geometries.push_back(geometryWire(*geometryOf(in, i)));
  return true;
}

void raytracingPrebuildInfo(Device* device,
                            const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS* inputs,
                            D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info) {
  // There is no result to return, so every failure below is told by sizes of zero.
  if (!info) return;
  *info = {};
  if (!device || !inputs) return;
  RaytracingInputsWire wire;
  std::vector<RaytracingGeometryWire> geometries;
  if (!projectRaytracingInputs(*inputs, wire, geometries)) return;
  const std::uint64_t recordBytes = std::uint64_t(geometries.size()) * sizeof(RaytracingGeometryWire);
  // The cap lies 32 bytes below 4 GiB, because the size of the whole request is cast to 32 bits
  // when it is sent.
  if (recordBytes > kMaxPrebuildRecordBytes) return;
  // Equal shapes make equal requests, whatever memory they live in.
  for (RaytracingGeometryWire& g : geometries) {
    if (g.type == D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES) {
      // Only addresses are cleared; counts, formats and strides describe the shape and stay in the
      // request.
      g.triangles.transform = g.triangles.indexBuffer = g.triangles.vertexBuffer = 0;
    } else {
      g.boxes.start = 0;
    }
  }
  // The request is the inputs wire followed directly by the geometry records, with no gap between
  // them.
  std::vector<std::uint8_t> request(sizeof wire + recordBytes);
  std::memcpy(request.data(), &wire, sizeof wire);
  // Skipped when there are no records, since an empty vector may hand out a null pointer.
  if (recordBytes) std::memcpy(request.data() + sizeof wire, geometries.data(), recordBytes);
  RaytracingPrebuildWire answer;
  if (FAILED(
          device->transport.queryRaytracingPrebuild(request.data(), std::uint32_t(request.size()), answer)))
    return;
  // Reached only with a full answer from the host, so the three sizes are either all its values or
  // all zero.
  info->ResultDataMaxSizeInBytes = answer.resultDataMaxSize;
  info->ScratchDataSizeInBytes = answer.scratchDataSize;
  info->UpdateScratchDataSizeInBytes = answer.updateScratchDataSize;
}

void buildRaytracingAccelerationStructure(
    CommandList* list, const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* description,
    UINT postbuildCount, const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuild) {
  if (!list) return;
  // A null post-build array is fine as long as the count is 0.
  if (!description || (postbuildCount && !postbuild))
    return list->error(E_INVALIDARG, "buildRaytracingAccelerationStructure", __LINE__);
  list->record(
      [&](CommandStream& stream) {
        RaytracingInputsWire inputs;
        std::uint32_t geometries = 0;
        // The inputs are checked before any space is reserved, so throwing here leaves no
        // half-written record in the stream.
        if (!readRaytracingInputs(description->Inputs, inputs, geometries))
          throw std::length_error("raytracing inputs");
        // The record is the fixed command, then the geometries, then the post-build entries. Two
        // geometries and one entry take sizeof(RaytracingBuildCommand) + 2 *
        // sizeof(RaytracingGeometryWire) + sizeof(RaytracingPostbuildWire). The geometry product
        // is widened to 64 bits so it cannot wrap.
        const std::uint64_t bytes = recordBytes(
            sizeof(RaytracingBuildCommand) + std::uint64_t(geometries) * sizeof(RaytracingGeometryWire),
            postbuildCount, sizeof(RaytracingPostbuildWire));
        std::uint8_t* record = reserveRecord(stream, kOpBuildRaytracingAccelerationStructure, bytes);
        RaytracingBuildCommand fixed = {};
        fixed.destination = description->DestAccelerationStructureData;
        fixed.source = description->SourceAccelerationStructureData;
        fixed.scratch = description->ScratchAccelerationStructureData;
        fixed.inputs = inputs;
        fixed.postbuildCount = postbuildCount;
        // InstanceDescs shares a union with the geometry pointers. Read for a bottom-level build
        // it would put a guest pointer on the wire, so there both fields stay zero.
        if (inputs.type == kTopLevel) {
          fixed.instances = description->Inputs.InstanceDescs;
          fixed.instanceLayout = enumBits(description->Inputs.DescsLayout);
        }
        putRecord(record, fixed);
        // One cursor runs through both loops, so the post-build entries begin where the last
        // geometry ended. Swapping the loops would change the record's layout.
        std::uint8_t* at = record + sizeof fixed;
        for (UINT i = 0; i < geometries; ++i, at += sizeof(RaytracingGeometryWire)) {
          const RaytracingGeometryWire wire = geometryWire(*geometryOf(description->Inputs, i));
          // Geometry is converted straight into its place, without a vector in between. Copying
          // bytes asks no alignment of the stream.
          std::memcpy(at, &wire, sizeof wire);
        }
        for (UINT i = 0; i < postbuildCount; ++i, at += sizeof(RaytracingPostbuildWire)) {
          const RaytracingPostbuildWire wire = {postbuild[i].DestBuffer, enumBits(postbuild[i].InfoType), 0};
          std::memcpy(at, &wire, sizeof wire);
        }
      },
      "buildRaytracingAccelerationStructure", __LINE__);
}

void emitRaytracingAccelerationStructurePostbuildInfo(
    CommandList* list, const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* description,
    UINT count, const UINT64* sources) {
  if (!list) return;
  // The description is needed even when no sources are given, because its address and type go into
  // the fixed part.
  if (!description || (count && !sources))
    return list->error(E_INVALIDARG, "emitRaytracingAccelerationStructurePostbuildInfo", __LINE__);
  list->record(
      [&](CommandStream& stream) {
        std::uint8_t* record =
            reserveRecord(stream, kOpEmitRaytracingPostbuildInfo,
                          recordBytes(sizeof(RaytracingEmitCommand), count, sizeof(UINT64)));
        putRecord(record,
                  RaytracingEmitCommand{0, description->DestBuffer, enumBits(description->InfoType), count});
        // The source addresses follow the fixed part as plain 64-bit words; with a count of 0 the
        // sources may be null and are not touched.
        if (count)
          std::memcpy(record + sizeof(RaytracingEmitCommand), sources, std::uint64_t(count) * sizeof(UINT64));
      },
      "emitRaytracingAccelerationStructurePostbuildInfo", __LINE__);
}

// The arguments are plain values with no guest memory behind them, so they go into the record
// directly.
void copyRaytracingAccelerationStructure(CommandList* list, UINT64 destination, UINT64 source, UINT mode) {
  if (!list) return;
  list->record(
      [&](CommandStream& stream) {
        putRecord(
            reserveRecord(stream, kOpCopyRaytracingAccelerationStructure, sizeof(RaytracingCopyCommand)),
            RaytracingCopyCommand{0, destination, source, mode, 0});
      },
      "copyRaytracingAccelerationStructure", __LINE__);
}

// Narrows the answer step by step: first the kind of data, then whether the host has an identity
// to compare, then the identifier's first 16 bytes, then all of it.
D3D12_DRIVER_MATCHING_IDENTIFIER_STATUS checkDriverMatchingIdentifier(
    Device* device, UINT kind, const D3D12_SERIALIZED_DATA_DRIVER_MATCHING_IDENTIFIER* identifier) {
  if (kind != D3D12_SERIALIZED_DATA_RAYTRACING_ACCELERATION_STRUCTURE)
    return D3D12_DRIVER_MATCHING_IDENTIFIER_UNSUPPORTED_TYPE;
  if (!device || !identifier) return D3D12_DRIVER_MATCHING_IDENTIFIER_UNRECOGNIZED;
  DeviceInformation info;
  // Without an identity from the host there is nothing to match against, so the data counts as
  // unrecognized.
  if (FAILED(device->transport.queryDeviceInfo(info)) || !(info.flags & kDeviceInfoIdentity))
    return D3D12_DRIVER_MATCHING_IDENTIFIER_UNRECOGNIZED;
  const std::uint8_t* identity = info.identity;
  // Equal sizes are what let the full comparison below read both sides to the end.
  static_assert(sizeof *identifier == sizeof info.identity);
  // The first 16 bytes are the identifier's GUID. A difference there means another driver's data;
  // a difference only in the bytes behind it means the same driver with another version.
  if (std::memcmp(identifier, identity, 16) != 0) return D3D12_DRIVER_MATCHING_IDENTIFIER_UNRECOGNIZED;
  return std::memcmp(identifier, identity, sizeof info.identity) == 0
             ? D3D12_DRIVER_MATCHING_IDENTIFIER_COMPATIBLE_WITH_DEVICE
             : D3D12_DRIVER_MATCHING_IDENTIFIER_INCOMPATIBLE_VERSION;
}

}  // namespace orq::ddi
