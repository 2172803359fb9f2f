// The D3DKMT kernel-thunk interface as libdxcore exports it: the published
// argument records (LP64 layout), the NTSTATUS codes the thunks answer and the
// exported entry points. Records that only pass through to the kernel are
// declared incomplete; their sizes are part of the kernel ABI (orq-drm.h).
#pragma once

#include <wsl/winadapter.h>
#include <cstddef>
#include <cstdint>

// Defines the binary records that callers pass by address to the D3DKMT entry points, together
// with the status codes that come back. A call usually starts from an adapter handle, turns it
// into a device handle, and then names allocations and synchronization objects under that device
// by further handles. Input and output share one record, so a caller fills the leading fields and
// reads results from the same memory. Since the receiver sees raw bytes, the static_asserts pin
// sizes and key offsets, and a changed field type or order stops the build. Records with text are
// templates over the character type, because caller and host disagree on its width.
typedef std::int32_t NTSTATUS;
// A 32-bit number, not to be confused with the pointer-sized HANDLE that some records also hold.
// Swapping one for the other moves every later field.
typedef std::uint32_t D3DKMT_HANDLE;
// Kept 64 bits wide whatever the pointer size. Its 8-byte alignment is what opens the padding
// before GpuVirtualAddress in the allocation records.
typedef std::uint64_t D3DGPU_VIRTUAL_ADDRESS;

// NTSTATUS codes answered by the thunks and mapped from errno.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// This code and STATUS_PENDING are positive, so a "negative means failure" test lets them through.
// A caller that must know the work is finished has to compare with STATUS_SUCCESS.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// The literal is an unsigned value above the int32 range, so the cast spells out the wrap to a
// negative number: 0xC0000001 becomes -1073741823. The same holds for the other 0xC... codes
// below.
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ILLEGAL_INSTRUCTION = static_cast<NTSTATUS>(0xC000001D);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);
// The graphics codes use another facility (0x01E) but keep the top severity bits, so they are
// negative like the general errors.
inline constexpr NTSTATUS STATUS_GRAPHICS_NO_VIDEO_MEMORY = static_cast<NTSTATUS>(0xC01E0100);
inline constexpr NTSTATUS STATUS_GRAPHICS_ALLOCATION_BUSY = static_cast<NTSTATUS>(0xC01E0102);

// ---------------------------------------------------------------------------
// Adapters and devices

struct D3DKMT_ADAPTERINFO {
  // LUID is two 32-bit halves with 4-byte alignment, so the fields pack as 4 + 8 + 4 + 4 = 20
  // bytes. A single 64-bit integer in its place would align to 8 and grow each array element to
  // 24.
  D3DKMT_HANDLE hAdapter;
  LUID AdapterLuid;
  std::uint32_t NumOfSources;
  std::uint32_t bPrecisePresentRegionsPreferred;
};
static_assert(sizeof(D3DKMT_ADAPTERINFO) == 20);

// Four bytes of padding follow the count so that the pointer sits at offset 8. The record carries
// only the address of the array, which the caller owns and must keep alive through the call.
struct D3DKMT_ENUMADAPTERS2 {
  std::uint32_t NumAdapters;
  D3DKMT_ADAPTERINFO* pAdapters;
};
static_assert(sizeof(D3DKMT_ENUMADAPTERS2) == 16);

struct D3DKMT_OPENADAPTERFROMLUID {
  // The LUID identifies the adapter on the way in, and the handle is written behind it at offset
  // 8, which is why the entry point takes a non-const pointer.
  LUID AdapterLuid;
  D3DKMT_HANDLE hAdapter;
};
static_assert(sizeof(D3DKMT_OPENADAPTERFROMLUID) == 12);

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
};

// The fields from pCommandBuffer on are three pairs of pointer and 32-bit size, each padded to 16
// bytes: 16 + 3 * 16 = 64. The four bytes after each size are padding and carry nothing.
struct D3DKMT_CREATEDEVICE {
  // The pointer member makes this union 8 bytes wide. Setting hAdapter writes only the first four,
  // so zero the record beforehand if the rest must be defined.
  union {
    D3DKMT_HANDLE hAdapter;
    void* pAdapter;
  };
  std::uint32_t Flags;
  D3DKMT_HANDLE hDevice;
  void* pCommandBuffer;
  std::uint32_t CommandBufferSize;
  void* pAllocationList;
  std::uint32_t AllocationListSize;
  void* pPatchLocationList;
  std::uint32_t PatchLocationListSize;
};
static_assert(sizeof(D3DKMT_CREATEDEVICE) == 64);
// Checks that the union kept its pointer width: 8 bytes plus the 4 of Flags put the returned
// handle at 12. With hAdapter alone it would be at 8.
static_assert(offsetof(D3DKMT_CREATEDEVICE, hDevice) == 12);

struct D3DKMT_DESTROYDEVICE {
  D3DKMT_HANDLE hDevice;
};

// ---------------------------------------------------------------------------
// Allocations

struct D3DDDI_ALLOCATIONINFO2 {
  // One element of the array that D3DKMT_CREATEALLOCATION points to. Padding sits after this
  // handle (bytes 4 to 7) and after Flags (bytes 36 to 39), because an 8-byte aligned member
  // follows each.
  D3DKMT_HANDLE hAllocation;
  // Both members are 8 bytes at the same offset, and the union itself does not say which one is in
  // use.
  union {
    HANDLE hSection;
    const void* pSystemMem;
  };
  const void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
  std::uint32_t VidPnSourceId;
  std::uint32_t Flags;
  D3DGPU_VIRTUAL_ADDRESS GpuVirtualAddress;
  // Unused widens the slot to 8 bytes, so Reserved starts at 56 and the record ends at 56 + 40 =
  // 96. Writing Priority leaves the upper four bytes as they were.
  union {
    std::uint32_t Priority;
    std::uint64_t Unused;
  };
  std::uint64_t Reserved[5];
};
static_assert(sizeof(D3DDDI_ALLOCATIONINFO2) == 96);
static_assert(offsetof(D3DDDI_ALLOCATIONINFO2, pPrivateDriverData) == 16);
static_assert(offsetof(D3DDDI_ALLOCATIONINFO2, GpuVirtualAddress) == 40);

// D3DKMT_CREATEALLOCATIONFLAGS bit 0.
inline constexpr std::uint32_t D3DKMT_CREATEALLOCATION_CREATE_RESOURCE = 1u;

// Serves as input and output: the new handles come back in this record and in the elements of
// pAllocationInfo2. NumAllocations must match the length of that array, since the pointer carries
// no length of its own.
struct D3DKMT_CREATEALLOCATION {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hResource;
  D3DKMT_HANDLE hGlobalShare;
  const void* pPrivateRuntimeData;
  std::uint32_t PrivateRuntimeDataSize;
  const void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
  std::uint32_t NumAllocations;
  D3DDDI_ALLOCATIONINFO2* pAllocationInfo2;
  // A plain word rather than a bit-field struct, so bits are set with masks such as
  // D3DKMT_CREATEALLOCATION_CREATE_RESOURCE. Four padding bytes follow to align the HANDLE at 64.
  std::uint32_t Flags;
  HANDLE hPrivateRuntimeResourceHandle;
};
static_assert(sizeof(D3DKMT_CREATEALLOCATION) == 72);
static_assert(offsetof(D3DKMT_CREATEALLOCATION, pPrivateDriverData) == 32);
static_assert(offsetof(D3DKMT_CREATEALLOCATION, pAllocationInfo2) == 48);
static_assert(offsetof(D3DKMT_CREATEALLOCATION, Flags) == 56);

// The fields end at byte 20 and the last four bytes are tail padding with no defined content. The
// newer record keeps its Flags in exactly those bytes.
struct D3DKMT_DESTROYALLOCATION {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hResource;
  const D3DKMT_HANDLE* phAllocationList;
  std::uint32_t AllocationCount;
};
static_assert(sizeof(D3DKMT_DESTROYALLOCATION) == 24);

// Has the same size as D3DKMT_DESTROYALLOCATION, so a size check cannot tell the two apart.
// Casting the older record to this one would read its undefined tail padding as Flags; copy the
// fields and set Flags explicitly.
struct D3DKMT_DESTROYALLOCATION2 {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hResource;
  const D3DKMT_HANDLE* phAllocationList;
  std::uint32_t AllocationCount;
  std::uint32_t Flags;
};
static_assert(sizeof(D3DKMT_DESTROYALLOCATION2) == 24);
// The size assert alone would still pass without Flags, as padding would fill the gap. This offset
// check is what proves the field is there.
static_assert(offsetof(D3DKMT_DESTROYALLOCATION2, Flags) == 20);

// The address of the mapping comes back in pData at offset 16, after four bytes of padding behind
// Flags.
struct D3DKMT_LOCK2 {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hAllocation;
  std::uint32_t Flags;
  void* pData;
};
static_assert(sizeof(D3DKMT_LOCK2) == 24);

// Names the allocation by the same pair of handles as the lock and does not take the mapped
// address.
struct D3DKMT_UNLOCK2 {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hAllocation;
};
static_assert(sizeof(D3DKMT_UNLOCK2) == 8);

// The older element form. Its first 20 bytes have the same offsets as in
// D3DDDI_OPENALLOCATIONINFO2, but the elements are 24 bytes apart here and 80 there. An array
// therefore cannot be reinterpreted: element 1 lies at 24 in one form and at 80 in the other.
struct D3DDDI_OPENALLOCATIONINFO {
  D3DKMT_HANDLE hAllocation;
  const void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
};
static_assert(sizeof(D3DDDI_OPENALLOCATIONINFO) == 24);

// Adds the GPU address at 24, where the older form ends, and 48 reserved bytes: 32 + 48 = 80.
struct D3DDDI_OPENALLOCATIONINFO2 {
  D3DKMT_HANDLE hAllocation;
  const void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
  D3DGPU_VIRTUAL_ADDRESS GpuVirtualAddress;
  std::uint64_t Reserved[6];
};
static_assert(sizeof(D3DDDI_OPENALLOCATIONINFO2) == 80);
static_assert(offsetof(D3DDDI_OPENALLOCATIONINFO2, GpuVirtualAddress) == 24);

// Carries three separate caller-owned buffers, each as a pointer with its own 32-bit size. The
// resource handle comes last at offset 68, filling what would otherwise be tail padding.
struct D3DKMT_OPENRESOURCE {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hGlobalShare;
  std::uint32_t NumAllocations;
  // Both pointers share offset 16 and nothing in the record says which element form they address.
  // That is settled by the entry point called, and the wrong choice walks the array with the wrong
  // stride.
  union {
    D3DDDI_OPENALLOCATIONINFO* pOpenAllocationInfo;
    D3DDDI_OPENALLOCATIONINFO2* pOpenAllocationInfo2;
  };
  void* pPrivateRuntimeData;
  std::uint32_t PrivateRuntimeDataSize;
  void* pResourcePrivateDriverData;
  std::uint32_t ResourcePrivateDriverDataSize;
  void* pTotalPrivateDriverDataBuffer;
  std::uint32_t TotalPrivateDriverDataBufferSize;
  D3DKMT_HANDLE hResource;
};
static_assert(sizeof(D3DKMT_OPENRESOURCE) == 72);
static_assert(offsetof(D3DKMT_OPENRESOURCE, pOpenAllocationInfo) == 16);

// ---------------------------------------------------------------------------
// Synchronization objects

inline constexpr std::uint32_t D3DDDI_SYNCHRONIZATION_MUTEX = 1;
// These constants go into the Type field of the info records below and decide which member of the
// union is meaningful.
inline constexpr std::uint32_t D3DDDI_SEMAPHORE = 2;
inline constexpr std::uint32_t D3DDDI_FENCE = 3;

// Everything here is 32 bits wide, so the union starts at 4 and the size is 4 + 64 = 68 with no
// padding. There is no fence member, because a 64-bit value would raise the alignment to 8.
struct D3DDDI_SYNCHRONIZATIONOBJECTINFO {
  std::uint32_t Type;
  union {
    struct {
      std::uint32_t InitialState;
    } SynchronizationMutex;
    struct {
      std::uint32_t MaxCount;
      std::uint32_t InitialCount;
    } Semaphore;
    // Sets the union to 64 bytes whatever the named members need, which leaves the total size
    // unchanged if a smaller member is added.
    std::uint32_t Reserved[16];
  };
};
static_assert(sizeof(D3DDDI_SYNCHRONIZATIONOBJECTINFO) == 68);

// Not an extension of the older record in place: Flags moves the union from offset 4 to 8, so a
// conversion must copy member by member. The size is 8 + 64 + 4 = 76, rounded up to 80 by the
// 8-byte alignment of the fence value.
struct D3DDDI_SYNCHRONIZATIONOBJECTINFO2 {
  std::uint32_t Type;
  std::uint32_t Flags;
  union {
    struct {
      std::uint32_t InitialState;
    } SynchronizationMutex;
    struct {
      std::uint32_t MaxCount;
      std::uint32_t InitialCount;
    } Semaphore;
    struct {
      std::uint64_t FenceValue;
    } Fence;
    std::uint64_t Reserved[8];
  };
  // Lies behind the union at offset 72 and is followed by four bytes of tail padding. The older
  // info record has no counterpart for it.
  D3DKMT_HANDLE SharedHandle;
};
static_assert(sizeof(D3DDDI_SYNCHRONIZATIONOBJECTINFO2) == 80);

// With 4-byte alignment throughout, Info follows the device handle directly at 4 and the result
// handle is at 72: 4 + 68 + 4 = 76.
struct D3DKMT_CREATESYNCHRONIZATIONOBJECT {
  D3DKMT_HANDLE hDevice;
  D3DDDI_SYNCHRONIZATIONOBJECTINFO Info;
  D3DKMT_HANDLE hSyncObject;
};
static_assert(sizeof(D3DKMT_CREATESYNCHRONIZATIONOBJECT) == 76);

// Info now needs 8-byte alignment, so four bytes of padding follow hDevice and the result handle
// moves to 88. A caller that used the older record must have the handle copied back to offset 72.
struct D3DKMT_CREATESYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hDevice;
  D3DDDI_SYNCHRONIZATIONOBJECTINFO2 Info;
  D3DKMT_HANDLE hSyncObject;
};
static_assert(sizeof(D3DKMT_CREATESYNCHRONIZATIONOBJECT2) == 96);
static_assert(offsetof(D3DKMT_CREATESYNCHRONIZATIONOBJECT2, Info) == 8);
static_assert(offsetof(D3DKMT_CREATESYNCHRONIZATIONOBJECT2, hSyncObject) == 88);

// The older wait and signal records hold at most this many handles.
inline constexpr std::uint32_t D3DDDI_MAX_OBJECT_WAITED_ON = 32;
// Bounds the extra contexts in the newer signal record. It is a separate limit from the 32 object
// handles.
inline constexpr std::uint32_t D3DDDI_MAX_BROADCAST_CONTEXT = 64;

// The handles are stored inline, so the record has a fixed size of 8 + 32 * 4 = 136 bytes however
// few are used. ObjectCount must not exceed 32, or a reader runs past the array.
struct D3DKMT_WAITFORSYNCHRONIZATIONOBJECT {
  D3DKMT_HANDLE hContext;
  std::uint32_t ObjectCount;
  D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
};
static_assert(sizeof(D3DKMT_WAITFORSYNCHRONIZATIONOBJECT) == 136);

// Its first 136 bytes match the older wait record exactly. The fence area follows at 136, already
// aligned to 8, and adds 64 bytes for a total of 200.
struct D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hContext;
  std::uint32_t ObjectCount;
  D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
  union {
    struct {
      std::uint64_t FenceValue;
    } Fence;
    std::uint64_t Reserved[8];
  };
};
static_assert(sizeof(D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2) == 200);

// Like the older wait record with Flags appended at 136. It has no 8-byte member, so it ends at
// 140 without padding.
struct D3DKMT_SIGNALSYNCHRONIZATIONOBJECT {
  D3DKMT_HANDLE hContext;
  std::uint32_t ObjectCount;
  D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
  std::uint32_t Flags;
};
static_assert(sizeof(D3DKMT_SIGNALSYNCHRONIZATIONOBJECT) == 140);

// Its first 140 bytes match the older signal record. A conversion still has to supply
// BroadcastContextCount at 140, since the older form has no value for it and stale memory there
// would be taken as a number of contexts.
struct D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hContext;
  std::uint32_t ObjectCount;
  D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
  std::uint32_t Flags;
  // Counts only the used entries of BroadcastContext, at most 64. The array keeps its full 256
  // bytes, which is why the fence is at 144 + 256 = 400 even when the count is 0.
  std::uint32_t BroadcastContextCount;
  D3DKMT_HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
  union {
    struct {
      std::uint64_t FenceValue;
    } Fence;
    std::uint64_t Reserved[8];
  };
};
static_assert(sizeof(D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2) == 464);
static_assert(offsetof(D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2, Fence) == 400);

// ---------------------------------------------------------------------------
// Sharing

struct OBJECT_ATTRIBUTES;

// The record D3DKMTShareObjectsInternal takes and D3DKMTShareObjects builds.
struct D3DKMT_SHAREOBJECTS {
  // The two reserved words name the gaps that alignment would otherwise leave at 4 and 28, so the
  // builder can give them a defined value. phSharedNtHandle is the address of a pointer-sized
  // HANDLE, so the result lands in the caller's variable and not in this record.
  std::uint32_t ObjectCount;
  std::uint32_t Reserved0;
  const D3DKMT_HANDLE* ObjectHandleArray;
  OBJECT_ATTRIBUTES* pObjectAttributes;
  std::uint32_t DesiredAccess;
  std::uint32_t Reserved1;
  HANDLE* phSharedNtHandle;
};
static_assert(sizeof(D3DKMT_SHAREOBJECTS) == 40);

// ---------------------------------------------------------------------------
// Escape

struct D3DKMT_ESCAPE {
  // Fits in 32 bytes without padding, because the six 32-bit fields sit in pairs around the
  // pointer. The payload behind pPrivateDriverData is opaque here, and its size travels beside it.
  D3DKMT_HANDLE hAdapter;
  D3DKMT_HANDLE hDevice;
  std::uint32_t Type;
  std::uint32_t Flags;
  void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
  D3DKMT_HANDLE hContext;
};
static_assert(sizeof(D3DKMT_ESCAPE) == 32);

// ---------------------------------------------------------------------------
// Adapter queries

struct D3DKMT_QUERYADAPTERINFO {
  // Type decides which record pPrivateDriverData points to, and PrivateDriverDataSize must fit
  // that record. The answer is written through the pointer, so the entry point can take this outer
  // record as const.
  D3DKMT_HANDLE hAdapter;
  std::uint32_t Type;
  void* pPrivateDriverData;
  std::uint32_t PrivateDriverDataSize;
};
static_assert(sizeof(D3DKMT_QUERYADAPTERINFO) == 24);

// KMTQUERYADAPTERINFOTYPE values read by this system.
enum : std::uint32_t {
  // The values are explicit, so the order of the lines does not matter (2 stands after 3). The
  // fixed 32-bit underlying type matches the Type field these are stored in.
  KMTQAITYPE_UMDRIVERNAME = 1,
  KMTQAITYPE_GETSEGMENTSIZE = 3,
  KMTQAITYPE_UMOPENGLINFO = 2,
  KMTQAITYPE_ADAPTERREGISTRYINFO = 8,
  KMTQAITYPE_ADAPTERTYPE = 15,
  KMTQAITYPE_WDDM_1_2_CAPS = 17,
  KMTQAITYPE_UMD_DRIVER_VERSION = 18,
  KMTQAITYPE_NODEMETADATA = 25,
  KMTQAITYPE_PHYSICALADAPTERCOUNT = 30,
  KMTQAITYPE_PHYSICALADAPTERDEVICEIDS = 31,
  KMTQAITYPE_QUERYREGISTRY = 48,
  KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER = 54,
  KMTQAITYPE_QUERY_DRIVER_UPDATE_STATUS_RENDER = 55,
  KMTQAITYPE_DRIVERVERSION_RENDER = 56,
  KMTQAITYPE_ADAPTERGUID_RENDER = 60,
  KMTQAITYPE_DRIVER_DESCRIPTION = 65,
  KMTQAITYPE_DRIVER_DESCRIPTION_RENDER = 66,
};

#ifndef MAX_PATH
// Supplies the value only where the platform headers have not already defined it.
#define MAX_PATH 260
#endif
// MAX_PATH sizes the arrays inside the text records. A header that defined another value would
// shift every field behind a string, so this fails first with a clear cause.
static_assert(MAX_PATH == 260);

// Bits of the adapter type word (query type 15).
enum : std::uint32_t {
  // Several bits can be set together, so test with a mask and not for equality. A compute-only
  // adapter that can render has 0x800 | 0x1 = 0x801.
  D3DKMT_ADAPTERTYPE_RENDER_SUPPORTED = 1u << 0,
  D3DKMT_ADAPTERTYPE_DISPLAY_SUPPORTED = 1u << 1,
  D3DKMT_ADAPTERTYPE_SOFTWARE_DEVICE = 1u << 2,
  D3DKMT_ADAPTERTYPE_POST_DEVICE = 1u << 3,
  D3DKMT_ADAPTERTYPE_HYBRID_DISCRETE = 1u << 4,
  D3DKMT_ADAPTERTYPE_HYBRID_INTEGRATED = 1u << 5,
  // Bits 6 to 9 have no name here and may still appear in the word, so do not treat the named bits
  // as the complete set.
  D3DKMT_ADAPTERTYPE_DETACHABLE = 1u << 10,
  D3DKMT_ADAPTERTYPE_COMPUTE_ONLY = 1u << 11,
};

struct D3DKMT_SEGMENTSIZEINFO {
  // The sizes are 64-bit because memory of 4 GiB or more does not fit 32 bits. Three of them give
  // 24 bytes with no padding.
  std::uint64_t DedicatedVideoMemorySize;
  std::uint64_t DedicatedSystemMemorySize;
  std::uint64_t SharedSystemMemorySize;
};
static_assert(sizeof(D3DKMT_SEGMENTSIZEINFO) == 24);

struct D3DKMT_WDDM_1_2_CAPS {
  std::uint32_t PreemptionCaps[2];  // graphics, then compute preemption granularity
  std::uint32_t Value;
};
static_assert(sizeof(D3DKMT_WDDM_1_2_CAPS) == 12);

struct D3DKMT_DEVICE_IDS {
  std::uint32_t VendorID;
  std::uint32_t DeviceID;
  std::uint32_t SubVendorID;
  std::uint32_t SubSystemID;
  std::uint32_t RevisionID;
  std::uint32_t BusType;
};

// The index goes in front of the ids, so they start at 4: 4 + 6 * 4 = 28 bytes. It selects one
// physical adapter behind the handle, and several adapters take one query each.
struct D3DKMT_QUERY_DEVICE_IDS {
  std::uint32_t PhysicalAdapterIndex;
  D3DKMT_DEVICE_IDS DeviceIds;
};
static_assert(sizeof(D3DKMT_QUERY_DEVICE_IDS) == 28);

struct D3DKMT_QUERYVIDEOMEMORYINFO {
  // The HANDLE is 8 bytes here, which puts Budget at 16 and PhysicalAdapterIndex at 48. Four bytes
  // of tail padding bring the record to 56.
  HANDLE hProcess;
  D3DKMT_HANDLE hAdapter;
  std::uint32_t MemorySegmentGroup;
  std::uint64_t Budget;
  std::uint64_t CurrentUsage;
  std::uint64_t CurrentReservation;
  std::uint64_t AvailableForReservation;
  std::uint32_t PhysicalAdapterIndex;
};
static_assert(sizeof(D3DKMT_QUERYVIDEOMEMORYINFO) == 56);
static_assert(offsetof(D3DKMT_QUERYVIDEOMEMORYINFO, PhysicalAdapterIndex) == 48);

// Text-carrying answers, caller form (4-byte wchar_t) and wire form
// (the host's 2-byte units). Both forms have the same fields in order.
template <typename Char>
struct D3DKMT_UMDFILENAMEINFO_T {
  // With 4-byte characters the record is 4 + 260 * 4 = 1044 bytes, with 2-byte units 4 + 260 * 2 =
  // 524. The caller's buffer thus cannot go to the host as it is: the query needs a wire record,
  // then a copy that converts the text.
  std::uint32_t Version;
  Char UmdFileName[MAX_PATH];
};
using D3DKMT_UMDFILENAMEINFO = D3DKMT_UMDFILENAMEINFO_T<wchar_t>;
using D3DKMT_UMDFILENAMEINFO_WCHAR16 = D3DKMT_UMDFILENAMEINFO_T<char16_t>;
static_assert(sizeof(D3DKMT_UMDFILENAMEINFO) == 1044);
static_assert(sizeof(D3DKMT_UMDFILENAMEINFO_WCHAR16) == 524);

template <typename Char>
struct D3DKMT_OPENGLINFO_T {
  // The text comes first here, so Version sits at 1040 in the caller form and at 520 in the wire
  // form. Copy the numeric fields by name, never as one block of bytes.
  Char UmdOpenGlIcdFileName[MAX_PATH];
  std::uint32_t Version;
  std::uint32_t Flags;
};
using D3DKMT_OPENGLINFO = D3DKMT_OPENGLINFO_T<wchar_t>;
using D3DKMT_OPENGLINFO_WCHAR16 = D3DKMT_OPENGLINFO_T<char16_t>;
static_assert(sizeof(D3DKMT_OPENGLINFO) == 1048);
static_assert(sizeof(D3DKMT_OPENGLINFO_WCHAR16) == 528);

template <typename Char>
struct D3DKMT_ADAPTERREGISTRYINFO_T {
  // Four independent strings of 260 characters each. They must be converted one at a time, as each
  // may end early and leave unused characters before the next one starts.
  Char AdapterString[MAX_PATH];
  Char BiosString[MAX_PATH];
  Char DacType[MAX_PATH];
  Char ChipType[MAX_PATH];
};
using D3DKMT_ADAPTERREGISTRYINFO = D3DKMT_ADAPTERREGISTRYINFO_T<wchar_t>;
using D3DKMT_ADAPTERREGISTRYINFO_WCHAR16 = D3DKMT_ADAPTERREGISTRYINFO_T<char16_t>;
static_assert(sizeof(D3DKMT_ADAPTERREGISTRYINFO) == 4160);
static_assert(sizeof(D3DKMT_ADAPTERREGISTRYINFO_WCHAR16) == 2080);

// Node metadata ends right after IoMmuSupported in both forms.
template <typename Char>
struct __attribute__((packed)) D3DKMT_NODEMETADATA_T {
  // The packing removes tail padding only, since every field already falls on its natural offset.
  // Unpacked, the sizes would round up from 142 to 144 and from 78 to 80, and a size taken with
  // sizeof would no longer match.
  std::uint32_t NodeOrdinalAndAdapterIndex;
  std::uint32_t EngineType;
  Char FriendlyName[32];
  std::uint32_t Flags;
  std::uint8_t GpuMmuSupported;
  std::uint8_t IoMmuSupported;
};
using D3DKMT_NODEMETADATA = D3DKMT_NODEMETADATA_T<wchar_t>;
using D3DKMT_NODEMETADATA_WCHAR16 = D3DKMT_NODEMETADATA_T<char16_t>;
static_assert(sizeof(D3DKMT_NODEMETADATA) == 142);
static_assert(sizeof(D3DKMT_NODEMETADATA_WCHAR16) == 78);
static_assert(offsetof(D3DKMT_NODEMETADATA, Flags) == 136);
static_assert(offsetof(D3DKMT_NODEMETADATA_WCHAR16, Flags) == 72);

template <typename Char>
struct D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_T {
  // A GUID written in braces takes 38 characters and a terminator, 39 in all, so it fits. The
  // array is 160 bytes in the caller form and 80 on the wire.
  Char AdapterUniqueGUID[40];
};
using D3DKMT_QUERY_ADAPTER_UNIQUE_GUID = D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_T<wchar_t>;
using D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_WCHAR16 = D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_T<char16_t>;
static_assert(sizeof(D3DKMT_QUERY_ADAPTER_UNIQUE_GUID) == 160);

template <typename Char>
struct D3DKMT_DRIVER_DESCRIPTION_T {
  // By far the largest text record: 16384 bytes in the caller form and 8192 on the wire. Keep that
  // in mind before placing both on a small stack.
  Char DriverDescription[4096];
};
using D3DKMT_DRIVER_DESCRIPTION = D3DKMT_DRIVER_DESCRIPTION_T<wchar_t>;
using D3DKMT_DRIVER_DESCRIPTION_WCHAR16 = D3DKMT_DRIVER_DESCRIPTION_T<char16_t>;
static_assert(sizeof(D3DKMT_DRIVER_DESCRIPTION) == 16384);

// Registry query (type 48). The output area starts at the union and runs to
// the end of the caller's buffer; the smallest buffer is the whole record.
enum : std::uint32_t {
  D3DDDI_QUERYREGISTRY_SERVICEKEY = 0,
  D3DDDI_QUERYREGISTRY_ADAPTERKEY = 1,
  D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH = 2,
  D3DDDI_QUERYREGISTRY_DRIVERIMAGEPATH = 3,
};
// These go in the record's own Status field, apart from the NTSTATUS the thunk returns. A caller
// has to check both: the call can succeed while the value was not read or did not fit.
enum : std::uint32_t {
  D3DDDI_QUERYREGISTRY_STATUS_SUCCESS = 0,
  D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW = 1,
  D3DDDI_QUERYREGISTRY_STATUS_FAIL = 2,
};
// Stored in ValueType, these say how to read the output union. Text types need their characters
// converted between the two forms, while REG_BINARY and REG_DWORD bytes must be copied unchanged.
enum : std::uint32_t {
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7
};

template <typename Char>
struct D3DDDI_QUERYREGISTRY_INFO_T {
  // The name array is the only field before the output whose width depends on Char, so everything
  // behind it shifts by 520 bytes: ValueType is at 1048 in the caller form and at 528 on the wire.
  std::uint32_t QueryType;
  std::uint32_t QueryFlags;
  Char ValueName[MAX_PATH];
  std::uint32_t ValueType;
  std::uint32_t PhysicalAdapterIndex;
  // A byte count for text depends on the form: ten characters and a terminator are 44 bytes for
  // the caller and 22 on the wire. It must be rescaled for strings and left alone for other
  // values.
  std::uint32_t OutputValueSize;
  std::uint32_t Status;
  // The one-element arrays mark where variable-length output begins. The room for it is the buffer
  // size minus 1064 in the caller form, so the minimum of 1072 bytes leaves 8, enough for a DWORD,
  // a QWORD or two wide characters. OutputQword gives the union 8-byte alignment, which both start
  // offsets (1064 and 544) already meet.
  union {
    std::uint32_t OutputDword;
    std::uint64_t OutputQword;
    Char OutputString[1];
    std::uint8_t OutputBinary[1];
  };
};
using D3DDDI_QUERYREGISTRY_INFO = D3DDDI_QUERYREGISTRY_INFO_T<wchar_t>;
using D3DDDI_QUERYREGISTRY_INFO_WCHAR16 = D3DDDI_QUERYREGISTRY_INFO_T<char16_t>;
static_assert(sizeof(D3DDDI_QUERYREGISTRY_INFO) == 1072);
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO, ValueType) == 1048);
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword) == 1064);
static_assert(sizeof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16) == 552);
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16, ValueType) == 528);
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO_WCHAR16, OutputDword) == 544);

// ---------------------------------------------------------------------------
// Records that pass through unchanged to the kernel.

struct D3DKMT_CREATECONTEXT;
// With only a name declared, code that includes this header can pass pointers to these records but
// cannot create one or take its size. The distinct types still stop a pointer to one record from
// being passed to the wrong thunk.
struct D3DKMT_CREATECONTEXTVIRTUAL;
struct D3DKMT_DESTROYCONTEXT;
struct D3DKMT_CREATEPAGINGQUEUE;
struct D3DDDI_RESERVEGPUVIRTUALADDRESS;
struct D3DKMT_MAKERESIDENT;
struct D3DDDI_MAPGPUVIRTUALADDRESS;
struct D3DKMT_GETDEVICESTATE;
struct D3DKMT_SUBMITCOMMAND;
struct D3DKMT_CHANGEVIDEOMEMORYRESERVATION;
struct D3DKMT_CREATEHWCONTEXT;
struct D3DKMT_CREATEHWQUEUE;
struct D3DKMT_DESTROYHWCONTEXT;
struct D3DKMT_DESTROYHWQUEUE;
struct D3DDDI_DESTROYPAGINGQUEUE;
struct D3DKMT_DESTROYSYNCHRONIZATIONOBJECT;
struct D3DKMT_EVICT;
struct D3DKMT_FLUSHHEAPTRANSITIONS;
struct D3DKMT_FREEGPUVIRTUALADDRESS;
struct D3DKMT_GETCONTEXTINPROCESSSCHEDULINGPRIORITY;
struct D3DKMT_GETCONTEXTSCHEDULINGPRIORITY;
struct D3DKMT_GETSHAREDRESOURCEADAPTERLUID;
struct D3DKMT_INVALIDATECACHE;
struct D3DKMT_MARKDEVICEASERROR;
struct D3DKMT_OFFERALLOCATIONS;
struct D3DKMT_OPENSYNCHRONIZATIONOBJECT;
struct D3DKMT_QUERYALLOCATIONRESIDENCY;
struct D3DKMT_QUERYRESOURCEINFO;
struct D3DKMT_RECLAIMALLOCATIONS2;
struct D3DKMT_RENDER;
struct D3DKMT_SETALLOCATIONPRIORITY;
struct D3DKMT_SETCONTEXTINPROCESSSCHEDULINGPRIORITY;
struct D3DKMT_SETCONTEXTSCHEDULINGPRIORITY;
struct D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMCPU;
struct D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU;
struct D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2;
struct D3DKMT_SUBMITCOMMANDTOHWQUEUE;
struct D3DKMT_SUBMITSIGNALSYNCOBJECTSTOHWQUEUE;
struct D3DKMT_SUBMITWAITFORSYNCOBJECTSTOHWQUEUE;
struct D3DDDI_UPDATEALLOCPROPERTY;
struct D3DKMT_UPDATEGPUVIRTUALADDRESS;
struct D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMCPU;
struct D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMGPU;
struct D3DKMT_GETALLOCATIONPRIORITY;
struct D3DKMT_QUERYCLOCKCALIBRATION;
struct D3DKMT_ENUMADAPTERS3;
struct D3DKMT_OPENSYNCOBJECTFROMNTHANDLE2;
struct D3DKMT_QUERYRESOURCEINFOFROMNTHANDLE;
struct D3DKMT_OPENRESOURCEFROMNTHANDLE;
struct D3DKMT_QUERYSTATISTICS;
struct D3DKMT_SHAREOBJECTWITHHOST;
struct D3DKMT_CREATESYNCFILE;
struct D3DKMT_WAITSYNCFILE;
struct D3DKMT_OPENSYNCOBJECTFROMSYNCFILE;
struct D3DKMT_ENUMPROCESSES;
struct D3DKMT_ISFEATUREENABLED;

// Records of the entry points the paravirtual GPU does not offer.
struct D3DKMT_GETMULTISAMPLEMETHODLIST;
// Declared only so that the matching prototypes below have a distinct argument type. No layout is
// given.
struct D3DKMT_SETQUEUEDLIMIT;
struct D3DKMT_OPENNTHANDLEFROMNAME;
struct D3DKMT_OPENSYNCOBJECTNTHANDLEFROMNAME;
struct D3DKMT_OPENPROTECTEDSESSIONFROMNTHANDLE;
struct D3DKMT_LOCK;
struct D3DKMT_UNLOCK;
struct D3DKMT_SETDISPLAYPRIVATEDRIVERFORMAT;
struct D3DKMT_CREATEPROTECTEDSESSION;
struct D3DKMT_DESTROYPROTECTEDSESSION;
struct D3DKMT_QUERYPROTECTEDSESSIONSTATUS;
struct D3DKMT_CREATETRACKEDWORKLOAD;
struct D3DKMT_DESTROYTRACKEDWORKLOAD;
struct D3DKMT_GETTRACKEDWORKLOADSTATISTICS;
struct D3DKMT_RESETTRACKEDWORKLOADSTATISTICS;
struct D3DKMT_UPDATETRACKEDWORKLOAD;
struct D3DKMT_GETAVAILABLETRACKEDWORKLOADINDEX;
struct D3DKMT_CREATEKEYEDMUTEX2;
struct D3DKMT_OPENKEYEDMUTEX2;
struct D3DKMT_DESTROYKEYEDMUTEX;
struct D3DKMT_ACQUIREKEYEDMUTEX2;
struct D3DKMT_RELEASEKEYEDMUTEX2;
struct D3DKMT_QUERYPROTECTEDSESSIONINFOFROMNTHANDLE;
struct D3DKMT_PRESENT;
struct D3DKMT_SUBMITPRESENTTOHWQUEUE;
struct D3DKMT_PINRESOURCES;
struct D3DKMT_UNPINRESOURCES;
struct D3DKMT_SETSTABLEPOWERSTATE;

// ---------------------------------------------------------------------------
// Exports of libdxcore.

extern "C" {

// Forwarding thunks: the argument goes to the kernel unchanged, by address.
NTSTATUS D3DKMTOpenAdapterFromLuid(D3DKMT_OPENADAPTERFROMLUID*);
// Success is reported by the return value and the new handle through hDevice in the record. Do not
// read the handle after a failure.
NTSTATUS D3DKMTCreateDevice(D3DKMT_CREATEDEVICE*);
NTSTATUS D3DKMTCreateContext(D3DKMT_CREATECONTEXT*);
NTSTATUS D3DKMTCreateContextVirtual(D3DKMT_CREATECONTEXTVIRTUAL*);
NTSTATUS D3DKMTDestroyContext(const D3DKMT_DESTROYCONTEXT*);
// Takes the record without a 2 in its name; the newer form shows only in its pAllocationInfo2
// elements.
NTSTATUS D3DKMTCreateAllocation2(D3DKMT_CREATEALLOCATION*);
NTSTATUS D3DKMTCreatePagingQueue(D3DKMT_CREATEPAGINGQUEUE*);
NTSTATUS D3DKMTReserveGpuVirtualAddress(D3DDDI_RESERVEGPUVIRTUALADDRESS*);
NTSTATUS D3DKMTQueryVideoMemoryInfo(D3DKMT_QUERYVIDEOMEMORYINFO*);
NTSTATUS D3DKMTMakeResident(D3DKMT_MAKERESIDENT*);
NTSTATUS D3DKMTMapGpuVirtualAddress(D3DDDI_MAPGPUVIRTUALADDRESS*);
NTSTATUS D3DKMTGetDeviceState(D3DKMT_GETDEVICESTATE*);
NTSTATUS D3DKMTSubmitCommand(const D3DKMT_SUBMITCOMMAND*);
NTSTATUS D3DKMTCreateSynchronizationObject2(D3DKMT_CREATESYNCHRONIZATIONOBJECT2*);
NTSTATUS D3DKMTSignalSynchronizationObject2(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2*);
NTSTATUS D3DKMTWaitForSynchronizationObject2(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2*);
NTSTATUS D3DKMTDestroyAllocation2(const D3DKMT_DESTROYALLOCATION2*);
NTSTATUS D3DKMTEnumAdapters2(D3DKMT_ENUMADAPTERS2*);
// Releases an adapter handle, whether it came from opening by LUID or from an enumeration.
NTSTATUS D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER*);
NTSTATUS D3DKMTChangeVideoMemoryReservation(const D3DKMT_CHANGEVIDEOMEMORYRESERVATION*);
NTSTATUS D3DKMTCreateHwContext(D3DKMT_CREATEHWCONTEXT*);
NTSTATUS D3DKMTCreateHwQueue(D3DKMT_CREATEHWQUEUE*);
NTSTATUS D3DKMTDestroyDevice(const D3DKMT_DESTROYDEVICE*);
NTSTATUS D3DKMTDestroyHwContext(const D3DKMT_DESTROYHWCONTEXT*);
NTSTATUS D3DKMTDestroyHwQueue(const D3DKMT_DESTROYHWQUEUE*);
NTSTATUS D3DKMTDestroyPagingQueue(D3DDDI_DESTROYPAGINGQUEUE*);
NTSTATUS D3DKMTDestroySynchronizationObject(const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT*);
NTSTATUS D3DKMTEvict(D3DKMT_EVICT*);
NTSTATUS D3DKMTFlushHeapTransitions(const D3DKMT_FLUSHHEAPTRANSITIONS*);
NTSTATUS D3DKMTFreeGpuVirtualAddress(const D3DKMT_FREEGPUVIRTUALADDRESS*);
NTSTATUS D3DKMTGetContextInProcessSchedulingPriority(D3DKMT_GETCONTEXTINPROCESSSCHEDULINGPRIORITY*);
NTSTATUS D3DKMTGetContextSchedulingPriority(D3DKMT_GETCONTEXTSCHEDULINGPRIORITY*);
NTSTATUS D3DKMTGetSharedResourceAdapterLuid(D3DKMT_GETSHAREDRESOURCEADAPTERLUID*);
NTSTATUS D3DKMTInvalidateCache(const D3DKMT_INVALIDATECACHE*);
NTSTATUS D3DKMTLock2(D3DKMT_LOCK2*);
NTSTATUS D3DKMTMarkDeviceAsError(const D3DKMT_MARKDEVICEASERROR*);
NTSTATUS D3DKMTOfferAllocations(const D3DKMT_OFFERALLOCATIONS*);
NTSTATUS D3DKMTOpenSynchronizationObject(D3DKMT_OPENSYNCHRONIZATIONOBJECT*);
// Const covers only the outer record. Where a record holds a pointer to a result array, the thunk
// can still write through it.
NTSTATUS D3DKMTQueryAllocationResidency(const D3DKMT_QUERYALLOCATIONRESIDENCY*);
NTSTATUS D3DKMTQueryResourceInfo(D3DKMT_QUERYRESOURCEINFO*);
NTSTATUS D3DKMTReclaimAllocations2(D3DKMT_RECLAIMALLOCATIONS2*);
NTSTATUS D3DKMTRender(D3DKMT_RENDER*);
NTSTATUS D3DKMTSetAllocationPriority(const D3DKMT_SETALLOCATIONPRIORITY*);
NTSTATUS D3DKMTSetContextInProcessSchedulingPriority(const D3DKMT_SETCONTEXTINPROCESSSCHEDULINGPRIORITY*);
NTSTATUS D3DKMTSetContextSchedulingPriority(const D3DKMT_SETCONTEXTSCHEDULINGPRIORITY*);
NTSTATUS D3DKMTSignalSynchronizationObjectFromCpu(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMCPU*);
NTSTATUS D3DKMTSignalSynchronizationObjectFromGpu(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU*);
NTSTATUS D3DKMTSignalSynchronizationObjectFromGpu2(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2*);
NTSTATUS D3DKMTSubmitCommandToHwQueue(const D3DKMT_SUBMITCOMMANDTOHWQUEUE*);
NTSTATUS D3DKMTSubmitSignalSyncObjectsToHwQueue(const D3DKMT_SUBMITSIGNALSYNCOBJECTSTOHWQUEUE*);
NTSTATUS D3DKMTSubmitWaitForSyncObjectsToHwQueue(const D3DKMT_SUBMITWAITFORSYNCOBJECTSTOHWQUEUE*);
NTSTATUS D3DKMTUnlock2(const D3DKMT_UNLOCK2*);
NTSTATUS D3DKMTUpdateAllocationProperty(D3DDDI_UPDATEALLOCPROPERTY*);
NTSTATUS D3DKMTUpdateGpuVirtualAddress(const D3DKMT_UPDATEGPUVIRTUALADDRESS*);
NTSTATUS D3DKMTWaitForSynchronizationObjectFromCpu(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMCPU*);
NTSTATUS D3DKMTWaitForSynchronizationObjectFromGpu(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMGPU*);
NTSTATUS D3DKMTGetAllocationPriority(const D3DKMT_GETALLOCATIONPRIORITY*);
NTSTATUS D3DKMTQueryClockCalibration(D3DKMT_QUERYCLOCKCALIBRATION*);
NTSTATUS D3DKMTEnumAdapters3(D3DKMT_ENUMADAPTERS3*);
// Takes the five arguments of D3DKMTShareObjects gathered into one record, so that they can be
// passed on by a single address.
NTSTATUS D3DKMTShareObjectsInternal(D3DKMT_SHAREOBJECTS*);
NTSTATUS D3DKMTOpenSyncObjectFromNtHandle2(D3DKMT_OPENSYNCOBJECTFROMNTHANDLE2*);
NTSTATUS D3DKMTQueryResourceInfoFromNtHandle(D3DKMT_QUERYRESOURCEINFOFROMNTHANDLE*);
NTSTATUS D3DKMTOpenResourceFromNtHandle(D3DKMT_OPENRESOURCEFROMNTHANDLE*);
NTSTATUS D3DKMTQueryStatistics(const D3DKMT_QUERYSTATISTICS*);
NTSTATUS D3DKMTShareObjectWithHost(D3DKMT_SHAREOBJECTWITHHOST*);
NTSTATUS D3DKMTCreateSyncFile(D3DKMT_CREATESYNCFILE*);
NTSTATUS D3DKMTWaitSyncFile(D3DKMT_WAITSYNCFILE*);
NTSTATUS D3DKMTOpenSyncObjectFromSyncFile(D3DKMT_OPENSYNCOBJECTFROMSYNCFILE*);
NTSTATUS D3DKMTEnumProcesses(D3DKMT_ENUMPROCESSES*);
NTSTATUS D3DKMTIsFeatureEnabled(D3DKMT_ISFEATUREENABLED*);

// Older entry points, converted to their newer form before they are sent.
NTSTATUS D3DKMTShareObjects(std::uint32_t cObjects, const D3DKMT_HANDLE* hObjects,
                            OBJECT_ATTRIBUTES* pObjectAttributes, std::uint32_t dwDesiredAccess,
                            HANDLE* phSharedNtHandle);
// The caller's array has to be matched to the element form that is sent. Results from 80-byte
// elements must be copied back one by one into 24-byte ones.
NTSTATUS D3DKMTOpenResource(D3DKMT_OPENRESOURCE*);
// The conversion has to set Flags itself, because the older record has only padding at that
// offset.
NTSTATUS D3DKMTDestroyAllocation(const D3DKMT_DESTROYALLOCATION*);
// The info union moves from offset 8 in the whole record to 16, and the new handle has to be
// carried back from 88 to 72.
NTSTATUS D3DKMTCreateSynchronizationObject(D3DKMT_CREATESYNCHRONIZATIONOBJECT*);
// The older record can be copied as the first 136 bytes of the newer one. The 64-byte fence area
// has no source and needs a defined value.
NTSTATUS D3DKMTWaitForSynchronizationObject(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT*);
NTSTATUS D3DKMTSignalSynchronizationObject(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT*);

// Adapter queries with text conversion, the escape and the device close.
NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO*);
NTSTATUS D3DKMTEscape(const D3DKMT_ESCAPE*);
// Takes no argument, so what it closes is state held by the library and not a handle passed by the
// caller.
std::int32_t D3DKMTCloseDxCoreDevice(void);

// Entry points the paravirtual GPU does not offer.
NTSTATUS D3DKMTGetMultisampleMethodList(D3DKMT_GETMULTISAMPLEMETHODLIST*);
// These stay declared and exported so that programs naming them still link and get a status back
// at run time.
NTSTATUS D3DKMTSetQueuedLimit(const D3DKMT_SETQUEUEDLIMIT*);
NTSTATUS D3DKMTOpenNtHandleFromName(D3DKMT_OPENNTHANDLEFROMNAME*);
NTSTATUS D3DKMTOpenSyncObjectNtHandleFromName(D3DKMT_OPENSYNCOBJECTNTHANDLEFROMNAME*);
NTSTATUS D3DKMTOpenProtectedSessionFromNtHandle(D3DKMT_OPENPROTECTEDSESSIONFROMNTHANDLE*);
// The forms without a 2 are among the entry points not offered. Mapping an allocation goes through
// D3DKMTLock2 and D3DKMTUnlock2, which are forwarded.
NTSTATUS D3DKMTLock(D3DKMT_LOCK*);
NTSTATUS D3DKMTUnlock(const D3DKMT_UNLOCK*);
NTSTATUS D3DKMTSetDisplayPrivateDriverFormat(const D3DKMT_SETDISPLAYPRIVATEDRIVERFORMAT*);
NTSTATUS D3DKMTCreateProtectedSession(D3DKMT_CREATEPROTECTEDSESSION*);
NTSTATUS D3DKMTDestroyProtectedSession(D3DKMT_DESTROYPROTECTEDSESSION*);
NTSTATUS D3DKMTQueryProtectedSessionStatus(D3DKMT_QUERYPROTECTEDSESSIONSTATUS*);
NTSTATUS D3DKMTCreateTrackedWorkload(D3DKMT_CREATETRACKEDWORKLOAD*);
NTSTATUS D3DKMTDestroyTrackedWorkload(D3DKMT_DESTROYTRACKEDWORKLOAD*);
NTSTATUS D3DKMTGetTrackedWorkloadStatistics(D3DKMT_GETTRACKEDWORKLOADSTATISTICS*);
NTSTATUS D3DKMTResetTrackedWorkloadStatistics(D3DKMT_RESETTRACKEDWORKLOADSTATISTICS*);
NTSTATUS D3DKMTUpdateTrackedWorkload(D3DKMT_UPDATETRACKEDWORKLOAD*);
NTSTATUS D3DKMTGetAvailableTrackedWorkloadIndex(D3DKMT_GETAVAILABLETRACKEDWORKLOADINDEX*);
NTSTATUS D3DKMTCreateKeyedMutex2(D3DKMT_CREATEKEYEDMUTEX2*);
NTSTATUS D3DKMTOpenKeyedMutex2(D3DKMT_OPENKEYEDMUTEX2*);
NTSTATUS D3DKMTDestroyKeyedMutex(const D3DKMT_DESTROYKEYEDMUTEX*);
NTSTATUS D3DKMTAcquireKeyedMutex2(D3DKMT_ACQUIREKEYEDMUTEX2*);
NTSTATUS D3DKMTReleaseKeyedMutex2(D3DKMT_RELEASEKEYEDMUTEX2*);
NTSTATUS D3DKMTQueryProtectedSessionInfoFromNtHandle(D3DKMT_QUERYPROTECTEDSESSIONINFOFROMNTHANDLE*);
NTSTATUS D3DKMTPresent(D3DKMT_PRESENT*);
NTSTATUS D3DKMTSubmitPresentToHwQueue(D3DKMT_SUBMITPRESENTTOHWQUEUE*);
NTSTATUS D3DKMTPinResources(D3DKMT_PINRESOURCES*);
NTSTATUS D3DKMTUnpinResources(const D3DKMT_UNPINRESOURCES*);
NTSTATUS D3DKMTSetStablePowerState(const D3DKMT_SETSTABLEPOWERSTATE*);

}  // extern "C"
