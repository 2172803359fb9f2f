// Mesh shaders that store outputs at a run-time row: after the pass every
// store to a row of its element lands where it did with the same value, a
// store past the element lands nowhere, one row-switch function serves each
// callee, element, column and type, and the flag tells a module that needs
// the rewrite from one that does not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/signature-rows.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "rows-shader.h"
#include "text-edits.h"

namespace orq::ddi {
namespace {

using test::edited;

// The fixture's group of eight threads, each storing at the row of its id.
oracle::MeshOutputs runGroup(std::string_view module) {
  oracle::ShaderInterpreter interpreter(1);
  EXPECT_EQ(interpreter.load(module), "");
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
  return interpreter.meshOutputs();
}

// The rows of the fixture's elements: (primitive, element id) to rows.
const std::map<std::pair<bool, std::uint32_t>, std::uint32_t> kRows = {
    {{false, 0}, 1}, {{false, 1}, 4}, {{false, 2}, 2}, {{true, 0}, 2}};

using Stores = std::map<std::pair<oracle::SignatureSlot, std::uint32_t>, std::uint32_t>;

Stores inRange(const Stores& stores, bool primitive) {
  Stores kept;
  for (const auto& [place, bits] : stores)
    if (place.first.row < kRows.at({primitive, place.first.element})) kept.emplace(place, bits);
  return kept;
}

TEST(MeshOutputRows, StoresInRangeLandWhereTheyDidAndStoresPastTheElementNowhere) {
  std::string out;
  bool needed = false;
  ASSERT_TRUE(projectMeshOutputRowsModule(test::kMeshRowsShader, out, needed));
  EXPECT_TRUE(needed);
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  const oracle::MeshOutputs before = runGroup(test::kMeshRowsShader), after = runGroup(out);
  // Each thread stores six places (thread 0 two of them at one place), none
  // shared between threads; of them, threads 0 and 1 store all within their
  // elements, threads 2 and 3 four, the rest one.
  EXPECT_EQ(before.vertices.size() + before.primitives.size(), 5u + 7u * 6u);
  const Stores vertices = inRange(before.vertices, false), primitives = inRange(before.primitives, true);
  EXPECT_EQ(vertices.size() + primitives.size(), 5u + 6u + 2u * 4u + 4u * 1u);
  EXPECT_EQ(after.vertices, vertices);
  EXPECT_EQ(after.primitives, primitives);
}

TEST(MeshOutputRows, OneRowSwitchFunctionPerCalleeElementColumnAndType) {
  std::string out;
  bool needed = false;
  ASSERT_TRUE(projectMeshOutputRowsModule(test::kMeshRowsShader, out, needed));
  // Each rewritten store is followed by an empty line.
  for (const char* call : {
           "  call void @orq.mesh.output.0(i32 %tid, float %f, i32 %tid)\n\n",
           "  call void @orq.mesh.output.0(i32 %tid, float %g, i32 0)\n\n",
           "  call void @orq.mesh.output.1(i32 %tid, float %g, i32 1)\n\n",
           "  call void @orq.mesh.output.2(i32 %tid, i32 %tid, i32 %tid)\n\n",
           "  call void @orq.mesh.output.3(i32 %tid, i32 %tid, i32 %tid)\n\n",
           // A constant row stays as it was.
           "  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %f, i32 %tid)\n",
       })
    EXPECT_NE(out.find(call), std::string::npos) << call;
  EXPECT_EQ(out.find("@orq.mesh.output.4"), std::string::npos);
  // Four rows of a float vertex output at column 0, right before the first
  // attribute group.
  EXPECT_NE(out.find(R"(
define internal void @orq.mesh.output.0(i32 %row, float %value, i32 %element) alwaysinline {
entry:
  switch i32 %row, label %done [
    i32 0, label %row.0
    i32 1, label %row.1
    i32 2, label %row.2
    i32 3, label %row.3
  ]
row.0:
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 0, i8 0, float %value, i32 %element)
  br label %done
row.1:
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 1, i8 0, float %value, i32 %element)
  br label %done
row.2:
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 2, i8 0, float %value, i32 %element)
  br label %done
row.3:
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 1, i32 3, i8 0, float %value, i32 %element)
  br label %done
done:
  ret void
}
)"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 1, i8 0, i32 %value, i32 "
               "%element)\n  br label %done\ndone:\n  ret void\n}\nattributes #0"),
      std::string::npos);

  // The rewritten elements lose their dynamic-index masks and keep their
  // other properties.
  MetadataIndex metadata(out);
  EntryPoint entry;
  std::vector<SignatureElement> vertices, primitives;
  ASSERT_TRUE(readEntryPoint(metadata, entry));
  ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::output, vertices));
  ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::patchConstant, primitives));
  ASSERT_EQ(vertices.size(), 3u);
  ASSERT_EQ(primitives.size(), 1u);
  EXPECT_EQ(vertices[0].properties, "!7");
  std::vector<std::string> properties;
  ASSERT_TRUE(metadata.get(vertices[1].properties, properties));
  EXPECT_EQ(properties, (std::vector<std::string>{"i32 3", "i32 3"}));
  EXPECT_EQ(vertices[2].properties, "null");
  EXPECT_EQ(primitives[0].properties, "null");
}

TEST(MeshOutputRows, RefusesWhatItCannotRewriteAndSaysWhetherTheModuleNeedsIt) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
    bool needed;
  } cases[] = {
      {"every store at a constant row", {{"i32 %tid, i8", "i32 1, i8"}}, false},
      {"a store of five arguments",
       {{"i32 %tid, i8", "i32 1, i8"}, {"i8 0, float %f, i32 %tid)", "i8 0, float %f)"}},
       true},
      {"an amplification shader", {{"!\"ms\"", "!\"as\""}}, true},
      {"an element the signature lacks", {{"i32 171, i32 2, i32 %tid", "i32 171, i32 3, i32 %tid"}}, true},
      {"a vertex store to a primitive output's id",
       {{"i32 171, i32 2, i32 %tid", "i32 172, i32 2, i32 %tid"}},
       true},
      {"a column past the element", {{"i8 1, float %g", "i8 2, float %g"}}, true},
      {"a row that is no named value", {{"i32 %tid, i8 1", "i32 undef, i8 1"}}, true},
      {"an index that is no i32", {{"float %g, i32 1)", "float %g, i64 1)"}}, true},
      {"a type outside the six", {{"i8 0, i32 %tid, i32 %tid)", "i8 0, i1 true, i32 %tid)"}}, true},
      {"a store with a result",
       {{"  call void @dx.op.storePrimitiveOutput", "  %x = call void @dx.op.storePrimitiveOutput"}},
       true},
      {"33 rows", {{"i32 2, i8 1, i32 0", "i32 33, i8 1, i32 0"}}, true},
      {"two elements of one id", {{"!{i32 2, !\"ID\"", "!{i32 1, !\"ID\""}}, true},
      {"properties of odd length",
       {{"!11 = !{i32 3, i32 3, i32 2, i32 3}", "!11 = !{i32 3, i32 3, i32 2}"}},
       true},
      {"a property tag that is no i32", {{"!15 = !{i32 2, i32 1}", "!15 = !{i8 2, i32 1}"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "stale";
    bool needed = !c.needed;
    EXPECT_FALSE(
        projectMeshOutputRowsModule(edited(std::string(test::kMeshRowsShader), c.changes), out, needed));
    EXPECT_EQ(out, "");
    EXPECT_EQ(needed, c.needed);
  }
}

}  // namespace
}  // namespace orq::ddi
