// Typed views of the DXIL metadata that passes read: the shader model, the
// entry points with their properties and signatures, the resource records
// and the view-ID state. Each view reads its nodes once and names every
// field, so no pass indexes metadata tuples by position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wsl/winadapter.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::ddi {

class ModuleEdits;

/// Read access to a module's metadata lines: either a ModuleText's own index
/// or, for code that only reads, an index built over the module text in one
/// pass, without copying its lines (the text must outlive it).
class MetadataIndex {
 public:
  explicit MetadataIndex(std::string_view text);
  explicit MetadataIndex(const ModuleText& model) : model_(&model) {}
  /// The metadata as a pass's edits leave it (its own nodes and the
  /// module's); the edits must outlive the index.
  explicit MetadataIndex(const ModuleEdits& edits) : edits_(&edits) {}

  /// As ModuleText::get: the tuple of the metadata line `name`.
  bool get(std::string_view name, std::vector<std::string>& elements) const;
  /// Whether a metadata line defines `name`.
  bool has(std::string_view name) const;

 private:
  const ModuleText* model_ = nullptr;
  const ModuleEdits* edits_ = nullptr;
  std::unordered_map<std::string_view, std::string_view> lines_;  // name -> its line
};

/// A node as the module writes it, for code that copies nodes whatever they
/// hold: its elements and whether it is distinct (MetadataIndex::get reads
/// plain tuples only).
struct MetadataNode {
  std::vector<std::string> elements;
  bool distinct = false;
};
/// False when no line defines the name or its value is no tuple, distinct or
/// not.
bool readNode(const ModuleText& model, std::string_view name, MetadataNode& node);

/// "!dx.shaderModel": the stage's short name ("ps", "cs", "lib") and version.
struct ShaderModel {
  std::string node;
  std::string kind;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
bool readShaderModel(const MetadataIndex& metadata, ShaderModel& model);

/// The first shader-model minor versions at which emitted code must write a
/// newer form: handles made from a binding or the heap and annotated, where
/// older models call createHandle; raw buffer loads, where older models load
/// from a buffer.
inline constexpr std::uint32_t kBindingHandleMinor = 6;
inline constexpr std::uint32_t kRawBufferLoadMinor = 2;
/// The first shader-model minor versions that admit an operation form: a
/// sample or gather with an integer result; derivatives (and so LOD
/// queries) in compute, mesh and amplification shaders; LOD queries through
/// a comparison sampler.
inline constexpr std::uint32_t kIntegerSampleMinor = 7;
inline constexpr std::uint32_t kComputeDerivativesMinor = 6;
inline constexpr std::uint32_t kComparisonLodQueryMinor = 8;

/// "!dx.valver": the validator version the module was written for.
struct ValidatorVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
bool readValidatorVersion(const MetadataIndex& metadata, ValidatorVersion& version);

/// The element positions of an entry-point node.
enum EntryField : size_t {
  kEntryFunction,
  kEntryName,
  kEntrySignatures,
  kEntryResources,
  kEntryProperties,
  kEntryFieldCount
};

/// One node of "!dx.entryPoints".
struct EntryPoint {
  /// The entry node's name ("!5").
  std::string node;
  /// The node's elements as written; set fields back here to rewrite it.
  std::vector<std::string> elements;
  /// The function, from its "@" ("@main"); empty when the element is "null"
  /// (the library entry of a DXIL library).
  std::string function;
  /// The entry's name, escapes decoded (empty for a library entry).
  std::string name;
  /// The signatures, resources and properties nodes, or "null".
  std::string signatures;
  std::string resources;
  std::string properties;
};
/// Every entry point in order; false when "!dx.entryPoints" is missing or an
/// entry is not a five-element node with a function and a name string.
bool readEntryPoints(const MetadataIndex& metadata, std::vector<EntryPoint>& entries);
/// The single entry of a shader (not library) module; false unless the
/// module has exactly one.
bool readEntryPoint(const MetadataIndex& metadata, EntryPoint& entry);

/// The mesh and amplification states: node of the thread counts first.
inline constexpr size_t kStateNumThreads = 0;
inline constexpr size_t kMeshStateFieldCount = 5;
inline constexpr size_t kAmplificationStateFieldCount = 2;

/// The fields of a geometry shader's state node.
enum GeometryStateField : size_t {
  kInputPrimitive,
  kMaxVertexCount,
  kStreamMask,
  kOutputTopology,
  kInstanceCount,
  kGeometryStateFieldCount
};

/// One tag and value pair of an entry's properties.
struct EntryProperty {
  std::uint32_t tag = 0;
  std::string value;
};
/// An entry's properties node: tag and value pairs.
struct EntryProperties {
  /// The node's name, or "null" when the entry has none.
  std::string node = "null";
  std::vector<EntryProperty> pairs;
  /// The shader-flags words (the i64 value of every tag-0 pair, in order:
  /// DXIL has one, malformed modules may have more).
  std::vector<std::uint64_t> shaderFlags;

  /// The pairs as tuple elements, tag then value.
  std::vector<std::string> elements() const;
};
/// Reads the properties an entry names ("null" gives no pairs); false for a
/// node that does not read, an odd element count, a tag that is no i32 or
/// a shader-flags value that is no i64.
bool readEntryProperties(const MetadataIndex& metadata, std::string_view node, EntryProperties& properties);
/// The most lanes a wave of the entry may hold by its wave-size properties
/// (the size, or the largest number of a range); 0 when it declares none.
/// False when such a property names no node of i32 numbers.
bool readEntryWaveLanes(const MetadataIndex& metadata, const EntryProperties& properties,
                        std::uint32_t& lanes);
/// Edits a properties tuple as written (tag and value pairs): the one
/// shader-flags word loses `clear` and gains `set`, and a tuple without one
/// gains a flags pair in front (where compilers write it) when `set` is not
/// zero. Other pairs keep their text. False, the tuple untouched, for an odd
/// count, a tag that is no i32, a flags value that is no i64 or a second
/// flags pair.
bool setShaderFlags(std::vector<std::string>& properties, std::uint64_t set, std::uint64_t clear = 0);
/// Stores the properties tuple of the entry node `entryNode` (elements
/// `entry`): in the node it names, or in a new node that the entry then
/// names when it has none ("null"). False when no node number is left.
bool storeEntryProperties(ModuleText& model, const std::string& entryNode, std::vector<std::string>& entry,
                          const std::vector<std::string>& properties);
bool storeEntryProperties(ModuleEdits& edits, const std::string& entryNode, std::vector<std::string>& entry,
                          const std::vector<std::string>& properties);
/// setShaderFlags on the properties of the entry node `entryNode` (elements
/// `entry`), stored as storeEntryProperties does; an entry without
/// properties keeps "null" when no flag is set. False when the properties
/// do not read, as setShaderFlags, or when no node number is left.
bool editEntryShaderFlags(ModuleText& model, const std::string& entryNode, std::vector<std::string>& entry,
                          std::uint64_t set, std::uint64_t clear = 0);
bool editEntryShaderFlags(ModuleEdits& edits, const std::string& entryNode, std::vector<std::string>& entry,
                          std::uint64_t set, std::uint64_t clear = 0);

/// The one geometry-shader state of an entry's properties (tag 1).
struct GeometryState {
  std::string node;
  std::uint32_t inputPrimitive = 0;
  std::uint32_t maxVertexCount = 0;
  std::uint32_t streamMask = 0;
  std::uint32_t outputTopology = 0;
  std::uint32_t instanceCount = 0;
};
/// What a geometry shader may declare: the vertices all instances of one
/// input primitive emit together (so one invocation too), the instances it
/// runs per input primitive and the streams it emits on.
inline constexpr std::uint32_t kGeometryVertexLimit = D3D12_GS_MAX_OUTPUT_VERTEX_COUNT_ACROSS_INSTANCES;
inline constexpr std::uint32_t kGeometryInstanceLimit = D3D12_GS_MAX_INSTANCE_COUNT;
inline constexpr std::uint32_t kGeometryStreamCount = D3D12_SO_STREAM_COUNT;
/// False when the properties hold no geometry state or more than one, or
/// its node is not five i32 fields.
bool readGeometryState(const MetadataIndex& metadata, const EntryProperties& properties,
                       GeometryState& state);
/// The state node's elements from its fields, for a pass that rewrites it.
std::vector<std::string> geometryStateElements(const GeometryState& state);

/// The one mesh-shader state of an entry's properties (tag 9).
struct MeshState {
  std::string node;
  std::array<std::uint32_t, 3> groupSize{};
  std::uint32_t maxVertexCount = 0;
  std::uint32_t maxPrimitiveCount = 0;
  std::uint32_t outputTopology = 0;
  std::uint32_t payloadSize = 0;
};
/// What a mesh shader may declare: its output limits and its group's threads.
inline constexpr std::uint32_t kMeshOutputLimit = 256;
inline constexpr std::uint32_t kMeshGroupThreadLimit = 128;
/// False when the properties hold no mesh state or more than one, or its
/// node is not a group-size node of three i32 and four i32 fields.
bool readMeshState(const MetadataIndex& metadata, const EntryProperties& properties, MeshState& state);

/// Which signature of an entry.
enum class SignatureKind : std::uint8_t {
  input,
  output,
  patchConstant
};

/// The ID no signature element or resource may have: IDs are numbered
/// below it.
inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
/// The start row and column DXIL gives an element without a register.
inline constexpr std::uint32_t kUnallocatedRow = 0xFFFFFFFFu;
inline constexpr std::int32_t kUnallocatedColumn = -1;
/// The components of a four-component register, as signature columns and
/// a legacy constant-buffer row number them: a position's x, y, z (its
/// depth) and w, a colour's red, green, blue and alpha.
enum RegisterComponent : std::uint32_t {
  kComponentX,
  kComponentY,
  kComponentZ,
  kComponentW,
  kRegisterComponents,
};
/// The vertices of a triangle: the vertex indices a per-vertex input read
/// takes, and the columns of its barycentric weights.
inline constexpr std::uint32_t kTriangleVertices = 3;
/// The array slices one cube of a cube texture takes.
inline constexpr std::uint32_t kCubeFaces = 6;

/// The element positions of a signature element node. (`SignatureField` is
/// the record the container readers of driver/shader give; the driver links
/// both, so the names must differ.)
enum SignatureElementField : size_t {
  kSignatureId,
  kSignatureName,
  kSignatureComponentType,
  kSignatureKind,
  kSignatureIndices,
  kSignatureInterpolation,
  kSignatureRows,
  kSignatureColumns,
  kSignatureStartRow,
  kSignatureStartColumn,
  kSignatureProperties,
  kSignatureFieldCount
};

/// One element of an input, output or patch-constant signature.
struct SignatureElement {
  std::string node;
  std::uint32_t id = 0;
  std::string semanticName;  // escapes decoded
  std::uint32_t componentType = 0;
  std::uint32_t semanticKind = 0;
  std::vector<std::uint32_t> semanticIndices;
  std::uint32_t interpolationMode = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t startRow = 0;    // kUnallocatedRow without a register
  std::int32_t startColumn = 0;  // kUnallocatedColumn without a register
  std::string properties;        // node or "null"
  /// The node's elements as written; set fields back here to rewrite it.
  std::vector<std::string> elements;
};

/// The clip and cull distances a stage may write, all elements together.
inline constexpr std::uint32_t kClipCullDistanceLimit = D3D12_CLIP_OR_CULL_DISTANCE_COUNT;
/// The rows of a signature: every element's registers lie below this row.
inline constexpr std::uint32_t kSignatureRowLimit = 32;
/// Whether `rows` rows from `startRow` lie inside a signature; false for an
/// element without a register.
constexpr bool rowsInSignature(std::uint32_t startRow, std::uint32_t rows) {
  return startRow < kSignatureRowLimit && rows <= kSignatureRowLimit - startRow;
}

/// The fields of a signature element node, for passes that rewrite one:
/// fields[field::startRow].
namespace field {
enum Field : size_t {
  id,
  name,
  componentType,
  kind,
  indices,
  interpolation,
  rows,
  columns,
  startRow,
  startColumn,
  properties,
  fieldCount
};
}  // namespace field

/// The node's elements from the element's fields, for an element a pass
/// adds: the name as a metadata string, the semantic indices as the node
/// `indices` names (the element's semanticIndices are not written), the
/// start row and column as written for an element without a register when
/// they are kUnallocatedRow and kUnallocatedColumn, and the properties
/// ("null" when empty).
std::vector<std::string> signatureElements(const SignatureElement& element, std::string_view indices);

/// The signature lists an entry names, for passes that add elements to
/// them: each list's node, or "null".
struct EntrySignatures {
  /// The entry's signatures node, or "null" when it has none.
  std::string node = "null";
  std::array<std::string, 3> lists{"null", "null", "null"};

  std::string& operator[](SignatureKind kind) { return lists[static_cast<size_t>(kind)]; }
  const std::string& operator[](SignatureKind kind) const { return lists[static_cast<size_t>(kind)]; }
  /// The signatures node's elements: input, output and patch-constant list.
  std::vector<std::string> elements() const { return {lists.begin(), lists.end()}; }
};
/// Reads the lists of the signatures node an entry names ("null" gives
/// three "null" lists); false for a node that is not three elements.
bool readEntrySignatures(const MetadataIndex& metadata, const EntryPoint& entry, EntrySignatures& signatures);

/// The elements of one signature of an entry, in order; a "null" signature
/// (or signatures node) gives none. False when a node does not read or an
/// element is not eleven well-typed fields.
bool readSignature(const MetadataIndex& metadata, const EntryPoint& entry, SignatureKind kind,
                   std::vector<SignatureElement>& elements);

/// The signature lists an entry names: its signatures node and the node of
/// each list, "null" where it has none.
struct SignatureLists {
  /// The entry's signatures node, "null" when it has none.
  std::string node = "null";
  std::array<std::string, 3> lists{"null", "null", "null"};

  std::string& operator[](SignatureKind kind) { return lists[static_cast<size_t>(kind)]; }
  const std::string& operator[](SignatureKind kind) const { return lists[static_cast<size_t>(kind)]; }
  /// The lists as the signatures node's elements.
  std::vector<std::string> elements() const { return {lists.begin(), lists.end()}; }
};
/// Reads the signatures node of an entry ("null" gives three "null" lists);
/// false when it is not a node of three elements.
bool readSignatureLists(const MetadataIndex& metadata, const EntryPoint& entry, SignatureLists& lists);

/// The element positions of a resource record: the six every class has,
/// then each class's own.
enum ResourceField : size_t {
  kResourceId,
  kResourceVariable,
  kResourceName,
  kResourceSpace,
  kResourceLowerBound,
  kResourceRangeSize,
  kResourceShape = 6,        // srv, uav: the resource kind
  kResourceSampleCount = 7,  // srv
  kResourceGloballyCoherent = 7,
  kResourceHasCounter = 8,
  kResourceRasterizerOrdered = 9,  // uav
  kResourceSizeInBytes = 6,        // cbuffer
  kResourceSamplerType = 6,        // sampler
};

/// The range size DXIL writes for an unbounded range.
inline constexpr std::uint32_t kUnboundedRange = 0xFFFFFFFFu;

/// One record of "!dx.resources". Numbers read as i32 keep their 32-bit
/// pattern (space -2 is 0xFFFFFFFE).
struct ResourceRecord {
  ResourceClass resourceClass = ResourceClass::srv;
  std::string node;
  /// The record's elements as written; set fields back here to rewrite it.
  std::vector<std::string> elements;
  std::uint32_t id = 0;
  std::string variable;  // the variable's type and value, "%struct.S* undef"
  std::string name;      // escapes decoded
  std::uint32_t space = 0;
  std::uint32_t lowerBound = 0;
  std::uint32_t rangeSize = 0;
  std::uint32_t shape = 0;                                                       // srv, uav
  std::uint32_t sampleCount = 0;                                                 // srv
  bool globallyCoherent = false, hasCounter = false, rasterizerOrdered = false;  // uav
  std::uint32_t sizeInBytes = 0;                                                 // cbuffer
  std::uint32_t samplerType = 0;                                                 // sampler
  std::string properties;                                                        // node or "null"
};

/// The record's elements from its fields (the name as a metadata string, the
/// variable and the properties as they are written), for a record a pass
/// adds or changes.
std::vector<std::string> resourceElements(const ResourceRecord& record);

/// "!dx.resources" and its records.
struct ModuleResources {
  /// The node "!dx.resources" names; empty when the module has none.
  std::string node;
  /// Each class's list node, or "null".
  std::array<std::string, kResourceClassCount> lists{"null", "null", "null", "null"};
  /// Every record, class by class in list order.
  std::vector<ResourceRecord> records;
};
/// Reads the resources; a module without "!dx.resources" has none. False
/// when a node does not read or a record has not its class's fields.
bool readResources(const MetadataIndex& metadata, ModuleResources& resources);

/// One node of "!dx.typeAnnotations": its kind, then what it annotates.
struct TypeAnnotations {
  std::string node;
  std::uint32_t kind = 0;
  /// The elements after the kind: for structures, type and annotation
  /// pairs ("%struct.S undef", "!7").
  std::vector<std::string> annotated;

  /// The node's elements, kind first, for writing it back.
  std::vector<std::string> elements() const;
};
/// Every node of "!dx.typeAnnotations" in order; none without it. False
/// when a node does not read or its kind is no i32.
bool readTypeAnnotations(const MetadataIndex& metadata, std::vector<TypeAnnotations>& annotations);

/// One annotated type or function of a type-annotations node and the node
/// of its annotation.
struct AnnotatedSubject {
  std::string subject;  // "%struct.S undef", "void ()* @main"
  std::string annotation;
};
/// The subjects of a type-annotations node in order; false when the
/// elements after the kind are not whole pairs.
bool readAnnotatedSubjects(const TypeAnnotations& annotations, std::vector<AnnotatedSubject>& subjects);

/// A structure's annotation: its size in bytes, then the field annotation
/// node of each field.
struct StructureAnnotation {
  std::uint32_t size = 0;
  std::vector<std::string> fields;
};
/// False when the node does not read or its size is no i32.
bool readStructureAnnotation(const MetadataIndex& metadata, std::string_view node,
                             StructureAnnotation& annotation);

/// One parameter of a function's annotation (the return value first): its
/// input qualifier, its field annotation node and its semantic indices.
struct ParameterAnnotation {
  std::uint32_t inputQualifier = 0;
  std::string field;
  std::string semanticIndices;
};
/// The parameters of a function's annotation; false when a node does not
/// read or a parameter is not three elements led by an i32 qualifier.
bool readFunctionAnnotation(const MetadataIndex& metadata, std::string_view node,
                            std::vector<ParameterAnnotation>& parameters);

/// One tag and value pair of a field's annotation (FieldTag), the value as
/// written.
struct FieldProperty {
  std::uint32_t tag = 0;
  std::string value;
};
/// A field's annotation node: tag and value pairs.
struct FieldAnnotation {
  std::string node;
  std::vector<FieldProperty> pairs;

  /// The pairs as tuple elements, tag then value.
  std::vector<std::string> elements() const;
};
/// False when the node does not read, its count is odd or a tag is no i32.
bool readFieldAnnotation(const MetadataIndex& metadata, std::string_view node, FieldAnnotation& annotation);

/// "!dx.viewIdState": one array of i32 words, the input scalar count, the
/// output scalar count, then the dependency words.
struct ViewIdState {
  /// The node "!dx.viewIdState" names.
  std::string node;
  /// The words as written ("i32 4").
  std::vector<std::string> words;
  std::uint32_t inputScalars = 0;
  std::uint32_t outputScalars = 0;
};
/// False when the module has no view-ID state or it is not a node holding
/// one array of at least two i32 words.
bool readViewIdState(const MetadataIndex& metadata, ViewIdState& state);
/// The node element that holds the words: "[N x i32] [i32 a, ...]".
std::string renderViewIdWords(const std::vector<std::string>& words);
/// extendViewState for a pass that collects its edits: the state's input
/// scalar count grows to `count`, with zero rows in the dependency table.
/// True, changing nothing, when there is no view-ID state.
bool extendViewState(const MetadataIndex& metadata, ModuleEdits& edits, std::uint32_t count);

}  // namespace orq::ddi
