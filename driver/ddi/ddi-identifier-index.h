// The shader identifiers a state object has handed out, found by the
// application's wide export name without a lock and without converting it:
// applications ask for the same identifiers again and again while they
// write shader tables, often from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/state-object-records.h"

namespace orq::ddi {

/// Names are only ever added, by one writer at a time (the owner's lock);
/// readers on any thread look names up meanwhile. Each name and its slot
/// table are immutable once published, and a table outgrown stays alive
/// until the index goes, so a reader never meets memory that changes or goes
/// away under it.
class ShaderIdentifierIndex {
 public:
  struct Entry {
    static constexpr std::size_t kShortName = 16;
    const wchar_t* chars() const { return longName ? longName.get() : shortName; }

    std::uint64_t hash = 0;
    std::size_t length = 0;
    const ShaderIdentifierWire* identifier = nullptr;
    // Short names, the usual ones, lie in the entry itself: comparing them
    // reads no further memory.
    wchar_t shortName[kShortName] = {};
    std::unique_ptr<wchar_t[]> longName;
  };
  /// Open addressing with linear probing over a power-of-two slot count.
  struct Table {
    explicit Table(std::size_t count);
    std::size_t slotCount() const { return mask + 1; }
    // Never more than half full, so that an empty slot ends every probe.
    bool roomFor(std::size_t entries) const { return entries * 2 <= slotCount(); }
    // Publishes an entry: a reader that sees the pointer sees the entry whole.
    void insert(const Entry* entry) noexcept;

    const std::size_t mask;
    const std::unique_ptr<std::atomic<const Entry*>[]> slots;
    std::unique_ptr<Table> replaced;
  };

  /// What adding one name allocates, made before the owner changes anything
  /// so that adding it cannot fail.
  struct Pending {
    std::unique_ptr<Entry> entry;
    std::unique_ptr<Table> grown;  // set when the name needs a larger table
  };

  ShaderIdentifierIndex();
  ~ShaderIdentifierIndex();
  ShaderIdentifierIndex(const ShaderIdentifierIndex&) = delete;
  ShaderIdentifierIndex& operator=(const ShaderIdentifierIndex&) = delete;

  /// The identifier added under the name, or null (also for a name longer
  /// than any that can be added). Any thread, no lock; inline, as callers
  /// repeat it in loops.
  const ShaderIdentifierWire* find(const wchar_t* name) const noexcept {
    const Table* table = current_.load(std::memory_order_acquire);
    std::uint64_t hash = 0;
    std::size_t length = 0;
    if (!table || !measure(name, hash, length)) return nullptr;
    for (std::size_t slot = hash & table->mask;; slot = (slot + 1) & table->mask) {
      const Entry* entry = table->slots[slot].load(std::memory_order_acquire);
      if (!entry) return nullptr;
      if (entry->hash == hash && sameName(*entry, name, length)) return entry->identifier;
    }
  }
  /// Allocates what adding a name not yet added needs; throws std::bad_alloc.
  /// Writer only.
  Pending prepare(const wchar_t* name);
  /// Adds the prepared name with its identifier. Writer only.
  void add(Pending pending, const ShaderIdentifierWire* identifier) noexcept;

 private:
  static constexpr std::uint64_t kHashBasis = 0xCBF29CE484222325ull, kHashPrime = 0x100000001B3ull;

  // The hash and length of a name, or false past the longest name the host
  // takes (its UTF-8 form has at least as many bytes as it has characters).
  static bool measure(const wchar_t* name, std::uint64_t& hash, std::size_t& length) noexcept {
    hash = kHashBasis;
    for (length = 0; name[length]; ++length) hash = (hash ^ std::uint32_t(name[length])) * kHashPrime;
    return length <= kMaxNameBytes;
  }

  // Compared in line: the names are short, and a library call costs more
  // than comparing them.
  static bool sameName(const Entry& entry, const wchar_t* name, std::size_t length) noexcept {
    if (entry.length != length) return false;
    const wchar_t* stored = entry.chars();
    for (std::size_t i = 0; i < length; ++i)
      if (stored[i] != name[i]) return false;
    return true;
  }

  std::atomic<const Table*> current_{nullptr};
  std::unique_ptr<Table> owned_;  // the current table; it owns the ones it replaced
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace orq::ddi
