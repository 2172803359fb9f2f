// The runtime-data reader of DXIL libraries: container parts, the runtime
// data's tables, and the function and subobject records, each offset checked
// in 64-bit arithmetic against the buffer it lies in.
#include "driver/ddi/ddi-state-object-metadata.h"

#include <cstring>
#include <string_view>

namespace orq {
namespace {

constexpr std::uint32_t kContainerMagic = 0x43425844;   // "DXBC"
constexpr std::uint32_t kRuntimeDataPart = 0x54414452;  // "RDAT"
constexpr std::uint64_t kContainerHeaderBytes = 32;
constexpr std::uint64_t kContainerSizeOffset = 24;
constexpr std::uint64_t kPartCountOffset = 28;
constexpr std::uint32_t kMinRuntimeDataVersion = 0x10;

constexpr std::uint32_t kStringTable = 1, kIndexTable = 2, kFunctionTable = 4, kSubobjectTable = 6;
// These are the smallest strides accepted. Longer records are read too, with the extra bytes
// skipped.
constexpr std::uint64_t kFunctionRecordBytes = 44;
constexpr std::uint64_t kSubobjectRecordBytes = 8;
constexpr std::uint32_t kNoDependencies = 0xFFFFFFFF;
// Fields of a function record.
constexpr std::uint64_t kFunctionName = 0, kFunctionUnmangled = 4, kFunctionDependencies = 12,
                        kFunctionKind = 16;
constexpr std::uint64_t kSubobjectName = 4;

// A byte range of the input.
struct Span {
  // Null means that the chunk was not found, which is different from one found with size 0.
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  bool word(std::uint64_t offset, std::uint32_t& out) const {
    // The offset is compared first so that the subtraction can't wrap. With size 10, offset 7
    // leaves 3 bytes and is refused. The copy allows unaligned offsets.
    if (offset > size || size - offset < 4) return false;
    std::memcpy(&out, data + offset, 4);
    return true;
  }
};

// The piece of `whole` a part or table table names: an offset entry, an
// 8-byte header {code, size} and the data the size claims.
bool chunk(const Span& whole, std::uint64_t offset, std::uint32_t& code, Span& data) {
  std::uint32_t size = 0;
  if (!whole.word(offset, code) || !whole.word(offset + 4, size)) return false;
  const std::uint64_t start = offset + 8;
  // Both header words were read, so `start` is at most the size and the subtraction can't wrap.
  if (size > whole.size - start) return false;
  data = {whole.data + start, size};
  return true;
}

// Walks `count` offsets from `offsetsAt` in `whole`; each chunk goes to keep.
template <class Keep>
bool walkChunks(const Span& whole, std::uint64_t offsetsAt, std::uint32_t count, Keep&& keep) {
  // Dividing the room avoids multiplying an unchecked count: 10 bytes left hold 2 offsets, so a
  // count of 3 fails before the loop starts.
  if (offsetsAt > whole.size || (whole.size - offsetsAt) / 4 < count) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset = 0, code = 0;
    Span data;
    if (!whole.word(offsetsAt + 4ull * i, offset) || !chunk(whole, offset, code, data) || !keep(code, data))
      return false;
  }
  return true;
}

// A second non-empty chunk of one kind after a non-empty one is refused.
bool keepOnce(Span& slot, const Span& data) {
  // An empty chunk doesn't fill the slot, so a later one may replace it.
  if (slot.data && slot.size) return false;
  slot = data;
  return true;
}

struct Tables {
  Span strings, indices, functions, subobjects;
};

// The search for the terminator stops at the table's end. In a table of "ab", a zero byte and "c",
// offset 1 gives "b" while offset 3 fails, having no terminator.
bool string(const Tables& t, std::uint32_t offset, std::string& out) {
  if (offset >= t.strings.size) return false;
  const auto* begin = t.strings.data + offset;
  const void* end = std::memchr(begin, 0, t.strings.size - offset);
  if (!end) return false;
  out.assign(reinterpret_cast<const char*>(begin), static_cast<const std::uint8_t*>(end) - begin);
  return true;
}

bool nonEmptyString(const Tables& t, std::uint32_t offset, std::string& out) {
  return string(t, offset, out) && !out.empty();
}

// `index` counts words, not bytes. The word there is a count, and that many string offsets follow
// it.
bool dependencies(const Tables& t, std::uint32_t index, std::vector<std::string>& out) {
  if (index == kNoDependencies) return true;
  const std::uint64_t words = t.indices.size / 4;
  std::uint32_t count = 0;
  // The index is checked before it is subtracted. In a table of 5 words, index 2 leaves room for
  // at most 2 names.
  if (index >= words || !t.indices.word(4ull * index, count) || count > words - index - 1) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset = 0;
    std::string name;
    if (!t.indices.word(4ull * (index + 1ull + i), offset) || !nonEmptyString(t, offset, name)) return false;
    out.push_back(std::move(name));
  }
  return true;
}

// A record table's records: count, stride and room for them.
bool records(const Span& table, std::uint64_t minStride, std::uint32_t& count, std::uint32_t& stride) {
  // The size test comes first because the line below subtracts the 8 header bytes. Two records of
  // stride 44 need 88 bytes after them, so the table must have at least 96. The product is taken
  // in 64 bits and can't overflow.
  if (table.size < 8 || !table.word(0, count) || !table.word(4, stride) || stride < minStride) return false;
  return std::uint64_t(count) * stride <= table.size - 8;
}

bool readFunctions(const Tables& t, ShaderLibraryMetadata& result) {
  std::uint32_t count = 0, stride = 0;
  if (!records(t.functions, kFunctionRecordBytes, count, stride)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Records are stepped by the table's own stride, not the minimum: with stride 48, record 1
    // starts at byte 56.
    const std::uint64_t at = 8 + std::uint64_t(i) * stride;
    std::uint32_t name = 0, unmangled = 0, deps = 0, kind = 0;
    if (!t.functions.word(at + kFunctionName, name) ||
        !t.functions.word(at + kFunctionUnmangled, unmangled) ||
        !t.functions.word(at + kFunctionDependencies, deps) || !t.functions.word(at + kFunctionKind, kind))
      return false;
    ShaderLibraryFunction function;
    function.shaderKind = kind;
    // A function must have a name, but its unmangled name may be empty.
    if (!nonEmptyString(t, name, function.name) || !string(t, unmangled, function.unmangledName) ||
        !dependencies(t, deps, function.dependencies))
      return false;
    result.functions.push_back(std::move(function));
  }
  return true;
}

bool readSubobjects(const Tables& t, ShaderLibraryMetadata& result) {
  // Subobjects are optional, so a missing or empty table is accepted.
  if (t.subobjects.size == 0) return true;
  std::uint32_t count = 0, stride = 0;
  if (!records(t.subobjects, kSubobjectRecordBytes, count, stride)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset = 0;
    std::string name;
    // A repeated subobject name makes the whole read fail, as does an empty one.
    if (!t.subobjects.word(8 + std::uint64_t(i) * stride + kSubobjectName, offset) ||
        !nonEmptyString(t, offset, name) || !result.subobjectNames.insert(std::move(name)).second)
      return false;
  }
  return true;
}

// The declared size must equal the buffer's, so trailing bytes are refused as well as truncation.
// A container with no runtime data still gives true; the caller detects that by the null `data`.
bool runtimeData(const Span& container, Span& data) {
  std::uint32_t magic = 0, size = 0, parts = 0;
  if (!container.word(0, magic) || magic != kContainerMagic || !container.word(kContainerSizeOffset, size) ||
      size != container.size || !container.word(kPartCountOffset, parts) || parts == 0)
    return false;
  return walkChunks(container, kContainerHeaderBytes, parts, [&](std::uint32_t code, const Span& part) {
    return code != kRuntimeDataPart || keepOnce(data, part);
  });
}

bool tables(const Span& data, Tables& t) {
  std::uint32_t version = 0, count = 0;
  // The version and the table count take the first 8 bytes, and the table offsets follow from byte
  // 8.
  if (!data.word(0, version) || version < kMinRuntimeDataVersion || !data.word(4, count)) return false;
  return walkChunks(data, 8, count, [&](std::uint32_t type, const Span& table) {
    switch (type) {
      case kStringTable:
        return keepOnce(t.strings, table);
      case kIndexTable:
        return keepOnce(t.indices, table);
      case kFunctionTable:
        return keepOnce(t.functions, table);
      case kSubobjectTable:
        return keepOnce(t.subobjects, table);
      default:
        // Unknown tables are skipped, though their bounds have already been checked.
        return true;
    }
  });
}

}  // namespace

// Strings are copied, so the result doesn't depend on the buffer afterwards. `out` is written only
// when everything was read, so a failure leaves it unchanged.
bool readShaderLibraryMetadata(const void* container, std::uint64_t bytes, ShaderLibraryMetadata& out) {
  if (!container || bytes < kContainerHeaderBytes) return false;
  Span data;
  Tables t;
  if (!runtimeData({static_cast<const std::uint8_t*>(container), bytes}, data) || !data.data ||
      !tables(data, t))
    return false;
  // Functions and strings are required. The index table may be missing, and then only functions
  // without a dependency list can be read; if present, it must consist of whole words.
  if (!t.functions.data || !t.strings.data || t.strings.size == 0 || t.indices.size % 4 != 0) return false;
  ShaderLibraryMetadata result;
  if (!readFunctions(t, result) || !readSubobjects(t, result)) return false;
  out = std::move(result);
  return true;
}

bool externalLibraryDependencies(const ShaderLibraryMetadata& metadata) {
  for (const ShaderLibraryFunction& function : metadata.functions)
    if (!function.dependencies.empty()) return true;
  return false;
}

}  // namespace orq
