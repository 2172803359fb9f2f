// Typed views of DXIL metadata on a module that holds every kind of node.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

// Checks the metadata views in three ways: against one hand-written module whose values are known,
// against copies of it broken by one replacement each, and against LLVM's own reading of a corpus.
// The helpers after the first tests turn LLVM's value tree into the structures the views fill, and
// give nothing where a view must refuse, so a test compares both the verdict and the contents. The
// last tests cover edits of the shader flags, on a bare tuple and on an entry node. The numbers
// and node names expected below come from this text, so changing a node here means changing them
// too.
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
!dx.typeAnnotations = !{!22, !25}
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
!22 = !{i32 0, %struct.S undef, !23}
!23 = !{i32 4, !24}
!24 = !{i32 6, !"x", i32 3, i32 0, i32 7, i32 5}
!25 = !{i32 1, void ()* @"\01?main@@YAXXZ", !26}
!26 = !{!27}
!27 = !{i32 0, !24, !21}
)";

// Every type annotation of the module through the views, as the passes
// that retype or merge them walk it.
bool readEveryTypeAnnotation(const MetadataIndex& metadata, std::vector<FieldAnnotation>& fields) {
  // Walks node, subject, annotation and field in turn, and gives up at the first level that does
  // not read. For kModule, !22 leads through !23 to !24 and !25 leads through !26 and !27 to !24,
  // so fields ends with two entries for the same node. After a failure fields holds what was read
  // until then.
  std::vector<TypeAnnotations> nodes;
  std::vector<AnnotatedSubject> subjects;
  StructureAnnotation structure;
  std::vector<ParameterAnnotation> parameters;
  FieldAnnotation field;
  fields.clear();
  if (!readTypeAnnotations(metadata, nodes)) return false;
  for (const TypeAnnotations& node : nodes) {
    if (!readAnnotatedSubjects(node, subjects)) return false;
    for (const AnnotatedSubject& subject : subjects) {
      // Declared inside the loop so that it starts empty for each subject: the function branch
      // appends to it, and names left from the subject before would be read twice.
      std::vector<std::string> fieldNodes;
      if (node.kind == numberOf(TypeAnnotation::structure)) {
        if (!readStructureAnnotation(metadata, subject.annotation, structure)) return false;
        fieldNodes = structure.fields;
      } else {
        if (!readFunctionAnnotation(metadata, subject.annotation, parameters)) return false;
        // A parameter annotation such as !27 wraps its field annotation, here !24, between two
        // other operands, so one more step is needed than for a structure, which names its fields
        // directly.
        for (const ParameterAnnotation& parameter : parameters) fieldNodes.push_back(parameter.field);
      }
      for (const std::string& fieldNode : fieldNodes) {
        if (!readFieldAnnotation(metadata, fieldNode, field)) return false;
        fields.push_back(field);
      }
    }
  }
  return true;
}

// Reads the unbroken module with each view and compares the fields with the text of kModule.
// RefuseNodesOfTheWrongShape leans on this test: since everything reads here, a refusal there
// comes from the replacement made.
TEST(ModuleViews, NameEveryField) {
  ASSERT_EQ(oracle::verifyModuleText(kModule), "");
  // The second index below is built on this model, so the model is declared outside the loop and
  // outlives it.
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
    // The function keeps the spelling of the text, with its quotes and the escape \01, so that it
    // can be matched against the module. The name below is decoded: the same escape has become the
    // single byte 1.
    EXPECT_EQ(entry.function, "@\"\\01?main@@YAXXZ\"");
    EXPECT_EQ(entry.name, "\x01?main@@YAXXZ");
    EXPECT_EQ(entry.resources, "!3");
    EntryProperties properties;
    ASSERT_TRUE(readEntryProperties(metadata, entry.properties, properties));
    ASSERT_EQ(properties.pairs.size(), 2u);
    EXPECT_EQ(properties.pairs[1].tag, 5u);
    EXPECT_EQ(properties.pairs[1].value, "!19");
    // Flags words are kept as numbers in a vector of their own, as well as in pairs, where each
    // value stays text. !10 has one word under tag 0, so the vector has one entry.
    EXPECT_EQ(properties.shaderFlags, std::vector<std::uint64_t>{8388624});
    // elements() must give back the operands of !10 in their order and spelling, because a node
    // written from the view would otherwise change where nothing was edited.
    EXPECT_EQ(properties.elements(), (std::vector<std::string>{"i32 0", "i64 8388624", "i32 5", "!19"}));

    std::vector<SignatureElement> inputs, outputs, patch;
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::input, inputs));
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::output, outputs));
    ASSERT_TRUE(readSignature(metadata, entry, SignatureKind::patchConstant, patch));
    // Two ways of having no elements read alike: the output list is the empty node !16, and the
    // patch constant list is null. Both succeed with an empty vector.
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(patch.empty());
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].semanticName, "TEXCOORD");
    // The indices are not in the element !17 itself but in the node !19 it refers to, so the view
    // has to follow one more reference to get 3 and 7.
    EXPECT_EQ(inputs[0].semanticIndices, (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(inputs[0].componentType, 9u);
    EXPECT_EQ(inputs[0].interpolationMode, 2u);
    EXPECT_EQ(inputs[0].columns, 2u);
    EXPECT_EQ(inputs[0].startRow, 1u);
    EXPECT_EQ(inputs[0].startColumn, 2);
    EXPECT_EQ(inputs[1].semanticKind, 12u);
    // Element !18 has i32 -1 as its row and i8 -1 as its column, and these must come out as the
    // two markers for a place not yet allocated. The column is the one i8 field that is read with
    // its sign.
    EXPECT_EQ(inputs[1].startRow, kUnallocatedRow);
    EXPECT_EQ(inputs[1].startColumn, kUnallocatedColumn);
    SignatureLists lists;
    ASSERT_TRUE(readSignatureLists(metadata, entry, lists));
    EXPECT_EQ(lists.node, "!9");
    EXPECT_EQ(lists[SignatureKind::input], "!15");
    EXPECT_EQ(lists[SignatureKind::output], "!16");
    // At this level a null list stays visible as the text null, unlike in readSignature, where it
    // cannot be told from an empty list. Code that writes the node back needs the difference.
    EXPECT_EQ(lists[SignatureKind::patchConstant], "null");
    EXPECT_EQ(lists.elements(), (std::vector<std::string>{"!15", "!16", "null"}));
    // An entry may have null in place of the whole signatures node. That must read as three null
    // lists and not as a failure, and the values left in lists by the read before must be
    // replaced.
    EntryPoint withoutSignatures = entry;
    withoutSignatures.signatures = "null";
    ASSERT_TRUE(readSignatureLists(metadata, withoutSignatures, lists));
    EXPECT_EQ(lists.elements(), (std::vector<std::string>{"null", "null", "null"}));

    ModuleResources resources;
    ASSERT_TRUE(readResources(metadata, resources));
    EXPECT_EQ(resources.node, "!3");
    ASSERT_EQ(resources.records.size(), 4u);
    const ResourceRecord& srv = resources.records[0];
    EXPECT_EQ(srv.resourceClass, ResourceClass::srv);
    EXPECT_EQ(srv.name, "tex");
    EXPECT_EQ(srv.lowerBound, 3u);
    EXPECT_EQ(srv.rangeSize, 4u);
    EXPECT_EQ(srv.shape, numberOf(ResourceKind::structuredBuffer));
    const ResourceRecord& uav = resources.records[1];
    EXPECT_EQ(uav.resourceClass, ResourceClass::uav);
    EXPECT_EQ(uav.id, 2u);
    // Integers are printed signed but the view holds them unsigned: i32 -2 becomes 4294967294,
    // which is 0xFFFFFFFE. In the same way the range i32 -1 becomes kUnboundedRange.
    EXPECT_EQ(uav.space, 0xFFFFFFFEu);
    EXPECT_EQ(uav.rangeSize, kUnboundedRange);
    // The three i1 operands of !12 are false, true, false, and only the middle one is the counter.
    // Checking its neighbour as well catches a view that takes them in the wrong order.
    EXPECT_TRUE(uav.hasCounter);
    EXPECT_FALSE(uav.globallyCoherent);
    EXPECT_EQ(uav.variable, "%struct.RWByteAddressBuffer* undef");
    EXPECT_EQ(resources.records[2].sizeInBytes, 16u);
    EXPECT_EQ(resources.records[3].resourceClass, ResourceClass::sampler);
    // Writes each record back from its separate fields and compares it with the operands that were
    // read. With one record of each class in the module, the layouts of all four classes are
    // covered.
    for (const ResourceRecord& record : resources.records)
      EXPECT_EQ(resourceElements(record), record.elements);

    ViewIdState state;
    ASSERT_TRUE(readViewIdState(metadata, state));
    EXPECT_EQ(state.node, "!20");
    // The first two words of the array are the scalar counts, 2 and 4. They also stay in words, so
    // rendering words alone gives back the whole array with its type and length.
    EXPECT_EQ(state.inputScalars, 2u);
    EXPECT_EQ(state.outputScalars, 4u);
    EXPECT_EQ(renderViewIdWords(state.words), "[4 x i32] [i32 2, i32 4, i32 0, i32 -1]");

    // The structure's field and the function's parameter share one node.
    std::vector<FieldAnnotation> fields;
    ASSERT_TRUE(readEveryTypeAnnotation(metadata, fields));
    ASSERT_EQ(fields.size(), 2u);
    // The six operands of !24 are three pairs of tag and value: 6 with the string, 3 with i32 0,
    // and 7 with i32 5. Both entries must be equal, as they were reached by two routes to one
    // node.
    for (const FieldAnnotation& field : fields) {
      EXPECT_EQ(field.node, "!24");
      ASSERT_EQ(field.pairs.size(), 3u);
      EXPECT_EQ(field.pairs[1].tag, numberOf(FieldTag::offset));
      EXPECT_EQ(field.pairs[2].value, "i32 5");
      EXPECT_EQ(field.elements(),
                (std::vector<std::string>{"i32 6", "!\"x\"", "i32 3", "i32 0", "i32 7", "i32 5"}));
    }
    StructureAnnotation structure;
    ASSERT_TRUE(readStructureAnnotation(metadata, "!23", structure));
    EXPECT_EQ(structure.size, 4u);
    std::vector<ParameterAnnotation> parameters;
    ASSERT_TRUE(readFunctionAnnotation(metadata, "!26", parameters));
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters[0].semanticIndices, "!21");
  }
}

// Code that copies nodes whatever they hold reads distinct ones too, which
// the tuple reader refuses.
TEST(ModuleViews, NodesReadWithTheirDistinctness) {
  // Covers a distinct tuple, a plain empty one and two strings, one of them marked distinct. !5 is
  // not defined at all.
  const ModuleText model("!1 = distinct !{i32 1, !2}\n!2 = !{}\n!3 = !\"s\"\n!4 = distinct !\"t\"\n");
  struct Case {
    const char* name;
    bool read, distinct;
    std::vector<std::string> elements;
  } const cases[] = {
      {"!1", true, true, {"i32 1", "!2"}},
      {"!2", true, false, {}},
      {"!3", false, false, {}},
      {"!4", false, false, {}},
      {"!5", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataNode node;
    ASSERT_EQ(readNode(model, c.name, node), c.read);
    // Where the read is refused the contents of node are not looked at, so the elements and
    // distinctness given for those cases carry no meaning.
    if (!c.read) continue;
    EXPECT_EQ(node.distinct, c.distinct);
    EXPECT_EQ(node.elements, c.elements);
  }
}

// Each case takes a fresh copy of kModule and replaces one piece of it, so that a single wrong
// shape is left for the views to refuse.
TEST(ModuleViews, RefuseNodesOfTheWrongShape) {
  struct Case {
    const char* what;
    std::string_view from, to;
  };
  // The pieces are chosen to change one property at a time. For instance 256 has the type i8 but
  // does not fit in it, and the list of two entry points holds two nodes that are fine on their
  // own: readEntryPoint wants exactly one, while readEntryPoints takes several.
  const Case cases[] = {
      {"a UAV record of ten fields", "i1 false, i1 true, i1 false, null}", "i1 false, i1 true, null}"},
      {"a flag that is no i1", "i1 false, i1 true, i1 false, null}", "i1 false, i32 1, i1 false, null}"},
      {"a name that is no string", "!\"tex\"", "!11"},
      {"a tag that is no i32", "!10 = !{i32 0, i64 8388624, i32 5", "!10 = !{i64 0, i64 8388624, i32 5"},
      {"flags that are no i64", "!10 = !{i32 0, i64 8388624", "!10 = !{i32 0, i32 8388624"},
      {"an odd property list", "i32 5, !19}", "i32 5}"},
      {"a signature element of ten fields", "i32 1, i8 2, null}", "i32 1, null}"},
      {"a signatures node of two lists", "!9 = !{!15, !16, null}", "!9 = !{!15, !16}"},
      {"a start column past i8", "i32 1, i8 2, null}", "i32 1, i8 256, null}"},
      {"two entry points", "!dx.entryPoints = !{!4}", "!dx.entryPoints = !{!4, !4}"},
      {"fewer view-ID words than the array holds", "[i32 2, i32 4, i32 0, i32 -1]", "[i32 2, i32 4]"},
      {"view-ID words that are no i32", "i32 0, i32 -1]", "i32 0, i64 -1]"},
      {"a view-ID array of another type", "[4 x i32] [i32 2", "[4 x i64] [i32 2"},
      {"a type annotation without its annotation", "%struct.S undef, !23}", "%struct.S undef}"},
      {"a structure annotation whose size is no i32", "!23 = !{i32 4", "!23 = !{i64 4"},
      {"a parameter annotation of two elements", "!27 = !{i32 0, !24, !21}", "!27 = !{i32 0, !24}"},
      {"a field annotation of an odd count", "i32 7, i32 5}", "i32 7}"},
      {"a field annotation tag that is no i32", "!24 = !{i32 6", "!24 = !{i8 6"},
  };
  for (const Case& c : cases) {
    std::string text(kModule);
    // Only the first occurrence is replaced, so a piece must be long enough to hit the intended
    // node first. The tail "i32 1, i8 2, null}" is found in !17, the TEXCOORD element.
    size_t at = text.find(c.from);
    // If kModule is edited and the piece no longer occurs, the case stops here instead of testing
    // an unchanged module.
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.from.size(), c.to);
    MetadataIndex metadata(text);
    EntryPoint entry;
    EntryProperties properties;
    ModuleResources resources;
    std::vector<SignatureElement> inputs;
    SignatureLists lists;
    ViewIdState state;
    std::vector<FieldAnnotation> fields;
    // One refusal anywhere in the chain is enough. The order matters for the entry: the signature
    // and property views take their nodes from it, so it is read first, and && keeps them from
    // running on an unread entry.
    bool read = readEntryPoint(metadata, entry) && readSignatureLists(metadata, entry, lists) &&
                readEntryProperties(metadata, entry.properties, properties) &&
                readSignature(metadata, entry, SignatureKind::input, inputs) &&
                readResources(metadata, resources) && readViewIdState(metadata, state) &&
                readEveryTypeAnnotation(metadata, fields);
    EXPECT_FALSE(read) << c.what;
  }
  // A module without metadata separates what may be absent from what may not: no resources is a
  // valid answer with no records, but a view-ID state or an entry point that is not there is a
  // failure.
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

namespace orq::ddi {
namespace {

using oracle::MetadataValue;
using Kind = MetadataValue::Kind;

// LLVM's reading of a field as the views take it: an i8 field reads
// without a sign (LLVM prints one above 127 negative), but the start column
// reads signed; a string holds no NUL byte.
std::optional<std::uint32_t> integer(const MetadataValue& value, unsigned bits) {
  // The width must match exactly, so an i64 5 is no answer to a request for 32 bits. As an example
  // of the i8 rule, 200 is printed as i8 -56, which the view refuses to take as unsigned, so
  // nothing is expected here either.
  if (value.kind != Kind::Integer || value.bits != bits || (bits == 8 && value.value > 127))
    return std::nullopt;
  return static_cast<std::uint32_t>(value.value);
}
std::optional<std::int32_t> signedByte(const MetadataValue& value) {
  if (value.kind != Kind::Integer || value.bits != 8) return std::nullopt;
  // The narrowing to eight bits restores the sign: 255 becomes -1, the mark of an unallocated
  // column, while 2 stays 2.
  return static_cast<std::int32_t>(static_cast<std::int8_t>(value.value));
}
std::optional<std::string> text(const MetadataValue& value) {
  if (value.kind != Kind::String || value.string.find('\0') != std::string::npos) return std::nullopt;
  return value.string;
}
// Returns its argument when it is a tuple the views accept, or nullptr when it is distinct, no
// tuple, or has the wrong number of operands. A count of 0 means that any count will do, so it
// cannot be used to ask for an empty tuple. The pointer leads into the caller's tree and is valid
// only as long as that tree.
const MetadataValue* node(const MetadataValue& value, size_t operands = 0) {
  if (value.kind != Kind::Node || value.distinct) return nullptr;
  return operands == 0 || value.operands.size() == operands ? &value : nullptr;
}
bool nodeOrNull(const MetadataValue& value) {
  return value.kind == Kind::Null || node(value);
}

// The properties as the view must read them, or nothing when it must not.
std::optional<EntryProperties> expectedProperties(const MetadataValue& value) {
  // Null properties are readable and empty, which differs from the std::nullopt given below for a
  // malformed list.
  EntryProperties properties;
  if (value.kind == Kind::Null) return properties;
  const MetadataValue* list = node(value);
  if (!list || list->operands.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < list->operands.size(); i += 2) {
    std::optional<std::uint32_t> tag = integer(list->operands[i], 32);
    if (!tag) return std::nullopt;
    // The value is left empty because the corpus test compares only the tags of the pairs. A value
    // is text in the view, while here it is a parsed tree.
    properties.pairs.push_back({*tag, ""});
    // The flags word is the one value whose type is checked, since the view turns it into a
    // number. For the operands i32 0, i64 8388624, i32 5, !19 the result is the tags 0 and 5 and
    // one flags word.
    if (*tag != numberOf(EntryTag::shaderFlags)) continue;
    if (list->operands[i + 1].kind != Kind::Integer || list->operands[i + 1].bits != 64) return std::nullopt;
    properties.shaderFlags.push_back(list->operands[i + 1].value);
  }
  return properties;
}

// Builds the elements of one list, where kind is its position in the signatures node: 0 for input,
// 1 for output, 2 for patch constants. A null node or a null list gives an empty vector, and one
// bad element makes the whole signature unreadable.
std::optional<std::vector<SignatureElement>> expectedSignature(const MetadataValue& signatures, size_t kind) {
  std::vector<SignatureElement> elements;
  if (signatures.kind == Kind::Null) return elements;
  const MetadataValue* lists = node(signatures, 3);
  if (!lists) return std::nullopt;
  if (lists->operands[kind].kind == Kind::Null) return elements;
  const MetadataValue* list = node(lists->operands[kind]);
  if (!list) return std::nullopt;
  for (const MetadataValue& operand : list->operands) {
    const MetadataValue* e = node(operand, 11);
    if (!e) return std::nullopt;
    SignatureElement element;
    auto id = integer(e->operands[0], 32), type = integer(e->operands[2], 8),
         semantic = integer(e->operands[3], 8), interpolation = integer(e->operands[5], 8),
         rows = integer(e->operands[6], 32), columns = integer(e->operands[7], 8),
         row = integer(e->operands[8], 32);
    auto name = text(e->operands[1]);
    auto column = signedByte(e->operands[9]);
    if (!id || !type || !semantic || !interpolation || !rows || !columns || !row || !name || !column ||
        !nodeOrNull(e->operands[4]) || !nodeOrNull(e->operands[10]))
      return std::nullopt;
    // The values are given by position, so they follow the order in which SignatureElement
    // declares its members, and a change there must be repeated here. The sixth place, the
    // semantic indices, is filled just below; the other empty places are left out of the
    // comparison.
    element = {{}, *id, *name, *type, *semantic, {}, *interpolation, *rows, *columns, *row, *column, {}, {}};
    if (const MetadataValue* indices = node(e->operands[4])) {
      for (const MetadataValue& index : indices->operands) {
        auto value = integer(index, 32);
        if (!value) return std::nullopt;
        element.semanticIndices.push_back(*value);
      }
    } else if (e->operands[4].kind != Kind::Null) {
      return std::nullopt;
    }
    elements.push_back(element);
  }
  return elements;
}

// Builds the records of the module in list order, which is also the order in which the view must
// return them. Absent metadata gives no records, but metadata that is present must hold exactly
// one node.
std::optional<std::vector<ResourceRecord>> expectedResources(const oracle::NamedMetadata& named) {
  std::vector<ResourceRecord> records;
  if (!named.present) return records;
  const MetadataValue* lists = named.node.operands.size() == 1 ? node(named.node.operands[0]) : nullptr;
  if (!lists || lists->operands.empty() || lists->operands.size() > kResourceClassCount) return std::nullopt;
  // The number of operands for each class, by the position of its list: SRV, UAV, cbuffer,
  // sampler. A UAV has the most because of its three flags, and a record of any other length makes
  // the resources unreadable.
  constexpr size_t kFields[kResourceClassCount] = {9, 11, 8, 8};
  for (size_t k = 0; k < lists->operands.size(); ++k) {
    // A null list still takes up its position. With null first and a UAV list second, k is 1 when
    // the records are read, so they get the right class.
    if (lists->operands[k].kind == Kind::Null) continue;
    const MetadataValue* list = node(lists->operands[k]);
    if (!list) return std::nullopt;
    for (const MetadataValue& operand : list->operands) {
      const MetadataValue* r = node(operand, kFields[k]);
      if (!r) return std::nullopt;
      ResourceRecord record;
      record.resourceClass = static_cast<ResourceClass>(k);
      auto id = integer(r->operands[0], 32), space = integer(r->operands[3], 32),
           lower = integer(r->operands[4], 32), range = integer(r->operands[5], 32),
           sixth = integer(r->operands[6], 32);
      auto name = text(r->operands[2]);
      if (!id || !space || !lower || !range || !sixth || !name || !nodeOrNull(r->operands.back()))
        return std::nullopt;
      record.id = *id, record.space = *space, record.lowerBound = *lower, record.rangeSize = *range;
      record.name = *name;
      // Operand 6 means something different in each class, so it is stored in all three members.
      // classFields later picks the one that belongs to the class.
      record.shape = record.sizeInBytes = record.samplerType = *sixth;
      if (k == 0) {
        auto count = integer(r->operands[7], 32);
        if (!count) return std::nullopt;
        record.sampleCount = *count;
      }
      if (k == 1) {
        auto coherent = integer(r->operands[7], 1), counter = integer(r->operands[8], 1),
             ordered = integer(r->operands[9], 1);
        if (!coherent || !counter || !ordered) return std::nullopt;
        record.globallyCoherent = *coherent, record.hasCounter = *counter,
        record.rasterizerOrdered = *ordered;
      }
      records.push_back(record);
    }
  }
  return records;
}

// The fields of a record that only its class has.
std::array<std::uint32_t, 4> classFields(const ResourceRecord& r) {
  switch (r.resourceClass) {
    case ResourceClass::srv:
      return {r.shape, r.sampleCount, 0, 0};
    case ResourceClass::uav:
      return {r.shape, r.globallyCoherent, r.hasCounter, r.rasterizerOrdered};
    case ResourceClass::cbuffer:
      return {r.sizeInBytes, 0, 0, 0};
    case ResourceClass::sampler:
      return {r.samplerType, 0, 0, 0};
  }
  return {};
}

// For each module LLVM's reading decides first whether a view must succeed, and the view has to
// give the same verdict before its contents are compared. Disagreement in either direction fails,
// whether the view is too strict or too lenient.
TEST(ModuleViews, AgreeWithLlvmsReadingOverBothCorpora) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus there is nothing to compare, and returning here also keeps the minimum counts
  // at the end from failing.
  if (modules.empty()) return;
  size_t entries = 0, elements = 0, records = 0, states = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    MetadataIndex metadata(module.text);

    // Named metadata, entry, signatures, signature, element, indices.
    oracle::NamedMetadata entryPoints = oracle::readNamedMetadata(module.text, "dx.entryPoints", 6);
    ASSERT_EQ(entryPoints.diagnostic, "");
    // All entry points must be well formed, because readEntryPoints gives one verdict for the
    // whole list: one entry with four operands makes it unreadable even if the others are fine.
    bool readable = entryPoints.present;
    for (const MetadataValue& operand : entryPoints.node.operands) {
      const MetadataValue* entry = node(operand, 5);
      readable = readable && entry &&
                 (entry->operands[0].kind == Kind::Null || entry->operands[0].kind == Kind::Global) &&
                 text(entry->operands[1]);
    }
    std::vector<EntryPoint> read;
    ASSERT_EQ(readEntryPoints(metadata, read), readable);
    // A module whose entry points do not read is left entirely, so its resources and view-ID state
    // are not compared either.
    if (!readable) continue;
    ASSERT_EQ(read.size(), entryPoints.node.operands.size());
    for (size_t n = 0; n < read.size(); ++n) {
      const std::vector<MetadataValue>& expected = entryPoints.node.operands[n].operands;
      // LLVM gives the bare name, so globalName puts it into the spelling of the module text
      // before the comparison. A null function is an empty string in the view.
      EXPECT_EQ(read[n].function, expected[0].kind == Kind::Null ? "" : globalName(expected[0].string));
      EXPECT_EQ(read[n].name, expected[1].string);
      ++entries;

      std::optional<EntryProperties> properties = expectedProperties(expected[4]);
      EntryProperties props;
      ASSERT_EQ(readEntryProperties(metadata, read[n].properties, props), properties.has_value());
      if (properties) {
        ASSERT_EQ(props.pairs.size(), properties->pairs.size());
        for (size_t p = 0; p < props.pairs.size(); ++p)
          EXPECT_EQ(props.pairs[p].tag, properties->pairs[p].tag);
        EXPECT_EQ(props.shaderFlags, properties->shaderFlags);
        // A pass that rewrites a geometry state writes back what compilers
        // write.
        GeometryState geometry;
        std::vector<std::string> written;
        // Most properties need not hold a geometry state, so a failure to read one is no error.
        // Where it does read, the elements built from the view must equal the operands of the node
        // in the text.
        if (readGeometryState(metadata, props, geometry) && metadata.get(geometry.node, written)) {
          EXPECT_EQ(geometryStateElements(geometry), written);
        }
      }
      for (size_t kind = 0; kind < 3; ++kind) {
        std::optional<std::vector<SignatureElement>> signature = expectedSignature(expected[2], kind);
        std::vector<SignatureElement> got;
        // The cast relies on SignatureKind numbering its kinds in the order of the lists, the same
        // position that expectedSignature uses as an index.
        ASSERT_EQ(readSignature(metadata, read[n], static_cast<SignatureKind>(kind), got),
                  signature.has_value())
            << "signature " << kind;
        if (!signature) continue;
        ASSERT_EQ(got.size(), signature->size());
        for (size_t e = 0; e < got.size(); ++e) {
          const SignatureElement& a = got[e];
          const SignatureElement& b = (*signature)[e];
          EXPECT_EQ(std::tie(a.id, a.semanticName, a.componentType, a.semanticKind, a.semanticIndices,
                             a.interpolationMode, a.rows, a.columns, a.startRow, a.startColumn),
                    std::tie(b.id, b.semanticName, b.componentType, b.semanticKind, b.semanticIndices,
                             b.interpolationMode, b.rows, b.columns, b.startRow, b.startColumn));
          ++elements;
        }
      }
    }

    // Named metadata, resource lists, records, fields.
    std::optional<std::vector<ResourceRecord>> expectedRecords =
        expectedResources(oracle::readNamedMetadata(module.text, "dx.resources", 4));
    ModuleResources resources;
    ASSERT_EQ(readResources(metadata, resources), expectedRecords.has_value());
    if (expectedRecords) {
      ASSERT_EQ(resources.records.size(), expectedRecords->size());
      for (size_t r = 0; r < resources.records.size(); ++r) {
        const ResourceRecord& a = resources.records[r];
        const ResourceRecord& b = (*expectedRecords)[r];
        EXPECT_EQ(std::tie(a.resourceClass, a.id, a.name, a.space, a.lowerBound, a.rangeSize),
                  std::tie(b.resourceClass, b.id, b.name, b.space, b.lowerBound, b.rangeSize));
        EXPECT_EQ(classFields(a), classFields(b));
        ++records;
      }
    }

    oracle::NamedMetadata viewId = oracle::readNamedMetadata(module.text, "dx.viewIdState", 2);
    const MetadataValue* state =
        viewId.node.operands.size() == 1 ? node(viewId.node.operands[0], 1) : nullptr;
    // Two words are the least a state can have, as they are the input and output scalar counts.
    // The elements must be 32 bits wide, which is checked on the first one because an array has a
    // single element type.
    bool words = state && state->operands[0].kind == Kind::Array && state->operands[0].operands.size() >= 2 &&
                 state->operands[0].operands[0].bits == 32;
    ViewIdState view;
    ASSERT_EQ(readViewIdState(metadata, view), words);
    if (words) {
      ASSERT_EQ(view.words.size(), state->operands[0].operands.size());
      for (size_t w = 0; w < view.words.size(); ++w) {
        std::uint32_t value = 0;
        // The view keeps its words as text, so each is parsed before it is compared with LLVM's
        // number.
        ASSERT_TRUE(value32(view.words[w], value));
        EXPECT_EQ(value, state->operands[0].operands[w].value);
      }
      ++states;
    }
  }
  // The views must read most real modules, not only agree on refusing them.
  EXPECT_GT(entries, modules.size() / 2);
  EXPECT_GT(elements, modules.size());
  EXPECT_GT(records, modules.size() / 2);
  EXPECT_GT(states, 10u);
}

TEST(ModuleViews, SetShaderFlagsEditsTheOneFlagsWordOrAddsOneInFront) {
  using Tuple = std::vector<std::string>;
  // In each case expected is the whole tuple after the edit, or nothing when the edit must be
  // refused.
  const struct {
    Tuple properties;
    std::uint64_t set, clear;
    std::optional<Tuple> expected;
  } cases[] = {
      {{}, 0x100000, 0, Tuple{"i32 0", "i64 1048576"}},
      // Other pairs keep their text; the flags word keeps the bits not cleared.
      {{"i32 5", "!19", "i32 0", "i64 68"}, 0x100000, 0x44, Tuple{"i32 5", "!19", "i32 0", "i64 1048576"}},
      {{"i32 0", "i64 -1", "i32 4", "!11"},
       1,
       0x3,
       Tuple{"i32 0", "i64 18446744073709551613", "i32 4", "!11"}},
      {{"i32 4", "!11"}, 8, 0, Tuple{"i32 0", "i64 8", "i32 4", "!11"}},
      // Clearing a flag adds no flags word.
      {{"i32 4", "!11"}, 0, 8, Tuple{"i32 4", "!11"}},
      // Malformed tuples stay as they were.
      {{"i32 0", "i64 1", "i32 0", "i64 2"}, 8, 0, std::nullopt},
      {{"i32 0"}, 8, 0, std::nullopt},
      {{"i64 0", "i64 1"}, 8, 0, std::nullopt},
      {{"i32 0", "i32 1"}, 8, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Tuple properties = c.properties;
    // The bits in clear are removed before those in set are added. Clearing 0x3 and setting 1 in a
    // word of all ones leaves only bit 1 off, which is 2^64 - 3 or 18446744073709551613; in the
    // other order bit 0 would be lost too.
    EXPECT_EQ(setShaderFlags(properties, c.set, c.clear), c.expected.has_value());
    EXPECT_EQ(properties, c.expected.value_or(c.properties));
  }
}

TEST(ModuleViews, EntryShaderFlagsAreEditedAlikeInTheModelAndThroughEdits) {
  // The entry starts either with null properties, where an edit has to create the node !2 and
  // refer to it, or with a node that is edited in place. In the third case 12 is 8 + 4; clearing 4
  // and setting 1 gives 9.
  const struct {
    const char* properties;  // the entry's properties item and, unless "null", its node "!2"
    std::uint64_t set, clear;
    const char* expected;  // the metadata after the edit, or nullptr when it is refused
  } cases[] = {
      {"null", 8, 0, "!1 = !{void ()* @main, !\"main\", null, null, !2}\n!2 = !{i32 0, i64 8}\n"},
      {"null", 0, 8, "!1 = !{void ()* @main, !\"main\", null, null, null}\n"},
      {"!{i32 0, i64 12}", 1, 4, "!1 = !{void ()* @main, !\"main\", null, null, !2}\n!2 = !{i32 0, i64 9}\n"},
      {"!{i32 0, i64 1, i32 0, i64 2}", 8, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    const bool node = std::string_view(c.properties) != "null";
    std::string text = std::string("!1 = !{void ()* @main, !\"main\", null, null, ") +
                       (node ? "!2" : "null") + "}\n" +
                       (node ? std::string("!2 = ") + c.properties + "\n" : "");
    // Two models of the same text, because one is changed directly and the other through
    // ModuleEdits, and neither edit may see the other's result.
    ModuleText model(text), edited(text);
    std::vector<std::string> entry, entryThroughEdits;
    ASSERT_TRUE(model.get("!1", entry));
    // Both edits take the operands of the entry as they were before any change, so each gets its
    // own copy.
    entryThroughEdits = entry;
    ModuleEdits edits(edited);
    ASSERT_EQ(editEntryShaderFlags(model, "!1", entry, c.set, c.clear), c.expected != nullptr);
    ASSERT_EQ(editEntryShaderFlags(edits, "!1", entryThroughEdits, c.set, c.clear), c.expected != nullptr);
    std::string rendered;
    // Rendering is checked after a refusal as well: it must still work, and must give back the
    // original text.
    ASSERT_TRUE(edits.render(rendered));
    EXPECT_EQ(model.render(), c.expected ? c.expected : text);
    EXPECT_EQ(rendered, c.expected ? c.expected : text);
    // The caller's operand list must end the same by both routes, since a caller may go on to use
    // it after the edit.
    EXPECT_EQ(entryThroughEdits, entry);
  }
}

}  // namespace
}  // namespace orq::ddi
