// The command-stream records that command-list code writes itself into
// reserved bytes, as both ends of the wire read them: their opcodes and the
// fixed part of every record, with the arrays that follow it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/command-stream-format.h"
#include "protocol/device-records.h"

namespace orq {

// Opcodes of the records written into reserved bytes by command-list code.
enum ListCommandOpcode : std::uint8_t {
  kOpBeginQuery = 0x40,
  kOpClearDepthStencilView = 0x41,
  kOpClearRenderTargetView = 0x42,
  kOpClearUnorderedAccessViewFloat = 0x44,
  kOpClearUnorderedAccessViewUint = 0x45,  // also the discard form
  kOpCopyTextureRegion = 0x48,
  kOpCopyTiles = 0x49,
  kOpEndQuery = 0x4F,
  kOpExecuteIndirect = 0x50,
  kOpIASetIndexBuffer = 0x51,
  kOpIASetVertexBuffers = 0x53,
  kOpOMSetBlendFactor = 0x54,
  kOpOMSetRenderTargets = 0x55,
  kOpResolveQueryData = 0x57,
  kOpResolveSubresource = 0x58,
  kOpRSSetScissorRects = 0x5A,
  kOpRSSetViewports = 0x5B,
  kOpSetPredication = 0x6D,
  kOpSOSetTargets = 0x6E,
  kOpSetSamplePositions = 0x73,
  kOpWriteBufferImmediate = 0x75,
};

// The command records of acceleration structures: a build (0x78) with its
// geometry and post-build records after the fixed part, the emission of
// post-build information (0x7B) with its source addresses after it, and a
// copy (0x79).
inline constexpr std::uint8_t kOpBuildRaytracingAccelerationStructure = 0x78;
inline constexpr std::uint8_t kOpCopyRaytracingAccelerationStructure = 0x79;
inline constexpr std::uint8_t kOpEmitRaytracingPostbuildInfo = 0x7B;

struct RaytracingBuildCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint64_t source;
  std::uint64_t scratch;
  std::uint64_t instances;  // top level only
  RaytracingInputsWire inputs;
  std::uint32_t instanceLayout;  // top level: 0 array, 1 array of pointers
  std::uint32_t postbuildCount;
};
static_assert(sizeof(RaytracingBuildCommand) == 64);
static_assert(offsetof(RaytracingBuildCommand, inputs) == 40);

struct RaytracingPostbuildWire {
  std::uint64_t destination;
  std::uint32_t infoType;
  std::uint32_t zero;
};
static_assert(sizeof(RaytracingPostbuildWire) == 16);

struct RaytracingEmitCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint32_t infoType;
  std::uint32_t count;
};
static_assert(sizeof(RaytracingEmitCommand) == 24);

struct RaytracingCopyCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint64_t source;
  std::uint32_t mode;
  std::uint32_t zero;
};
static_assert(sizeof(RaytracingCopyCommand) == 32);

// Opcodes whose records another area writes (acceleration structures); the
// stream carries them, their writers size them. Work-graph and video
// records are read by the host's own readers.
inline constexpr std::uint8_t kForeignOpcodes[] = {0x78, 0x79, 0x7B};

// A rectangle as records carry it.
struct RectWire {
  std::int32_t left, top, right, bottom;
};
static_assert(sizeof(RectWire) == 16);

// BeginQuery (0x40) and EndQuery (0x4F).
struct QueryRecord {
  std::uint64_t header;
  std::uint64_t heap;  // host query-heap handle
  std::uint32_t type;
  std::uint32_t index;
};
static_assert(sizeof(QueryRecord) == 24);

// ClearDepthStencilView (0x41); the rectangles follow.
struct ClearDepthStencilRecord {
  std::uint64_t header;
  std::uint64_t view;
  std::uint32_t flags;  // 1 depth, 2 stencil
  float depth;
  std::uint32_t stencil;
  std::uint32_t rectCount;
};
static_assert(sizeof(ClearDepthStencilRecord) == 32);

// ClearRenderTargetView (0x42): the rectangles follow from byte 36, the last
// 4 bytes of the record are zero.
struct ClearRenderTargetRecord {
  std::uint64_t header;
  std::uint64_t view;
  float color[4];
  std::uint32_t rectCount;
};
inline constexpr std::size_t kClearRenderTargetRects = 36;
static_assert(offsetof(ClearRenderTargetRecord, rectCount) == 32);

// ClearUnorderedAccessView{Uint,Float} (0x45, 0x44) and the discard form;
// the rectangles follow.
struct ClearUnorderedAccessRecord {
  std::uint64_t header;
  std::uint64_t gpuDescriptor;  // 0 in the discard form
  std::uint64_t resource;       // host id
  std::uint64_t view[3];        // native view record; discard: first, count, 0
  std::uint32_t values[4];      // u32 or f32 bits
  std::uint32_t rectCount;
  std::uint32_t discard;  // 1 for the discard form
};
static_assert(sizeof(ClearUnorderedAccessRecord) == 72);
static_assert(offsetof(ClearUnorderedAccessRecord, values) == 48);

// One side of CopyTextureRegion: the placement and the footprint words.
struct CopyLocationWire {
  std::uint64_t resource;  // host id
  std::uint64_t offset;    // placement offset
  std::uint32_t kind;      // 0x40 the resource itself, 1 or 2 a placed footprint
  std::uint32_t format;    // footprint word 0
  std::uint64_t wide;      // kind 2 only
  std::uint32_t narrow;    // kind 2 only
  std::uint32_t word4;
  std::uint32_t word5;
  std::uint32_t word1;
  std::uint32_t word2;
  std::uint32_t word3;
};
static_assert(sizeof(CopyLocationWire) == 56);

// CopyTextureRegion (0x48).
struct CopyTextureRecord {
  std::uint64_t header;
  CopyLocationWire destination;
  CopyLocationWire source;
  std::uint32_t x, y, z;
  std::uint32_t hasBox;
  std::int32_t box[6];  // left, top, front, right, bottom, back
};
static_assert(sizeof(CopyTextureRecord) == 160);
static_assert(offsetof(CopyTextureRecord, source) == 64);
static_assert(offsetof(CopyTextureRecord, x) == 120);
static_assert(offsetof(CopyTextureRecord, box) == 136);

// CopyTiles (0x49).
struct CopyTilesRecord {
  std::uint64_t header;
  std::uint64_t tiled;   // host id of the tiled resource
  std::uint64_t buffer;  // host id of the buffer
  std::uint64_t bufferOffset;
  std::uint32_t x, y, z, subresource;
  std::uint32_t tileCount;
  std::uint32_t useBox;
  std::uint32_t width, height, depth;
  std::uint32_t flags;
  std::uint32_t format;
  std::uint32_t reserved;
};
static_assert(sizeof(CopyTilesRecord) == 80);
static_assert(offsetof(CopyTilesRecord, tileCount) == 48);

// One argument of a command signature, also its wire form.
struct IndirectArgumentWire {
  std::uint32_t type;
  std::uint32_t slot;    // slot or root parameter index
  std::uint32_t offset;  // destination offset in 32-bit values
  std::uint32_t count;   // 32-bit values; 1 for an incrementing constant
};
static_assert(sizeof(IndirectArgumentWire) == 16);

// ExecuteIndirect (0x50); the argument entries follow.
struct ExecuteIndirectRecord {
  std::uint64_t header;
  std::uint64_t rootSignature;
  std::uint64_t argumentBuffer;
  std::uint64_t argumentOffset;
  std::uint64_t countBuffer;
  std::uint64_t countOffset;
  std::uint32_t maxCount;
  std::uint32_t stride;
  std::uint32_t entryCount;
  std::uint32_t reserved;
};
static_assert(sizeof(ExecuteIndirectRecord) == 64);

// IASetIndexBuffer (0x51).
struct IndexBufferRecord {
  std::uint64_t header;
  std::uint64_t address;
  std::uint32_t size;
  std::uint32_t format;
  std::uint32_t present;  // 0 when the call unbinds
  std::uint32_t reserved;
};
static_assert(sizeof(IndexBufferRecord) == 32);

// IASetVertexBuffers (0x53); the views follow.
struct VertexBuffersRecord {
  std::uint64_t header;
  std::uint32_t startSlot;
  std::uint32_t count;
  std::uint32_t present;  // always 1
  std::uint32_t reserved;
};
struct VertexBufferWire {
  std::uint64_t address;
  std::uint32_t size;
  std::uint32_t stride;
};
static_assert(sizeof(VertexBuffersRecord) == 24 && sizeof(VertexBufferWire) == 16);

// OMSetBlendFactor (0x54).
struct BlendFactorRecord {
  std::uint64_t header;
  float factor[4];
};
static_assert(sizeof(BlendFactorRecord) == 24);

// OMSetRenderTargets (0x55); one view word per render target follows.
struct RenderTargetsRecord {
  std::uint64_t header;
  std::uint64_t depthStencil;  // view word, 0 when none
  std::uint32_t depthStencilBound;
  std::uint32_t count;
  std::uint32_t bindingBits;   // render-pass depth and stencil bits
  std::uint32_t targetsGiven;  // 1 when render targets were given
};
static_assert(sizeof(RenderTargetsRecord) == 32);

// ResolveQueryData (0x57).
struct ResolveQueryRecord {
  std::uint64_t header;
  std::uint64_t heap;
  std::uint32_t type;
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t reserved;
  std::uint64_t destination;
  std::uint64_t offset;
};
static_assert(sizeof(ResolveQueryRecord) == 48);

// ResolveSubresource (0x58).
struct ResolveSubresourceRecord {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint32_t destinationSubresource;
  std::uint32_t reserved;
  std::uint64_t source;
  std::uint32_t sourceSubresource;
  std::uint32_t format;
};
static_assert(sizeof(ResolveSubresourceRecord) == 40);

// RSSetScissorRects (0x5A) and RSSetViewports (0x5B): a count, the entries
// packed from byte 12, the last 4 bytes of the record zero.
struct CountedRecord {
  std::uint64_t header;
  std::uint32_t count;
};
inline constexpr std::size_t kCountedEntries = 12;
inline constexpr std::uint64_t kViewportWireBytes = 24;  // six f32

// SetPredication (0x6D).
struct PredicationRecord {
  std::uint64_t header;
  std::uint64_t buffer;  // host id, 0 when switched off
  std::uint64_t offset;
  std::uint32_t operation;
  std::uint32_t reserved;
};
static_assert(sizeof(PredicationRecord) == 32);

// SOSetTargets (0x6E); the views follow when given.
struct StreamOutputRecord {
  std::uint64_t header;
  std::uint32_t startSlot;
  std::uint32_t count;
  std::uint32_t present;
  std::uint32_t reserved;
};
struct StreamOutputTargetWire {
  std::uint64_t address;
  std::uint64_t size;
  std::uint64_t filledSizeAddress;
};
static_assert(sizeof(StreamOutputRecord) == 24 && sizeof(StreamOutputTargetWire) == 24);

// SetSamplePositions (0x73): two i8 per position from byte 16, zero padding
// to a multiple of 8.
struct SamplePositionsRecord {
  std::uint64_t header;
  std::uint32_t samples;
  std::uint32_t pixels;
};
static_assert(sizeof(SamplePositionsRecord) == 16);

// WriteBufferImmediate (0x75); the parameters follow.
struct WriteImmediateRecord {
  std::uint64_t header;
  std::uint32_t count;
  std::uint32_t highestMode;
};
struct WriteImmediateWire {
  std::uint64_t destination;
  std::uint32_t value;
  std::uint32_t mode;
};
static_assert(sizeof(WriteImmediateRecord) == 16 && sizeof(WriteImmediateWire) == 16);

}  // namespace orq
