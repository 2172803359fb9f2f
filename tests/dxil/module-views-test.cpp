// Typed views of DXIL metadata on a module that holds every kind of node.
#include <gtest/gtest.h>

#include "driver/dxil/module-views.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

constexpr std::string_view kModule = R"(%struct.S = type { i32 }
%struct.RWByteAddressBuffer = type { i32 }
%cb = type { float }

define void @"\01?main@@YAXXZ"() {
  ret void
}

!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.viewIdState = !{!20}
!dx.entryPoints = !{!4}
!1 = !{i32 1, i32 7}
!2 = !{!"ps", i32 6, i32 5}
!3 = !{!5, !6, !7, !8}
!4 = !{void ()* @"\01?main@@YAXXZ", !"\01?main@@YAXXZ", !9, !3, !10}
!5 = !{!11}
!6 = !{!12}
!7 = !{!13}
!8 = !{!14}
!9 = !{!15, !16, null}
!10 = !{i32 0, i64 8388624, i32 5, !19}
!11 = !{i32 0, %struct.S* undef, !"tex", i32 0, i32 3, i32 4, i32 12, i32 0, null}
!12 = !{i32 2, %struct.RWByteAddressBuffer* undef, !"ORQ_QueryCounter", i32 -2, i32 0, i32 -1, i32 11, i1 false, i1 true, i1 false, null}
!13 = !{i32 0, %cb* undef, !"", i32 0, i32 0, i32 1, i32 16, null}
!14 = !{i32 0, %struct.S* undef, !"s", i32 0, i32 0, i32 1, i32 0, null}
!15 = !{!17, !18}
!16 = !{}
!17 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !19, i8 2, i32 1, i8 2, i32 1, i8 2, null}
!18 = !{i32 1, !"SV_SampleIndex", i8 5, i8 12, !21, i8 1, i32 1, i8 1, i32 -1, i8 -1, null}
!19 = !{i32 3, i32 7}
!20 = !{[4 x i32] [i32 2, i32 4, i32 0, i32 -1]}
!21 = !{i32 0}
)";

TEST(ModuleViews, NameEveryField) {
  ASSERT_EQ(oracle::verifyModuleText(kModule), "");
  ModuleText model(kModule);
  // The index over the text and the model's own index read alike.
  for (const MetadataIndex& metadata : {MetadataIndex(kModule), MetadataIndex(model)}) {
    ShaderModel shaderModel;
    ASSERT_TRUE(readShaderModel(metadata, shaderModel));
    EXPECT_EQ(shaderModel.kind, "ps");
    EXPECT_EQ(shaderModel.minor, 5u);
    ValidatorVersion validator;
    ASSERT_TRUE(readValidatorVersion(metadata, validator));
    EXPECT_EQ(validator.minor, 7u);

    EntryPoint entry;
    ASSERT_TRUE(readEntryPoint(metadata, entry));
    EXPECT_EQ(entry.node, "!4");
    EXPECT_EQ(entry.function, "@\"\\01?main@@YAXXZ\"");
    EXPECT_EQ(entry.name, "\x01?main@@YAXXZ");
    EXPECT_EQ(entry.resources, "!3");
    EntryProperties properties;
    ASSERT_TRUE(readEntryProperties(metadata, entry.properties, properties));
    ASSERT_EQ(properties.pairs.size(), 2u);
    EXPECT_EQ(properties.pairs[1].tag, 5u);
    EXPECT_EQ(properties.pairs[1].value, "!19");
    EXPECT_EQ(properties.shaderFlags, std::vector<uint64_t>{8388624});
    EXPECT_EQ(properties.elements(), (std::vector<std::string>{"i32 0", "i64 8388624", "i32 5", "!19"}));

    std::vector<SignatureElement> inputs, outputs, patch;
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::input, inputs));
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::output, outputs));
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::patchConstant, patch));
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(patch.empty());
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].semanticName, "TEXCOORD");
    EXPECT_EQ(inputs[0].semanticIndices, (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(inputs[0].componentType, 9u);
    EXPECT_EQ(inputs[0].interpolationMode, 2u);
    EXPECT_EQ(inputs[0].columns, 2u);
    EXPECT_EQ(inputs[0].startRow, 1u);
    EXPECT_EQ(inputs[0].startColumn, 2);
    EXPECT_EQ(inputs[1].semanticKind, 12u);
    EXPECT_EQ(inputs[1].startRow, kUnallocatedRow);
    EXPECT_EQ(inputs[1].startColumn, kUnallocatedColumn);

    ModuleResources resources;
    ASSERT_TRUE(readResources(metadata, resources));
    EXPECT_EQ(resources.node, "!3");
    ASSERT_EQ(resources.records.size(), 4u);
    const ResourceRecord& srv = resources.records[0];
    EXPECT_EQ(srv.resourceClass, ResourceClass::srv);
    EXPECT_EQ(srv.name, "tex");
    EXPECT_EQ(srv.lowerBound, 3u);
    EXPECT_EQ(srv.rangeSize, 4u);
    EXPECT_EQ(srv.shape, kStructuredBuffer);
    const ResourceRecord& uav = resources.records[1];
    EXPECT_EQ(uav.resourceClass, ResourceClass::uav);
    EXPECT_EQ(uav.id, 2u);
    EXPECT_EQ(uav.space, 0xFFFFFFFEu);
    EXPECT_EQ(uav.rangeSize, kUnboundedRange);
    EXPECT_TRUE(uav.hasCounter);
    EXPECT_FALSE(uav.globallyCoherent);
    EXPECT_EQ(uav.variable, "%struct.RWByteAddressBuffer* undef");
    EXPECT_EQ(resources.records[2].sizeInBytes, 16u);
    EXPECT_EQ(resources.records[3].resourceClass, ResourceClass::sampler);
    for (const ResourceRecord& record : resources.records)
      EXPECT_EQ(resourceElements(record), record.elements);

    ViewIdState state;
    ASSERT_TRUE(readViewIdState(metadata, state));
    EXPECT_EQ(state.node, "!20");
    EXPECT_EQ(state.inputScalars, 2u);
    EXPECT_EQ(state.outputScalars, 4u);
    EXPECT_EQ(renderViewIdWords(state.words), "[4 x i32] [i32 2, i32 4, i32 0, i32 -1]");
  }
}

TEST(ModuleViews, RefuseNodesOfTheWrongShape) {
  struct Case {
    const char* what;
    std::string_view from, to;
  };
  const Case cases[] = {
      {"a UAV record of ten fields", "i1 false, i1 true, i1 false, null}", "i1 false, i1 true, null}"},
      {"a flag that is no i1", "i1 false, i1 true, i1 false, null}", "i1 false, i32 1, i1 false, null}"},
      {"a name that is no string", "!\"tex\"", "!11"},
      {"a tag that is no i32", "!10 = !{i32 0, i64 8388624, i32 5", "!10 = !{i64 0, i64 8388624, i32 5"},
      {"flags that are no i64", "!10 = !{i32 0, i64 8388624", "!10 = !{i32 0, i32 8388624"},
      {"an odd property list", "i32 5, !19}", "i32 5}"},
      {"a signature element of ten fields", "i32 1, i8 2, null}", "i32 1, null}"},
      {"a start column past i8", "i32 1, i8 2, null}", "i32 1, i8 256, null}"},
      {"two entry points", "!dx.entryPoints = !{!4}", "!dx.entryPoints = !{!4, !4}"},
      {"fewer view-ID words than the array holds", "[i32 2, i32 4, i32 0, i32 -1]", "[i32 2, i32 4]"},
      {"view-ID words that are no i32", "i32 0, i32 -1]", "i32 0, i64 -1]"},
      {"a view-ID array of another type", "[4 x i32] [i32 2", "[4 x i64] [i32 2"},
  };
  for (const Case& c : cases) {
    std::string text(kModule);
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.from.size(), c.to);
    MetadataIndex metadata(text);
    EntryPoint entry;
    EntryProperties properties;
    ModuleResources resources;
    std::vector<SignatureElement> inputs;
    ViewIdState state;
    bool read = readEntryPoint(metadata, entry) &&
                readEntryProperties(metadata, entry.properties, properties) &&
                readSignature(metadata, entry, SignatureKind::input, inputs) &&
                readResources(metadata, resources) && readViewIdState(metadata, state);
    EXPECT_FALSE(read) << c.what;
  }
  MetadataIndex bare("define void @f() {\n  ret void\n}\n");
  ModuleResources resources;
  EXPECT_TRUE(readResources(bare, resources));  // no resources at all
  EXPECT_TRUE(resources.records.empty());
  ViewIdState state;
  EXPECT_FALSE(readViewIdState(bare, state));
  EntryPoint entry;
  EXPECT_FALSE(readEntryPoint(bare, entry));
}

}  // namespace
}  // namespace orq::ddi
