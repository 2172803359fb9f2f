// Records of the host RPC protocol, written once and used by the driver's
// connection and by the simulated host alike. All little endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wsl/winadapter.h"

// Magics, each eight bytes with the terminating zero.
inline constexpr char kOrqControlMagic[8] = "ORQCTL1";
inline constexpr char kOrqFrameMagic[8] = "ORQRPC1";
inline constexpr char kOrqSurfaceMagic[8] = "ORQSUR1";

inline constexpr std::uint32_t kOrqControlVersion = 7;
inline constexpr std::uint32_t kOrqFrameVersion = 1;
inline constexpr std::uint32_t kOrqSurfaceVersion = 1;

// Control operations (the escape's private data).
enum : std::uint32_t {
  kOrqControlReply = 3,
  kOrqControlAdmit = 17,
  kOrqControlCancel = 18,
  kOrqControlBind = 20,
  kOrqControlCall = 21,
  kOrqControlImportNativeHeap = 39,
};

// Frame operations (byte 88 of the frame header) below the device range.
enum : std::uint32_t {
  kOrqFrameRetireArena = 2,
  kOrqFrameDropClient = 8,
  kOrqFrameImportSurface = 30,
  kOrqFrameRegisterAllocation = 34,
};

// Frame operation 34 registers host-visible memory with argument 1 set to
// kOrqRegisterKind and argument 5 naming the memory; its answer moves the
// CPU address by a start shift of at most kOrqMaxStartShift.
inline constexpr std::uint32_t kOrqRegisterKind = 4;
enum : std::uint32_t {
  kOrqRegisterArena = 1,
  kOrqRegisterGpuVisibleArena = 2,
  kOrqRegisterDedicated = 3,
};
inline constexpr std::uint64_t kOrqMaxStartShift = 0xFFFF;

// Bits the bind reply's feature word must carry.
inline constexpr std::uint64_t kOrqFeatureMarker = 0x100000;
inline constexpr std::uint64_t kOrqRequiredFeatures = 0x100252;

// Bounds of one call.
inline constexpr std::uint32_t kOrqMaxCallBytes = 0x400000;
inline constexpr std::uint32_t kOrqFramePayloadOffset = 4096;

// HRESULTs of the transport boundary that the platform header lacks.
inline constexpr HRESULT kOrqStatusDeviceRemovedResult = HRESULT(0xD00002B6u);

// The escape's 64-byte private data.
struct OrqD3DControlRecord {
  char magic[8];
  std::uint32_t version;
  std::uint32_t operation;
  std::uint64_t channel;
  std::uint64_t nonce;
  std::uint64_t sequence;
  std::int32_t status;
  std::uint32_t reserved44;
  std::uint64_t word48;  // call: slot index | object id << 32; bind reply: "ORQRPC1"
  std::uint64_t word56;  // call: slice size | slice offset << 32; bind reply: feature word
};
static_assert(sizeof(OrqD3DControlRecord) == 64);
static_assert(offsetof(OrqD3DControlRecord, status) == 40);
static_assert(offsetof(OrqD3DControlRecord, word48) == 48);
static_assert(offsetof(OrqD3DControlRecord, word56) == 56);

// The 64-byte descriptor of memory shared with the host.
struct OrqStandardSurface {
  char magic[8];
  std::uint32_t version;
  std::uint32_t kind;      // 3 shared allocation, 5 host heap, 1 and 2 textures
  std::uint64_t word16;    // textures: width | height << 32
  std::uint64_t word24;    // textures: format | row pitch << 32
  std::uint64_t size;      // allocation bytes
  std::uint64_t objectId;  // assigned by the host
  std::uint32_t usage;     // bit 31 set by the host on admission
  std::uint32_t slot;      // assigned by the host
  std::uint64_t owner;     // assigned by the host
};
static_assert(sizeof(OrqStandardSurface) == 64);
static_assert(offsetof(OrqStandardSurface, size) == 32);
static_assert(offsetof(OrqStandardSurface, objectId) == 40);
static_assert(offsetof(OrqStandardSurface, usage) == 48);
static_assert(offsetof(OrqStandardSurface, slot) == 52);
static_assert(offsetof(OrqStandardSurface, owner) == 56);

inline constexpr std::uint32_t kOrqSurfaceKindShared = 3;
inline constexpr std::uint32_t kOrqSurfaceKindHeap = 5;
// Usage word of a shared allocation: bound to a host device, isolated, and
// the bit the host sets when it admits the surface.
inline constexpr std::uint32_t kOrqSurfaceDeviceBound = 4;
inline constexpr std::uint32_t kOrqSurfaceIsolated = 8;
inline constexpr std::uint32_t kOrqSurfaceAdmitted = 0x80000000u;

// The 128-byte control record of the surface escapes (admit, cancel, import
// native heap).
struct OrqD3DSurfaceControlRecord {
  char magic[8];
  std::uint32_t version;
  std::uint32_t operation;
  std::uint64_t channel;
  std::uint64_t nonce;
  std::uint64_t reserved32;
  std::int32_t status;
  std::uint32_t reserved44;
  std::uint64_t word48;  // admit: the device value; import reply: the native heap
  std::uint64_t reserved56;
  OrqStandardSurface surface;
};
static_assert(sizeof(OrqD3DSurfaceControlRecord) == 128);
static_assert(offsetof(OrqD3DSurfaceControlRecord, surface) == 64);

// The answer to every host call: also handed to callers as orq::DeviceReply.
struct OrqD3DReply {
  std::int32_t hr;
  std::uint32_t payloadLength;
  std::uint64_t words[8];
};
static_assert(sizeof(OrqD3DReply) == 72);

// The 256 bytes at the start of a call's slice.
struct OrqD3DFrameHeader {
  char magic[8];
  std::uint64_t channel;
  std::uint64_t nonce;
  std::uint64_t sequence;
  std::uint64_t acknowledged;  // the host writes the sequence here
  std::uint32_t version;
  std::uint32_t sliceSize;
  std::uint32_t requestLength;
  std::uint32_t replyCapacity;
  std::uint64_t reserved56;
  std::uint64_t sequenceCopy;
  std::uint64_t channelCopy;
  std::uint64_t nonceCopy;
  std::uint32_t operation;
  std::uint32_t requestLengthCopy;
  std::uint64_t args[8];
  OrqD3DReply reply;
  std::uint8_t reserved232[24];
};
static_assert(sizeof(OrqD3DFrameHeader) == 256);
static_assert(offsetof(OrqD3DFrameHeader, acknowledged) == 32);
static_assert(offsetof(OrqD3DFrameHeader, version) == 40);
static_assert(offsetof(OrqD3DFrameHeader, replyCapacity) == 52);
static_assert(offsetof(OrqD3DFrameHeader, sequenceCopy) == 64);
static_assert(offsetof(OrqD3DFrameHeader, operation) == 88);
static_assert(offsetof(OrqD3DFrameHeader, args) == 96);
static_assert(offsetof(OrqD3DFrameHeader, reply) == 160);
static_assert(offsetof(OrqD3DFrameHeader, reserved232) == 232);

inline bool orqMagicIs(const char (&field)[8], const char (&magic)[8]) {
  return std::memcmp(field, magic, 8) == 0;
}

/// A control or surface control record asking for `operation` on `channel`
/// for `nonce`: magic and version filled in, every other field zero.
template <class Record>
Record orqControlRecord(std::uint32_t operation, std::uint64_t channel, std::uint64_t nonce) {
  Record record{};
  std::memcpy(record.magic, kOrqControlMagic, 8);
  record.version = kOrqControlVersion;
  record.operation = operation;
  record.channel = channel;
  record.nonce = nonce;
  return record;
}
inline std::uint64_t orqMagicWord(const char (&magic)[8]) {
  std::uint64_t w;
  std::memcpy(&w, magic, 8);
  return w;
}
