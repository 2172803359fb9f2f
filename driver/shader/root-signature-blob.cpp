// Reading the root-signature blob back, and the descriptor metadata layout
// of local root signatures.
#include "driver/shader/root-signature-blob.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace orq {
namespace {

// Checks a root-signature blob's length against its counts, copies its records out, and turns a
// local root signature's descriptor tables into a compact layout of slots. The layout function
// relies on the reader first: once the reader accepts a blob, its arrays hold exactly the counts
// in the header, so parameters can be indexed without further checks, while each table's range
// span is still tested. Records are copied bytewise because the blob may be unaligned. Results are
// built in a local and moved to the caller last.
template <class Record>
void copyRecords(const std::uint8_t* at, std::size_t count, std::vector<Record>& out) {
  out.resize(count);
  if (count) std::memcpy(out.data(), at, count * sizeof(Record));
}

constexpr std::uint32_t kLastRangeType = 3;
constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
constexpr std::uint32_t kMaxLocalParameters = 64;

}  // namespace

// On a length mismatch the header has already been overwritten while the vectors keep their old
// contents, so a view is usable only after true.
bool RootSignatureBlobView::read(std::span<const std::uint8_t> blob) {
  if (blob.size() < sizeof header) return false;
  std::memcpy(&header, blob.data(), sizeof header);
  const std::uint64_t size =
      rootSignatureBlobSize(header.parameterCount, header.rangeCount, header.samplerCount);
  // One parameter, range and sampler give 16 + 32 + 24 + 52 = 124 bytes, or 128 with flags.
  // Without samplers both sizes agree and the flags stay empty.
  const std::uint64_t withFlags = size + 4ull * header.samplerCount;
  if (blob.size() != size && blob.size() != withFlags) return false;
  const std::uint8_t* at = blob.data() + sizeof header;
  copyRecords(at, header.parameterCount, parameters);
  at += sizeof(RootParameterRecord) * header.parameterCount;
  copyRecords(at, header.rangeCount, ranges);
  at += sizeof(RootRangeRecord) * header.rangeCount;
  copyRecords(at, header.samplerCount, samplers);
  at += sizeof(RootSamplerRecord) * header.samplerCount;
  copyRecords(at, blob.size() == size ? 0 : header.samplerCount, samplerFlags);
  return true;
}

bool localDescriptorMetadataLayout(const void* blob, std::size_t size,
                                   LocalDescriptorMetadataLayout& layout) {
  if (!blob) return false;
  RootSignatureBlobView view;
  if (!view.read({static_cast<const std::uint8_t*>(blob), size})) return false;
  // The flags must equal the local flag exactly; any further bit refuses the blob.
  if (view.header.parameterCount > kMaxLocalParameters || view.header.flags != kRootSignatureLocalFlag)
    return false;

  using Entry = LocalDescriptorMetadataLayout::Entry;
  std::vector<std::pair<std::vector<Entry>, std::uint32_t>> tables;
  for (std::uint32_t i = 0; i < view.header.parameterCount; ++i) {
    const RootParameterRecord& parameter = view.parameters[i];
    if (parameter.type != kParameterTable) continue;
    const std::uint64_t end = std::uint64_t(parameter.firstRange) + parameter.rangeCount;
    if (parameter.rangeCount == 0 || end > view.ranges.size()) return false;
    // The running offset of appended ranges; past an unbounded range it
    // has no value, which makes the next appended range unplaceable.
    constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t running = 0;
    std::vector<Entry> entries;
    for (std::uint64_t r = parameter.firstRange; r < end; ++r) {
      const RootRangeRecord& range = view.ranges[r];
      const std::uint64_t offset = range.offset == kRangeAppend ? running : range.offset;
      if (offset > std::numeric_limits<std::uint32_t>::max() || range.rangeType > kLastRangeType ||
          range.descriptorCount == 0)
        return false;
      // Every range type advances the offset, though only SRV and sampler ranges become entries.
      // Appended counts of 2 and 3 land at offsets 0 and 2. After an unbounded range only an
      // explicit offset passes the check above.
      running = range.descriptorCount == kUnbounded ? kNoOffset : offset + range.descriptorCount;
      if (range.rangeType == kRangeSrv || range.rangeType == kRangeSampler)
        entries.push_back({range.rangeType, range.registerSpace, range.baseShaderRegister,
                           range.descriptorCount, std::uint32_t(offset)});
    }
    if (entries.empty()) continue;
    // Sorting makes tables that list the same ranges in a different order compare equal.
    std::sort(entries.begin(), entries.end());
    tables.emplace_back(std::move(entries), i);
  }
  // Equal tables become neighbours, so one pass finds duplicates. Slots therefore follow table
  // contents, not parameter order: if parameter 2 sorts before parameter 0, they get slots 132 and
  // 133.
  std::sort(tables.begin(), tables.end());
  for (std::size_t t = 1; t < tables.size(); ++t)
    if (tables[t].first == tables[t - 1].first) return false;

  LocalDescriptorMetadataLayout built;
  built.slots.assign(view.header.parameterCount, kNoLocalTable);
  built.tables.reserve(tables.size());
  for (auto& [entries, parameter] : tables) {
    built.slots[parameter] = kLocalTableSlotBase + std::uint32_t(built.tables.size());
    built.tables.push_back(std::move(entries));
  }
  layout = std::move(built);
  return true;
}

}  // namespace orq
