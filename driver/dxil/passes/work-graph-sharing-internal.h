// The state the phases of the work-graph record-sharing pass share for one
// call: the node records and their enlarged layout, the layouts of record
// types, the wrappers that reach a record's appended words, and the tables
// the record-access rewrite fills for the module assembly.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi::wg {

/// The counter offset of a record that does not track input sharing.
inline constexpr std::uint32_t kNoCounter = 0xFFFFFFFFu;
/// The largest node record the pass enlarges: a work-graph record holds at
/// most 32 KiB, and every size and offset the emitted code indexes by stays
/// within it.
inline constexpr std::uint32_t kMaxRecordBytes = 32768;

/// One node input or output record. A record with `paddedSize` 0 is not
/// enlarged (an empty record).
struct Record {
  std::uint32_t recordSize = 0;
  std::uint32_t alignment = 0;
  std::uint32_t counterOffset = kNoCounter;
  std::uint32_t recordIndexOffset = 0;
  std::uint32_t paddedSize = 0;
};

/// The records of one node entry, in list order.
struct Entry {
  std::vector<Record> inputs;
  std::vector<Record> outputs;
};

/// The byte layout of one type text.
struct TypeLayout {
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::uint64_t bitWidth = 0;                                  // scalars and vectors
  std::vector<std::pair<std::string, std::uint64_t>> members;  // structs: type, offset
  std::string element;                                         // arrays and vectors
};

/// The struct type that appends a record's words to its data, and the
/// getNodeRecordPtr overload suffix that returns a pointer to it
/// ("struct.NAME"); empty when the
/// record and the data type do not fit.
struct Wrapper {
  std::string type;
  std::string overload;
  bool empty() const { return type.empty(); }
};

/// A pointer into an enlarged record: the wrapper-typed record pointer, a
/// constant byte offset and the scaled index values that lead to the data.
struct RecordPointer {
  std::string base;
  Wrapper wrapper;
  Record record;
  std::int64_t offset = 0;
  std::vector<std::pair<std::string, std::uint64_t>> terms;  // "i32 %i", scale in bytes
};

/// The module's type definitions and data-layout alignments, and the
/// layouts computed from them.
class TypeLayouts {
 public:
  /// Reads the named types and the target datalayout; false when an
  /// alignment the datalayout gives is not a power of two.
  bool read(const ModuleText& model);
  /// The layout of a type text, or null when it has none (pointers, opaque
  /// types, types that contain themselves, sizes past 32 bits).
  const TypeLayout* layout(const std::string& type);

 private:
  bool readDataLayout(std::string_view layout);
  bool compute(std::string_view type, TypeLayout& out);
  bool computeStruct(std::string_view body, bool packed, TypeLayout& out);

  std::map<std::string, std::string, std::less<>> definitions_;
  std::map<std::uint32_t, std::uint32_t> integers_{{1, 1}, {8, 1}, {16, 2}, {32, 4}, {64, 4}};
  std::map<std::uint32_t, std::uint32_t> floats_{{16, 2}, {32, 4}, {64, 8}, {128, 16}};
  std::map<std::uint32_t, std::uint32_t> vectors_{{64, 8}, {128, 16}};
  std::uint32_t aggregate_ = 1;
  std::map<std::string, TypeLayout, std::less<>> cache_;
  std::set<std::string, std::less<>> inProgress_;
  size_t depth_ = 0;
};

/// The record layout of a node whose NodeIOFlags and record type say it is
/// not empty: data, padding to a word, the counter with `trackSharing`, the
/// index, padding to the alignment. False when the size or alignment is out
/// of bounds.
bool enlargedRecord(std::uint32_t size, std::uint32_t alignment, bool trackSharing, Record& record);

/// Adds one getelementptr index to the pointer: a value as a term, a
/// constant folded into the offset. False for another index type, a constant
/// past 32 bits or an offset that would overflow.
bool addRecordIndex(RecordPointer& pointer, std::string_view index, std::uint64_t scale);

/// The wrapper of each record and data type, made once; its type and
/// overload are defined through the edits.
class Wrappers {
 public:
  Wrappers(TypeLayouts& layouts, ModuleEdits& edits, std::string prefix)
      : layouts_(layouts), edits_(edits), prefix_(std::move(prefix)) {}
  Wrapper wrapper(const Record& record, const std::string& type);

 private:
  using Key = std::pair<std::string, std::vector<std::uint32_t>>;
  TypeLayouts& layouts_;
  ModuleEdits& edits_;
  std::string prefix_;
  std::map<Key, Wrapper> made_;
};

}  // namespace orq::ddi::wg
