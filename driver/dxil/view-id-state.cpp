// The view-ID state read into its tables, remapped as signatures change, and
// written back.
#include "driver/dxil/view-id-state.h"

#include <algorithm>

#include "driver/dxil/module-edits.h"

namespace orq::ddi {

namespace {

// Keeps the view-ID state, a flat list of words saying which output scalars depend on which input
// scalars, in step with signatures that a pass changes. Scalars are numbered row times 4 plus
// column. The words are read into bit matrices with inputs as rows and outputs as columns, a map
// from old to new scalar numbers moves those rows and columns, and the result is rendered into the
// same metadata node. The old signatures must be captured before the pass edits them:
// SignatureFollower does this in begin and applies the difference in finish. Geometry streams have
// their own path, followGeometryStream.
constexpr std::uint32_t kRowScalars = 4;
// A count past every scalar of a signature is no state of one, whatever
// the words that follow it.
constexpr std::uint32_t kMaxScalars = kSignatureRowLimit * kRowScalars;

// Rounds up to whole words: 0 scalars need 0 words, 32 need 1 and 33 need 2. The sum is widened so
// that it cannot wrap.
std::uint32_t wordsFor(std::uint32_t scalars) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(scalars) + 31) / 32);
}

// Walks the words of the state in the order they are written.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::uint32_t>& words) : words_(words) {}

  // Reads a scalar count. The bound keeps the sizes later computed from it small, and a refused
  // word is not consumed.
  bool count(std::uint32_t& value) {
    if (at_ >= words_.size() || words_[at_] > kMaxScalars) return false;
    value = words_[at_++];
    return true;
  }
  // The comparison is against what is left, which cannot underflow because at_ never passes the
  // end. Taking 0 words succeeds and empties the output.
  bool take(std::uint64_t n, std::vector<std::uint32_t>& out) {
    if (n > words_.size() - at_) return false;
    out.assign(words_.begin() + static_cast<ptrdiff_t>(at_),
               words_.begin() + static_cast<ptrdiff_t>(at_ + n));
    at_ += n;
    return true;
  }
  // The dimensions must be set before rowWords is called, since it takes no argument and works
  // from the matrix itself.
  bool matrix(std::uint32_t rows, std::uint32_t columns, ViewIdMatrix& m) {
    m.rows = rows;
    m.columns = columns;
    return take(static_cast<std::uint64_t>(rows) * m.rowWords(), m.words);
  }
  // A layout fits only if it uses up every word; leftovers are how readLayout notices that it
  // assumed the wrong one.
  bool done() const { return at_ == words_.size(); }

 private:
  // Held by reference: the vector must outlive the cursor.
  const std::vector<std::uint32_t>& words_;
  size_t at_ = 0;
};

// One set of outputs: its count, a view mask when there are masks, then one matrix row per input.
// With 8 inputs and 5 outputs that is 1 + 1 + 8 = 10 words, or 9 without the mask.
bool readOutputs(Cursor& cursor, std::uint32_t inputs, bool masks, ViewIdOutputs& outputs) {
  if (!cursor.count(outputs.count)) return false;
  if (masks && !cursor.take(wordsFor(outputs.count), outputs.viewMask)) return false;
  return cursor.matrix(inputs, outputs.count, outputs.inputs);
}

// Tries one layout, with or without view masks, and succeeds only when the words fit it exactly. A
// vertex shader with 4 inputs and 4 outputs has 1 + 1 + 1 + 4 = 7 words with masks and 6 without,
// so the length tells the two apart. The order of the parts must match renderViewIdTables.
bool readLayout(const std::vector<std::uint32_t>& words, ShaderStage stage, bool masks,
                ViewIdTables& tables) {
  Cursor cursor(words);
  tables.streams.assign(stage == ShaderStage::Geometry ? 4 : 1, ViewIdOutputs{});
  tables.patchOutputs.reset();
  tables.patchInputs.reset();
  if (!cursor.count(tables.inputs)) return false;
  for (ViewIdOutputs& stream : tables.streams)
    if (!readOutputs(cursor, tables.inputs, masks, stream)) return false;
  // These stages have a second set of outputs that depends on the same inputs, so it has the same
  // number of rows.
  if (stage == ShaderStage::Hull || stage == ShaderStage::Mesh) {
    tables.patchOutputs.emplace();
    if (!readOutputs(cursor, tables.inputs, masks, *tables.patchOutputs)) return false;
  } else if (stage == ShaderStage::Domain) {
    std::uint32_t patch = 0;
    tables.patchInputs.emplace();
    // Patch constants are inputs here: the matrix has a row for each of their scalars and the
    // ordinary outputs as columns, which is why the stream has to be read first.
    if (!cursor.count(patch) || !cursor.matrix(patch, tables.streams[0].count, *tables.patchInputs))
      return false;
  }
  tables.usesViewId = masks;
  return cursor.done();
}

// The counterpart of readOutputs. The number of matrix rows is not written, since a reader takes
// it from the input count; the two must therefore agree by the time of rendering.
void appendOutputs(const ViewIdOutputs& outputs, bool masks, std::vector<std::uint32_t>& words) {
  words.push_back(outputs.count);
  if (masks) words.insert(words.end(), outputs.viewMask.begin(), outputs.viewMask.end());
  words.insert(words.end(), outputs.inputs.words.begin(), outputs.inputs.words.end());
}

// A matrix whose rows moved: row i of the old one becomes row moved[i].
bool remapRows(ViewIdMatrix& m, const ScalarMap& moved, std::uint32_t rows) {
  ViewIdMatrix out{rows, m.columns, {}};
  const std::uint32_t width = m.rowWords();
  // New rows that no old row moves to stay zero, meaning no dependency.
  out.words.assign(static_cast<size_t>(rows) * width, 0);
  for (std::uint32_t i = 0; i < m.rows; ++i) {
    std::uint32_t to = i < moved.size() ? moved[i] : kNoScalar;
    // A removed input takes its whole row of dependencies with it. Rows past the end of the map
    // are treated the same way.
    if (to == kNoScalar) continue;
    if (to >= rows) return false;
    // Rows are copied, not merged, so the map must send kept rows to distinct places.
    std::copy_n(m.words.begin() + static_cast<ptrdiff_t>(i) * width, width,
                out.words.begin() + static_cast<ptrdiff_t>(to) * width);
  }
  m = std::move(out);
  return true;
}

// A bit set over scalars whose members moved.
bool remapBits(const std::vector<std::uint32_t>& bits, std::uint32_t count, const ScalarMap& moved,
               std::uint32_t newCount, std::vector<std::uint32_t>& out) {
  // Example: bit 3 with moved[3] = 35 and a new count of 40 gives two words, with bit 3 of the
  // second one set (35 / 32 = 1, 35 % 32 = 3).
  out.assign(wordsFor(newCount), 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!(bits[i / 32] >> (i % 32) & 1u)) continue;
    std::uint32_t to = i < moved.size() ? moved[i] : kNoScalar;
    if (to == kNoScalar) continue;
    if (to >= newCount) return false;
    out[to / 32] |= 1u << (to % 32);
  }
  return true;
}

// Moves output scalars. Each row is a bit set of its own, so it goes through remapBits and comes
// back with the word count of the new width. The matrix is replaced only once every row has moved.
bool remapColumns(ViewIdMatrix& m, const ScalarMap& moved, std::uint32_t columns) {
  ViewIdMatrix out{m.rows, columns, {}};
  const std::uint32_t width = m.rowWords();
  std::vector<std::uint32_t> row;
  for (std::uint32_t r = 0; r < m.rows; ++r) {
    std::vector<std::uint32_t> old(m.words.begin() + static_cast<ptrdiff_t>(r) * width,
                                   m.words.begin() + static_cast<ptrdiff_t>(r + 1) * width);
    if (!remapBits(old, m.columns, moved, columns, row)) return false;
    out.words.insert(out.words.end(), row.begin(), row.end());
  }
  m = std::move(out);
  return true;
}

// Moves the view mask and the matrix columns of one set together. After a false the set may be
// half changed and must be discarded.
bool remapOutputSet(ViewIdOutputs& outputs, bool masks, const ScalarMap& moved, std::uint32_t count) {
  if (masks) {
    std::vector<std::uint32_t> mask;
    if (!remapBits(outputs.viewMask, outputs.count, moved, count, mask)) return false;
    outputs.viewMask = std::move(mask);
  }
  // Must come after the mask is moved, which still needs the old count.
  outputs.count = count;
  return remapColumns(outputs.inputs, moved, count);
}

// An element without a row occupies no scalars, so the maps and counts leave it out.
bool allocated(const SignatureElement& element) {
  return element.startRow != kUnallocatedRow;
}

// Whether an allocated element lies inside the 32 rows of 4 columns.
bool placed(const SignatureElement& e) {
  // The sign of the start column is tested before it is cast to unsigned. An element starting at
  // column 2 may have 2 columns but not 3.
  return e.rows >= 1 && e.columns >= 1 && rowsInSignature(e.startRow, e.rows) && e.startColumn >= 0 &&
         e.startColumn < static_cast<std::int32_t>(kRowScalars) &&
         e.columns <= kRowScalars - static_cast<std::uint32_t>(e.startColumn);
}

// For an element at row 2, column 1, its row 1 and column 0 give (2 + 1) * 4 + 1 + 0 = 13.
std::uint32_t scalarAt(const SignatureElement& e, std::uint32_t row, std::uint32_t column) {
  return (e.startRow + row) * kRowScalars + static_cast<std::uint32_t>(e.startColumn) + column;
}

// Breaks the tie when the words fit both layouts. An entry point that does not read, or one
// without shader flags, counts as not using the view ID.
bool usesViewIdFlag(const MetadataIndex& metadata) {
  EntryPoint entry;
  EntryProperties properties;
  if (!readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties))
    return false;
  return !properties.shaderFlags.empty() &&
         (properties.shaderFlags.back() & shaderFlags({ShaderFlag::viewId})) != 0;
}

// The two results differ in size: the map has one entry per old scalar, while the count is that of
// the new signature.
bool signatureMap(const std::vector<SignatureElement>& before, const std::vector<SignatureElement>& after,
                  ScalarMap& moved, std::uint32_t& count) {
  return signatureScalars(after, count) && signatureScalarMap(before, after, moved);
}

}  // namespace

// Positions outside the matrix read as no dependency.
bool ViewIdMatrix::test(std::uint32_t row, std::uint32_t column) const {
  return row < rows && column < columns && (words[row * rowWords() + column / 32] >> (column % 32) & 1u);
}

// A position outside the matrix is silently ignored, so a caller that needs to know checks the
// range first.
void ViewIdMatrix::set(std::uint32_t row, std::uint32_t column) {
  if (row < rows && column < columns) words[row * rowWords() + column / 32] |= 1u << (column % 32);
}

bool readViewIdTables(const MetadataIndex& metadata, ShaderStage stage, ViewIdTables& tables) {
  tables = ViewIdTables{};
  ViewIdState state;
  if (!readViewIdState(metadata, state)) return false;
  std::vector<std::uint32_t> words(state.words.size());
  for (size_t i = 0; i < words.size(); ++i) value32(state.words[i], words[i]);
  // The masks are known to be there or not from the length alone unless
  // every set of outputs is empty; the shader flags then decide.
  ViewIdTables with, without;
  bool withMasks = readLayout(words, stage, true, with);
  bool withoutMasks = readLayout(words, stage, false, without);
  // The words {4, 0} of a vertex shader fit both ways: a mask for 0 outputs takes no words, and
  // neither does a matrix with 0 columns.
  if (withMasks && withoutMasks) {
    withMasks = usesViewIdFlag(metadata);
  } else if (!withMasks && !withoutMasks) {
    return false;
  }
  tables = std::move(withMasks ? with : without);
  // Set after the move above, which replaces the whole record. The node is where the rendered
  // words go back.
  tables.node = std::move(state.node);
  return true;
}

std::string renderViewIdTables(const ViewIdTables& tables) {
  std::vector<std::uint32_t> words{tables.inputs};
  for (const ViewIdOutputs& stream : tables.streams) appendOutputs(stream, tables.usesViewId, words);
  if (tables.patchOutputs) appendOutputs(*tables.patchOutputs, tables.usesViewId, words);
  if (tables.patchInputs) {
    // This row count is written out because it is the number of patch-constant scalars, not the
    // input count at the front.
    words.push_back(tables.patchInputs->rows);
    words.insert(words.end(), tables.patchInputs->words.begin(), tables.patchInputs->words.end());
  }
  std::vector<std::string> texts;
  texts.reserve(words.size());
  // Words are printed as signed values: one with just the top bit set becomes "i32 -2147483648".
  for (std::uint32_t word : words) texts.push_back("i32 " + std::to_string(static_cast<std::int32_t>(word)));
  return renderViewIdWords(texts);
}

// Gives one past the highest scalar in use, so gaps below it are counted too: a single element at
// row 1 with 3 columns from column 0 ends at scalar 6 and gives 7.
bool signatureScalars(const std::vector<SignatureElement>& elements, std::uint32_t& count) {
  count = 0;
  for (const SignatureElement& e : elements) {
    if (!allocated(e)) continue;
    if (!placed(e)) return false;
    count = std::max(count, scalarAt(e, e.rows - 1, e.columns - 1) + 1);
  }
  return true;
}

// Pairs old and new elements by their metadata node, not by position, so elements may be reordered
// freely. An element that moves from row 1 to row 2 maps scalar 4 to 8. Old scalars in gaps, or of
// removed or unallocated elements, keep kNoScalar.
bool signatureScalarMap(const std::vector<SignatureElement>& before,
                        const std::vector<SignatureElement>& after, ScalarMap& moved) {
  std::uint32_t count = 0;
  if (!signatureScalars(before, count)) return false;
  moved.assign(count, kNoScalar);
  for (const SignatureElement& old : before) {
    if (!allocated(old)) continue;
    auto now = std::find_if(after.begin(), after.end(),
                            [&](const SignatureElement& e) { return e.node == old.node; });
    if (now == after.end() || !allocated(*now)) continue;
    if (!placed(*now)) return false;
    // Only the part both shapes share is mapped: scalars cut off by a smaller shape are dropped,
    // and those a larger one adds start without dependencies.
    const std::uint32_t rows = std::min(old.rows, now->rows), columns = std::min(old.columns, now->columns);
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t c = 0; c < columns; ++c) moved[scalarAt(old, r, c)] = scalarAt(*now, r, c);
  }
  return true;
}

// Every set of outputs has one row per input, so all of them move along with the count. The
// patchInputs matrix is left alone, as its rows are patch constants.
bool remapViewIdInputs(ViewIdTables& tables, const ScalarMap& moved, std::uint32_t count) {
  for (ViewIdOutputs& stream : tables.streams)
    if (!remapRows(stream.inputs, moved, count)) return false;
  if (tables.patchOutputs && !remapRows(tables.patchOutputs->inputs, moved, count)) return false;
  tables.inputs = count;
  return true;
}

bool remapViewIdOutputs(ViewIdTables& tables, size_t stream, const ScalarMap& moved, std::uint32_t count) {
  if (stream >= tables.streams.size()) return false;
  // The columns of this matrix are the outputs of stream 0 and have to move with them.
  if (stream == 0 && tables.patchInputs && !remapColumns(*tables.patchInputs, moved, count)) return false;
  return remapOutputSet(tables.streams[stream], tables.usesViewId, moved, count);
}

// Patch constants are columns where the stage writes them and rows where it reads them. A stage
// with neither table gives false, so callers test for one first.
bool remapViewIdPatchConstants(ViewIdTables& tables, const ScalarMap& moved, std::uint32_t count) {
  if (tables.patchOutputs) return remapOutputSet(*tables.patchOutputs, tables.usesViewId, moved, count);
  if (tables.patchInputs) return remapRows(*tables.patchInputs, moved, count);
  return false;
}

bool readSignatureSnapshot(const MetadataIndex& metadata, const EntryPoint& entry,
                           SignatureSnapshot& snapshot) {
  return readSignature(metadata, entry, SignatureKind::input, snapshot.inputs) &&
         readSignature(metadata, entry, SignatureKind::output, snapshot.outputs) &&
         readSignature(metadata, entry, SignatureKind::patchConstant, snapshot.patchConstants);
}

namespace {

// The state's tables for the entry's signatures as `metadata` shows them,
// moved from the snapshot `before`.
bool followedSignatures(const MetadataIndex& metadata, ShaderStage stage, const SignatureSnapshot& before,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extraInputToOutput,
                        ViewIdTables& tables) {
  EntryPoint entry;
  SignatureSnapshot now;
  if (!readViewIdTables(metadata, stage, tables) || !readEntryPoint(metadata, entry) ||
      !readSignatureSnapshot(metadata, entry, now))
    return false;

  ScalarMap moved;
  std::uint32_t count = 0;
  // Inputs and outputs move independently, rows here and columns below, but both must be done
  // before the extra pairs are applied.
  if (!signatureMap(before.inputs, now.inputs, moved, count) || !remapViewIdInputs(tables, moved, count))
    return false;
  if (!signatureMap(before.outputs, now.outputs, moved, count)) return false;
  if (stage == ShaderStage::Geometry) {
    // Streams split the outputs; only a pass that knows them can move them.
    for (std::uint32_t i = 0; i < moved.size(); ++i)
      if (moved[i] != kNoScalar && moved[i] != i) return false;
  } else if (!remapViewIdOutputs(tables, 0, moved, count)) {
    return false;
  }
  if (tables.patchOutputs || tables.patchInputs) {
    if (!signatureMap(before.patchConstants, now.patchConstants, moved, count) ||
        !remapViewIdPatchConstants(tables, moved, count))
      return false;
  }
  // The pairs use the new scalar numbers: {5, 9} marks output 9 as depending on input 5. The range
  // is checked here because set would drop a bad pair without notice.
  for (auto [input, output] : extraInputToOutput) {
    if (input >= tables.inputs || output >= tables.streams[0].count) return false;
    tables.streams[0].inputs.set(input, output);
  }
  return true;
}

}  // namespace

// Compares the signatures seen through the edits with the earlier snapshot. A module without the
// state has nothing to update and succeeds; on failure no edit is made here.
bool followSignatures(ModuleEdits& edits, ShaderStage stage, const SignatureSnapshot& before,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extraInputToOutput) {
  MetadataIndex metadata(edits);
  if (!metadata.has("!dx.viewIdState")) return true;
  ViewIdTables tables;
  if (!followedSignatures(metadata, stage, before, extraInputToOutput, tables)) return false;
  edits.set(tables.node, {renderViewIdTables(tables)});
  return true;
}

// Finds the stage by its two-letter prefix in stageInfo, whose order is that of the enumeration. A
// kind not listed there gives false and leaves the stage as it was.
bool shaderModelStage(const MetadataIndex& metadata, ShaderStage& stage) {
  ShaderModel model;
  if (!readShaderModel(metadata, model)) return false;
  for (std::uint32_t index = 0; index < kShaderStageCount; ++index)
    if (model.kind == stageInfo[index].name) {
      stage = static_cast<ShaderStage>(index);
      return true;
    }
  return false;
}

bool SignatureFollower::begin(const ModuleText& model) {
  return begin(MetadataIndex(model));
}

bool SignatureFollower::begin(const MetadataIndex& metadata) {
  // Without the state the follower stays inactive: begin then succeeds even if the stage or
  // signatures would not read, and finish does nothing.
  active_ = metadata.has("!dx.viewIdState");
  if (!active_) return true;
  EntryPoint entry;
  return shaderModelStage(metadata, stage_) && readEntryPoint(metadata, entry) &&
         readSignatureSnapshot(metadata, entry, before_);
}

// Elements are matched by node, so a pass that gives one a new node must report it between begin
// and finish. Otherwise the old element would look removed and lose its dependencies.
void SignatureFollower::renamed(SignatureKind kind, const std::string& from, const std::string& to) {
  std::vector<SignatureElement>& list = kind == SignatureKind::input    ? before_.inputs
                                        : kind == SignatureKind::output ? before_.outputs
                                                                        : before_.patchConstants;
  for (SignatureElement& element : list)
    if (element.node == from) element.node = to;
}

// Call this once the signature edits are complete, since the new positions are read from them.
bool SignatureFollower::finish(
    ModuleEdits& edits,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& extraInputToOutput) const {
  return !active_ || followSignatures(edits, stage_, before_, extraInputToOutput);
}

// The output stream an element's properties give (tag 0), 0 without one.
bool outputStream(const MetadataIndex& metadata, const std::string& properties, std::uint32_t& stream) {
  stream = 0;
  if (properties == "null") return true;
  std::vector<std::string> items;
  if (!metadata.get(properties, items) || items.size() % 2 != 0) return false;
  // The items are tag and value in turn. For {0, 2, 3, 1} tag 0 gives stream 2, and the value of
  // tag 3 is not read.
  for (size_t k = 0; k < items.size(); k += 2) {
    std::uint32_t tag = 0;
    if (!value32(items[k], tag) || (tag == 0 && !value32(items[k + 1], stream))) return false;
  }
  return true;
}

// The outputs of one geometry stream, whose rows the stream's own part of
// the view-ID state counts.
bool streamOutputs(const MetadataIndex& metadata, std::uint32_t stream,
                   std::vector<SignatureElement>& elements) {
  EntryPoint entry;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::output, elements))
    return false;
  // The predicate cannot stop the erase early, so a failure is remembered here; the list is then
  // not to be used.
  bool good = true;
  std::erase_if(elements, [&](const SignatureElement& element) {
    std::uint32_t at = 0;
    good = good && outputStream(metadata, element.properties, at);
    return at != stream;
  });
  return good;
}

// The rasterized stream's part of a geometry shader's view-ID state follows
// the outputs the pass added.
namespace {

// The state's tables with one geometry stream's outputs moved from `before`
// to `after`.
bool followedGeometryStream(const MetadataIndex& metadata, std::uint32_t stream,
                            const std::vector<SignatureElement>& before,
                            const std::vector<SignatureElement>& after, ViewIdTables& tables) {
  ScalarMap moved;
  // The map and the count are relative to this one stream, so both element lists must hold its
  // outputs alone, as streamOutputs gives them.
  std::uint32_t count = 0;
  return readViewIdTables(metadata, ShaderStage::Geometry, tables) && signatureScalars(after, count) &&
         signatureScalarMap(before, after, moved) && remapViewIdOutputs(tables, stream, moved, count);
}

}  // namespace

bool followGeometryStream(ModuleEdits& edits, std::uint32_t stream,
                          const std::vector<SignatureElement>& before) {
  const MetadataIndex metadata(edits);
  if (!metadata.has("!dx.viewIdState")) return true;
  std::vector<SignatureElement> after;
  return streamOutputs(metadata, stream, after) &&
         followGeometryStream(metadata, edits, stream, before, after);
}

// For a caller that already has the new outputs: the metadata supplies just the state, and the
// signature is not read again.
bool followGeometryStream(const MetadataIndex& metadata, ModuleEdits& edits, std::uint32_t stream,
                          const std::vector<SignatureElement>& before,
                          const std::vector<SignatureElement>& after) {
  if (!metadata.has("!dx.viewIdState")) return true;
  ViewIdTables tables;
  if (!followedGeometryStream(metadata, stream, before, after, tables)) return false;
  edits.set(tables.node, {renderViewIdTables(tables)});
  return true;
}

}  // namespace orq::ddi
