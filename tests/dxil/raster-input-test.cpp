// The packing rules as a property over random signatures, the repacking of
// a grown signature, and the raster-input plan, projection and rebinding on
// a pixel shader that reads barycentrics and one input at each vertex.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/passes/raster-input-projection.h"
#include "oracle/llvm-oracle.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

// These are the component type numbers that the element tuples carry as text, so kF32 is the "i8
// 9" seen in the metadata strings further down.
constexpr std::uint32_t kF32 = 9, kF16 = 8, kU32 = 5, kI64 = 6;

using test::replaced;

TEST(InputPacking, PlacesByFirstFitWithinTheRowRules) {
  // Each step: reserve (system value or not) or allocate, and the place or
  // the failure it gives.
  struct Step {
    // True calls reserve with the given place. False calls allocate, which ignores row, column and
    // system here and chooses the place itself.
    bool reserve;
    std::uint32_t row, column, rows, columns, type, mode;
    bool system, ok;
    // Only allocation steps read these. Reservations leave them at zero and are judged by ok
    // alone.
    std::uint32_t wantRow = 0, wantColumn = 0;
  };
  // The steps of a case share one packing, so their order matters. In the case left of a system
  // value, the three-column element fills row 0 up to the reserved column 3 and the four-column
  // one needs the empty row 1. The two-row element then skips row 2, where another system value
  // sits, and lands on row 3. In the last case the 32-row request fails because row 0 is already
  // taken, not because 32 rows are too many.
  const struct {
    const char* name;
    bool native;
    std::vector<Step> steps;
  } cases[] = {
      {"first fit, then a new row for another mode",
       false,
       {{false, 0, 0, 1, 3, kF32, 2, false, true, 0, 0},
        {false, 0, 0, 1, 1, kF32, 2, false, true, 0, 3},
        {false, 0, 0, 1, 1, kF32, 1, false, true, 1, 0}}},
      {"a reserved pair leaves column 2",
       false,
       {{true, 0, 0, 1, 2, kF32, 2, false, true}, {false, 0, 0, 1, 1, kF32, 2, false, true, 0, 2}}},
      {"16-bit apart from 32-bit only with native low precision",
       true,
       {{true, 0, 0, 1, 1, kF32, 2, false, true}, {false, 0, 0, 1, 1, kF16, 2, false, true, 1, 0}}},
      {"16-bit joins 32-bit without it",
       false,
       {{true, 0, 0, 1, 1, kF32, 2, false, true}, {false, 0, 0, 1, 1, kF16, 2, false, true, 0, 1}}},
      {"left of a system value, one row only",
       false,
       {{true, 0, 3, 1, 1, kU32, 1, true, true},
        {false, 0, 0, 1, 3, kU32, 1, false, true, 0, 0},
        {true, 2, 3, 1, 1, kU32, 1, true, true},
        {false, 0, 0, 1, 4, kU32, 1, false, true, 1, 0},
        {false, 0, 0, 2, 1, kU32, 1, false, true, 3, 0}}},
      {"a system value at column 0 closes its row",
       false,
       {{true, 0, 0, 1, 1, kU32, 1, true, true}, {false, 0, 0, 1, 1, kU32, 1, false, true, 1, 0}}},
      {"64-bit reserves and closes, never allocates",
       false,
       {{true, 0, 0, 1, 2, kI64, 1, false, true},
        {false, 0, 0, 1, 1, kI64, 1, false, false},
        {false, 0, 0, 1, 1, kU32, 1, false, true, 1, 0}}},
      {"overlaps and rows past 32 fail",
       false,
       {{true, 0, 0, 1, 2, kF32, 2, false, true},
        {true, 0, 1, 1, 1, kF32, 2, false, false},
        {true, 30, 0, 3, 1, kF32, 2, false, false},
        {false, 0, 0, 33, 1, kF32, 2, false, false},
        {false, 0, 0, 0, 1, kF32, 2, false, false},
        {false, 0, 0, 1, 5, kF32, 2, false, false},
        {false, 0, 0, 32, 1, kF32, 3, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectedInputPacking packing(c.native);
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      // No row or column can be 99, so the value shows whether allocate wrote to its outputs. A
      // failed allocation must leave both untouched.
      std::uint32_t row = 99, column = 99;
      const bool ok = s.reserve
                          ? packing.reserve(s.row, s.column, s.rows, s.columns, s.type, s.mode, s.system)
                          : packing.allocate(s.rows, s.columns, s.type, s.mode, row, column);
      EXPECT_EQ(ok, s.ok) << "step " << k;
      // A reservation returns no place, so there is nothing more to compare.
      if (s.reserve) continue;
      EXPECT_EQ(row, s.ok ? s.wantRow : 99u) << "step " << k;
      EXPECT_EQ(column, s.ok ? s.wantColumn : 99u) << "step " << k;
    }
  }
}

// Over random signatures: every allocated place stays inside the rows,
// keeps the element's columns, never overlaps another element and obeys the
// row rules against everything placed before it.
TEST(InputPacking, PlacedElementsNeverOverlapAndKeepTheirColumns) {
  // The seed differs on each run, so different signatures are tried over time. To replay a
  // failure, put the seed from its trace here in place of the random one.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::uint32_t types[] = {kF32, kU32, kF16, kI64};
  for (int round = 0; round < 300; ++round) {
    const bool native = random() & 1;
    ProjectedInputPacking packing(native);
    struct Cell {
      bool used = false, system = false;
      std::uint32_t type = 0, mode = 0;
    };
    // The test keeps its own map of the 32 rows by 4 columns, filled only from accepted calls. The
    // packing is thus checked against its answers and not against its internal state.
    Cell cells[32][4];
    // Elements may share a row only when their classes match. 64-bit has a class of its own, and
    // 16-bit parts from 32-bit only with native low precision; without it both give 32.
    auto widthClass = [&](std::uint32_t type) {
      return type == kI64 ? 0u : type == kF16 && native ? 16u : 32u;
    };
    for (int n = 0; n < 40; ++n) {
      // The inner draw picks the modulus. Three times in four it is 1, which gives a single row,
      // and otherwise the element gets 1 to 4 rows. Mostly short elements let the rows fill up
      // with neighbours instead of running out early.
      const std::uint32_t rows = 1 + random() % (random() % 4 == 0 ? 4 : 1), columns = 1 + random() % 4;
      const std::uint32_t type = types[random() % 4], mode = 1 + random() % 3;
      if (random() % 3 == 0) {
        // The place is drawn without regard to the element's size, so row 31 with 4 rows or column
        // 3 with 2 columns comes up too. Such a reservation has to be refused, and a refusal
        // leaves the map as it was.
        const std::uint32_t row = random() % 32, column = random() % 4;
        const bool system = random() & 1;
        if (!packing.reserve(row, column, rows, columns, type, mode, system)) continue;
        for (std::uint32_t r = row; r < row + rows; ++r)
          for (std::uint32_t c = column; c < column + columns; ++c) cells[r][c] = {true, system, type, mode};
        continue;
      }
      std::uint32_t row = 0, column = 0;
      // A refusal is an ordinary outcome here, since 40 elements can exhaust the rows and 64-bit
      // elements get no place from allocate. Only granted places are checked.
      if (!packing.allocate(rows, columns, type, mode, row, column)) continue;
      // Both bounds are asserted before the loops because row and column index the map directly.
      ASSERT_LE(row + rows, 32u);
      ASSERT_LE(column + columns, 4u);
      for (std::uint32_t r = row; r < row + rows; ++r) {
        // All four columns are visited, not just those of the new element, because the width, mode
        // and system value rules concern its neighbours in the row.
        for (std::uint32_t c = 0; c < 4; ++c) {
          const Cell& cell = cells[r][c];
          if (!cell.used) continue;
          ASSERT_FALSE(c >= column && c < column + columns) << "overlap at row " << r;
          ASSERT_EQ(widthClass(cell.type), widthClass(type));
          ASSERT_EQ(cell.mode, mode);
          // Beside a system value only a one-row element may stand, and it must end before that
          // value's column. With a system value at column 3, an element may cover columns 0 to 2
          // at most.
          if (cell.system) {
            ASSERT_EQ(rows, 1u);
            ASSERT_LE(column + columns, c);
          }
        }
        // The row is marked only after its checks, so the element is never compared with its own
        // cells.
        for (std::uint32_t c = column; c < column + columns; ++c) cells[r][c] = {true, false, type, mode};
      }
    }
  }
}

// An input signature's elements as metadata lines: one per element, id,
// kind, rows, columns, start row and column, mode.
struct Input {
  // Kind 0 is an ordinary element that the repacking may place freely. The tests use the nonzero
  // kinds for system values, which keep their columns.
  std::uint32_t id, kind, rows, columns;
  // These are signed because -1 stands for an element without a place in the rows, which the
  // repacking must leave at -1.
  std::int32_t row, column;
  std::uint32_t mode = 2;
};

// Builds a module text that holds nothing but the elements. Element k becomes node !(10 + k),
// clear of !1, the semantic index list they all share. The node names replace whatever nodes held
// and come back in input order, which is the order repacking and places receive them in.
ModuleText signatureModel(const std::vector<Input>& inputs, std::vector<std::string>& nodes) {
  std::string text = "!1 = !{i32 0}\n";
  nodes.clear();
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Input& in = inputs[k];
    nodes.push_back("!" + std::to_string(10 + k));
    text += nodes.back() + " = !{i32 " + std::to_string(in.id) + ", !\"E\", i8 9, i8 " +
            std::to_string(in.kind) + ", !1, i8 " + std::to_string(in.mode) + ", i32 " +
            std::to_string(in.rows) + ", i8 " + std::to_string(in.columns) + ", i32 " +
            std::to_string(in.row) + ", i8 " + std::to_string(in.column) + ", null}\n";
  }
  return ModuleText(text);
}

// Start row and column of each element after repacking.
std::vector<std::pair<std::string, std::string>> places(const ModuleText& model,
                                                        const std::vector<std::string>& nodes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& node : nodes) {
    std::vector<std::string> fields;
    EXPECT_TRUE(model.get(node, fields));
    // In the tuple written by signatureModel, fields 8 and 9 are the start row and column. They
    // keep their type prefix, so a place reads as "i32 1" and "i8 2".
    out.emplace_back(fields[8], fields[9]);
  }
  return out;
}

TEST(InputRepacking, SystemValuesCloseUpAndTheRestPackWidestFirst) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Expected places follow the order of the inputs, not the order of packing. In the case of lower
  // IDs, ID 3 has three rows and goes first to rows 0 to 2, columns 0 and 1. ID 2 then takes row
  // 0, column 2, and ID 5 is left with row 1, column 2, although it is listed first.
  const struct {
    const char* name;
    std::vector<Input> inputs;
    bool ok;
    P expected;
  } cases[] = {
      {"empty", {}, true, {}},
      {"rows 3, 4 and 10; a shared row stays shared; row -1 stays",
       {{0, 3, 1, 4, 3, 0},
        {1, 4, 1, 1, 4, 0},
        {2, 5, 1, 1, 4, 1},
        {3, 12, 1, 1, -1, -1},
        {4, 6, 1, 1, 10, 2}},
       true,
       {{"i32 0", "i8 0"}, {"i32 1", "i8 0"}, {"i32 1", "i8 1"}, {"i32 -1", "i8 -1"}, {"i32 2", "i8 2"}}},
      {"two rows of one system value", {{0, 3, 2, 4, 6, 0}}, true, {{"i32 0", "i8 0"}}},
      {"four columns before three, whatever the mode",
       {{0, 0, 1, 3, 5, 0, 1}, {1, 0, 1, 4, 9, 0, 3}},
       true,
       {{"i32 1", "i8 0"}, {"i32 0", "i8 0"}}},
      {"the lower ID first, more rows first",
       {{5, 0, 1, 2, 0, 0}, {2, 0, 1, 2, 7, 0}, {3, 0, 3, 2, 9, 2}},
       true,
       {{"i32 1", "i8 2"}, {"i32 0", "i8 2"}, {"i32 0", "i8 0"}}},
      {"overlapping system values", {{0, 3, 1, 2, 0, 0}, {1, 4, 1, 1, 0, 1}}, false, {}},
      {"overlapping system values once the first has moved up",
       {{0, 3, 1, 2, 4, 0}, {1, 4, 1, 1, 4, 1}},
       false,
       {}},
      {"a 64-bit element fits nowhere", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> nodes;
    ModuleText model = signatureModel(c.inputs, nodes);
    // The whole text is kept, so a refusal that comes after some elements were already worked out,
    // as when two system values collide in their new row, still shows any change.
    const std::string before = model.render();
    ASSERT_EQ(repackProjectedInputSignature(model, nodes, false), c.ok);
    if (c.ok) {
      EXPECT_EQ(places(model, nodes), c.expected);
    } else {
      // A refused layout leaves no element moved half way.
      EXPECT_EQ(model.render(), before);
    }
  }
  // 33 distinct system-value rows.
  std::vector<Input> many;
  for (std::uint32_t k = 0; k < 33; ++k) many.push_back({k, 3, 1, 1, std::int32_t(k * 2 % 64), 0});
  std::vector<std::string> nodes;
  ModuleText model = signatureModel(many, nodes);
  EXPECT_FALSE(repackProjectedInputSignature(model, nodes, false));
}

TEST(InputRepacking, TheViewIdStateFollowsTheMovedInputs) {
  // COLOR moves from row 3 to row 1: its dependency on target x moves from
  // input scalar 12 to 4.
  ModuleText model(test::kRasterInputShader);
  // The entry point leads to the input signature, and repacking needs the node names of that
  // signature's elements rather than their parsed values.
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  ASSERT_TRUE(readEntryPoint(MetadataIndex(model), entry));
  ASSERT_TRUE(readSignature(MetadataIndex(model), entry, SignatureKind::input, inputs));
  std::vector<std::string> nodes;
  for (const SignatureElement& input : inputs) nodes.push_back(input.node);
  ASSERT_TRUE(repackProjectedInputSignature(model, nodes, false));
  ViewIdState state;
  ASSERT_TRUE(readViewIdState(MetadataIndex(model), state));
  // The first two words count input and output scalars, and one word of output bits follows for
  // each input scalar. With COLOR at row 1, column 0, the last input scalar is 4, so the count is
  // 5 and the state has 2 + 5 = 7 words. Bit 0 in the word for scalar 4 is target x.
  std::vector<std::string> expected{"i32 5", "i32 4"};
  expected.resize(7, "i32 0");
  expected[2 + 4] = "i32 1";
  EXPECT_EQ(state.words, expected);
}

// Runs the plan and drops the interpolations. The parameter sets at most one of the last two
// flags: 1 sets the first, 2 the second and 0 neither.
std::vector<RasterInputProjection> plan(std::string_view module, bool& ok, std::uint32_t parameter = 0) {
  std::vector<RasterInputProjection> projections;
  std::vector<RasterInputInterpolation> interpolations;
  ok = rasterInputProjectionPlan(module, projections, interpolations, parameter == 1, parameter == 2);
  return projections;
}

TEST(RasterInputPlan, ListsBarycentricsAndEachDistinctVertexRead) {
  std::vector<RasterInputProjection> projections;
  std::vector<RasterInputInterpolation> interpolations;
  ASSERT_TRUE(rasterInputProjectionPlan(test::kRasterInputShader, projections, interpolations, false, false));
  // One record for the barycentrics comes first, followed by one for each of the three vertices at
  // which COLOR is read.
  ASSERT_EQ(projections.size(), 4u);
  EXPECT_TRUE(projections[0].barycentric);
  EXPECT_EQ(projections[0].elementId, 1u);
  EXPECT_EQ(projections[0].interpolationMode, 2u);
  for (std::uint32_t v = 0; v < 3; ++v) {
    const RasterInputProjection& read = projections[1 + v];
    EXPECT_EQ(read.semanticName, "COLOR");
    EXPECT_EQ(read.vertex, v);
    EXPECT_EQ(read.interpolationMode, 1u);
    // All bits set means that no row has been assigned yet. The plan only lists what must be
    // supplied; the place comes later, from packing or from the caller.
    EXPECT_EQ(read.projectedRow, 0xFFFFFFFFu);
  }
  // Interpolations are not counted per read: COLOR is read at three vertices, yet there are only
  // two entries in total.
  ASSERT_EQ(interpolations.size(), 2u);
  EXPECT_EQ(interpolations[1].semanticName, "COLOR");
  EXPECT_EQ(interpolations[1].interpolationMode, 1u);
  // The first flag alone makes the plan refuse this shader, while both flags together let it pass,
  // so neither can be tested in isolation.
  EXPECT_FALSE(rasterInputProjectionPlan(test::kRasterInputShader, projections, interpolations, true, false));
  EXPECT_TRUE(rasterInputProjectionPlan(test::kRasterInputShader, projections, interpolations, true, true));

  const std::string shader(test::kRasterInputShader);
  // Each case changes one detail of the working shader, so a refusal can be put down to that
  // detail. The repeated read turns vertices 0, 1, 2 into 0, 0, 2, which leaves two distinct reads
  // and, with the barycentrics, three records. The record count is compared only where the plan
  // succeeds.
  const struct {
    const char* name;
    std::string module;
    bool ok;
    size_t records;
  } cases[] = {
      {"a repeated read", replaced(shader, "i32 0, i8 0, i8 1)", "i32 0, i8 0, i8 0)"), true, 3},
      {"a read at vertex 3", replaced(shader, "i32 0, i8 0, i8 2)", "i32 0, i8 0, i8 3)"), false, 0},
      {"a read of a linear input",
       replaced(shader, "i8 0, !6, i8 1, i32 1, i8 1, i32 3", "i8 0, !6, i8 2, i32 1, i8 1, i32 3"), false,
       0},
      {"a read past the columns", replaced(shader, "i32 2, i32 0, i8 0, i8 0)", "i32 2, i32 0, i8 1, i8 0)"),
       false, 0},
      {"barycentrics of two columns",
       replaced(shader, "i8 2, i32 1, i8 3, i32 -1", "i8 2, i32 1, i8 2, i32 -1"), false, 0},
      {"barycentrics of mode 1", replaced(shader, "i8 28, !6, i8 2", "i8 28, !6, i8 1"), false, 0},
      {"barycentrics in half precision", replaced(shader, "i8 9, i8 28", "i8 8, i8 28"), false, 0},
      {"a vertex shader", replaced(shader, "!\"ps\"", "!\"vs\""), false, 0},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const size_t records = plan(c.module, ok).size();
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(records, c.records) << c.name;
    }
  }
  // No inputs: nothing to supply.
  const std::string none = replaced(shader, "!3 = !{!4, !9, null}", "!3 = !{null, !9, null}");
  // Without inputs the plan succeeds only if one of the flags is set, so both single flags and
  // neither are tried.
  for (std::uint32_t parameter : {0u, 1u, 2u}) {
    bool ok = false;
    plan(none, ok, parameter);
    EXPECT_EQ(ok, parameter != 0) << parameter;
  }
}

TEST(RasterInputProjection, PackedInputsReplaceBarycentricsAndVertexReads) {
  bool ok = false;
  std::vector<RasterInputProjection> projections = plan(test::kRasterInputShader, ok);
  ASSERT_TRUE(ok);
  // The caller must name the projected inputs before projecting. V0 is the barycentrics, and V1 to
  // V3 are COLOR at vertices 0 to 2.
  for (size_t k = 0; k < projections.size(); ++k) projections[k].projectedName = "V" + std::to_string(k);
  std::string out;
  // The last argument asks for packing, which writes the chosen rows and masks back into the
  // records as well as into the module.
  ASSERT_TRUE(projectRasterInputModule(test::kRasterInputShader, projections, out, true));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  // Row 0 holds the position from column 0 on, so barycentrics take row 1
  // and the constant per-vertex values the empty row 2.
  EXPECT_EQ(projections[0].projectedRow, 1u);
  // Mask 7 is columns 0 to 2, one for each barycentric component.
  EXPECT_EQ(projections[0].projectedMask, 7u);
  for (std::uint32_t v = 0; v < 3; ++v) {
    EXPECT_EQ(projections[1 + v].projectedRow, 2u);
    // The three one-column values share a row and take successive columns, giving masks 1, 2 and
    // 4.
    EXPECT_EQ(projections[1 + v].projectedMask, 1u << v);
    // The element IDs 0 to 2 are already in use, so the per-vertex inputs get 3 to 5. The loads
    // keep the result names of the calls they replace, so the instructions that use them need no
    // change.
    EXPECT_NE(out.find("%a" + std::to_string(v) + " = call float @dx.op.loadInput.f32(i32 4, i32 " +
                       std::to_string(3 + v) + ", i32 0, i8 0, i32 undef)"),
              std::string::npos);
  }
  // The barycentrics element is rewritten in place: it keeps ID 1, mode 2 and three columns, while
  // its kind goes from 28 to 0 and its row from -1 to 1.
  EXPECT_NE(out.find("!{i32 1, !\"V0\", i8 9, i8 0, !15, i8 2, i32 1, i8 3, i32 1, i8 0, null}"),
            std::string::npos);
  // V3 is vertex 2, so its mask 4 shows up as start column 2 in row 2.
  EXPECT_NE(out.find("!{i32 5, !\"V3\", i8 9, i8 0, !22, i8 1, i32 1, i8 1, i32 2, i8 2, !23}"),
            std::string::npos);
  // Neither a call nor a declaration of the operation may remain.
  EXPECT_EQ(out.find("attributeAtVertex"), std::string::npos);
  EXPECT_NE(out.find("!13 = !{i32 0, i64 0}"), std::string::npos) << "the barycentrics flag goes";

  // Without packing the records give the places, which must be whole.
  for (auto [mask, name, good] :
       {std::tuple{1u, "V", true}, {2u, "V", true}, {3u, "V", false}, {1u, "", false}}) {
    // Each trial starts from the packed records, so the barycentrics keep a valid place and only
    // the per-vertex records vary.
    std::vector<RasterInputProjection> given = projections;
    // All three per-vertex records get the same name and mask. Mask 1 or 2 fits the one-column
    // COLOR, mask 3 covers two columns and is refused, and so is a record without a name.
    for (RasterInputProjection& record : given)
      if (!record.barycentric) record.projectedMask = mask, record.projectedName = name;
    EXPECT_EQ(projectRasterInputModule(test::kRasterInputShader, given, out, false), good) << mask << name;
    if (good) {
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    }
  }
}

TEST(RasterInputRebinding, InputsMoveToTheirRecordsRows) {
  // COLOR of two rows, indices 0 and 1, moved by its records.
  const std::string shader =
      replaced(replaced(test::kRasterInputShader, "!\"COLOR\", i8 9, i8 0, !6, i8 1, i32 1",
                        "!\"COLOR\", i8 9, i8 0, !30, i8 1, i32 2"),
               "!9 = !{!10}", "!9 = !{!10}\n!30 = !{i32 0, i32 1}");
  // The semantic name and index select the input row, and the projected row and mask say where it
  // goes. The other fields keep their defaults.
  auto record = [](std::string name, std::uint32_t index, std::uint32_t row, std::uint32_t mask) {
    RasterInputProjection r;
    r.semanticName = std::move(name);
    r.semanticIndex = index;
    r.projectedRow = row;
    r.projectedMask = mask;
    return r;
  };
  // Position needs a record even though it stays in row 0, while the barycentrics, which hold no
  // row, need none. The lower-case name also shows that matching ignores case.
  const auto position = record("sv_position", 0, 0, 15);
  std::string out;
  // A two-row input has one start row and column in its tuple, so its records must name successive
  // rows and the same mask. Records and input rows must also match up completely, with none
  // missing on either side, and the last row may be 31 at most.
  const struct {
    const char* name;
    std::vector<RasterInputProjection> records;
    bool ok;
  } cases[] = {
      {"consecutive rows", {position, record("color", 0, 5, 2), record("COLOR", 1, 6, 2)}, true},
      {"a gap", {position, record("COLOR", 0, 5, 2), record("COLOR", 1, 7, 2)}, false},
      {"another column on the second row",
       {position, record("COLOR", 0, 5, 2), record("COLOR", 1, 6, 4)},
       false},
      {"a row without its record", {position, record("COLOR", 0, 5, 2)}, false},
      {"a record left over",
       {position, record("COLOR", 0, 5, 2), record("COLOR", 1, 6, 2), record("X", 0, 9, 1)},
       false},
      {"past the rows", {position, record("COLOR", 0, 31, 2), record("COLOR", 1, 32, 2)}, false},
  };
  for (const auto& c : cases) {
    // Old text in the output makes sure that a successful rebinding replaces it rather than adding
    // to it.
    out = "stale";
    EXPECT_EQ(rebindRasterInputModule(shader, c.records, out), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_NE(out.find("!{i32 2, !\"COLOR\", i8 9, i8 0, !30, i8 1, i32 2, i8 1, i32 5, i8 1, null}"),
              std::string::npos);
    // The state's rows follow COLOR from scalar 12 to 21.
    ViewIdState state;
    ASSERT_TRUE(readViewIdState(MetadataIndex(out), state));
    // COLOR now covers rows 5 and 6 at column 1, so its last scalar is 6 * 4 + 1 = 25 and the
    // count becomes 26. Its first row is scalar 5 * 4 + 1 = 21.
    EXPECT_EQ(state.words[0], "i32 26");
    EXPECT_EQ(state.words[2 + 21], "i32 1");
  }
  // An input node the outputs share stays where it is for them.
  const std::string passedOn = replaced(shader, "!9 = !{!10}", "!9 = !{!10, !8}");
  // Node !8 is now listed by both signatures. Changing it in place would move the output too, so
  // the input list has to refer to a different node, and the next checks look for the old node
  // unchanged and the old list gone.
  std::string moved;
  ASSERT_TRUE(rebindRasterInputModule(passedOn, cases[0].records, moved));
  EXPECT_NE(moved.find("!8 = !{i32 2, !\"COLOR\", i8 9, i8 0, !30, i8 1, i32 2, i8 1, i32 3, i8 0, null}"),
            std::string::npos);
  EXPECT_EQ(moved.find("!4 = !{!5, !7, !8}"), std::string::npos);
  // A geometry stage's inputs move; its outputs, which leave scalars 1 to 3
  // uncovered, stay where they were and so does their part of the state.
  const std::string geometry =
      "!dx.shaderModel = !{!1}\n!dx.viewIdState = !{!9}\n!dx.entryPoints = !{!2}\n"
      "!1 = !{!\"gs\", i32 6, i32 0}\n!2 = !{void ()* @main, !\"main\", !3, null, null}\n"
      "!3 = !{!4, !6, null}\n!4 = !{!5}\n"
      "!5 = !{i32 0, !\"P\", i8 9, i8 0, !8, i8 0, i32 1, i8 4, i32 0, i8 0, null}\n!6 = !{!7, !10}\n"
      "!7 = !{i32 0, !\"A\", i8 9, i8 0, !8, i8 0, i32 1, i8 1, i32 0, i8 0, null}\n!8 = !{i32 0}\n"
      "!9 = !{[9 x i32] [i32 4, i32 5, i32 17, i32 0, i32 0, i32 0, i32 0, i32 0, i32 0]}\n"
      "!10 = !{i32 1, !\"B\", i8 9, i8 0, !8, i8 0, i32 1, i8 1, i32 1, i8 0, null}\n";
  // P moves from row 0 to row 2 with all four columns, so its x goes from scalar 0 to 8.
  ASSERT_TRUE(rebindRasterInputModule(geometry, {record("P", 0, 2, 15)}, out));
  ViewIdState state;
  ASSERT_TRUE(readViewIdState(MetadataIndex(out), state));
  // Three rows of inputs make 12 scalars, so the state grows from 2 + 4 + 3 to 2 + 12 + 3 = 17
  // words, the last three being those that followed the table before. The output count stays 5,
  // and 17 is bits 0 and 4, for A in row 0 and B in row 1, which have not moved.
  std::vector<std::string> words(17, "i32 0");
  words[0] = "i32 12";
  words[1] = "i32 5";
  words[2 + 8] = "i32 17";
  EXPECT_EQ(state.words, words);

  // Two inputs whose names differ only in case meet the same record twice.
  const std::string twice = replaced(test::kRasterInputShader, "!\"SV_Position\"", "!\"color\"");
  EXPECT_FALSE(rebindRasterInputModule(twice, {record("COLOR", 0, 5, 15), record("X", 0, 6, 1)}, out));
}

}  // namespace
}  // namespace orq::ddi
