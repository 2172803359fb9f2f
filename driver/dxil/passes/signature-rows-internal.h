// What the passes over run-time signature rows share: the elements they
// index with their extents, the value types a row access may carry, and the
// clearing of the dynamic-index mask of an element they rewrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi::rows {

/// Signature columns as DXIL bounds them (rows: kSignatureRowLimit).
inline constexpr std::uint32_t kMaxColumns = 4;

/// An element that a row access may name.
struct RowElement {
  std::string node;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  /// The node's fields as read, for writing the element back.
  std::vector<std::string> fields;
};
/// Element id to element.
using RowElements = std::map<std::uint32_t, RowElement>;

/// Adds the elements of one signature of the entry to `elements`. False
/// when an element does not read, its rows or columns are outside what DXIL
/// allows, or its id is already taken.
bool readRowElements(const MetadataIndex& metadata, const EntryPoint& entry, SignatureKind kind,
                     RowElements& elements);

/// Whether a row access of this value type can be rewritten.
bool isRowValueType(std::string_view type);

/// Drops the dynamic-index mask from the element's extended properties,
/// once the element is no longer indexed at run time. False when the
/// properties do not read.
bool dropDynamicIndexMask(const MetadataIndex& metadata, ModuleEdits& edits, const RowElement& element);

}  // namespace orq::ddi::rows
