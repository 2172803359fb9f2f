// Where input elements go in the 32 rows of 4 columns of a signature when a
// pass adds elements or lays the signature out again: the occupancy map of
// the packing rules, and the repacking of a grown input signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wsl/winadapter.h"
#include "driver/dxil/module-text.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::ddi {

class ModuleEdits;

/// The occupancy of a signature's rows. A row holds elements of one width
/// class and one interpolation mode; an element that matches neither closes
/// the row to later ones; new elements sit left of the row's system values,
/// and an element of several rows never shares a row with a system value.
/// Rows and columns are searched upwards, first fit wins.
class ProjectedInputPacking {
 public:
  static constexpr std::uint32_t kRows = D3D12_PS_INPUT_REGISTER_COUNT;
  static constexpr std::uint32_t kColumns = D3D12_PS_INPUT_REGISTER_COMPONENTS;

  explicit ProjectedInputPacking(bool nativeLowPrecision = false) : nativeLowPrecision_(nativeLowPrecision) {}

  /// Marks an element's own place as used; false (rows before a taken one
  /// keep their marks) when the place leaves the rows or a column is taken.
  /// A class or mode mismatch only closes the row to new elements.
  bool reserve(std::uint32_t row, std::uint32_t startColumn, std::uint32_t rowCount,
               std::uint32_t columnCount, std::uint32_t componentType, std::uint32_t interpolationMode,
               bool systemValue);
  /// Finds and marks the first place for a new arbitrary element; false,
  /// with nothing changed, when there is none or the element packs with
  /// nothing (64-bit types).
  bool allocate(std::uint32_t rowCount, std::uint32_t columnCount, std::uint32_t componentType,
                std::uint32_t interpolationMode, std::uint32_t& row, std::uint32_t& startColumn);

 private:
  struct Row {
    std::uint32_t usedColumns = 0;
    std::uint32_t widthClass = 0;
    std::uint32_t interpolation = 0;
    std::uint32_t firstSystemValueColumn = kColumns;
    bool shareable = true;
  };
  std::uint32_t widthClass(std::uint32_t componentType) const;
  void mark(std::uint32_t row, std::uint32_t mask, std::uint32_t widthClass, std::uint32_t interpolationMode);

  std::array<Row, kRows> rows_{};
  bool nativeLowPrecision_;
};

/// Lays the input signature listed by `elements` (element node names) out
/// again by the packing rules: system values keep their columns and their
/// relative rows and move to the top, every other packed element gets a new
/// place, four-column and most constrained first. Only the start rows and
/// columns change; the view-ID state's input rows follow the elements. The
/// elements are read as the edits leave them and rewritten through them.
/// False when an element is malformed, the system values span more than 32
/// rows or collide, or an element fits nowhere; the caller then drops the
/// edits.
bool repackProjectedInputSignature(ModuleEdits& edits, const std::vector<std::string>& elements,
                                   bool nativeLowPrecision);
/// The same applied to a model at once: false, with the model as it was,
/// when the signature does not repack.
bool repackProjectedInputSignature(ModuleText& model, const std::vector<std::string>& elements,
                                   bool nativeLowPrecision);

/// The pass that repacks the entry's input signature; declines when the
/// signature does not read or does not repack.
bool repackInputSignatureModule(std::string_view module, std::string& out);

}  // namespace orq::ddi
