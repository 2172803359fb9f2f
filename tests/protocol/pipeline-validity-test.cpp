// The legality rules of pipeline descriptions as tables: each row a
// description and flags word, the rule it meets or breaks, and the answer.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/pipeline-validity.h"

namespace orq {
namespace {

using Shape = std::function<void(GraphicsPipelineDescription&)>;

// A vertex-pixel triangle pipeline with one single-sample target.
GraphicsPipelineDescription plain() {
  // Zeroing first leaves every optional stage and mode off, so a row's shapes and flags are its
  // only departures from a legal pipeline.
  GraphicsPipelineDescription d{};
  d.rootSignature = 1;
  d.vertexShader = 2;
  d.pixelShader = 3;
  d.topologyType = 3;
  d.sampleCount = 1;
  d.renderTargetCount = 1;
  d.renderTargetFormats[0] = 28;
  d.fillMode = 3;
  return d;
}

// Shapes the rows combine.
void noTargets(GraphicsPipelineDescription& d) {
  // Raises the sample count to sixteen as well as dropping the target, because the rows that use
  // this shape are about sixteen-sample coverage without targets.
  d.sampleCount = 16;
  d.renderTargetCount = 0;
  d.renderTargetFormats[0] = 0;
}
void geometry(GraphicsPipelineDescription& d) {
  d.geometryShader = 4;
}
void conservative(GraphicsPipelineDescription& d) {
  d.conservativeMode = 1;
}
void tir(GraphicsPipelineDescription& d) {
  // Sets conservative mode as well as the forced count, so a row that needs both takes this one
  // shape. The projected-coverage rows show the difference: the same flags with the conservative
  // shape, which forces no count, are refused.
  d.conservativeMode = 1;
  d.forcedSampleCount = 4;
}
void broadcast(GraphicsPipelineDescription& d) {
  // One forced sample against four target samples, on top of conservative mode. The plain
  // sample-broadcast row sets the two counts itself, without that mode.
  d.conservativeMode = 1;
  d.forcedSampleCount = 1;
  d.sampleCount = 4;
}
void streamOutput(GraphicsPipelineDescription& d) {
  d.streamOutput.entryCount = 1;
  d.streamOutput.strideCount = 1;
  d.streamOutput.strides[0] = 4;
  // All ones means that no stream is rasterized, so the pipeline writes its stream output and
  // draws nothing.
  d.streamOutput.rasterizedStream = 0xFFFFFFFF;
}

// Shapes run in list order on a fresh plain() description, so a later shape can overwrite what an
// earlier one set.
struct Row {
  const char* rule;
  std::uint32_t flags;
  std::vector<Shape> shapes;
  bool legal;
};

TEST(PipelineValidity, FlagCombinations) {
  // Most rules appear as a legal row beside neighbours that break one condition, so a new rule
  // wants both kinds. Flags are raw numbers, which keeps the table independent of the constants.
  // For example, 0x8A0 is 0x800 + 0x80 + 0x20, and dropping 0x80 gives the refused 0x820. Likewise
  // 0x4980 without its 0x4000 is 0x980, and 0xF0800 without 0x40000 is 0xB0800.
  const Row rows[] = {
      {"no emulation", 0, {}, true},
      {"the DDI flags alone", 0x4 | 0x8, {}, true},
      {"a reserved low bit", 0x1, {}, false},
      {"a reserved high bit", 0x200000, {}, false},
      {"top bits 01", 0x40000000, {}, false},
      {"a float flag above 1", 0, {[](auto& d) { d.depthBiasIsFloat = 2; }}, false},
      {"a per-view pipeline routed nowhere", 0x80000000, {}, true},
      {"barycentrics with a generated geometry stage", 0x100000, {geometry}, true},
      {"barycentrics without a geometry stage", 0x100000, {}, false},
      {"barycentrics with tessellation", 0x100000, {geometry, [](auto& d) { d.hullShader = 5; }}, false},
      {"barycentrics on points", 0x100000, {geometry, [](auto& d) { d.topologyType = 1; }}, false},
      {"barycentrics with sixteen-sample coverage", 0x100020, {geometry, noTargets}, false},
      {"the coverage bit at sixteen samples", 0x60, {noTargets}, true},
      {"the coverage bit alone", 0x40, {noTargets}, false},
      {"sixteen samples without targets", 0x20, {noTargets}, true},
      {"sixteen samples on a plain target", 0x20, {}, false},
      {"forced sixteen samples", 0xA0, {[](auto& d) { d.forcedSampleCount = 16; }}, true},
      {"geometry aliased lines", 0x220, {geometry, noTargets}, true},
      {"geometry aliased lines without a geometry shader", 0x220, {noTargets}, false},
      {"geometry aliased lines in quadrilateral mode",
       0x220,
       {geometry, noTargets, [](auto& d) { d.lineMode = 1; }},
       false},
      {"geometry aliased lines with line geometry", 0x230, {geometry, noTargets}, false},
      {"geometry forced coverage", 0x420, {geometry, noTargets}, true},
      {"geometry forced coverage without its companions", 0x400, {geometry}, false},
      {"geometry forced coverage with aliased lines", 0x620, {geometry, noTargets}, false},
      {"the empty pixel shader without conservative coverage", 0x1000, {}, false},
      {"host conservative, nothing visible",
       0x2000,
       {conservative, [](auto& d) { d.pixelShader = 0; }},
       true},
      {"host conservative without conservative rasterization",
       0x2000,
       {[](auto& d) { d.pixelShader = 0; }},
       false},
      {"host conservative with a pixel shader", 0x2000, {conservative}, false},
      {"host conservative streaming out nothing rasterized", 0x2000, {conservative, streamOutput}, true},
      {"host conservative with emulated coverage", 0x2800, {conservative, geometry}, false},
      {"the coverage option alone", 0x8000, {}, false},
      {"conservative coverage behind a geometry shader", 0xC00, {conservative, geometry}, true},
      {"conservative coverage without a geometry stage", 0x800, {conservative}, false},
      {"conservative coverage without conservative rasterization", 0x800, {geometry}, false},
      {"conservative coverage with line geometry", 0x810, {conservative, geometry}, false},
      {"projected coverage", 0x8A0, {tir, geometry}, true},
      {"projected coverage without extended lines", 0x820, {tir, geometry}, false},
      {"projected coverage without a projected raster", 0x8A0, {conservative, geometry}, false},
      {"sample broadcast with its list", 0x4980, {broadcast, geometry}, true},
      {"sample broadcast without its list", 0x980, {broadcast, geometry}, false},
      {"conservative coverage streaming out", 0x10800, {conservative, geometry, streamOutput}, true},
      {"conservative coverage streaming out nothing", 0x10800, {conservative, geometry}, false},
      {"conservative coverage hiding stream output", 0x800, {conservative, geometry, streamOutput}, false},
      {"the sidecar replay", 0xF0800, {conservative, geometry, streamOutput}, true},
      {"the sidecar replay stride without the replay",
       0xB0800,
       {conservative, geometry, streamOutput},
       false},
      {"the sidecar without stream output", 0x20800, {conservative, geometry}, false},
      {"sample broadcast", 0x100, {[](auto& d) { d.forcedSampleCount = 1, d.sampleCount = 4; }}, true},
      {"sample broadcast without targets",
       0x100,
       {[](auto& d) { d.forcedSampleCount = 1, d.sampleCount = 4, d.renderTargetCount = 0; }},
       false},
      {"alpha line geometry", 0x30, {geometry, noTargets, [](auto& d) { d.antialiasedLines = 1; }}, true},
      {"line geometry without alpha lines", 0x30, {geometry, noTargets}, false},
      {"a per-view pipeline at sixteen samples", 0x80000020, {noTargets}, false},
  };
  for (const Row& row : rows) {
    GraphicsPipelineDescription d = plain();
    for (const Shape& shape : row.shapes) shape(d);
    // The flags go in after the shapes, so a shape cannot change the word under test.
    d.flags = row.flags;
    EXPECT_EQ(validGraphicsPipelineFlags(d), row.legal) << row.rule << ", flags 0x" << std::hex << row.flags;
  }
}

TEST(PipelineValidity, DualSourceTargets) {
  struct Case {
    const char* name;
    bool independent;
    std::uint32_t targets;
    std::uint32_t written;
    bool legal;
  };
  // The top bit of the written word says that the outputs are known, and each low bit stands for
  // one target. So 0x80000001 writes target 0 only, 0x80000003 adds target 1, and 0x80000005
  // writes targets 0 and 2. A word of 0 says nothing, which is refused with two targets but
  // accepted with one.
  const Case cases[] = {
      {"the second target kept free", false, 2, 0x80000001, true},
      {"the second target written", false, 2, 0x80000003, false},
      {"nothing known of the outputs", false, 2, 0, false},
      {"one target", false, 1, 0, true},
      {"a third target written", false, 3, 0x80000005, false},
      {"independent blend on target 1", true, 2, 0x80000001, false},
  };
  for (const Case& c : cases) {
    GraphicsPipelineDescription d = plain();
    d.renderTargetCount = c.targets;
    for (std::uint32_t i = 0; i < c.targets; ++i) d.renderTargetFormats[i] = 28;
    d.blendTargets[0].blendEnable = 1;
    // This factor reads the second source colour, which brings the rule into play. The single
    // pipeline at the end uses factor 2 instead, and the rule leaves it alone.
    d.blendTargets[0].sourceBlend = 16;
    d.independentBlend = c.independent;
    // Target 1 blends for itself only in the independent case. That row has the same written word
    // as the first, legal one, so the blending is what gets it refused.
    d.blendTargets[1].blendEnable = c.independent;
    d.writtenTargets = c.written;
    EXPECT_EQ(validDualSourceTargets(d), c.legal) << c.name;
  }
  GraphicsPipelineDescription single = plain();
  single.blendTargets[0].blendEnable = 1;
  single.blendTargets[0].sourceBlend = 2;
  EXPECT_TRUE(validDualSourceTargets(single)) << "no dual-source factor";
}

TEST(PipelineValidity, ViewInstancingRecords) {
  // One record is changed step by step, so each check depends on the lines before it. The zeroed
  // record, with no views and no flags, is legal.
  ViewInstancingWire v{};
  EXPECT_TRUE(validViewInstancing(v));
  v.flags = 1;
  EXPECT_FALSE(validViewInstancing(v)) << "masking without views";
  // The flag that was refused without views becomes legal once there are two views with a location
  // each.
  v.viewCount = 2;
  v.locations[0] = {1, 2};
  v.locations[1] = {3, 4};
  EXPECT_TRUE(validViewInstancing(v));
  v.locations[2].renderTarget = 1;
  EXPECT_FALSE(validViewInstancing(v)) << "a location beyond the count";
  // Clears the stray location first, so that the count of 5 is the only thing left to refuse.
  v.locations[2] = {};
  v.viewCount = 5;
  EXPECT_FALSE(validViewInstancing(v));
  // Brings the count back to four, the most views Direct3D 12 allows, so that the flags value 2 is
  // what the last check refuses.
  v.viewCount = 4;
  v.flags = 2;
  EXPECT_FALSE(validViewInstancing(v));
}

}  // namespace
}  // namespace orq
