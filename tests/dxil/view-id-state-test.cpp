// The view-ID state against the compiler's own: every corpus module's state
// reads into its stage's tables and back to the same words, its counts are
// the extents of its signatures, and after rows are moved, added and removed
// every dependency bit sits at its scalar's new place.
#include <gtest/gtest.h>

#include <string>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/view-id-state.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"
#include "stream-output-shader.h"

namespace orq::ddi {
namespace {

struct StagedModule {
  std::string name;
  std::string text;
  ShaderStage stage;
};

// The corpus modules with a view-ID state and one entry of a known stage.
std::vector<StagedModule> modulesWithState() {
  std::vector<StagedModule> out;
  for (oracle::CorpusModule& module : oracle::testCorpusModules()) {
    MetadataIndex metadata(module.text);
    ShaderModel model;
    EntryPoint entry;
    if (!metadata.has("!dx.viewIdState") || !readShaderModel(metadata, model) ||
        !readEntryPoint(metadata, entry))
      continue;
    for (std::uint32_t s = 0; s < kShaderStageCount; ++s)
      if (model.kind == stageInfo[s].name)
        out.push_back({std::move(module.name), std::move(module.text), static_cast<ShaderStage>(s)});
  }
  return out;
}

std::string stateLine(const ModuleText& model) {
  std::vector<std::string> reference, node;
  if (!model.get("!dx.viewIdState", reference) || reference.size() != 1 || !model.get(reference[0], node) ||
      node.size() != 1)
    return "";
  return node[0];
}

TEST(ViewIdState, CorpusStatesAreTheirSignaturesTables) {
  std::vector<StagedModule> modules = modulesWithState();
  if (modules.empty()) return;
  size_t stages = 0;
  for (const StagedModule& module : modules) {
    SCOPED_TRACE(module.name);
    ModuleText model(module.text);
    MetadataIndex metadata(model);
    ViewIdTables tables;
    EntryPoint entry;
    SignatureSnapshot signatures;
    ASSERT_TRUE(readViewIdTables(metadata, module.stage, tables));
    ASSERT_TRUE(readEntryPoint(metadata, entry));
    ASSERT_TRUE(readSignatureSnapshot(metadata, entry, signatures));
    EXPECT_EQ(renderViewIdTables(tables), stateLine(model));

    std::uint32_t inputs = 0, outputs = 0, patch = 0;
    ASSERT_TRUE(signatureScalars(signatures.inputs, inputs));
    ASSERT_TRUE(signatureScalars(signatures.outputs, outputs));
    ASSERT_TRUE(signatureScalars(signatures.patchConstants, patch));
    EXPECT_EQ(tables.inputs, inputs);
    if (module.stage != ShaderStage::Geometry) {
      EXPECT_EQ(tables.streams[0].count, outputs);
    }
    if (tables.patchOutputs) {
      EXPECT_EQ(tables.patchOutputs->count, patch);
    }
    if (tables.patchInputs) {
      EXPECT_EQ(tables.patchInputs->rows, patch);
    }
    stages |= 1u << static_cast<std::uint32_t>(module.stage);
  }
  // Vertex, pixel, geometry, hull, domain and mesh layouts were all read.
  EXPECT_EQ(stages & 0x7B, 0x7Bu);
}

// Moves every allocated element of a list one row down and returns whether
// all fitted.
bool shiftRows(ModuleText& model, const std::vector<SignatureElement>& elements) {
  for (const SignatureElement& e : elements) {
    if (e.startRow == kUnallocatedRow) continue;
    if (e.startRow + e.rows >= 32) return false;
    std::vector<std::string> items;
    if (!model.get(e.node, items)) return false;
    items[8] = "i32 " + std::to_string(e.startRow + 1);
    model.set(e.node, items);
  }
  return true;
}

// Every moved, added or removed scalar carries exactly the dependencies it
// had at its old place, or none when it is new.
TEST(ViewIdState, CountsPastTheScalarsOfASignatureDoNotRead) {
  // 129 inputs would need no words with no outputs: only the bound refuses it.
  for (const char* words :
       {"[2 x i32] [i32 128, i32 0]", "[2 x i32] [i32 129, i32 0]", "[2 x i32] [i32 0, i32 129]"}) {
    SCOPED_TRACE(words);
    const std::string text = std::string("!dx.viewIdState = !{!1}\n!1 = !{") + words + "}\n";
    ViewIdTables tables;
    EXPECT_EQ(readViewIdTables(MetadataIndex(text), ShaderStage::Vertex, tables),
              std::string_view(words).find("129") == std::string_view::npos);
  }
}

TEST(ViewIdState, DependenciesFollowMovedAddedAndRemovedRows) {
  std::vector<StagedModule> modules = modulesWithState();
  if (modules.empty()) return;
  size_t followed = 0;
  for (const StagedModule& module : modules) {
    if (module.stage == ShaderStage::Geometry) continue;
    SCOPED_TRACE(module.name);
    ModuleText model(module.text);
    EntryPoint entry;
    SignatureSnapshot before;
    ViewIdTables old;
    ASSERT_TRUE(readEntryPoint(MetadataIndex(model), entry));
    ASSERT_TRUE(readSignatureSnapshot(MetadataIndex(model), entry, before));
    ASSERT_TRUE(readViewIdTables(MetadataIndex(model), module.stage, old));
    std::vector<std::string> lists;
    if (entry.signatures == "null" || !model.get(entry.signatures, lists) || lists[0] == "null") continue;
    // LLVM merges equal tuples: an input and an output written alike share
    // one node, which this test would move twice.
    bool shared = lists[0] == lists[1];
    for (const SignatureElement& in : before.inputs)
      for (const SignatureElement& out : before.outputs) shared = shared || in.node == out.node;
    if (shared) continue;
    if (!shiftRows(model, before.inputs) || !shiftRows(model, before.outputs)) continue;

    // A new one-column input after the last row, and the last packed output
    // removed.
    std::vector<std::string> inputs, outputs;
    ASSERT_TRUE(model.get(lists[0], inputs));
    std::uint32_t added = old.inputs / 4 + 1 + (old.inputs % 4 != 0);
    if (added > 31) continue;
    inputs.push_back(model.add({"i32 900", "!\"ADDED\"", "i8 9", "i8 0", "null", "i8 1", "i32 1", "i8 1",
                                "i32 " + std::to_string(added), "i8 0", "null"}));
    model.set(lists[0], inputs);
    const SignatureElement* removed = nullptr;
    if (lists[1] != "null" && model.get(lists[1], outputs)) {
      for (size_t i = outputs.size(); i-- > 0;) {
        if (before.outputs[i].startRow == kUnallocatedRow) continue;
        removed = &before.outputs[i];
        outputs.erase(outputs.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
      model.set(lists[1], outputs);
    }

    ModuleEdits state(model);
    ASSERT_TRUE(followSignatures(state, module.stage, before));
    ASSERT_TRUE(state.commit());
    ViewIdTables now;
    ASSERT_TRUE(readViewIdTables(MetadataIndex(model), module.stage, now));
    EXPECT_EQ(now.inputs, added * 4 + 1);
    for (std::uint32_t i = 0; i < now.inputs; ++i)
      for (std::uint32_t o = 0; o < now.streams[0].count; ++o) {
        bool expected = i >= 4 && o >= 4 && i - 4 < old.inputs && old.streams[0].inputs.test(i - 4, o - 4);
        if (removed && o >= 4) {
          std::uint32_t row = (o - 4) / 4, column = (o - 4) % 4,
                        first = static_cast<std::uint32_t>(removed->startColumn);
          if (row >= removed->startRow && row - removed->startRow < removed->rows && column >= first &&
              column - first < removed->columns)
            expected = false;
        }
        ASSERT_EQ(now.streams[0].inputs.test(i, o), expected) << i << " -> " << o;
      }
    EXPECT_EQ(oracle::verifyModuleText(model.render()), "");
    ++followed;
  }
  EXPECT_GT(followed, 5u);
}

// A pass that collects its edits adds an output to stream 1 of a geometry
// shader whose state counts none there: the element and its properties
// node (which names the stream) exist only in the edits, and the state
// follows them, the other streams untouched.
TEST(ViewIdState, GeometryStreamFollowsOutputsTheEditsAdd) {
  ModuleText model(test::kPointGeometryShader);
  const MetadataIndex module(model);
  EntryPoint entry;
  std::vector<std::string> signatures, outputs;
  ASSERT_TRUE(readEntryPoint(module, entry));
  ASSERT_TRUE(model.get(entry.signatures, signatures));
  ASSERT_TRUE(model.get(signatures[1], outputs));
  std::vector<SignatureElement> before;
  ASSERT_TRUE(streamOutputs(module, 1, before));
  EXPECT_TRUE(before.empty());

  ModuleEdits edits(model);
  const std::string properties = edits.add({"i32 0", "i32 1"});
  const std::string indices = edits.add({"i32 0"});
  outputs.push_back(edits.add({"i32 2", "!\"EXTRA\"", "i8 5", "i8 0", indices, "i8 1", "i32 1", "i8 1",
                               "i32 2", "i8 0", properties}));
  edits.set(signatures[1], outputs);
  std::vector<SignatureElement> after;
  ASSERT_TRUE(streamOutputs(MetadataIndex(edits), 1, after));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].semanticName, "EXTRA");
  std::vector<SignatureElement> stream0;
  ASSERT_TRUE(streamOutputs(MetadataIndex(edits), 0, stream0));
  EXPECT_EQ(stream0.size(), 2u);

  ViewIdTables old;
  ASSERT_TRUE(readViewIdTables(module, ShaderStage::Geometry, old));
  ASSERT_TRUE(followGeometryStream(edits, 1, before));
  ASSERT_TRUE(edits.commit());
  ViewIdTables now;
  ASSERT_TRUE(readViewIdTables(MetadataIndex(model), ShaderStage::Geometry, now));
  // Row 2, column 0 is scalar 8: stream 1 counts nine outputs, which depend
  // on no input.
  EXPECT_EQ(now.streams[1].count, 9u);
  for (std::uint32_t i = 0; i < now.inputs; ++i)
    for (std::uint32_t o = 0; o < 9; ++o) EXPECT_FALSE(now.streams[1].inputs.test(i, o)) << i << " -> " << o;
  EXPECT_EQ(now.inputs, old.inputs);
  for (size_t s : {0, 2, 3}) {
    EXPECT_EQ(now.streams[s].count, old.streams[s].count) << s;
    EXPECT_EQ(now.streams[s].inputs.words, old.streams[s].inputs.words) << s;
  }
  EXPECT_EQ(oracle::verifyModuleText(model.render()), "");
}

}  // namespace
}  // namespace orq::ddi
