// The state-object description the host reads (its record headers, the
// association record, the work-graph records), the shader identifier the host
// supplies, and the graph records of a command stream: what the driver writes
// and the host model decodes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orq {

/// Record types of the state-object description.
enum class StateSubobject : std::uint32_t {
  kStateObjectConfig = 0,
  kGlobalRootSignature = 1,
  kLocalRootSignature = 2,
  kNodeMask = 3,
  kDxilLibrary = 5,
  kExistingCollection = 6,
  kRaytracingShaderConfig = 9,
  kRaytracingPipelineConfig = 10,
  kHitGroup = 11,
  kWorkGraph = 13,
  kGenericProgram = 29,
  kExportSummary = 0x100000,
  kLinkedLibrary = 0x100001,
};

/// The description begins with the type and the record count.
inline constexpr std::uint64_t kStateDescriptionHeaderBytes = 8;

/// Bits of a library record's size word.
inline constexpr std::uint32_t kLibraryBytesMask = 0x3FFFFFFF;
inline constexpr std::uint32_t kLibraryLocalMipMetadata = 1u << 30;
inline constexpr std::uint32_t kLibraryAtomic64 = 1u << 31;

/// The UTF-8 bytes of a name the description can carry, terminator excluded.
inline constexpr std::uint32_t kMaxNameBytes = 0x3FFFFF;

struct StateSubobjectWire {
  std::uint32_t type;
  std::uint32_t payloadBytes;  // the bytes after this header up to the next record
};
static_assert(sizeof(StateSubobjectWire) == 8);

struct StateAssociationWire {
  std::uint32_t type;
  std::uint32_t value;
  std::uint32_t second;
  std::uint32_t zero;
  std::uint64_t rootSignature;  // host handle, root-signature records only
};
static_assert(sizeof(StateAssociationWire) == 24);

/// Bits of the work-graph record's flags.
inline constexpr std::uint32_t kGraphExtends = 0x1;
inline constexpr std::uint32_t kGraphRecordSharing = 0x2;
inline constexpr std::uint32_t kGraphExtended = 0x4;

struct WorkGraphWire {
  std::uint32_t version;
  std::uint32_t flags;
  std::uint32_t nodeCount;
  std::uint32_t entryPointCount;
};
static_assert(sizeof(WorkGraphWire) == 16);

/// Bits of a node record's flags.
inline constexpr std::uint32_t kNodeFlag = 0x1;
inline constexpr std::uint32_t kNodeLocalRootIndex = 0x2;
inline constexpr std::uint32_t kNodeDispatchGrid = 0x4;
inline constexpr std::uint32_t kNodeMaxDispatchGrid = 0x8;
/// A node or list entry that names no node.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

struct WorkGraphNodeWire {
  std::uint32_t version;
  std::uint32_t launchMode;
  std::uint32_t arrayIndex;
  std::uint32_t flags;
  std::uint32_t values[2];
  std::uint32_t inputRecordBytes;
  std::uint32_t a, b;
  std::uint32_t localRootIndex;
  std::uint32_t sharedInput;
  std::uint32_t c;
  std::uint32_t outputCount;
  std::uint32_t dispatchGrid[3];
  std::uint32_t maxDispatchGrid[3];
  std::uint32_t recordGridOffset;
  std::uint32_t recordGridComponents;
  std::uint32_t recordGridComponentBytes;
};
static_assert(sizeof(WorkGraphNodeWire) == 88 && offsetof(WorkGraphNodeWire, dispatchGrid) == 52);

/// Bits of an output record's flags.
inline constexpr std::uint32_t kOutputFlag = 0x1;
inline constexpr std::uint32_t kOutputFirstOptional = 0x2;
inline constexpr std::uint32_t kOutputSecondOptional = 0x4;

struct WorkGraphOutputWire {
  std::uint32_t arrayIndex;
  std::uint32_t values[4];
  std::uint32_t flags;
  std::uint32_t value;
  std::uint32_t firstOptional;
  std::uint32_t secondOptional;
  std::uint32_t recordGridOffset;
  std::uint32_t recordGridComponents;
  std::uint32_t recordGridComponentBytes;
};
static_assert(sizeof(WorkGraphOutputWire) == 48);

/// The 32 opaque bytes of a shader identifier.
struct ShaderIdentifierWire {
  std::uint8_t bytes[32];
};
static_assert(sizeof(ShaderIdentifierWire) == 32);

/// Tags of the last word of a program identifier: the big-endian letters of
/// the tag's name.
inline constexpr std::uint64_t kGenericProgramTag = 0x4F52514750524F47ull;    // ORQGPROG
inline constexpr std::uint64_t kWorkGraphProgramTag = 0x4F52515747505247ull;  // ORQWGPRG

// ---- Graph records of a command stream --------------------------------------

inline constexpr std::uint8_t kOpSetWorkGraphProgram = 0xCD;
inline constexpr std::uint8_t kOpDispatchGraph = 0xCE;

struct SetWorkGraphProgramCommand {
  std::uint64_t header;
  std::uint64_t identifier[4];
  std::uint64_t backingStart, backingBytes;
  std::uint64_t tableStart, tableBytes, tableStride;
  std::uint32_t flags;
  std::uint32_t zero;
};
static_assert(sizeof(SetWorkGraphProgramCommand) == 88 && offsetof(SetWorkGraphProgramCommand, flags) == 80);

struct DispatchGraphHead {
  std::uint64_t header;
  std::uint64_t gpuInput;  // GPU modes; 0 in the CPU modes
  std::uint32_t mode;
  std::uint32_t inputCount;  // CPU modes
};
static_assert(sizeof(DispatchGraphHead) == 24);

struct DispatchGraphInputWire {
  std::uint32_t entryPointIndex;
  std::uint32_t recordCount;   // the caller's count
  std::uint64_t recordStride;  // the entry's record size, or 0 when one record stands for all
  std::uint64_t recordBytes;   // record bytes that follow for this input
};
static_assert(sizeof(DispatchGraphInputWire) == 24);

}  // namespace orq
