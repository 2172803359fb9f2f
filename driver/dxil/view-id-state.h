// The view-ID state as the tables it encodes, so that a pass which adds,
// moves, widens or removes signature elements keeps "!dx.viewIdState" in
// step with the signatures: the validator recomputes the state from the
// signatures and refuses a module whose stored state differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

class ModuleEdits;

/// A map of scalars (row * 4 + column) from an old signature to a new one:
/// entry i is the new scalar of old scalar i, or kNoScalar when it has gone.
inline constexpr std::uint32_t kNoScalar = 0xFFFFFFFFu;
using ScalarMap = std::vector<std::uint32_t>;

/// One bit matrix of the state: bit c of row r says that column scalar c
/// depends on row scalar r. Each row holds (columns + 31) / 32 words.
struct ViewIdMatrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<std::uint32_t> words;

  std::uint32_t rowWords() const { return (columns + 31) / 32; }
  bool test(std::uint32_t row, std::uint32_t column) const;
  void set(std::uint32_t row, std::uint32_t column);
};

/// The scalars of one set of outputs (a stream, or the patch-constant or
/// primitive outputs of hull and mesh shaders): their count, the outputs
/// that depend on the view index (present when the shader reads it) and the
/// inputs each output depends on.
struct ViewIdOutputs {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> viewMask;
  ViewIdMatrix inputs;  // rows: input scalars, columns: these outputs
};

/// The whole state, laid out by stage.
struct ViewIdTables {
  /// The node "!dx.viewIdState" names.
  std::string node;
  /// The state carries the view-dependence masks.
  bool usesViewId = false;
  std::uint32_t inputs = 0;
  /// One stream, or four for a geometry shader.
  std::vector<ViewIdOutputs> streams;
  /// Hull and mesh shaders: the patch-constant (mesh: primitive) outputs.
  std::optional<ViewIdOutputs> patchOutputs;
  /// Domain shaders: which stream-0 outputs each patch-constant input feeds.
  std::optional<ViewIdMatrix> patchInputs;
};

/// Reads "!dx.viewIdState" of a module of the given stage, whose shader
/// flags say whether the masks are present when the lengths leave it open.
/// False when the module has none or its words do not make the stage's
/// tables exactly.
bool readViewIdTables(const MetadataIndex& metadata, ShaderStage stage, ViewIdTables& tables);
/// The one element of the state node: "[N x i32] [i32 a, ...]".
std::string renderViewIdTables(const ViewIdTables& tables);

/// One past the last scalar that an allocated element covers: the count the
/// state must hold for the signature. False for an element whose place
/// leaves the 32 rows of 4 columns.
bool signatureScalars(const std::vector<SignatureElement>& elements, std::uint32_t& count);
/// Where the scalars of `before` went in `after`, elements matched by id:
/// a scalar of an element that lost its place, its row or its column is
/// gone, and scalars the map does not reach are new. Sizes the map to the
/// old count. False as for signatureScalars.
bool signatureScalarMap(const std::vector<SignatureElement>& before,
                        const std::vector<SignatureElement>& after, ScalarMap& moved);

/// Moves the input scalars of every table to their new places; the state
/// then holds `count` inputs, and new ones depend on nothing. False when the
/// map names a scalar at or past `count`.
bool remapViewIdInputs(ViewIdTables& tables, const ScalarMap& moved, std::uint32_t count);
/// The same for the outputs of one stream (a domain shader's patch-constant
/// table follows stream 0).
bool remapViewIdOutputs(ViewIdTables& tables, size_t stream, const ScalarMap& moved, std::uint32_t count);
/// The same for the patch-constant outputs of a hull or mesh shader, or the
/// patch-constant inputs of a domain shader.
bool remapViewIdPatchConstants(ViewIdTables& tables, const ScalarMap& moved, std::uint32_t count);

/// The signatures of an entry as a pass found them, for followSignatures.
struct SignatureSnapshot {
  std::vector<SignatureElement> inputs, outputs, patchConstants;
};
bool readSignatureSnapshot(const MetadataIndex& metadata, const EntryPoint& entry,
                           SignatureSnapshot& snapshot);

/// Rewrites "!dx.viewIdState" in `edits` for the entry's signatures as the
/// edits leave them, from the snapshot taken before the pass changed them:
/// every scalar keeps its dependencies at its new place. `extra` may add the
/// dependencies the pass's own code creates, between the new scalars. True,
/// changing nothing, when the module has no state; false when the state or
/// a signature does not read, or for the outputs of a geometry shader
/// (whose streams a pass remaps itself).
bool followSignatures(ModuleEdits& edits, ShaderStage stage, const SignatureSnapshot& before,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extraInputToOutput = {});

/// The stage the module's shader model names, for passes that are given
/// only the module; false for a library or a kind that names no stage.
bool shaderModelStage(const MetadataIndex& metadata, ShaderStage& stage);

/// followSignatures for a pass given only the module: begin() takes the
/// snapshot before the pass moves signature rows, finish() rewrites the
/// state after. Both do nothing for a module without a state; begin() is
/// false when the stage or the signatures do not read.
class SignatureFollower {
 public:
  bool begin(const ModuleText& model);
  /// The same from the metadata as a pass's edits leave it.
  bool begin(const MetadataIndex& metadata);
  /// The pass put the element of node `from` under the new node `to` in
  /// the signature `kind`.
  void renamed(SignatureKind kind, const std::string& from, const std::string& to);
  /// followSignatures from the snapshot, the new state written into `edits`.
  bool finish(ModuleEdits& edits,
              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extraInputToOutput = {}) const;

 private:
  bool active_ = false;
  ShaderStage stage_{};
  SignatureSnapshot before_;
};

/// The output stream an element's properties give (tag 0), 0 without one;
/// false when the properties do not read. Read from MetadataIndex(edits),
/// the properties may be a node the edits add.
bool outputStream(const MetadataIndex& metadata, const std::string& properties, std::uint32_t& stream);
/// The output elements of one stream of a geometry shader, whose rows that
/// stream's own part of the view-ID state counts.
bool streamOutputs(const MetadataIndex& metadata, std::uint32_t stream,
                   std::vector<SignatureElement>& elements);
/// The view-ID state of one geometry stream follows the outputs the edits
/// added to it or moved (`before`: that stream's outputs as they were, read
/// before the edits): the stream's outputs are read as the edits leave them
/// and the new state goes into `edits`. True, changing nothing, for a
/// module without a state.
bool followGeometryStream(ModuleEdits& edits, std::uint32_t stream,
                          const std::vector<SignatureElement>& before);
/// The same for a pass that knows the stream's outputs as its edits leave
/// them (`after`); `metadata` holds the state.
bool followGeometryStream(const MetadataIndex& metadata, ModuleEdits& edits, std::uint32_t stream,
                          const std::vector<SignatureElement>& before,
                          const std::vector<SignatureElement>& after);

}  // namespace orq::ddi
