// Where a node record's bytes lie once the record carries the words that
// thread groups share: the layout of record types, the enlarged record and
// the wrapper types that reach its appended words.
#include <bit>
#include <charconv>
#include <limits>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/work-graph-sharing-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi::wg {

using detail::endsWith;
using detail::startsWith;

namespace {

// Works out byte sizes, alignments and member offsets for type texts, then uses them to fit a node
// record's data together with the words appended to it. TypeLayouts must read the module before a
// layout is asked for, since named types and datalayout alignments come from there; results are
// cached by type text. enlargedRecord places the appended words from the record's size alone, and
// Wrappers checks that a data type really ends where that placement expects before it defines a
// struct for the pair. addRecordIndex keeps a pointer's byte position as a constant offset plus
// scaled terms.
constexpr std::uint64_t kMaxTypeBytes = 0xFFFFFFFFu;

// Divides by the alignment, so it must not be zero; 10 rounded up to 4 gives 12.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A decimal number of up to 32 bits, blanks around it allowed.
bool decimal32(std::string_view text, std::uint32_t& value) {
  text = trim(text);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The entry with the smallest width not below `width`, else the largest.
std::uint32_t alignmentFor(const std::map<std::uint32_t, std::uint32_t>& table, std::uint32_t width) {
  // With the default integer table, i24 takes the entry of 32 and so 4 bytes, and i128 lies past
  // the end and takes the entry of 64. The tables start out filled, so there is always a last
  // entry.
  auto at = table.lower_bound(width);
  if (at == table.end()) return std::prev(table.end())->second;
  return at->second;
}

}  // namespace

bool TypeLayouts::read(const ModuleText& model) {
  for (const std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (startsWith(code, "%")) {
      if (TypeDefinition definition; readTypeDefinition(code, definition))
        definitions_.try_emplace(std::string(definition.name), std::string(definition.body));
      continue;
    }
    std::string_view layout;
    if (detail::enclosed(code, "target datalayout = \"", "\"", layout) && !readDataLayout(layout))
      return false;
  }
  return true;
}

// Splits the string at '-' and keeps the first alignment after the width: "i64:64:128" sets
// integers_[64] to 8 and ignores the 128. Entries of another kind or form are skipped and leave
// the defaults in place.
bool TypeLayouts::readDataLayout(std::string_view layout) {
  while (!layout.empty()) {
    const size_t dash = layout.find('-');
    std::string_view entry = layout.substr(0, dash);
    layout = dash == std::string_view::npos ? std::string_view() : layout.substr(dash + 1);
    if (entry.empty()) continue;
    const char kind = entry[0];
    if (kind != 'i' && kind != 'f' && kind != 'v' && kind != 'a') continue;
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t width = 0, bits = 0;
    if (kind != 'a' && (colon == 1 || !decimal32(entry.substr(1, colon - 1), width))) continue;
    if (kind == 'a' && colon != 1) continue;
    std::string_view abi = entry.substr(colon + 1);
    abi = abi.substr(0, abi.find(':'));
    if (abi.empty() || abi.find_first_not_of("0123456789") != std::string_view::npos ||
        !decimal32(abi, bits) || bits % 8 != 0)
      continue;
    // An alignment of 0 or 8 bits both become one byte, so roundUp never divides by zero.
    const std::uint32_t bytes = bits > 15 ? bits / 8 : 1;
    if (!std::has_single_bit(bytes)) return false;
    if (kind == 'a')
      aggregate_ = bytes;
    else
      (kind == 'i' ? integers_ : kind == 'f' ? floats_ : vectors_)[width] = bytes;
  }
  return true;
}

// Returned pointers stay valid while further types are laid out, because map nodes do not move.
const TypeLayout* TypeLayouts::layout(const std::string& type) {
  if (auto at = cache_.find(type); at != cache_.end()) return &at->second;
  // A type in progress contains itself; a failed one stays here, so that it
  // fails again without a new attempt.
  // Types nest no deeper than this: a deeper text is refused before its
  // layout recursion could exhaust the stack.
  constexpr size_t kMaxNesting = 64;
  // The depth is tested before the insertion, so a type refused only for its depth is not marked
  // as failed and can still succeed from a shallower start.
  if (depth_ >= kMaxNesting || !inProgress_.insert(type).second) return nullptr;
  TypeLayout computed;
  auto defined = definitions_.find(type);
  ++depth_;
  const bool laidOut = compute(
      defined != definitions_.end() ? std::string_view(defined->second) : std::string_view(type), computed);
  --depth_;
  if (!laidOut || computed.size > kMaxTypeBytes) return nullptr;
  inProgress_.erase(type);
  return &cache_.emplace(type, std::move(computed)).first->second;
}

bool TypeLayouts::compute(std::string_view type, TypeLayout& out) {
  type = trim(type);
  if (const std::uint32_t width = integerWidth(type)) {
    out.alignment = alignmentFor(integers_, width);
    out.size = roundUp((std::uint64_t(width) + 7) / 8, out.alignment);
    out.bitWidth = width;
    return true;
  }
  static constexpr std::pair<std::string_view, std::uint32_t> kFloats[] = {
      {"half", 16}, {"float", 32}, {"double", 64}};
  for (const auto& [name, bits] : kFloats) {
    if (type != name) continue;
    out.alignment = alignmentFor(floats_, bits);
    out.size = roundUp(bits / 8, out.alignment);
    out.bitWidth = bits;
    return true;
  }
  // Packed structs also begin with "<", so they are taken out before the text is read as a vector.
  if (std::string_view inner;
      detail::enclosed(type, "<", ">", inner) && startsWith(inner, "{") && endsWith(inner, "}"))
    return computeStruct(inner, true, out);
  if (startsWith(type, "{") && endsWith(type, "}")) return computeStruct(type, false, out);
  SequenceType sequence;
  if (!readSequenceType(type, sequence) || sequence.count > std::numeric_limits<std::uint32_t>::max())
    return false;
  const std::uint64_t count = sequence.count;
  out.element = std::string(sequence.element);
  const TypeLayout* element = layout(out.element);
  if (!element) return false;
  if (!sequence.vector) {
    // Cannot overflow: the count and the element size are both below 2^32.
    out.size = count * element->size;
    out.alignment = element->alignment;
    return true;
  }
  const std::uint64_t bits = count * element->bitWidth;
  if (count == 0 || element->bitWidth == 0 || bits > 0xFFFFFFFFu) return false;
  const std::uint64_t bytes = (bits + 7) / 8;
  auto tabled = vectors_.find(static_cast<std::uint32_t>(bits));
  // <3 x float> has 96 bits and no default table entry, so its 12 bytes align to 16 and its size
  // becomes 16.
  out.alignment = tabled != vectors_.end() ? tabled->second : std::bit_ceil(bytes);
  out.size = roundUp(bytes, out.alignment);
  out.bitWidth = bits;
  return true;
}

// Places members in order, each at its own alignment: { i8, i32, i16 } gives offsets 0, 4 and 8
// and rounds 10 up to 12, while the packed form gives 0, 1 and 5 and size 7. The "!" makes the
// body look like a metadata tuple, which tuple can split.
bool TypeLayouts::computeStruct(std::string_view body, bool packed, TypeLayout& out) {
  std::vector<std::string> members;
  if (!tuple(concat({"!", body}), members)) return false;
  std::uint64_t size = 0;
  out.alignment = packed ? 1 : aggregate_;
  for (const std::string& member : members) {
    const TypeLayout* layout = this->layout(member);
    if (!layout) return false;
    const std::uint64_t alignment = packed ? 1 : layout->alignment;
    const std::uint64_t offset = roundUp(size, alignment);
    out.members.emplace_back(member, offset);
    size = offset + layout->size;
    out.alignment = std::max(out.alignment, alignment);
    if (size > kMaxTypeBytes) return false;
  }
  out.size = roundUp(size, out.alignment);
  return true;
}

// A 10-byte record of alignment 2 with tracking gets alignment 4, its counter at 12, its index at
// 16 and a padded size of 20; without tracking the index is at 12 and the padded size 16. On
// success paddedSize is never 0, the value that marks a record left alone.
bool enlargedRecord(std::uint32_t size, std::uint32_t alignment, bool trackSharing, Record& record) {
  // Both bounded before they size a wrapper's padding or a word index.
  if (size == 0 || size > kMaxRecordBytes || alignment == 0 || !std::has_single_bit(alignment) ||
      alignment > kMaxRecordBytes)
    return false;
  record.recordSize = size;
  record.alignment = std::max<std::uint32_t>(alignment, 4);
  const std::uint32_t base = static_cast<std::uint32_t>(roundUp(size, 4));
  record.counterOffset = trackSharing ? base : kNoCounter;
  record.recordIndexOffset = trackSharing ? base + 4 : base;
  record.paddedSize = static_cast<std::uint32_t>(roundUp(record.recordIndexOffset + 4, record.alignment));
  return true;
}

// A "%" value becomes a term that is multiplied at run time; "i32 3" with scale 16 adds 48 to the
// offset at once. Negative constants are accepted, so the offset can pass below zero and users of
// it must check its range.
bool addRecordIndex(RecordPointer& pointer, std::string_view index, std::uint64_t scale) {
  const Operand operand = readOperand(index);
  if (operand.kind == Operand::Kind::invalid || integerWidth(operand.type) == 0) return false;
  const std::string_view value = operand.value;
  if (startsWith(value, "%")) {
    pointer.terms.emplace_back(std::string(index), scale);
    return true;
  }
  const std::optional<std::int64_t> given = operand.i64();
  if (!given || *given < std::numeric_limits<std::int32_t>::min() ||
      *given > std::numeric_limits<std::int32_t>::max())
    return false;
  const std::int64_t constant = *given;
  if (scale > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
  std::int64_t added = 0, sum = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(scale), constant, &added) ||
      __builtin_add_overflow(pointer.offset, added, &sum))
    return false;
  pointer.offset = sum;
  return true;
}

// Returns an empty wrapper when the type has no layout or does not fit the record. Field 0 is the
// data; the index word is field 2 behind a counter and field 1 without one, which emitted
// getelementptr indices rely on.
Wrapper Wrappers::wrapper(const Record& record, const std::string& type) {
  const Key key{type, {record.counterOffset, record.recordIndexOffset, record.paddedSize}};
  if (auto at = made_.find(key); at != made_.end()) return at->second;
  const TypeLayout* layout = layouts_.layout(type);
  if (!layout) return {};
  const bool counter = record.counterOffset != kNoCounter;
  const std::uint64_t alignment = std::max<std::uint64_t>(layout->alignment, 4);
  // The struct's natural layout must put its words at the record's offsets, and its size must be a
  // multiple of its alignment, or the struct would grow past paddedSize.
  if (roundUp(layout->size, 4) + (counter ? 4 : 0) != record.recordIndexOffset ||
      record.paddedSize < roundUp(std::uint64_t(record.recordIndexOffset) + 4, alignment) ||
      record.paddedSize % alignment != 0)
    return {};
  const std::string number = decimal(made_.size());
  Wrapper made{concat({"%struct.", prefix_, "record.", number}),
               concat({"struct.", prefix_, "record.", number})};
  const std::string callee = dxilCallee(DxilOp::GetNodeRecordPtr, made.overload);
  std::string body = concat({"{ ", type, counter ? ", i32" : "", ", i32"});
  // For an index at 16 and a padded size of 32 this leaves three words of padding.
  const std::uint32_t padding = (record.paddedSize - record.recordIndexOffset - 4) / 4;
  if (padding != 0) body.append(concat({", [", decimal(padding), " x i32]"}));
  body.append(" }");
  edits_.defineType(made.type, body);
  edits_.declare(callee, concat({"declare ", made.type, " addrspace(6)* ", callee,
                                 "(i32, %dx.types.NodeRecordHandle, i32) nounwind readnone"}));
  made_.emplace(key, made);
  return made;
}

}  // namespace orq::ddi::wg
