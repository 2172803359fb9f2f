// The DDI argument records of command lists, queues, pools, fences, barriers,
// copies, render passes, queries and command signatures, laid out as the
// runtime passes them. Driver object handles are opaque pointers; members
// the driver does not read keep neutral names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::ddi {

// ---- Command lists, pools and recorders --------------------------------------

struct CreateCommandListArgs {
  UINT type;   // 0 direct, 1 bundle; other values are kept as given
  UINT flags;  // selects the runtime table the list is bound to
};
inline constexpr UINT kListFlagTable1 = 0x1;
inline constexpr UINT kListFlagVideoDecode = 0x10;
inline constexpr UINT kListFlagVideoProcess = 0x20;
inline constexpr UINT kListFlagVideoEncode = 0x40;

struct ResetCommandListArgs {
  void* recorder;  // the command recorder whose pool the list is reset against
};

// ---- Fences -------------------------------------------------------------------

// The runtime's 24-byte fence description; the driver only keeps it and
// checks the flags word.
struct FenceDescription {
  UINT64 words[2];
  UINT flags;  // 0 or 1
  UINT reserved;
};
static_assert(sizeof(FenceDescription) == 24);

// The first creation form: form 1 names the description.
struct CreateFenceArgs {
  UINT form;
  const FenceDescription* description;
};
// Forms 0112 and 0116: the description follows the form word.
struct CreateFenceArgs112 {
  UINT64 form;
  FenceDescription description;
};
static_assert(offsetof(CreateFenceArgs112, description.flags) == 24);

// Signal and wait: the driver acknowledges the operation in its flag word.
struct FenceOperation {
  void* fence;
  UINT64 value;
  UINT acknowledged;
  UINT reserved;
};
static_assert(offsetof(FenceOperation, acknowledged) == 16);

// ---- Barriers -----------------------------------------------------------------

// The first barrier form, 40 bytes.
struct ResourceBarrierDesc {
  UINT type;  // 0 transition, 1 aliasing, 2 UAV, 3 split
  UINT flags;
  void* resource;
  UINT subresource;
  UINT before;
  UINT after;
  UINT reserved[3];
};
static_assert(sizeof(ResourceBarrierDesc) == 40 || sizeof(void*) != 8);
static_assert(offsetof(ResourceBarrierDesc, before) == 20 || sizeof(void*) != 8);

// The enhanced barriers: every type opens with its synchronisation and
// access words; builds 88 and 94 lay the rest out differently.
struct EnhancedBarrierHead {
  UINT type;  // 0 global, 1 texture, 2 buffer, 3 split
  UINT reserved;
  UINT syncBefore;
  UINT syncAfter;
  UINT accessBefore;
  UINT accessAfter;
};
struct TextureBarrierDesc {
  EnhancedBarrierHead head;
  UINT layoutBefore;
  UINT layoutAfter;
  void* resource;
  UINT subresourceRange[6];
  UINT flags;
  UINT reserved;
};
struct BufferBarrierDesc {
  EnhancedBarrierHead head;
  void* resource;
  UINT64 offset;
  UINT64 size;
};
// The split barrier of build 88.
struct SplitBarrierDesc88 {
  EnhancedBarrierHead head;
  UINT flags;
  UINT reserved;
  void* resource;
};
// The split barrier of build 94: no synchronisation or access words.
struct SplitBarrierDesc94 {
  UINT type;
  UINT reserved;
  UINT flags;
  UINT reserved12;
  void* resource;
  UINT subresource;
};
inline constexpr UINT kEnhancedBarrierBytes88 = 80;
inline constexpr UINT kEnhancedBarrierBytes94 = 72;
static_assert(sizeof(void*) != 8 ||
              (offsetof(TextureBarrierDesc, resource) == 32 && offsetof(TextureBarrierDesc, flags) == 64 &&
               offsetof(BufferBarrierDesc, resource) == 24 && offsetof(SplitBarrierDesc88, flags) == 24 &&
               offsetof(SplitBarrierDesc88, resource) == 32 && offsetof(SplitBarrierDesc94, resource) == 16 &&
               offsetof(SplitBarrierDesc94, subresource) == 24));

// ---- Copies -------------------------------------------------------------------

// A resource and an offset into it.
struct BufferPlacement {
  void* resource;
  UINT64 offset;
};

// What a texture copy names at one end: the resource itself, or a placed
// footprint in a buffer.
struct TextureCopyLocation {
  UINT kind;  // kTextureCopySubresource, or 1 or 2 for a placed footprint
  const void* footprint;
};
inline constexpr UINT kTextureCopySubresource = 0x40;
inline constexpr UINT kTextureCopyFootprint = 1;
inline constexpr UINT kTextureCopyFootprint2 = 2;

// ---- Render passes ------------------------------------------------------------

struct RenderPassBeginningAccess {
  UINT type;  // 0 discard, 1 preserve, 2 clear, 3 no access, 4-6 preserve-local
  UINT format;
  union {
    FLOAT color[4];
    struct {
      FLOAT depth;
      UINT8 stencil;
    } depthStencil;
  } clear;
};
static_assert(sizeof(RenderPassBeginningAccess) == 24);

struct RenderPassSubresourceParameters {
  UINT sourceSubresource;
  UINT destinationSubresource;
  UINT destinationX;
  UINT destinationY;
  D3D12_RECT sourceRect;
};
static_assert(sizeof(RenderPassSubresourceParameters) == 32);

struct RenderPassEndingAccess {
  UINT type;  // as beginning accesses, 2 resolve
  void* source;
  void* destination;
  UINT subresourceCount;
  const RenderPassSubresourceParameters* subresources;
  UINT format;
  UINT mode;
  BOOL preserveSource;
};
static_assert(sizeof(void*) != 8 ||
              (sizeof(RenderPassEndingAccess) == 56 && offsetof(RenderPassEndingAccess, subresources) == 32 &&
               offsetof(RenderPassEndingAccess, mode) == 44));

struct RenderPassRenderTargetDesc {
  SIZE_T descriptor;
  RenderPassBeginningAccess beginning;
  RenderPassEndingAccess ending;
};
struct RenderPassDepthStencilDesc {
  SIZE_T descriptor;
  RenderPassBeginningAccess depthBeginning;
  RenderPassBeginningAccess stencilBeginning;
  RenderPassEndingAccess depthEnding;
  RenderPassEndingAccess stencilEnding;
};
static_assert(sizeof(void*) != 8 ||
              (sizeof(RenderPassRenderTargetDesc) == 88 && sizeof(RenderPassDepthStencilDesc) == 168 &&
               offsetof(RenderPassDepthStencilDesc, stencilBeginning) == 32 &&
               offsetof(RenderPassDepthStencilDesc, stencilEnding) == 112));

// ---- Queries and command signatures -------------------------------------------

struct CreateQueryHeapArgs {
  UINT type;
  UINT count;
  UINT nodeMask;
};

// One indirect argument: its type and the words its type reads (a vertex
// buffer slot; a root parameter index, then for constants the destination
// offset and the number of 32-bit values).
struct IndirectArgumentDesc {
  UINT type;
  UINT slot;
  UINT destinationOffset;
  UINT valueCount;
};
static_assert(sizeof(IndirectArgumentDesc) == 16);

struct CreateCommandSignatureArgs {
  UINT byteStride;
  UINT argumentCount;
  const IndirectArgumentDesc* arguments;
  void* rootSignature;
  UINT nodeMask;
};

// ---- Meta commands ------------------------------------------------------------

// One meta command the driver offers, as the enumeration hands it out.
struct MetaCommandDesc {
  GUID id;
  const wchar_t* name;
  UINT initializationDirtyState;
  UINT executionDirtyState;
};

// One parameter of a meta command's stage.
struct MetaCommandParameterDesc {
  const wchar_t* name;
  UINT type;   // 1 u64, 2 GPU virtual address
  UINT flags;  // 1 input, 2 output
  UINT requiredState;
  UINT structureOffset;
};

// The arguments of metaCommandSize and createMetaCommand.
struct CreateMetaCommandArgs {
  GUID id;
  UINT nodeMask;
  const void* parameters;
  SIZE_T parametersSize;
};

}  // namespace orq::ddi
