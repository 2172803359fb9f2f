// The DDI argument records of state objects: creation and addition, the
// typed subobjects and their records, work graphs with their nodes, generic
// programs, the set-program and dispatch-graph descriptions, ray dispatch and
// the work-graph memory answer, laid out as the runtime passes them. Object
// handles are the driver's objects; names are 4-byte wide strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsl/winadapter.h"

namespace orq::ddi {

// ---- Creation ---------------------------------------------------------------

/// State-object types.
inline constexpr UINT kStateObjectCollection = 0;
inline constexpr UINT kStateObjectRaytracingPipeline = 3;
inline constexpr UINT kStateObjectExecutable = 4;

struct StateSubobjectDesc {
  UINT type;
  const void* description;  // the record of the subobject's type
};
static_assert(sizeof(StateSubobjectDesc) == 16);

struct CreateStateObjectArgs {
  UINT type;
  UINT subobjectCount;
  const StateSubobjectDesc* subobjects;
};
static_assert(sizeof(CreateStateObjectArgs) == 16);

struct AddToStateObjectArgs {
  UINT type;
  UINT subobjectCount;
  const StateSubobjectDesc* subobjects;
  void* existing;  // the driver's state object being extended
};
static_assert(offsetof(AddToStateObjectArgs, existing) == 16);

// ---- Subobject records ------------------------------------------------------

struct ExportDesc {
  const wchar_t* name;
  const wchar_t* renames;  // the name it exports under another; may be null or empty
  UINT flags;              // must be 0
};
static_assert(sizeof(ExportDesc) == 24);

struct StateObjectConfigDesc {
  UINT flags;  // bits 0 and 1 allow dependencies, bit 2 later additions
};

struct RootSignatureSubobjectDesc {
  void* rootSignature;  // the driver's root signature, or null
};

struct NodeMaskDesc {
  UINT mask;
};

struct DxilLibraryDesc {
  const void* container;  // the DXBC container; its header gives the size
  UINT exportCount;
  const ExportDesc* exports;
};
static_assert(offsetof(DxilLibraryDesc, exports) == 16);

struct ExistingCollectionDesc {
  void* collection;  // the driver's state object
  UINT exportCount;
  const ExportDesc* exports;
};
static_assert(offsetof(ExistingCollectionDesc, exports) == 16);

struct RaytracingShaderConfigDesc {
  UINT maxPayloadBytes;
  UINT maxAttributeBytes;
};

struct RaytracingPipelineConfigDesc {
  UINT maxRecursionDepth;
  UINT flags;  // read only when the host offers pipeline flags
};

struct HitGroupDesc {
  const wchar_t* name;
  UINT type;
  const wchar_t* anyHit;
  const wchar_t* closestHit;
  const wchar_t* intersection;
  UINT value;  // passed to the host uninterpreted
};
static_assert(offsetof(HitGroupDesc, intersection) == 32 && offsetof(HitGroupDesc, value) == 40);

struct ExportSummaryEntry {
  const wchar_t* unmangledName;
  const wchar_t* mangledName;
  UINT associatedCount;
  const StateSubobjectDesc* const* associated;
  UINT flags;  // 0: everything about the export is resolved
};
static_assert(sizeof(ExportSummaryEntry) == 40 && offsetof(ExportSummaryEntry, flags) == 32);

struct ExportSummaryDesc {
  UINT functionCount;
  const ExportSummaryEntry* entries;
  UINT flags;
};
static_assert(offsetof(ExportSummaryDesc, flags) == 16);

// ---- Work graphs ------------------------------------------------------------

/// Launch modes of a node.
inline constexpr UINT kLaunchBroadcasting = 1;
inline constexpr UINT kLaunchCoalescing = 2;
inline constexpr UINT kLaunchThread = 3;

struct NodeDesc;

struct NodeListEntry {
  const NodeDesc* node;
  const NodeListEntry* next;  // null ends the list
};

struct NodeDesc {
  UINT version;
  UINT type;  // must be 0
  const wchar_t* shader;
  UINT launchMode;
  const void* properties;  // the launch properties of launchMode
};
static_assert(sizeof(NodeDesc) == 32 && offsetof(NodeDesc, properties) == 24);

struct RecordDispatchGridDesc {
  std::uint16_t byteOffset;
  std::uint8_t componentCount;
  BOOL sixteenBit;
};
static_assert(offsetof(RecordDispatchGridDesc, sixteenBit) == 4);

struct NodeOutputDesc {
  const wchar_t* name;
  UINT arrayIndex;
  UINT unused;
  UINT values[4];
  BOOL flag;
  const RecordDispatchGridDesc* recordGrid;
  const UINT* firstOptional;
  const UINT* secondOptional;
  UINT value;
  const NodeListEntry* targets;
};
static_assert(sizeof(NodeOutputDesc) == 80 && offsetof(NodeOutputDesc, flag) == 32 &&
              offsetof(NodeOutputDesc, targets) == 72);

/// What every mode's launch properties begin with.
struct LaunchPropertiesHead {
  const wchar_t* name;
  UINT arrayIndex;
  UINT unused;
  BOOL flag;
  UINT values[2];
  UINT inputRecordBytes;
};
static_assert(sizeof(LaunchPropertiesHead) == 32 && offsetof(LaunchPropertiesHead, flag) == 16);

struct ThreadLaunchProperties {
  LaunchPropertiesHead head;
  UINT a, b;
  const UINT* localRootIndex;
  const NodeDesc* sharedInput;
  const NodeListEntry* firstList;
  const NodeListEntry* secondList;
  UINT outputCount;
  const NodeOutputDesc* outputs;
};
static_assert(offsetof(ThreadLaunchProperties, outputs) == 80);

struct BroadcastingLaunchProperties {
  LaunchPropertiesHead head;
  UINT a, b;
  const UINT* localRootIndex;
  const NodeDesc* sharedInput;
  const UINT* dispatchGrid;     // three u32
  const UINT* maxDispatchGrid;  // three u32
  const RecordDispatchGridDesc* recordGrid;
  const NodeListEntry* firstList;
  const NodeListEntry* secondList;
  UINT outputCount;
  const NodeOutputDesc* outputs;
};
static_assert(offsetof(BroadcastingLaunchProperties, outputs) == 104);

struct CoalescingLaunchProperties {
  LaunchPropertiesHead head;
  UINT c, a, b;
  const UINT* localRootIndex;
  const NodeDesc* sharedInput;
  const NodeListEntry* firstList;
  const NodeListEntry* secondList;
  UINT outputCount;
  const NodeOutputDesc* outputs;
};
static_assert(offsetof(CoalescingLaunchProperties, localRootIndex) == 48 &&
              offsetof(CoalescingLaunchProperties, outputs) == 88);

struct WorkGraphDesc {
  const wchar_t* programName;
  UINT version;
  UINT flags;  // bit 0: extends the parent's program of this name
  UINT nodeCount;
  const NodeListEntry* nodes;
  UINT entryPointCount;
  const NodeListEntry* entryPoints;
};
static_assert(sizeof(WorkGraphDesc) == 48 && offsetof(WorkGraphDesc, entryPoints) == 40);

struct WorkGraphMemoryRequirements {
  UINT64 minimumBytes;
  UINT64 maximumBytes;
  UINT granularityBytes;
};
static_assert(sizeof(WorkGraphMemoryRequirements) == 24);

// ---- Generic programs -------------------------------------------------------

struct GenericProgramDesc {
  const wchar_t* name;
  UINT exportCount;
  const wchar_t* const* exports;
  UINT associatedCount;
  const StateSubobjectDesc* const* associated;
};
static_assert(sizeof(GenericProgramDesc) == 40);

// ---- Commands ---------------------------------------------------------------

/// A program identifier: four opaque words.
struct ProgramIdentifier {
  UINT64 words[4];
};

/// Program types of the set-program description.
inline constexpr UINT kProgramGeneric = 1;
inline constexpr UINT kProgramWorkGraph = 5;

struct SetProgramDesc {
  UINT type;
  ProgramIdentifier identifier;
  UINT flags;  // work graphs: 0 or 1
  UINT64 backingStart, backingBytes;
  UINT64 localRootTableStart, localRootTableBytes, localRootTableStride;
};
static_assert(offsetof(SetProgramDesc, identifier) == 8 && offsetof(SetProgramDesc, flags) == 40 &&
              offsetof(SetProgramDesc, localRootTableStart) == 64 && sizeof(SetProgramDesc) == 88);

/// Dispatch modes of a graph dispatch.
inline constexpr UINT kGraphNodeCpuInput = 0;
inline constexpr UINT kGraphNodeGpuInput = 1;
inline constexpr UINT kGraphMultiNodeCpuInput = 2;
inline constexpr UINT kGraphMultiNodeGpuInput = 3;

struct NodeCpuInput {
  UINT entryPointIndex;
  UINT recordCount;
  const void* records;
  UINT64 recordStride;  // 0: one record stands for all
};
static_assert(sizeof(NodeCpuInput) == 24);

struct MultiNodeCpuInput {
  UINT inputCount;
  const NodeCpuInput* inputs;
  UINT64 inputStride;
};

struct DispatchGraphDesc {
  UINT mode;
  union {
    NodeCpuInput nodeInput;
    UINT64 gpuInput;
    MultiNodeCpuInput multiNodeInput;
  };
};
static_assert(offsetof(DispatchGraphDesc, nodeInput) == 8 && sizeof(DispatchGraphDesc) == 32);

struct ShaderTableRangeDesc {
  UINT64 start, size;
};
struct ShaderTableStridedRangeDesc {
  UINT64 start, size, stride;
};

struct DispatchRaysArgs {
  ShaderTableRangeDesc rayGeneration;
  ShaderTableStridedRangeDesc miss, hitGroup, callable;
  UINT width, height, depth;
};
static_assert(offsetof(DispatchRaysArgs, width) == 88 && offsetof(DispatchRaysArgs, depth) == 96);

}  // namespace orq::ddi
