// The packing rules of input signatures, and the repacking of a signature
// that a pass has grown.
#include "driver/dxil/passes/input-packing.h"

#include <algorithm>
#include <set>
#include <utility>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

namespace {

// DXIL component types by their width class.
constexpr std::uint32_t kClassNone = 0, kClass16 = 16, kClass32 = 32;

// One bit per column, with bit 0 the leftmost: two columns from column 1 give (4 - 1) << 1 = 6,
// columns 1 and 2. Callers keep the sum of both arguments within kColumns.
std::uint32_t columnMask(std::uint32_t columnCount, std::uint32_t startColumn) {
  return ((1u << columnCount) - 1) << startColumn;
}

}  // namespace

// Without native low precision the 16-bit types fall in the 32-bit class, so an f16 and an f32 may
// then share a row; with it they may not.
std::uint32_t ProjectedInputPacking::widthClass(std::uint32_t componentType) const {
  switch (static_cast<ComponentType>(componentType)) {
    case ComponentType::i1:
    case ComponentType::i32:
    case ComponentType::u32:
    case ComponentType::f32:
    case ComponentType::snormF32:
    case ComponentType::unormF32:
      return kClass32;
    case ComponentType::i16:
    case ComponentType::u16:
    case ComponentType::f16:
    case ComponentType::snormF16:
    case ComponentType::unormF16:
      return nativeLowPrecision_ ? kClass16 : kClass32;
    default:  // 64-bit types and unknown codes pack with nothing
      return kClassNone;
  }
}

// The first element in a row sets its width class and interpolation. Later ones can only clear
// `shareable`, never set it again. Overlap is not checked here; callers test the mask first.
void ProjectedInputPacking::mark(std::uint32_t row, std::uint32_t mask, std::uint32_t elementClass,
                                 std::uint32_t interpolationMode) {
  Row& r = rows_[row];
  if (r.usedColumns == 0) {
    r.widthClass = elementClass;
    r.interpolation = interpolationMode;
    r.shareable = elementClass != kClassNone;
  } else {
    r.shareable = r.shareable && r.widthClass == elementClass && r.interpolation == interpolationMode;
  }
  r.usedColumns |= mask;
}

// Claims a fixed place and fails only on bad bounds or overlapping columns. A differing width
// class or interpolation is accepted, but closes the row to allocate(). If a later row overlaps,
// the earlier rows stay marked, so the packing is not reusable after false.
bool ProjectedInputPacking::reserve(std::uint32_t row, std::uint32_t startColumn, std::uint32_t rowCount,
                                    std::uint32_t columnCount, std::uint32_t componentType,
                                    std::uint32_t interpolationMode, bool systemValue) {
  // `row` and `startColumn` are bounded first, so the unsigned subtractions cannot wrap.
  if (row >= kRows || rowCount == 0 || columnCount == 0 || startColumn >= kColumns ||
      rowCount > kRows - row || columnCount > kColumns - startColumn)
    return false;
  const std::uint32_t elementClass = widthClass(componentType);
  const std::uint32_t mask = columnMask(columnCount, startColumn);
  for (std::uint32_t r = row; r < row + rowCount; ++r) {
    if (rows_[r].usedColumns & mask) return false;
    mark(r, mask, elementClass, interpolationMode);
    // The leftmost system value is kept because allocate() places elements only to its left.
    if (systemValue) rows_[r].firstSystemValueColumn = std::min(rows_[r].firstSystemValueColumn, startColumn);
  }
  return true;
}

// First fit: the lowest row wins, then the lowest column. Rows are marked only once the whole
// block fits, so a failure changes neither the packing nor the two outputs. Types without a width
// class are refused, although reserve() takes them.
bool ProjectedInputPacking::allocate(std::uint32_t rowCount, std::uint32_t columnCount,
                                     std::uint32_t componentType, std::uint32_t interpolationMode,
                                     std::uint32_t& row, std::uint32_t& startColumn) {
  const std::uint32_t elementClass = widthClass(componentType);
  if (rowCount == 0 || rowCount > kRows || columnCount == 0 || columnCount > kColumns ||
      elementClass == kClassNone)
    return false;
  auto fits = [&](std::uint32_t first, std::uint32_t column) {
    const std::uint32_t mask = columnMask(columnCount, column);
    for (std::uint32_t r = first; r < first + rowCount; ++r) {
      const Row& at = rows_[r];
      if (at.usedColumns == 0) continue;
      // A used row must match in class and interpolation, have the columns free, and end the
      // element before the first system value. With a system value at column 2, a matching
      // two-column element fits at column 0; with one at column 0, nothing fits. Elements of
      // several rows avoid rows with system values altogether.
      if (!at.shareable || at.widthClass != elementClass || at.interpolation != interpolationMode ||
          (at.usedColumns & mask) || column + columnCount > at.firstSystemValueColumn ||
          (rowCount != 1 && at.firstSystemValueColumn != kColumns))
        return false;
    }
    return true;
  };
  // `rowCount` was checked against kRows above, so the bound cannot wrap.
  for (std::uint32_t first = 0; first <= kRows - rowCount; ++first)
    for (std::uint32_t column = 0; column <= kColumns - columnCount; ++column) {
      if (!fits(first, column)) continue;
      for (std::uint32_t r = first; r < first + rowCount; ++r)
        mark(r, columnMask(columnCount, column), elementClass, interpolationMode);
      row = first;
      startColumn = column;
      return true;
    }
  return false;
}

}  // namespace orq::ddi

namespace orq::ddi {

namespace {

// One packed element of the signature being laid out again.
struct Element {
  std::string node;
  // All operands are kept as text, so those the repack leaves alone go back as they were read.
  std::vector<std::string> fields;
  std::uint32_t elementId = 0;
  std::uint32_t componentType = 0;
  std::uint32_t semanticKind = 0;
  std::uint32_t interpolationMode = 0;
  std::uint32_t rowCount = 0;
  std::uint32_t columnCount = 0;
  std::uint32_t startRow = 0;
  std::uint32_t startColumn = 0;
};

// False means malformed. An element without a row succeeds with `packed` false, and then only its
// node, fields and start row are filled in.
bool readElement(const ModuleEdits& edits, const std::string& node, Element& element, bool& packed) {
  element.node = node;
  if (!edits.get(node, element.fields) || element.fields.size() != field::fieldCount ||
      !value32(element.fields[field::startRow], element.startRow))
    return false;
  packed = element.startRow != kUnallocatedRow;
  if (!packed) return true;
  const std::vector<std::string>& f = element.fields;
  // The start column is bounded before it is subtracted from 4, and the last line keeps startRow +
  // rowCount from wrapping when the rows are listed.
  return value32(f[field::id], element.elementId) && value8(f[field::componentType], element.componentType) &&
         value8(f[field::kind], element.semanticKind) &&
         value8(f[field::interpolation], element.interpolationMode) &&
         value32(f[field::rows], element.rowCount) && value8(f[field::columns], element.columnCount) &&
         value8(f[field::startColumn], element.startColumn) && element.rowCount >= 1 &&
         element.rowCount <= ProjectedInputPacking::kRows && element.columnCount >= 1 &&
         element.startColumn <= 3 && element.columnCount <= 4 - element.startColumn &&
         element.rowCount <= kUnallocatedRow - element.startRow;
}

}  // namespace

// Works in two passes over one packing: system values are reserved first, then arbitrary elements
// are allocated around them. Elements without a row are skipped and stay unchanged. Edits are
// queued along the way, so after false the caller must not apply them.
bool repackProjectedInputSignature(ModuleEdits& edits, const std::vector<std::string>& elements,
                                   bool nativeLowPrecision) {
  // The view-ID state names inputs by their places: it follows the moves.
  SignatureFollower state;
  // This has to run before the first move is queued, and finish() after the last.
  if (!state.begin(MetadataIndex(edits))) return false;
  std::vector<Element> systemValues, arbitrary;
  std::set<std::uint32_t> systemRows;
  for (const std::string& node : elements) {
    Element element;
    bool packed = false;
    if (!readElement(edits, node, element, packed)) return false;
    if (!packed) continue;
    if (element.semanticKind == semantic::arbitrary) {
      arbitrary.push_back(std::move(element));
      continue;
    }
    // Counting stops one past the limit, which is enough for the check below to fail.
    for (std::uint32_t r = 0; r < element.rowCount && systemRows.size() <= ProjectedInputPacking::kRows; ++r)
      systemRows.insert(element.startRow + r);
    systemValues.push_back(std::move(element));
  }
  if (systemRows.size() > ProjectedInputPacking::kRows) return false;

  // System values close up to the top rows in their order; rows they share
  // stay shared.
  std::map<std::uint32_t, std::uint32_t> newRows;
  // The set is sorted and the size is taken before the insertion, so rows 2, 5 and 6 become 0, 1
  // and 2. Consecutive rows stay consecutive, which keeps an element of several rows in one block.
  for (std::uint32_t row : systemRows) newRows.emplace(row, static_cast<std::uint32_t>(newRows.size()));
  ProjectedInputPacking packing(nativeLowPrecision);
  for (Element& element : systemValues) {
    const std::uint32_t row = newRows.at(element.startRow);
    // Columns do not move, so two system values that overlap in a row make the repack fail here.
    if (!packing.reserve(row, element.startColumn, element.rowCount, element.columnCount,
                         element.componentType, element.interpolationMode, true))
      return false;
    element.fields[field::startRow] = "i32 " + decimal(row);
    edits.set(element.node, element.fields);
  }

  // Widest and most constrained first; IDs are unique, so the order is total.
  std::sort(arbitrary.begin(), arbitrary.end(), [](const Element& a, const Element& b) {
    const bool aFull = a.columnCount == 4, bFull = b.columnCount == 4;
    if (aFull != bFull) return aFull;
    if (a.interpolationMode != b.interpolationMode) return a.interpolationMode < b.interpolationMode;
    if (a.rowCount != b.rowCount) return a.rowCount > b.rowCount;
    if (a.columnCount != b.columnCount) return a.columnCount > b.columnCount;
    return a.elementId < b.elementId;
  });
  for (Element& element : arbitrary) {
    std::uint32_t row = 0, column = 0;
    // One element that fits nowhere fails the whole repack, as does an arbitrary element of a
    // 64-bit type.
    if (!packing.allocate(element.rowCount, element.columnCount, element.componentType,
                          element.interpolationMode, row, column))
      return false;
    element.fields[field::startRow] = "i32 " + decimal(row);
    element.fields[field::startColumn] = "i8 " + decimal(column);
    edits.set(element.node, element.fields);
  }
  return state.finish(edits);
}

// Commits only after the whole layout succeeds, so a failed one is dropped with the local edits.
bool repackProjectedInputSignature(ModuleText& model, const std::vector<std::string>& elements,
                                   bool nativeLowPrecision) {
  ModuleEdits edits(model);
  return repackProjectedInputSignature(edits, elements, nativeLowPrecision) && edits.commit();
}

// Repacks the entry's whole input signature, passing on whether the shader uses native low
// precision, since that decides if 16-bit and 32-bit inputs may share a row. An empty signature is
// declined.
bool repackInputSignatureModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  MetadataIndex metadata(model);
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  bool native = false;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs) ||
      inputs.empty() || !shaderNativeLowPrecision(model, entry.elements, native))
    return decline("the module has no input signature that reads");
  std::vector<std::string> nodes;
  for (const SignatureElement& input : inputs) nodes.push_back(input.node);
  ModuleEdits edits(model);
  if (!repackProjectedInputSignature(edits, nodes, native))
    return decline(
        "an input is malformed, the system values span more than 32 rows or collide, or an input fits "
        "nowhere");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
