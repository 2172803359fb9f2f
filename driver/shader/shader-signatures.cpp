// Reading signature, feature and pipeline-state parts of a container.
#include "driver/shader/shader-signatures.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orq::ddi {
namespace {

// Reads signature elements, feature flags and runtime words from container bytes, and compares or
// reorders the resulting lists. SignatureTable finds a part and bounds its element array;
// signature turns that table into SignatureField records sorted by register and mask, while the
// two query functions walk the same table and stop at the first match. The comparison, ordering
// and type-name functions then work on those records alone. A table and the names it returns point
// into the container, which must outlive them; a SignatureField owns a copy of its name.
constexpr std::uint64_t kElementSize = 32;
/// The full reader refuses tables larger than any stage can declare.
constexpr std::uint64_t kMaxSignatureElements = 128;
// Registers 0 to 31 are accepted; an unpacked element, whose register is stored as all ones, fails
// this limit.
constexpr std::uint32_t kMaxSignatureRegister = 31;
constexpr std::size_t kMaxIdentifier = 128;

// A missing part and an empty one both give an empty span; the callers' size tests treat them
// alike.
std::span<const std::uint8_t> firstPart(std::span<const std::uint8_t> container, std::uint32_t fourcc) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, fourcc, data, size)) return {};
  return {data, size};
}

// Works on ASCII alone, so the result does not depend on the locale.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/// Folds a 16-bit element to its 32-bit code. A native 16-bit element (no
/// minimum precision) is marked as such; a minimum-precision one must carry
/// the precision of its own type.
bool foldLowPrecision(SignatureField& field) {
  // Indexed by type minus kComponentUint16, so the entries must keep the enum's order: unsigned,
  // signed, float.
  static constexpr std::uint32_t kMatchingPrecision[] = {kMinPrecisionUint16, kMinPrecisionSint16,
                                                         kMinPrecisionFloat16};
  const std::uint32_t type = field.componentType;
  // Other types pass through unchanged; the range check in signature decides whether they are
  // acceptable.
  if (type < kComponentUint16 || type > kComponentFloat16) return true;
  if (field.minPrecision == kMinPrecisionDefault) {
    // Without this mark the folded element would look like a plain 32-bit one, and
    // signatureFieldType would name it "float" instead of "float16_t".
    field.nativeLowPrecision = true;
  } else {
    // Float accepts two precisions, 16-bit and 2.8; the integer types accept just their own. An
    // unsigned element marked with the signed precision fails the read.
    const bool matches = field.minPrecision == kMatchingPrecision[type - kComponentUint16] ||
                         (type == kComponentFloat16 && field.minPrecision == kMinPrecisionFloat2_8);
    if (!matches) return false;
  }
  // The 16-bit codes 4, 5 and 6 lie three above their 32-bit counterparts 1, 2 and 3.
  field.componentType = type - 3;
  return true;
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool signature(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
               std::vector<SignatureField>& out, bool dropPrimitiveIds, bool dropOtherStreams,
               bool foldLowPrecisionTypes, bool emptyAllowed) {
  SignatureTable table;
  if (table.read(container, fourcc, 0) != SignatureRead::ok || table.size() > kMaxSignatureElements)
    return false;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const SignatureElement element = table.element(i);
    const auto name = table.semanticName(element);
    // Runs before the two skips below, so a bad name fails the read even on an element that would
    // be dropped.
    if (!name || name->empty()) return false;
    // Dropped elements leave before the type, mask and register checks, so they cannot fail the
    // read on those grounds.
    if (dropPrimitiveIds && element.systemValue == kSystemValuePrimitiveId) continue;
    if (dropOtherStreams && element.stream != 0) continue;
    SignatureField field;
    field.stream = element.stream;
    field.semanticIndex = element.semanticIndex;
    field.systemValue = element.systemValue;
    field.componentType = element.componentType;
    field.registerIndex = element.registerIndex;
    field.mask = element.mask & 0xFu;
    field.minPrecision = element.minPrecision;
    if (foldLowPrecisionTypes && !foldLowPrecision(field)) return false;
    // 16-bit elements left unfolded, untyped and 64-bit elements, empty
    // masks and unpacked registers have no place in a generated stage.
    if (field.stream != 0 || field.mask == 0 || field.componentType < kComponentUint32 ||
        field.componentType > kComponentFloat32 || field.registerIndex > kMaxSignatureRegister)
      return false;
    field.semanticName.assign(*name);
    out.push_back(std::move(field));
  }
  // Within a register the lower mask value comes first: xy (3) before zw (12). Elements with equal
  // register and mask have no guaranteed order, as std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const SignatureField& a, const SignatureField& b) {
    return a.registerIndex != b.registerIndex ? a.registerIndex < b.registerIndex : a.mask < b.mask;
  });
  // Emptiness is judged after dropping: a table holding nothing but skipped elements fails unless
  // emptyAllowed is set.
  return emptyAllowed || !out.empty();
}

const char* signatureFieldType(const SignatureField& field) {
  const std::uint32_t type = field.componentType;
  // Keeps the column within the three entries of the tables below.
  if (type < kComponentUint32 || type > kComponentFloat32) return nullptr;
  const std::size_t column = type - kComponentUint32;
  // Must be tested before the rows: native elements have default precision and would otherwise
  // match the 32-bit row.
  if (field.nativeLowPrecision) {
    static constexpr const char* kNative[] = {"uint16_t", "int16_t", "float16_t"};
    return kNative[column];
  }
  struct Row {
    std::uint32_t precision;
    const char* types[3];
  };
  // A null marks a type and precision that do not go together, such as float with signed 16-bit
  // precision. A precision with no row, such as 3, also ends in null.
  static constexpr Row kRows[] = {
      {kMinPrecisionDefault, {"uint", "int", "float"}},
      {kMinPrecisionFloat16, {nullptr, nullptr, "min16float"}},
      {kMinPrecisionFloat2_8, {nullptr, nullptr, "min10float"}},
      {kMinPrecisionSint16, {nullptr, "min16int", nullptr}},
      {kMinPrecisionUint16, {"min16uint", nullptr, nullptr}},
  };
  for (const auto& row : kRows)
    if (row.precision == field.minPrecision) return row.types[column];
  return nullptr;
}

namespace {

/// The fields both comparisons hold a pair to, registers aside.
bool sameElement(const SignatureField& a, const SignatureField& b) {
  return sameName(a.semanticName, b.semanticName) && a.semanticIndex == b.semanticIndex &&
         a.componentType == b.componentType && a.minPrecision == b.minPrecision &&
         a.nativeLowPrecision == b.nativeLowPrecision;
}

}  // namespace

bool compatibleSignature(const std::vector<SignatureField>& a, const std::vector<SignatureField>& b,
                         bool pairByName) {
  if (a.size() != b.size()) return false;
  // With equal list sizes, marking partners as used makes the name pairing one to one.
  std::vector<bool> taken(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t partner = i;
    if (pairByName) {
      // The search returns the first match, so a name and index that occurs twice in the first
      // list meets a taken partner and fails, even if the second list repeats it too.
      const auto it = std::find_if(b.begin(), b.end(), [&](const SignatureField& candidate) {
        return candidate.semanticIndex == a[i].semanticIndex &&
               sameName(candidate.semanticName, a[i].semanticName);
      });
      partner = std::size_t(it - b.begin());
      if (it == b.end() || taken[partner]) return false;
      taken[partner] = true;
    }
    const SignatureField& other = b[partner];
    // Only the number of components counts here: xy (mask 3) matches zw (mask 12), but not xyz
    // (mask 7).
    if (!sameElement(a[i], other) || std::popcount(a[i].mask) != std::popcount(other.mask)) return false;
  }
  return true;
}

bool sameSignature(const std::vector<SignatureField>& a, const std::vector<SignatureField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameElement(a[i], b[i]) || a[i].registerIndex != b[i].registerIndex || a[i].mask != b[i].mask)
      return false;
  return true;
}

bool orderSignature(std::vector<SignatureField>& list, const std::vector<std::uint32_t>& order) {
  if (list.size() != order.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The search starts at i, so entries already placed stay put and each record serves one order
    // value. Register 2 with mask 3 has the key 2 * 16 + 3 = 35.
    const auto it = std::find_if(list.begin() + std::ptrdiff_t(i), list.end(), [&](const SignatureField& f) {
      // Registers above 31 never come from the reader; the 64-bit key keeps
      // a hand-made one from wrapping onto another row.
      return std::uint64_t(f.registerIndex) * 16 + f.mask == order[i];
    });
    if (it == list.end()) return false;
    // The displaced entry moves to the match's old place, where later searches still find it. If a
    // later value has no match, the list is left partly reordered.
    std::swap(list[i], *it);
  }
  return true;
}

SignatureRead SignatureTable::read(std::span<const std::uint8_t> container, std::uint32_t fourcc,
                                   std::uint32_t lowestElementOffset) {
  // Cleared first, so a failed read leaves an empty table rather than the one from an earlier
  // read.
  part_ = {};
  first_ = count_ = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, fourcc, data, size)) return SignatureRead::absent;
  if (size < 8) return SignatureRead::tooSmall;
  const std::uint64_t count = readU32(data, 0);
  const std::uint64_t first = readU32(data, 4);
  // The tests run in this order so that size - first cannot wrap, and dividing avoids a large
  // product. An 80-byte part with its elements at 8 has room for 72 / 32 = 2.
  if (first < lowestElementOffset || first > size || count > (size - first) / kElementSize)
    return SignatureRead::badTable;
  part_ = {data, size};
  first_ = std::uint32_t(first);
  count_ = std::uint32_t(count);
  return SignatureRead::ok;
}

SignatureElement SignatureTable::element(std::uint32_t index) const {
  // The index is not checked here and must be below size(); read has proved that those elements
  // lie inside the part. The mask is the single byte at 24, and the three bytes after it are
  // ignored.
  const std::uint8_t* e = part_.data() + first_ + kElementSize * index;
  return {readU32(e, 0),  readU32(e, 4),  readU32(e, 8), readU32(e, 12),
          readU32(e, 16), readU32(e, 20), e[24],         readU32(e, 28)};
}

std::optional<std::string_view> SignatureTable::semanticName(const SignatureElement& element) const {
  if (element.nameOffset >= part_.size()) return std::nullopt;
  const auto* begin = reinterpret_cast<const char*>(part_.data() + element.nameOffset);
  const std::size_t room = part_.size() - element.nameOffset;
  // The search stops at the end of the part, so a name without a terminator gives none instead of
  // running on. The returned view excludes the terminator.
  const auto* end = static_cast<const char*>(std::memchr(begin, 0, room));
  if (!end) return std::nullopt;
  return std::string_view(begin, std::size_t(end - begin));
}

bool signatureSystemValue(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                          std::uint32_t systemValue) {
  SignatureTable table;
  if (container.empty() || table.read(container, fourcc) != SignatureRead::ok) return false;
  // Names are not looked at, so an element with a bad name offset still counts, unlike in
  // signatureSemanticName.
  for (std::uint32_t i = 0; i < table.size(); ++i)
    if (table.element(i).systemValue == systemValue) return true;
  return false;
}

bool signatureSemanticName(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                           std::string_view name) {
  SignatureTable table;
  if (container.empty() || table.read(container, fourcc) != SignatureRead::ok) return false;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    // A name outside the part ends the walk: what follows it is not trusted.
    const auto semantic = table.semanticName(table.element(i));
    if (!semantic) return false;
    if (sameName(*semantic, name)) return true;
  }
  return false;
}

std::optional<std::uint64_t> shaderFeatureFlags(std::span<const std::uint8_t> container) {
  const auto part = firstPart(container, kFourCCSfi0);
  if (part.size() < 8) return std::nullopt;
  // The low word comes first. The high word is widened before the shift, since shifting a 32-bit
  // value by 32 is undefined.
  return std::uint64_t(readU32(part.data(), 0)) | std::uint64_t(readU32(part.data(), 4)) << 32;
}

std::optional<std::uint32_t> psvRuntimeWord(std::span<const std::uint8_t> container, std::uint32_t index,
                                            std::uint32_t minimumInfo) {
  const auto part = firstPart(container, kFourCCPsv0);
  const std::uint64_t size = part.size();
  // The part begins with a 4-byte size, and the information follows it. The sum is 64-bit so that
  // a large minimumInfo cannot wrap.
  if (size < 4 + std::uint64_t(minimumInfo)) return std::nullopt;
  const std::uint64_t info = readU32(part.data(), 0);
  if (info < minimumInfo || info > size - 4) return std::nullopt;
  // The index is bounded only through minimumInfo, so callers must pass at least 4 * index + 4.
  // Word 5 needs 24 and is read at offset 24, after the size field.
  return readU32(part.data(), 4 + 4 * std::uint64_t(index));
}

}  // namespace orq::ddi
