// The D3DKMT kernel thunks: every entry point as one ioctl on the paravirtual
// GPU's render node, the escape, the older entry points converted to their
// newer form, and adapter queries whose host text is widened for the guest.
#include "thunk/d3dkmt-wsl.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cuchar>
#include <cwchar>
#include <memory>

#include "platform/d3dkmt/orq-drm.h"

namespace orq {
namespace {

// The render node, opened once at load; -1 while not open.
std::atomic<std::int32_t> DxgFd{-1};

// Names one kernel operation and the byte size of the argument structure it takes. The forwarding
// macro builds it as a compile-time constant, while the converted older entry points build it in
// place, mostly with sizeof their newer structure.
struct ThunkCommand {
  std::uint32_t command;
  std::uint32_t size;
};

// Wraps the argument in a request and issues the ioctl on the descriptor it is given. It does not
// test for a closed device, so a descriptor of -1 fails in ioctl with EBADF and comes back as
// STATUS_INVALID_HANDLE.
NTSTATUS sendThunk(int fd, ThunkCommand thunk, const void* argument) {
  // The argument pointer travels as a 64-bit integer. The argument must therefore stay alive until
  // ioctl returns, because the kernel reads and writes it in place.
  drm::ThunkRequest request{thunk.command, thunk.size,
                            static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(argument))};
  // Only -1 means that errno is set. Any other result is handed back unchanged as the status, so
  // callers test for status >= 0 rather than for exactly zero.
  const int rc = ioctl(fd, drm::kThunkIoctl, &request);
  if (rc == -1) return LinuxErrToNTSTATUS(errno);
  return rc;
}

// The usual route to sendThunk. It loads the descriptor once, so the value tested is the value
// used, and it reports STATUS_UNSUCCESSFUL without a system call when the device is not open. The
// argument pointer is passed on unchecked, even when null.
NTSTATUS forward(ThunkCommand thunk, const void* argument) {
  const int fd = DxgFd.load(std::memory_order_relaxed);
  if (fd == -1) return STATUS_UNSUCCESSFUL;
  return sendThunk(fd, thunk, argument);
}

// Runs when the library is loaded, before any thunk is likely to be called. DxgFd has a constant
// initializer, so no later dynamic initialization can overwrite the descriptor stored here. A
// failed open is not reported; it shows up as a failure status from the thunks.
__attribute__((constructor)) void startup() {
  const int fd = drmOpenWithType(drm::kDriverName, nullptr, drm::kRenderNode);
  // Every negative result is folded into -1, because forward, closeDevice and
  // D3DKMTQueryAdapterInfo compare against exactly -1.
  DxgFd.store(fd < 0 ? -1 : fd, std::memory_order_relaxed);
}

// Swapping in -1 gives the descriptor to one caller only, so an explicit close followed by the
// unload destructor closes it once. Returns the result of close, or -1 when there was nothing to
// close.
std::int32_t closeDevice() {
  const int fd = DxgFd.exchange(-1, std::memory_order_relaxed);
  if (fd == -1) return -1;
  return close(fd);
}

__attribute__((destructor)) void shutdown() {
  closeDevice();
}

}  // namespace

// Maps errno from a failed ioctl to the status the caller sees. The mapping cannot be reversed:
// EPERM and ENOSYS share one status, and any value without a case, such as EIO, becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS LinuxErrToNTSTATUS(int error) {
  switch (error) {
    case EPERM:
    case ENOSYS:
      return STATUS_NOT_SUPPORTED;
    case ENOENT:
      return STATUS_OBJECT_NAME_INVALID;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case EAGAIN:
      return STATUS_TIMEOUT;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EACCES:
      return STATUS_ACCESS_DENIED;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case ENODEV:
      return STATUS_DEVICE_REMOVED;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case EOVERFLOW:
      return STATUS_BUFFER_TOO_SMALL;
    case EPROTOTYPE:
      return STATUS_OBJECT_TYPE_MISMATCH;
    case EOPNOTSUPP:
      return STATUS_ILLEGAL_INSTRUCTION;
    case EINPROGRESS:
      return STATUS_GRAPHICS_ALLOCATION_BUSY;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// ---------------------------------------------------------------------------
// Host text

namespace {

// Must stay in lower case, since findDriverStoreMarker lowers only the searched text before
// comparing. The length leaves out the terminating zero and comes to 16.
constexpr char kDriverStoreMarker[] = "\\filerepository\\";
constexpr size_t kDriverStoreMarkerLength = sizeof(kDriverStoreMarker) - 1;
constexpr wchar_t kGuestDriverDirectory[] = L"/usr/lib/wsl/drivers/";
// Written as a number and tied to the literal by the assertion below, so changing the directory
// without its length stops the build.
constexpr size_t kGuestDriverDirectoryLength = 21;
static_assert(sizeof(kGuestDriverDirectory) / sizeof(wchar_t) - 1 == kGuestDriverDirectoryLength);
constexpr wchar_t kUserModeDriver[] = L"orq_umd12.so";

// The first occurrence of the driver-store marker in `text`, in any case.
const char* findDriverStoreMarker(const char* text, size_t bytes) {
  if (bytes < kDriverStoreMarkerLength) return nullptr;
  // The bound keeps the whole 16-byte marker inside the text: with 20 bytes, offsets 0 to 4 are
  // tried. The cast to unsigned char in the comparison matters because tolower is undefined for
  // negative char values.
  for (size_t at = 0; at + kDriverStoreMarkerLength <= bytes; ++at) {
    size_t i = 0;
    while (i < kDriverStoreMarkerLength &&
           std::tolower(static_cast<unsigned char>(text[at + i])) == kDriverStoreMarker[i])
      ++i;
    if (i == kDriverStoreMarkerLength) return text + at;
  }
  return nullptr;
}

// Converts `bytes` of multibyte text into at most `room` wide characters;
// a sequence the locale cannot decode becomes '?'. Returns the count written.
size_t multibyteToWide(const char* text, size_t bytes, wchar_t* out, size_t room) {
  // The conversion state belongs to this call, so nothing carries over from one string to the
  // next.
  std::mbstate_t state{};
  size_t read = 0, written = 0;
  while (read < bytes && written < room) {
    // ASCII is itself in every locale's multibyte form; only the rest needs the converter.
    const auto byte = static_cast<unsigned char>(text[read]);
    // The shortcut is taken only in the initial state. In the middle of a sequence even a byte
    // below 0x80 has to go through the converter.
    if (byte < 0x80 && std::mbsinit(&state)) {
      out[written++] = static_cast<wchar_t>(byte);
      ++read;
      continue;
    }
    wchar_t wc = 0;
    const size_t r = std::mbrtowc(&wc, text + read, bytes - read, &state);
    // A decoded zero ends the text. The caller passes lengths measured by strlen, so the input
    // bytes hold no zero of their own.
    if (r == 0) break;
    // Covers both an invalid sequence (-1) and one cut short by the end of the input (-2). One
    // byte is skipped and the state is cleared, since it cannot be relied on after an error. In a
    // UTF-8 locale, a lone final byte 0xC3 gives a single '?'.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      out[written++] = L'?';
      ++read;
      state = {};
      continue;
    }
    out[written++] = wc;
    read += r;
  }
  return written;
}

// The widening proper, over a caller-provided scratch of units * MB_CUR_MAX
// + 1 bytes.
void WidenStringAndHandleDriverStoreImpl(const char16_t* src, size_t units, wchar_t* dst, size_t room,
                                         char* scratch) {
  // The multibyte form of every unit, zeros included; a unit that has no
  // multibyte form in this locale becomes '?'.
  std::mbstate_t state{};
  // Each unit adds at most MB_CUR_MAX bytes, so length stays within units * MB_CUR_MAX and the
  // extra scratch byte is left for the final zero.
  size_t length = 0;
  for (size_t i = 0; i < units; ++i) {
    // Zeros are kept so that a list of strings keeps its boundaries for the second pass. Clearing
    // the state stops an unpaired high surrogate at the end of one string from affecting the next.
    if (src[i] == 0) {
      scratch[length++] = '\0';
      state = {};
      continue;
    }
    // While a high surrogate is pending the state is not initial, so an ASCII unit that follows
    // one goes to c16rtomb, which can then report the broken pair.
    if (src[i] < 0x80 && std::mbsinit(&state)) {
      scratch[length++] = static_cast<char>(src[i]);
      continue;
    }
    // A high surrogate returns 0 and writes nothing; the low surrogate then yields the whole
    // character. In UTF-8 the units D83D DE00 add 0 and then 4 bytes, and later become one wide
    // character. This joining is why the text passes through multibyte form instead of being
    // widened unit by unit.
    const size_t r = std::c16rtomb(scratch + length, src[i], &state);
    if (r == static_cast<size_t>(-1)) {
      scratch[length++] = '?';
      state = {};
    } else {
      length += r;
    }
  }
  scratch[length] = '\0';  // a last string without its zero ends here

  // Walks the zero-separated strings, with consumed counting scratch bytes and produced counting
  // wide characters. For "abc", "de" and a closing zero, the strings start at scratch offsets 0
  // and 4 and are written at 0 and 4; the empty string at offset 7 ends the walk.
  size_t consumed = 0, produced = 0;
  while (consumed < length && produced < room) {
    const char* text = scratch + consumed;
    const size_t bytes = std::strlen(text);
    if (bytes == 0) break;
    wchar_t* out = dst + produced;
    const size_t left = room - produced;
    size_t written = 0;
    if (const char* marker = findDriverStoreMarker(text, bytes)) {
      // Host driver-store folders live in the guest's driver directory; the
      // text before the marker is the host's and is dropped.
      const size_t prefix = std::min(kGuestDriverDirectoryLength, left);
      // For example, C:\Windows\System32\DriverStore\FileRepository\a.inf\b.dll becomes
      // /usr/lib/wsl/drivers/a.inf/b.dll. The prefix is cut to the space left, so a small
      // destination gets a truncated path and never an overrun.
      std::wmemcpy(out, kGuestDriverDirectory, prefix);
      const char* rest = marker + kDriverStoreMarkerLength;
      written = prefix + multibyteToWide(rest, bytes - (rest - text), out + prefix, left - prefix);
      // Only the part after the prefix needs its separators turned. Strings without the marker
      // never come here and keep their backslashes.
      std::replace(out + prefix, out + written, L'\\', L'/');
    } else {
      written = multibyteToWide(text, bytes, out, left);
    }
    // A string that fills the destination exactly gets no terminator, so readers must bound their
    // scan, as redirectUserModeDriver does with wcsnlen.
    if (written < left) out[written] = L'\0';
    consumed += bytes + 1;
    // Counts the terminator whether or not it was written. When the string filled all that was
    // left, produced becomes room + 1 and the loop condition ends the walk.
    produced += written + 1;
  }
}

// Zero-extends `units` 2-byte units into wide characters, with no rewrite.
void zeroExtend(const char16_t* src, size_t units, wchar_t* dst) {
  // Each unit is copied by itself, zeros included, so the result does not depend on the locale and
  // surrogate pairs are not joined.
  for (size_t i = 0; i < units; ++i) dst[i] = static_cast<wchar_t>(src[i]);
}

}  // namespace

// Converts up to `units` units of host text, which may hold several zero-terminated strings, into
// at most `room` wide characters. With no input or no room it succeeds and leaves dst untouched.
// It returns false only when the scratch size would overflow or cannot be allocated; callers turn
// that into STATUS_NO_MEMORY.
bool widenHostText(const char16_t* src, size_t units, wchar_t* dst, size_t room) {
  if (units == 0 || room == 0) return true;
  // MB_CUR_MAX depends on the current locale, so it is read on each call and not kept as a
  // constant.
  const size_t perUnit = MB_CUR_MAX;
  // Makes sure units * perUnit + 1 cannot wrap. A wrapped product would allocate a small scratch
  // that the first pass would then run past.
  if (units > (SIZE_MAX - 1) / perUnit) return false;
  std::unique_ptr<char, decltype(&std::free)> scratch(static_cast<char*>(std::malloc(units * perUnit + 1)),
                                                      &std::free);
  if (!scratch) return false;
  WidenStringAndHandleDriverStoreImpl(src, units, dst, room, scratch.get());
  return true;
}

namespace {

// The runtime loads the user-mode driver beside libdxcore, whatever folder
// the host reported for it.
void redirectUserModeDriver(wchar_t (&name)[MAX_PATH]) {
  // A name that fills the whole array has no terminator, so the scan stops at MAX_PATH.
  const size_t length = wcsnlen(name, MAX_PATH);
  const wchar_t* end = name + length;
  const wchar_t* slash = nullptr;
  for (const wchar_t* p = name; p < end; ++p)
    if (*p == L'/') slash = p;
  if (!slash) return;
  const size_t base = end - (slash + 1);
  // Only an exact, case-sensitive match of the last path component is redirected. Any other driver
  // name keeps the path it has after widening.
  if (base != std::wcslen(kUserModeDriver) || std::wmemcmp(slash + 1, kUserModeDriver, base) != 0) return;

  // Cleared before the lookup, so every failure below leaves an empty name and not the path
  // derived from the host.
  name[0] = L'\0';
  Dl_info self{};
  // The address of DxgFd lies inside this library, so dladdr reports the file this code was loaded
  // from. A relative path is refused because it would depend on the current directory.
  if (!dladdr(reinterpret_cast<const void*>(&DxgFd), &self) || !self.dli_fname || self.dli_fname[0] != '/')
    return;
  const char* last = std::strrchr(self.dli_fname, '/');
  // The length leaves out the slash, which the format string supplies. For
  // /usr/lib/wsl/lib/libdxcore.so it is 16, and the result is /usr/lib/wsl/lib/orq_umd12.so.
  const size_t directory = last - self.dli_fname;
  // Keeps the directory within the array size. The longer check is left to swprintf, which returns
  // a negative value when the full name and its terminator do not fit, and the name is then
  // emptied again.
  if (directory > MAX_PATH - 1) return;
  if (std::swprintf(name, MAX_PATH, L"%.*s/orq_umd12.so", static_cast<int>(directory), self.dli_fname) < 0)
    name[0] = L'\0';
}

// Types whose text travels in 2-byte units, with the caller's and the wire's sizes.
struct ConvertedType {
  // The caller's size must match callerBytes exactly, and wireBytes is what gets allocated and
  // announced to the kernel. A new entry also needs a case in CopyAndConvertCharsFromWire, whose
  // default copies nothing back, and one in CopyAndConvertCharsToWire if the host reads any of its
  // fields.
  std::uint32_t type;
  std::uint32_t callerBytes;
  std::uint32_t wireBytes;
};
constexpr ConvertedType kConvertedTypes[] = {
    {KMTQAITYPE_UMDRIVERNAME, sizeof(D3DKMT_UMDFILENAMEINFO), sizeof(D3DKMT_UMDFILENAMEINFO_WCHAR16)},
    {KMTQAITYPE_UMOPENGLINFO, sizeof(D3DKMT_OPENGLINFO), sizeof(D3DKMT_OPENGLINFO_WCHAR16)},
    {KMTQAITYPE_ADAPTERREGISTRYINFO, sizeof(D3DKMT_ADAPTERREGISTRYINFO),
     sizeof(D3DKMT_ADAPTERREGISTRYINFO_WCHAR16)},
    {KMTQAITYPE_NODEMETADATA, sizeof(D3DKMT_NODEMETADATA), sizeof(D3DKMT_NODEMETADATA_WCHAR16)},
    {KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER, sizeof(D3DKMT_ADAPTERREGISTRYINFO),
     sizeof(D3DKMT_ADAPTERREGISTRYINFO_WCHAR16)},
    {KMTQAITYPE_ADAPTERGUID_RENDER, sizeof(D3DKMT_QUERY_ADAPTER_UNIQUE_GUID),
     sizeof(D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_WCHAR16)},
    {KMTQAITYPE_DRIVER_DESCRIPTION, sizeof(D3DKMT_DRIVER_DESCRIPTION),
     sizeof(D3DKMT_DRIVER_DESCRIPTION_WCHAR16)},
    {KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, sizeof(D3DKMT_DRIVER_DESCRIPTION),
     sizeof(D3DKMT_DRIVER_DESCRIPTION_WCHAR16)},
};

// Returns null for a type that is not in the table. D3DKMTQueryAdapterInfo then checks for the
// registry query, whose size varies, and otherwise passes the caller's buffer straight through.
const ConvertedType* convertedType(std::uint32_t type) {
  for (const auto& c : kConvertedTypes)
    if (c.type == type) return &c;
  return nullptr;
}

using RegistryQuery = D3DDDI_QUERYREGISTRY_INFO;
using RegistryQueryWire = D3DDDI_QUERYREGISTRY_INFO_WCHAR16;
// The output starts at the OutputDword member and not after the structure, so the first bytes of a
// result lie inside the fixed part. The two offsets differ because ValueName has wider characters
// in the caller's form.
constexpr size_t kRegistryOutput = offsetof(RegistryQuery, OutputDword);
constexpr size_t kRegistryWireOutput = offsetof(RegistryQueryWire, OutputDword);

// Decides from the request fields alone whether the result is text. CopyAndConvertCharsOutput
// leaves those fields unchanged in the caller's structure, so sizing the wire buffer and reading
// the reply reach the same answer.
bool registryOutputIsText(const RegistryQuery& q) {
  return q.QueryType == D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH ||
         q.QueryType == D3DDDI_QUERYREGISTRY_DRIVERIMAGEPATH || q.ValueType == REG_SZ ||
         q.ValueType == REG_EXPAND_SZ || q.ValueType == REG_MULTI_SZ;
}

// Wire bytes of the output area for a caller buffer of `callerBytes`.
size_t registryWireArea(const RegistryQuery& q, std::uint32_t callerBytes) {
  // Requires callerBytes >= sizeof(RegistryQuery), which D3DKMTQueryAdapterInfo checks first;
  // otherwise the subtraction would wrap. Text takes half the bytes on the wire, rounded down to a
  // whole 2-byte unit: an area of 520 gives 260, and an area of 10 gives 4.
  const size_t area = callerBytes - sizeof(RegistryQuery);
  return registryOutputIsText(q) ? (area / 2) & ~size_t(1) : area;
}

// Caller form to wire form of the registry query: the fields the host reads.
NTSTATUS CopyAndConvertCharsInput(const RegistryQuery& in, RegistryQueryWire& out) {
  out.QueryType = in.QueryType;
  out.QueryFlags = in.QueryFlags;
  out.ValueType = in.ValueType;
  out.PhysicalAdapterIndex = in.PhysicalAdapterIndex;
  // The reply fields start as an empty failure, so a reply that the host leaves unwritten is not
  // read as success.
  out.OutputValueSize = 0;
  out.Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
  // Only these two query types carry a value name. For the others the name stays zero, as the wire
  // buffer came from calloc.
  if (in.QueryType == D3DDDI_QUERYREGISTRY_SERVICEKEY || in.QueryType == D3DDDI_QUERYREGISTRY_ADAPTERKEY) {
    for (size_t i = 0; i < MAX_PATH; ++i) {
      // A character beyond 16 bits is refused, not split into a surrogate pair. The unsigned cast
      // also makes a negative wchar_t fail the test. The loop covers the whole field, including
      // whatever follows the terminator.
      if (static_cast<std::uint32_t>(in.ValueName[i]) >= 0x10000) return STATUS_INVALID_PARAMETER;
      out.ValueName[i] = static_cast<char16_t>(in.ValueName[i]);
    }
  }
  return STATUS_SUCCESS;
}

// Wire form to caller form of the registry query. The host's lengths are
// bounded by the wire area it had and by the caller's output area.
NTSTATUS CopyAndConvertCharsOutput(const RegistryQueryWire& in, size_t wireBytes, RegistryQuery& out,
                                   size_t callerBytes) {
  // Both areas begin at OutputDword, so the two rooms computed below include the tail of the fixed
  // structure as well as the extra area behind it.
  const auto* wireArea = reinterpret_cast<const std::uint8_t*>(&in) + kRegistryWireOutput;
  auto* callerArea = reinterpret_cast<std::uint8_t*>(&out) + kRegistryOutput;
  const size_t wireRoom = wireBytes - kRegistryWireOutput;
  const size_t callerRoom = callerBytes - kRegistryOutput;
  out.Status = in.Status;

  if (registryOutputIsText(out)) {
    if (in.Status != D3DDDI_QUERYREGISTRY_STATUS_SUCCESS) {
      // A size the caller needs: twice the host's bytes, in whole characters.
      const std::uint64_t needed = std::uint64_t{in.OutputValueSize} * 2;
      // The product is computed in 64 bits and capped, so a huge host length cannot wrap to a
      // small one. A host length of 262 bytes is reported as 524, and 5 bytes as 8.
      out.OutputValueSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, UINT32_MAX)) & ~3u;
      return STATUS_SUCCESS;
    }
    // The host's length is cut to the wire area, so an overstated length cannot cause a read past
    // the allocation.
    const size_t units = std::min<size_t>(in.OutputValueSize / 2, wireRoom / 2);
    const size_t room = callerRoom / sizeof(wchar_t);
    // The size is in bytes of the caller's 4-byte characters: 60 host bytes are 30 units and give
    // 120, or less if the caller's room is smaller.
    out.OutputValueSize = static_cast<std::uint32_t>(std::min(units, room) * sizeof(wchar_t));
    if (!widenHostText(reinterpret_cast<const char16_t*>(wireArea), units,
                       reinterpret_cast<wchar_t*>(callerArea), room))
      return STATUS_NO_MEMORY;
    return STATUS_SUCCESS;
  }

  // Binary results are the same size on both sides. On a status other than success the host's
  // length reaches the caller unscaled and no data is copied; on success it is replaced by the
  // number of bytes actually copied.
  out.OutputValueSize = in.OutputValueSize;
  if (in.Status == D3DDDI_QUERYREGISTRY_STATUS_SUCCESS) {
    const size_t bytes = std::min<size_t>({in.OutputValueSize, wireRoom, callerRoom});
    std::memcpy(callerArea, wireArea, bytes);
    out.OutputValueSize = static_cast<std::uint32_t>(bytes);
  }
  return STATUS_SUCCESS;
}

// Caller form to wire form: the non-text input fields.
void CopyAndConvertCharsToWire(std::uint32_t type, const std::uint8_t* caller, std::uint8_t* wire) {
  // Runs on a zeroed wire buffer, so only fields that act as input are set here. Types that reach
  // the default send an all-zero structure.
  switch (type) {
    case KMTQAITYPE_UMDRIVERNAME:
      reinterpret_cast<D3DKMT_UMDFILENAMEINFO_WCHAR16*>(wire)->Version =
          reinterpret_cast<const D3DKMT_UMDFILENAMEINFO*>(caller)->Version;
      break;
    case KMTQAITYPE_UMOPENGLINFO: {
      const auto* in = reinterpret_cast<const D3DKMT_OPENGLINFO*>(caller);
      auto* out = reinterpret_cast<D3DKMT_OPENGLINFO_WCHAR16*>(wire);
      out->Version = in->Version;
      out->Flags = in->Flags;
      break;
    }
    case KMTQAITYPE_NODEMETADATA: {
      std::uint32_t index;
      // The record is packed, so the field may be unaligned; going through a local with memcpy
      // avoids a misaligned access.
      std::memcpy(&index, caller + offsetof(D3DKMT_NODEMETADATA, NodeOrdinalAndAdapterIndex), 4);
      std::memcpy(wire + offsetof(D3DKMT_NODEMETADATA_WCHAR16, NodeOrdinalAndAdapterIndex), &index, 4);
      break;
    }
    default:
      break;
  }
}

// Wire form to caller form: the text widened, the other output fields copied.
NTSTATUS CopyAndConvertCharsFromWire(std::uint32_t type, const std::uint8_t* wire, std::uint8_t* caller) {
  // Runs only after the ioctl succeeded. The size check in D3DKMTQueryAdapterInfo has already
  // shown that the caller's buffer is a full structure of this type. Fields that are not written
  // here keep the caller's values.
  switch (type) {
    case KMTQAITYPE_UMDRIVERNAME: {
      auto* out = reinterpret_cast<D3DKMT_UMDFILENAMEINFO*>(caller);
      const auto* in = reinterpret_cast<const D3DKMT_UMDFILENAMEINFO_WCHAR16*>(wire);
      if (!widenHostText(in->UmdFileName, MAX_PATH, out->UmdFileName, MAX_PATH)) return STATUS_NO_MEMORY;
      // Must follow the widening, because it looks for the '/' separators that the driver-store
      // rewrite produces.
      redirectUserModeDriver(out->UmdFileName);
      return STATUS_SUCCESS;
    }
    case KMTQAITYPE_UMOPENGLINFO: {
      auto* out = reinterpret_cast<D3DKMT_OPENGLINFO*>(caller);
      const auto* in = reinterpret_cast<const D3DKMT_OPENGLINFO_WCHAR16*>(wire);
      return widenHostText(in->UmdOpenGlIcdFileName, MAX_PATH, out->UmdOpenGlIcdFileName, MAX_PATH)
                 ? STATUS_SUCCESS
                 : STATUS_NO_MEMORY;
    }
    case KMTQAITYPE_ADAPTERREGISTRYINFO:
    case KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER: {
      auto* out = reinterpret_cast<D3DKMT_ADAPTERREGISTRYINFO*>(caller);
      const auto* in = reinterpret_cast<const D3DKMT_ADAPTERREGISTRYINFO_WCHAR16*>(wire);
      // Evaluation stops at the first string that cannot be converted, so after STATUS_NO_MEMORY
      // the earlier strings may already have been written to the caller's structure.
      const bool ok = widenHostText(in->AdapterString, MAX_PATH, out->AdapterString, MAX_PATH) &&
                      widenHostText(in->BiosString, MAX_PATH, out->BiosString, MAX_PATH) &&
                      widenHostText(in->DacType, MAX_PATH, out->DacType, MAX_PATH) &&
                      widenHostText(in->ChipType, MAX_PATH, out->ChipType, MAX_PATH);
      return ok ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    }
    case KMTQAITYPE_NODEMETADATA: {
      // Packed records: fields are copied by offset.
      using W = D3DKMT_NODEMETADATA_WCHAR16;
      using C = D3DKMT_NODEMETADATA;
      std::memcpy(caller + offsetof(C, EngineType), wire + offsetof(W, EngineType), 4);
      std::memcpy(caller + offsetof(C, Flags), wire + offsetof(W, Flags), 4);
      caller[offsetof(C, GpuMmuSupported)] = wire[offsetof(W, GpuMmuSupported)];
      caller[offsetof(C, IoMmuSupported)] = wire[offsetof(W, IoMmuSupported)];
      // The name is widened unit by unit with no locale and no path rewrite. The locals give each
      // unit and each wide character proper alignment on both sides of the copy.
      for (size_t i = 0; i < 32; ++i) {
        char16_t unit;
        std::memcpy(&unit, wire + offsetof(W, FriendlyName) + 2 * i, 2);
        const wchar_t wide = unit;
        std::memcpy(caller + offsetof(C, FriendlyName) + sizeof(wchar_t) * i, &wide, sizeof(wchar_t));
      }
      return STATUS_SUCCESS;
    }
    case KMTQAITYPE_ADAPTERGUID_RENDER:
      zeroExtend(reinterpret_cast<const D3DKMT_QUERY_ADAPTER_UNIQUE_GUID_WCHAR16*>(wire)->AdapterUniqueGUID,
                 40, reinterpret_cast<D3DKMT_QUERY_ADAPTER_UNIQUE_GUID*>(caller)->AdapterUniqueGUID);
      return STATUS_SUCCESS;
    case KMTQAITYPE_DRIVER_DESCRIPTION:
    case KMTQAITYPE_DRIVER_DESCRIPTION_RENDER: {
      auto* out = reinterpret_cast<D3DKMT_DRIVER_DESCRIPTION*>(caller);
      const auto* in = reinterpret_cast<const D3DKMT_DRIVER_DESCRIPTION_WCHAR16*>(wire);
      return widenHostText(in->DriverDescription, 4096, out->DriverDescription, 4096) ? STATUS_SUCCESS
                                                                                      : STATUS_NO_MEMORY;
    }
    default:
      return STATUS_SUCCESS;
  }
}

// The buffers it guards come from calloc, so they must be released with free and not with delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using WireBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

}  // namespace
}  // namespace orq

using namespace orq;

// ---------------------------------------------------------------------------
// Forwarding thunks

#define ORQ_FORWARDING_THUNK(name, argument, command, bytes) \
  extern "C" NTSTATUS name(argument* args) {                 \
    static constexpr ThunkCommand kThunk{command, bytes};    \
    return forward(kThunk, args);                            \
  }

// Each line defines one exported function that passes the caller's structure to the kernel
// unchanged. The last two numbers are the command and the structure's byte size, written as
// literals, so a changed structure layout needs its number changed here too. Commands 9, 13 and 40
// do not appear in this list.
ORQ_FORWARDING_THUNK(D3DKMTOpenAdapterFromLuid, D3DKMT_OPENADAPTERFROMLUID, 1, 12)
ORQ_FORWARDING_THUNK(D3DKMTCreateDevice, D3DKMT_CREATEDEVICE, 2, 64)
ORQ_FORWARDING_THUNK(D3DKMTCreateContext, D3DKMT_CREATECONTEXT, 3, 96)
ORQ_FORWARDING_THUNK(D3DKMTCreateContextVirtual, D3DKMT_CREATECONTEXTVIRTUAL, 4, 40)
ORQ_FORWARDING_THUNK(D3DKMTDestroyContext, const D3DKMT_DESTROYCONTEXT, 5, 4)
ORQ_FORWARDING_THUNK(D3DKMTCreateAllocation2, D3DKMT_CREATEALLOCATION, 6, 72)
ORQ_FORWARDING_THUNK(D3DKMTCreatePagingQueue, D3DKMT_CREATEPAGINGQUEUE, 7, 32)
ORQ_FORWARDING_THUNK(D3DKMTReserveGpuVirtualAddress, D3DDDI_RESERVEGPUVIRTUALADDRESS, 8, 72)
ORQ_FORWARDING_THUNK(D3DKMTQueryVideoMemoryInfo, D3DKMT_QUERYVIDEOMEMORYINFO, 10, 56)
ORQ_FORWARDING_THUNK(D3DKMTMakeResident, D3DKMT_MAKERESIDENT, 11, 48)
ORQ_FORWARDING_THUNK(D3DKMTMapGpuVirtualAddress, D3DDDI_MAPGPUVIRTUALADDRESS, 12, 104)
ORQ_FORWARDING_THUNK(D3DKMTGetDeviceState, D3DKMT_GETDEVICESTATE, 14, 56)
ORQ_FORWARDING_THUNK(D3DKMTSubmitCommand, const D3DKMT_SUBMITCOMMAND, 15, 384)
ORQ_FORWARDING_THUNK(D3DKMTCreateSynchronizationObject2, D3DKMT_CREATESYNCHRONIZATIONOBJECT2, 16, 96)
ORQ_FORWARDING_THUNK(D3DKMTSignalSynchronizationObject2, const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2, 17, 464)
ORQ_FORWARDING_THUNK(D3DKMTWaitForSynchronizationObject2, const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2, 18, 200)
ORQ_FORWARDING_THUNK(D3DKMTDestroyAllocation2, const D3DKMT_DESTROYALLOCATION2, 19, 24)
ORQ_FORWARDING_THUNK(D3DKMTEnumAdapters2, D3DKMT_ENUMADAPTERS2, 20, 16)
ORQ_FORWARDING_THUNK(D3DKMTCloseAdapter, const D3DKMT_CLOSEADAPTER, 21, 4)
ORQ_FORWARDING_THUNK(D3DKMTChangeVideoMemoryReservation, const D3DKMT_CHANGEVIDEOMEMORYRESERVATION, 22, 32)
ORQ_FORWARDING_THUNK(D3DKMTCreateHwContext, D3DKMT_CREATEHWCONTEXT, 23, 40)
ORQ_FORWARDING_THUNK(D3DKMTCreateHwQueue, D3DKMT_CREATEHWQUEUE, 24, 48)
ORQ_FORWARDING_THUNK(D3DKMTDestroyDevice, const D3DKMT_DESTROYDEVICE, 25, 4)
ORQ_FORWARDING_THUNK(D3DKMTDestroyHwContext, const D3DKMT_DESTROYHWCONTEXT, 26, 4)
ORQ_FORWARDING_THUNK(D3DKMTDestroyHwQueue, const D3DKMT_DESTROYHWQUEUE, 27, 4)
ORQ_FORWARDING_THUNK(D3DKMTDestroyPagingQueue, D3DDDI_DESTROYPAGINGQUEUE, 28, 4)
ORQ_FORWARDING_THUNK(D3DKMTDestroySynchronizationObject, const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT, 29, 4)
ORQ_FORWARDING_THUNK(D3DKMTEvict, D3DKMT_EVICT, 30, 32)
ORQ_FORWARDING_THUNK(D3DKMTFlushHeapTransitions, const D3DKMT_FLUSHHEAPTRANSITIONS, 31, 4)
ORQ_FORWARDING_THUNK(D3DKMTFreeGpuVirtualAddress, const D3DKMT_FREEGPUVIRTUALADDRESS, 32, 24)
ORQ_FORWARDING_THUNK(D3DKMTGetContextInProcessSchedulingPriority,
                     D3DKMT_GETCONTEXTINPROCESSSCHEDULINGPRIORITY, 33, 8)
ORQ_FORWARDING_THUNK(D3DKMTGetContextSchedulingPriority, D3DKMT_GETCONTEXTSCHEDULINGPRIORITY, 34, 8)
ORQ_FORWARDING_THUNK(D3DKMTGetSharedResourceAdapterLuid, D3DKMT_GETSHAREDRESOURCEADAPTERLUID, 35, 24)
ORQ_FORWARDING_THUNK(D3DKMTInvalidateCache, const D3DKMT_INVALIDATECACHE, 36, 24)
ORQ_FORWARDING_THUNK(D3DKMTLock2, D3DKMT_LOCK2, 37, 24)
ORQ_FORWARDING_THUNK(D3DKMTMarkDeviceAsError, const D3DKMT_MARKDEVICEASERROR, 38, 8)
ORQ_FORWARDING_THUNK(D3DKMTOfferAllocations, const D3DKMT_OFFERALLOCATIONS, 39, 40)
ORQ_FORWARDING_THUNK(D3DKMTOpenSynchronizationObject, D3DKMT_OPENSYNCHRONIZATIONOBJECT, 41, 72)
ORQ_FORWARDING_THUNK(D3DKMTQueryAllocationResidency, const D3DKMT_QUERYALLOCATIONRESIDENCY, 42, 32)
ORQ_FORWARDING_THUNK(D3DKMTQueryResourceInfo, D3DKMT_QUERYRESOURCEINFO, 43, 32)
ORQ_FORWARDING_THUNK(D3DKMTReclaimAllocations2, D3DKMT_RECLAIMALLOCATIONS2, 44, 40)
ORQ_FORWARDING_THUNK(D3DKMTRender, D3DKMT_RENDER, 45, 368)
ORQ_FORWARDING_THUNK(D3DKMTSetAllocationPriority, const D3DKMT_SETALLOCATIONPRIORITY, 46, 32)
ORQ_FORWARDING_THUNK(D3DKMTSetContextInProcessSchedulingPriority,
                     const D3DKMT_SETCONTEXTINPROCESSSCHEDULINGPRIORITY, 47, 8)
ORQ_FORWARDING_THUNK(D3DKMTSetContextSchedulingPriority, const D3DKMT_SETCONTEXTSCHEDULINGPRIORITY, 48, 8)
ORQ_FORWARDING_THUNK(D3DKMTSignalSynchronizationObjectFromCpu,
                     const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMCPU, 49, 32)
ORQ_FORWARDING_THUNK(D3DKMTSignalSynchronizationObjectFromGpu,
                     const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU, 50, 80)
ORQ_FORWARDING_THUNK(D3DKMTSignalSynchronizationObjectFromGpu2,
                     const D3DKMT_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2, 51, 96)
ORQ_FORWARDING_THUNK(D3DKMTSubmitCommandToHwQueue, const D3DKMT_SUBMITCOMMANDTOHWQUEUE, 52, 56)
ORQ_FORWARDING_THUNK(D3DKMTSubmitSignalSyncObjectsToHwQueue, const D3DKMT_SUBMITSIGNALSYNCOBJECTSTOHWQUEUE,
                     53, 40)
ORQ_FORWARDING_THUNK(D3DKMTSubmitWaitForSyncObjectsToHwQueue, const D3DKMT_SUBMITWAITFORSYNCOBJECTSTOHWQUEUE,
                     54, 24)
ORQ_FORWARDING_THUNK(D3DKMTUnlock2, const D3DKMT_UNLOCK2, 55, 8)
ORQ_FORWARDING_THUNK(D3DKMTUpdateAllocationProperty, D3DDDI_UPDATEALLOCPROPERTY, 56, 40)
ORQ_FORWARDING_THUNK(D3DKMTUpdateGpuVirtualAddress, const D3DKMT_UPDATEGPUVIRTUALADDRESS, 57, 56)
ORQ_FORWARDING_THUNK(D3DKMTWaitForSynchronizationObjectFromCpu,
                     const D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMCPU, 58, 40)
ORQ_FORWARDING_THUNK(D3DKMTWaitForSynchronizationObjectFromGpu,
                     const D3DKMT_WAITFORSYNCHRONIZATIONOBJECTFROMGPU, 59, 80)
ORQ_FORWARDING_THUNK(D3DKMTGetAllocationPriority, const D3DKMT_GETALLOCATIONPRIORITY, 60, 32)
ORQ_FORWARDING_THUNK(D3DKMTQueryClockCalibration, D3DKMT_QUERYCLOCKCALIBRATION, 61, 40)
ORQ_FORWARDING_THUNK(D3DKMTEnumAdapters3, D3DKMT_ENUMADAPTERS3, 62, 24)
ORQ_FORWARDING_THUNK(D3DKMTShareObjectsInternal, D3DKMT_SHAREOBJECTS, 63, 40)
ORQ_FORWARDING_THUNK(D3DKMTOpenSyncObjectFromNtHandle2, D3DKMT_OPENSYNCOBJECTFROMNTHANDLE2, 64, 88)
ORQ_FORWARDING_THUNK(D3DKMTQueryResourceInfoFromNtHandle, D3DKMT_QUERYRESOURCEINFOFROMNTHANDLE, 65, 40)
ORQ_FORWARDING_THUNK(D3DKMTOpenResourceFromNtHandle, D3DKMT_OPENRESOURCEFROMNTHANDLE, 66, 104)
ORQ_FORWARDING_THUNK(D3DKMTQueryStatistics, const D3DKMT_QUERYSTATISTICS, 67, 808)
ORQ_FORWARDING_THUNK(D3DKMTShareObjectWithHost, D3DKMT_SHAREOBJECTWITHHOST, 68, 24)
ORQ_FORWARDING_THUNK(D3DKMTCreateSyncFile, D3DKMT_CREATESYNCFILE, 69, 24)
ORQ_FORWARDING_THUNK(D3DKMTWaitSyncFile, D3DKMT_WAITSYNCFILE, 70, 16)
ORQ_FORWARDING_THUNK(D3DKMTOpenSyncObjectFromSyncFile, D3DKMT_OPENSYNCOBJECTFROMSYNCFILE, 71, 40)
ORQ_FORWARDING_THUNK(D3DKMTEnumProcesses, D3DKMT_ENUMPROCESSES, 72, 24)
ORQ_FORWARDING_THUNK(D3DKMTIsFeatureEnabled, D3DKMT_ISFEATUREENABLED, 73, 12)

// ---------------------------------------------------------------------------
// Escape and device close

extern "C" NTSTATUS D3DKMTEscape(const D3DKMT_ESCAPE* escape) {
  // Accepts only a plain device escape: type 0, no flags and no context. The size limit matters
  // because the data is copied into a fixed array inside the request.
  if (!escape || !escape->pPrivateDriverData || escape->hDevice == 0 || escape->Type != 0 ||
      escape->Flags != 0 || escape->hContext != 0 || escape->PrivateDriverDataSize > drm::kEscapeDataBytes)
    return STATUS_INVALID_PARAMETER;

  // Zeroed, so the part of the data array beyond the caller's bytes does not carry stack contents
  // to the kernel.
  drm::EscapeRequest request{};
  request.device = escape->hDevice;
  request.size = escape->PrivateDriverDataSize;
  std::memcpy(request.data, escape->pPrivateDriverData, escape->PrivateDriverDataSize);
  // A closed device fails here with EBADF.
  if (ioctl(DxgFd.load(std::memory_order_relaxed), drm::kEscapeIoctl, &request) < 0)
    return LinuxErrToNTSTATUS(errno);
  // The reply never runs past the caller's own buffer, whatever size the kernel reports.
  std::memcpy(escape->pPrivateDriverData, request.data,
              std::min(request.size, escape->PrivateDriverDataSize));
  return STATUS_SUCCESS;
}

// Nothing reopens the device after this. Later calls through forward return STATUS_UNSUCCESSFUL,
// and a second close returns -1.
extern "C" std::int32_t D3DKMTCloseDxCoreDevice(void) {
  return closeDevice();
}

// ---------------------------------------------------------------------------
// Older entry points

extern "C" NTSTATUS D3DKMTShareObjects(std::uint32_t cObjects, const D3DKMT_HANDLE* hObjects,
                                       OBJECT_ATTRIBUTES* pObjectAttributes, std::uint32_t dwDesiredAccess,
                                       HANDLE* phSharedNtHandle) {
  // Gathers the separate parameters into the structure that D3DKMTShareObjectsInternal takes
  // directly. The pointers are passed on as given, and nothing here checks the count or the
  // pointers.
  D3DKMT_SHAREOBJECTS share{};
  share.ObjectCount = cObjects;
  share.ObjectHandleArray = hObjects;
  share.pObjectAttributes = pObjectAttributes;
  share.DesiredAccess = dwDesiredAccess;
  share.phSharedNtHandle = phSharedNtHandle;
  return forward({drm::kShareObjects, sizeof(share)}, &share);
}

// Opens a resource for callers that use the older allocation entries. The entries are copied into
// a temporary array of the newer type, the kernel works on that array, and the results are copied
// back. The caller's structure itself goes to the kernel, so its other fields are updated in
// place.
extern "C" NTSTATUS D3DKMTOpenResource(D3DKMT_OPENRESOURCE* open) {
  if (!open) return STATUS_INVALID_PARAMETER;
  const std::uint32_t count = open->NumAllocations;
  D3DDDI_OPENALLOCATIONINFO* const original = open->pOpenAllocationInfo;
  if (count != 0 && !original) return STATUS_INVALID_PARAMETER;

  // Up to four allocations use the stack, and larger counts use the heap. Both start zeroed, so
  // the members that exist only in the newer entry reach the kernel as zero.
  D3DDDI_OPENALLOCATIONINFO2 local[4]{};
  std::unique_ptr<D3DDDI_OPENALLOCATIONINFO2, FreeDeleter> heap;
  D3DDDI_OPENALLOCATIONINFO2* converted = local;
  if (count > 4) {
    heap.reset(
        static_cast<D3DDDI_OPENALLOCATIONINFO2*>(std::calloc(count, sizeof(D3DDDI_OPENALLOCATIONINFO2))));
    if (!heap) return STATUS_NO_MEMORY;
    converted = heap.get();
  }
  // Copies just the size of the older entry, which relies on the older layout being the leading
  // part of the newer one. The copy back after the call relies on the same layout.
  for (std::uint32_t i = 0; i < count; ++i)
    std::memcpy(&converted[i], &original[i], sizeof(D3DDDI_OPENALLOCATIONINFO));

  // The kernel reads the newer entries through the caller's own structure.
  open->pOpenAllocationInfo2 = converted;
  // Calls sendThunk directly, so a closed device gives STATUS_INVALID_HANDLE here and not the
  // STATUS_UNSUCCESSFUL that forward returns.
  const NTSTATUS status = sendThunk(DxgFd.load(std::memory_order_relaxed), {drm::kOpenResource, 72}, open);
  // The two pointer members share storage, so the caller's own pointer is put back on success and
  // on failure alike. Otherwise the caller would be left with a pointer to a temporary array that
  // is gone after the return.
  open->pOpenAllocationInfo = original;

  if (status >= 0) {
    // The kernel may change NumAllocations. Only `count` entries exist in either array, so a
    // larger value is cut to that: with count 2 and a reported 5, two entries are copied.
    const std::uint32_t back = std::min(open->NumAllocations, count);
    for (std::uint32_t i = 0; i < back; ++i)
      std::memcpy(&original[i], &converted[i], sizeof(D3DDDI_OPENALLOCATIONINFO));
  }
  return status;
}

extern "C" NTSTATUS D3DKMTDestroyAllocation(const D3DKMT_DESTROYALLOCATION* destroy) {
  if (!destroy) return STATUS_INVALID_PARAMETER;
  // The older form has no flags, so the newer one is sent with Flags at 0. The handle list is not
  // copied; the kernel reads it through the caller's pointer.
  D3DKMT_DESTROYALLOCATION2 newer{};
  newer.hDevice = destroy->hDevice;
  newer.hResource = destroy->hResource;
  newer.phAllocationList = destroy->phAllocationList;
  newer.AllocationCount = destroy->AllocationCount;
  newer.Flags = 0;
  return forward({drm::kDestroyAllocation, sizeof(newer)}, &newer);
}

// Creates a mutex or semaphore through the newer structure. Only the members that belong to the
// given type are copied, and everything else stays zero.
extern "C" NTSTATUS D3DKMTCreateSynchronizationObject(D3DKMT_CREATESYNCHRONIZATIONOBJECT* create) {
  if (!create) return STATUS_INVALID_PARAMETER;
  D3DKMT_CREATESYNCHRONIZATIONOBJECT2 newer{};
  newer.hDevice = create->hDevice;
  newer.Info.Type = create->Info.Type;
  switch (create->Info.Type) {
    case D3DDDI_SYNCHRONIZATION_MUTEX:
      newer.Info.SynchronizationMutex.InitialState = create->Info.SynchronizationMutex.InitialState;
      break;
    case D3DDDI_SEMAPHORE:
      newer.Info.Semaphore.MaxCount = create->Info.Semaphore.MaxCount;
      newer.Info.Semaphore.InitialCount = create->Info.Semaphore.InitialCount;
      break;
    default:
      // Fences, CPU notifications and monitored fences have no older form.
      return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = forward({drm::kCreateSynchronizationObject, sizeof(newer)}, &newer);
  // The handle is written only on success, so a failed call leaves the caller's field as it was.
  if (status >= 0) create->hSyncObject = newer.hSyncObject;
  return status;
}

extern "C" NTSTATUS D3DKMTWaitForSynchronizationObject(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT* wait) {
  if (!wait) return STATUS_INVALID_PARAMETER;
  D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 newer{};
  newer.hContext = wait->hContext;
  // The true count is sent even when it exceeds the array, while the copy below stops at the
  // array's limit. An oversized request thus reaches the kernel for judgement without overrunning
  // the local structure.
  newer.ObjectCount = wait->ObjectCount;  // the kernel judges the count
  std::memcpy(newer.ObjectHandleArray, wait->ObjectHandleArray,
              std::min(wait->ObjectCount, D3DDDI_MAX_OBJECT_WAITED_ON) * sizeof(D3DKMT_HANDLE));
  return forward({drm::kWaitForSynchronizationObject, sizeof(newer)}, &newer);
}

extern "C" NTSTATUS D3DKMTSignalSynchronizationObject(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT* signal) {
  if (!signal) return STATUS_INVALID_PARAMETER;
  D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 newer{};
  newer.hContext = signal->hContext;
  newer.ObjectCount = signal->ObjectCount;
  std::memcpy(newer.ObjectHandleArray, signal->ObjectHandleArray,
              std::min(signal->ObjectCount, D3DDDI_MAX_OBJECT_WAITED_ON) * sizeof(D3DKMT_HANDLE));
  // Carried over from the older structure. Members of the newer form that are not set in this
  // function stay zero.
  newer.Flags = signal->Flags;
  return forward({drm::kSignalSynchronizationObject, sizeof(newer)}, &newer);
}

// ---------------------------------------------------------------------------
// Adapter queries

extern "C" NTSTATUS D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* query) {
  // Tested before the query pointer, so with the device closed even a null query gets
  // STATUS_UNSUCCESSFUL and no wire buffer is allocated.
  if (DxgFd.load(std::memory_order_relaxed) == -1) return STATUS_UNSUCCESSFUL;
  if (!query) return STATUS_INVALID_PARAMETER;
  // The caller's structure is const, so the buffer pointer and size are swapped in a copy. The
  // other fields go to the kernel as the caller set them.
  D3DKMT_QUERYADAPTERINFO local = *query;
  auto* caller = static_cast<std::uint8_t*>(query->pPrivateDriverData);
  const std::uint32_t callerBytes = query->PrivateDriverDataSize;

  // Stays null for types that need no conversion; further down, this tells whether a reply has to
  // be converted back.
  WireBuffer wire;
  if (const ConvertedType* converted = convertedType(query->Type)) {
    // The size must match exactly, and the check comes before any read through the caller's
    // pointer.
    if (callerBytes != converted->callerBytes || !caller) return STATUS_INVALID_PARAMETER;
    wire.reset(static_cast<std::uint8_t*>(std::calloc(converted->wireBytes, 1)));
    if (!wire) return STATUS_NO_MEMORY;
    CopyAndConvertCharsToWire(query->Type, caller, wire.get());
    local.pPrivateDriverData = wire.get();
    local.PrivateDriverDataSize = converted->wireBytes;
  } else if (query->Type == KMTQAITYPE_QUERYREGISTRY) {
    if (callerBytes < sizeof(RegistryQuery) || !caller) return STATUS_INVALID_PARAMETER;
    const auto& in = *reinterpret_cast<const RegistryQuery*>(caller);
    // The wire buffer holds the fixed wire structure plus the extra output area. The same total is
    // later passed to CopyAndConvertCharsOutput as the limit for the host's length.
    const size_t wireBytes = sizeof(RegistryQueryWire) + registryWireArea(in, callerBytes);
    wire.reset(static_cast<std::uint8_t*>(std::calloc(wireBytes, 1)));
    if (!wire) return STATUS_NO_MEMORY;
    // A value name that cannot be expressed in 2-byte units ends the query here, before the kernel
    // is called. The wire buffer frees itself on this return.
    if (const NTSTATUS status =
            CopyAndConvertCharsInput(in, *reinterpret_cast<RegistryQueryWire*>(wire.get()));
        status < 0)
      return status;
    local.pPrivateDriverData = wire.get();
    local.PrivateDriverDataSize = static_cast<std::uint32_t>(wireBytes);
  }

  const NTSTATUS status = forward({drm::kQueryAdapterInfo, sizeof(local)}, &local);
  // Without a wire buffer the kernel has already written its answer straight into the caller's
  // buffer. On failure nothing is converted back.
  if (status < 0 || !wire) return status;

  NTSTATUS converted = STATUS_SUCCESS;
  if (query->Type == KMTQAITYPE_QUERYREGISTRY)
    converted = CopyAndConvertCharsOutput(*reinterpret_cast<const RegistryQueryWire*>(wire.get()),
                                          local.PrivateDriverDataSize,
                                          *reinterpret_cast<RegistryQuery*>(caller), callerBytes);
  else
    converted = CopyAndConvertCharsFromWire(query->Type, wire.get(), caller);
  // A conversion failure replaces the kernel's status; otherwise that status is returned as it
  // came, including a positive one.
  return converted < 0 ? converted : status;
}

// ---------------------------------------------------------------------------
// Entry points the paravirtual GPU does not offer

#define ORQ_STUB(name, argument, status) \
  extern "C" NTSTATUS name(argument*) {  \
    return status;                       \
  }

// These entry points never look at their argument or the device, so they answer the same with a
// null pointer or a closed device. All return STATUS_NOT_SUPPORTED except the last,
// D3DKMTSetStablePowerState, which reports success without doing anything.
ORQ_STUB(D3DKMTGetMultisampleMethodList, D3DKMT_GETMULTISAMPLEMETHODLIST, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTSetQueuedLimit, const D3DKMT_SETQUEUEDLIMIT, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTOpenNtHandleFromName, D3DKMT_OPENNTHANDLEFROMNAME, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTOpenSyncObjectNtHandleFromName, D3DKMT_OPENSYNCOBJECTNTHANDLEFROMNAME, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTOpenProtectedSessionFromNtHandle, D3DKMT_OPENPROTECTEDSESSIONFROMNTHANDLE,
         STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTLock, D3DKMT_LOCK, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTUnlock, const D3DKMT_UNLOCK, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTSetDisplayPrivateDriverFormat, const D3DKMT_SETDISPLAYPRIVATEDRIVERFORMAT,
         STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTCreateProtectedSession, D3DKMT_CREATEPROTECTEDSESSION, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTDestroyProtectedSession, D3DKMT_DESTROYPROTECTEDSESSION, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTQueryProtectedSessionStatus, D3DKMT_QUERYPROTECTEDSESSIONSTATUS, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTCreateTrackedWorkload, D3DKMT_CREATETRACKEDWORKLOAD, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTDestroyTrackedWorkload, D3DKMT_DESTROYTRACKEDWORKLOAD, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTGetTrackedWorkloadStatistics, D3DKMT_GETTRACKEDWORKLOADSTATISTICS, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTResetTrackedWorkloadStatistics, D3DKMT_RESETTRACKEDWORKLOADSTATISTICS, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTUpdateTrackedWorkload, D3DKMT_UPDATETRACKEDWORKLOAD, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTGetAvailableTrackedWorkloadIndex, D3DKMT_GETAVAILABLETRACKEDWORKLOADINDEX,
         STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTCreateKeyedMutex2, D3DKMT_CREATEKEYEDMUTEX2, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTOpenKeyedMutex2, D3DKMT_OPENKEYEDMUTEX2, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTDestroyKeyedMutex, const D3DKMT_DESTROYKEYEDMUTEX, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTAcquireKeyedMutex2, D3DKMT_ACQUIREKEYEDMUTEX2, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTReleaseKeyedMutex2, D3DKMT_RELEASEKEYEDMUTEX2, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTQueryProtectedSessionInfoFromNtHandle, D3DKMT_QUERYPROTECTEDSESSIONINFOFROMNTHANDLE,
         STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTPresent, D3DKMT_PRESENT, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTSubmitPresentToHwQueue, D3DKMT_SUBMITPRESENTTOHWQUEUE, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTPinResources, D3DKMT_PINRESOURCES, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTUnpinResources, const D3DKMT_UNPINRESOURCES, STATUS_NOT_SUPPORTED)
ORQ_STUB(D3DKMTSetStablePowerState, const D3DKMT_SETSTABLEPOWERSTATE, STATUS_SUCCESS)
