// Carrying a driver-generated geometry shader (the projection module) into
// an application's geometry shader: its globals and clashing types are
// renamed, its attribute groups renumbered past the application's, its
// metadata copied with everything it reaches, and its entry function becomes
// the internal @orq.gs.project, which reads the captured vertices from a
// ring of records instead of the input signature. Internal to the geometry
// composition pass, which owns both modules for the length of one call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi {

/// One element of a signature as the composition reads it.
struct Element {
  std::uint32_t id = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t startRow = 0;
  std::uint32_t startColumn = 0;
  std::uint32_t componentType = 0;
  std::uint32_t stream = 0;
  /// Dword offset of the element in the capture record.
  std::uint32_t offset = 0;
  std::string name;
  std::vector<std::uint32_t> semanticIndices;
};

using Elements = std::map<std::uint32_t, Element>;

/// One captured output row of the application shader.
struct CaptureRow {
  std::uint32_t row = 0;
  std::uint32_t startColumn = 0;
  /// Dword offset of the row in the capture record.
  std::uint32_t offset = 0;
  std::uint32_t columns = 0;
  std::uint32_t componentType = 0;
};

/// The function a define, declare or call line names: from its first "@"
/// up to the "(" after it; empty when either is missing.
std::string_view functionName(std::string_view line);

/// Function names ("@f") to the line that declares or defines each.
using FunctionLines = std::map<std::string, std::string_view, std::less<>>;

/// What the import reads of the composition: the two modules and the
/// application shader's layout facts.
struct ProjectionImportInputs {
  /// The application module's edits (metadata copies land here).
  ModuleEdits* geometry = nullptr;
  const ModuleText* projection = nullptr;
  /// The application's type names to their trimmed definition lines.
  const std::map<std::string, std::string, std::less<>>* geometryTypes = nullptr;
  /// The functions the application declares or defines, with their lines
  /// (which outlive the import); the import adds its own.
  FunctionLines* declared = nullptr;
  /// One past the application's highest attribute group.
  std::uint32_t attributeOffset = 0;
  /// The projection entry function, with its "@".
  std::string projectionEntry;
  const Elements* projectionInputs = nullptr;
  /// The capture rows sorted by row, then column.
  const std::vector<CaptureRow>* captureRows = nullptr;
  std::uint32_t recordSize = 0;
  /// Vertices of one output primitive: 1, 2 or 3.
  std::uint32_t primitiveSize = 0;
  /// "[N*T x i32]".
  std::string ringType;
};

/// The import's texts for the composition to place, and its naming state.
class ProjectionImport {
 public:
  explicit ProjectionImport(ProjectionImportInputs inputs) : in_(std::move(inputs)) {}

  /// Names the projection module's globals and the types that clash with
  /// the application's. False for a global line without " = ", a repeated
  /// global, a clashing "%dx.types." type or a new name the application
  /// already defines.
  bool buildRenameMap();
  /// "%orq.gs." and the next number of the counter the whole composition
  /// shares.
  std::string freshValue();
  /// The text with every renamed global or type replaced.
  std::string renameSymbols(std::string_view text) const;
  /// The text with every attribute-group reference moved past the
  /// application's; empty when a number does not fit 32 bits.
  std::string shiftAttributeGroups(std::string_view text) const;
  /// The line with every numbered metadata reference replaced by its copy
  /// in the application module; false when a copy cannot be made.
  bool remapMetadataReferences(std::string_view line, std::string& out);
  /// The operand as it reads in the application module: a numbered node is
  /// copied once with all it reaches, anything else renamed. Empty when a
  /// node is missing or does not read.
  std::string importMetadata(std::string_view operand);

  /// The CBV the projection's handles name, and the id its copy gets.
  void setConstantBuffer(std::uint32_t projectionId, std::uint32_t newId) {
    hasConstantBuffer_ = true;
    projectionCbvId_ = projectionId;
    newCbvId_ = newId;
  }

  /// Moves the projection entry's stack allocations into parameters of the
  /// projection function, whose storage the application entry provides.
  bool hoistScratch();
  /// Writes @orq.gs.project and the type, declaration and attribute blocks.
  bool writeProjectionFunction();

  /// ", T* %orq.gs.scratch.k" per allocation, for parameter lists.
  const std::string& scratchParameters() const { return scratchParameters_; }
  /// ", T* %orq.gs.scratch.storage.k" per allocation, for calls from the
  /// application entry.
  const std::string& scratchArguments() const { return scratchArguments_; }
  /// The allocations that back the scratch parameters.
  const std::string& scratchStorage() const { return scratchStorage_; }
  const std::string& typeBlock() const { return typeBlock_; }
  const std::string& declarationBlock() const { return declarationBlock_; }
  const std::string& attributeBlock() const { return attributeBlock_; }
  const std::string& projectionFunction() const { return function_; }

 private:
  struct Scratch {
    std::string type;
    std::uint32_t number = 0;
  };

  std::string importNode(std::string_view reference, std::uint32_t depth);
  std::string importOperand(std::string_view operand, std::uint32_t depth);
  bool translateInputLoad(const DxilCall& call);
  bool writeBodyLine(std::string_view line);
  void emit(std::string_view text);

  ProjectionImportInputs in_;
  std::map<std::string, std::string, std::less<>> renames_;
  std::map<std::string, std::string, std::less<>> metadata_;
  std::map<std::string, Scratch, std::less<>> scratch_;
  std::uint32_t counter_ = 0;
  bool hasConstantBuffer_ = false;
  std::uint32_t projectionCbvId_ = 0;
  std::uint32_t newCbvId_ = 0;
  std::string scratchParameters_, scratchArguments_, scratchStorage_;
  std::string typeBlock_, declarationBlock_, attributeBlock_, function_;
};

}  // namespace orq::ddi
