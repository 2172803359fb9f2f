// A lock-free-read hash table of wide export names: open addressing with
// linear probing, at most half full, replaced by one twice its size when
// it would pass that.
#include "driver/ddi/ddi-identifier-index.h"

#include <algorithm>
#include <stdexcept>

namespace orq::ddi {
namespace {
// Implements the writer's half of the index in two steps. The first measures and copies the name
// and allocates all that adding it needs; the second links the entry in and publishes it, which
// cannot throw.
constexpr std::size_t kFirstSlots = 16;
}  // namespace

// The count must be a power of two for the mask to work: 16 slots give mask 15. The trailing
// parentheses start every slot at null.
ShaderIdentifierIndex::Table::Table(std::size_t count)
    : mask(count - 1), slots(new std::atomic<const Entry*>[count]()) {}

void ShaderIdentifierIndex::Table::insert(const Entry* entry) noexcept {
  // Relaxed loads suffice, as only the single writer stores here.
  std::size_t slot = entry->hash & mask;
  while (slots[slot].load(std::memory_order_relaxed)) slot = (slot + 1) & mask;
  slots[slot].store(entry, std::memory_order_release);
}

ShaderIdentifierIndex::ShaderIdentifierIndex() = default;
ShaderIdentifierIndex::~ShaderIdentifierIndex() = default;

ShaderIdentifierIndex::Pending ShaderIdentifierIndex::prepare(const wchar_t* name) {
  Pending pending;
  pending.entry = std::make_unique<Entry>();
  Entry& entry = *pending.entry;
  if (!measure(name, entry.hash, entry.length)) throw std::length_error("export name");
  wchar_t* chars = entry.shortName;
  if (entry.length > Entry::kShortName) {
    entry.longName = std::make_unique<wchar_t[]>(entry.length);
    chars = entry.longName.get();
  }
  std::copy_n(name, entry.length, chars);
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.empty() ? 8 : entries_.size() * 2);
  // With 16 slots the ninth name triggers growth: 9 * 2 exceeds 16, so 32 slots follow.
  if (!owned_ || !owned_->roomFor(entries_.size() + 1)) {
    pending.grown = std::make_unique<Table>(owned_ ? owned_->slotCount() * 2 : kFirstSlots);
    for (const auto& added : entries_) pending.grown->insert(added.get());
  }
  return pending;
}

void ShaderIdentifierIndex::add(Pending pending, const ShaderIdentifierWire* identifier) noexcept {
  pending.entry->identifier = identifier;
  if (pending.grown) {
    pending.grown->insert(pending.entry.get());
    // Readers may still be probing the old table, so the new one keeps it.
    pending.grown->replaced = std::move(owned_);
    owned_ = std::move(pending.grown);
    current_.store(owned_.get(), std::memory_order_release);
  } else {
    owned_->insert(pending.entry.get());
  }
  entries_.push_back(std::move(pending.entry));  // capacity reserved by prepare
}

}  // namespace orq::ddi
