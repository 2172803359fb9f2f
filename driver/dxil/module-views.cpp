// Typed views of DXIL metadata, read through one metadata index.
#include "driver/dxil/module-views.h"

#include <algorithm>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"

namespace orq::ddi {

using namespace detail;

// Turns DXIL metadata nodes into typed records and typed records back into tuple elements. Readers
// look names up through MetadataIndex, check a node's operand count before indexing into it, and
// follow its references downwards. readEntryPoints comes first: its entries hold the node names
// that the property and signature readers take, and the geometry, mesh and wave readers then work
// on the pairs readEntryProperties found. A reader that returns false may leave its output partly
// filled. Only the storeEntryProperties and editEntryShaderFlags overloads write to a module; the
// element builders just return strings.
MetadataIndex::MetadataIndex(std::string_view text) {
  forEachLine(text, [&](std::string_view line) {
    std::string_view name = metadataName(line);
    if (!name.empty()) lines_.emplace(name, line);  // the first definition holds
  });
}

// Pending edits win over the model, and the model over the lines indexed from plain text, so one
// reader serves all three sources. In the last case the tuple starts three characters after the
// name, past " = ": for "!12 = !{i32 1}" the offset is 3 + 3 = 6, which leaves "!{i32 1}".
bool MetadataIndex::get(std::string_view name, std::vector<std::string>& elements) const {
  if (edits_) return edits_->get(name, elements);
  if (model_) return model_->get(name, elements);
  auto at = lines_.find(name);
  if (at == lines_.end()) return false;
  return tuple(at->second.substr(name.size() + 3), elements);
}

// Asks the same source that get() would read. True means only that the name is defined: get() can
// still fail on it, for example when the value is a distinct node.
bool MetadataIndex::has(std::string_view name) const {
  if (edits_) return edits_->has(name);
  return model_ ? model_->has(name) : lines_.count(name) != 0;
}

namespace {

// The fixed-layout readers rely on this size check before they use constant positions in the
// elements. After a size mismatch the vector still holds what was read, so use it only when the
// result is true.
bool getExactly(const MetadataIndex& metadata, std::string_view name, size_t size,
                std::vector<std::string>& elements) {
  return metadata.get(name, elements) && elements.size() == size;
}

// The node a one-element named tuple such as "!dx.shaderModel" points at.
bool getReferenced(const MetadataIndex& metadata, std::string_view name, std::string& node) {
  // For "!dx.shaderModel = !{!2}" the result is "!2". The node is left as it was when the name is
  // undefined or its tuple has no element or several.
  std::vector<std::string> reference;
  if (!getExactly(metadata, name, 1, reference)) return false;
  node = std::move(reference[0]);
  return true;
}

// Tag and value pairs (entry properties, field annotations) as tuple
// elements, each tag an i32.
template <typename Pair>
std::vector<std::string> taggedElements(const std::vector<Pair>& pairs) {
  // The inverse of readTaggedPairs: a pair with tag 0 and value "i64 16" becomes the two elements
  // "i32 0" and "i64 16". Values are copied as written, so they must already carry their type.
  std::vector<std::string> out;
  out.reserve(pairs.size() * 2);
  for (const Pair& pair : pairs) {
    out.push_back("i32 " + std::to_string(pair.tag));
    out.push_back(pair.value);
  }
  return out;
}

// Reads a node of tag and value pairs, each tag an i32 and each value as
// written; false for a node that does not read or an odd count.
template <typename Pair>
bool readTaggedPairs(const MetadataIndex& metadata, std::string_view node, std::vector<Pair>& pairs) {
  // Pairs are appended, not replaced, so callers pass an empty vector. An empty tuple is valid and
  // adds none; a bad tag stops the reading and leaves the earlier pairs in place.
  std::vector<std::string> e;
  if (!metadata.get(node, e) || e.size() % 2 != 0) return false;
  pairs.reserve(e.size() / 2);
  for (size_t i = 0; i < e.size(); i += 2) {
    Pair pair;
    if (!value32(e[i], pair.tag)) return false;
    pair.value = std::move(e[i + 1]);
    pairs.push_back(std::move(pair));
  }
  return true;
}

// A metadata string !"..." with its escapes decoded.
bool metadataText(std::string_view element, std::string& text) {
  std::string_view quoted;
  return enclosed(element, "!\"", "\"", quoted) && unescapeQuoted(quoted, text);
}

// "i8 N" with N from -128 to 255, or "i32 N" read as its 32-bit pattern and
// then as a signed number: the start column of an unallocated element is
// written "i8 -1".
bool signed8(std::string_view text, std::int32_t& value) {
  std::string_view t = trim(text);
  if (!startsWith(t, "i8 ")) return false;
  size_t pos = skipBlanks(t, 3);
  bool negative = pos < t.size() && t[pos] == '-';
  if (negative) ++pos;
  std::uint64_t digits = 0;
  // Digits are capped at 255 for both signs, then negatives are held to 128: "i8 255" reads as 255
  // rather than -1, "i8 -128" is accepted and "i8 -129" is refused. Text after the digits fails as
  // well.
  if (readDigits(t, pos, 255, digits) != Digits::read || pos != t.size()) return false;
  if (negative && digits > 128) return false;
  value = negative ? -static_cast<std::int32_t>(digits) : static_cast<std::int32_t>(digits);
  return true;
}

// Accepts the word and the digit spelling of each value, with exactly one space after the type.
// The value stays untouched when neither matches.
bool flag1(std::string_view text, bool& value) {
  std::string_view t = trim(text);
  if (t == "i1 true" || t == "i1 1") {
    value = true;
    return true;
  }
  if (t == "i1 false" || t == "i1 0") {
    value = false;
    return true;
  }
  return false;
}

// A node reference or "null".
bool isNodeOrNull(std::string_view element) {
  // Only the first two characters are tested and nothing is looked up: "!5" passes, while a
  // metadata string such as !"main" and a lone "!" do not.
  return element == "null" || (element.size() >= 2 && element[0] == '!' && element[1] != '"');
}

// Operand counts indexed by the ResourceClass value, so the order must follow that enumeration.
// Each is six common fields, the class's own fields and the trailing properties: 6 + 2 + 1 = 9 for
// an SRV, 6 + 4 + 1 = 11 for a UAV, 6 + 1 + 1 = 8 for the other two. resourceElements must produce
// the same counts.
constexpr size_t kRecordSize[kResourceClassCount] = {9, 11, 8, 8};

bool readRecord(const MetadataIndex& metadata, ResourceClass resourceClass, std::string node,
                ResourceRecord& record) {
  record.resourceClass = resourceClass;
  record.node = std::move(node);
  // The elements are read straight into the record, which keeps the raw operands beside the
  // decoded fields.
  std::vector<std::string>& e = record.elements;
  if (!getExactly(metadata, record.node, kRecordSize[static_cast<size_t>(resourceClass)], e)) return false;
  // The common fields sit at the same positions in every class. The properties operand is last in
  // each, at an index that depends on the class, hence back(); the exact size checked above
  // guarantees it exists.
  if (!value32(e[kResourceId], record.id) || !metadataText(e[kResourceName], record.name) ||
      !value32(e[kResourceSpace], record.space) || !value32(e[kResourceLowerBound], record.lowerBound) ||
      !value32(e[kResourceRangeSize], record.rangeSize) || !isNodeOrNull(e.back()))
    return false;
  record.variable = e[kResourceVariable];
  record.properties = e.back();
  switch (resourceClass) {
    case ResourceClass::srv:
      return value32(e[kResourceShape], record.shape) && value32(e[kResourceSampleCount], record.sampleCount);
    case ResourceClass::uav:
      return value32(e[kResourceShape], record.shape) &&
             flag1(e[kResourceGloballyCoherent], record.globallyCoherent) &&
             flag1(e[kResourceHasCounter], record.hasCounter) &&
             flag1(e[kResourceRasterizerOrdered], record.rasterizerOrdered);
    case ResourceClass::cbuffer:
      return value32(e[kResourceSizeInBytes], record.sizeInBytes);
    case ResourceClass::sampler:
      return value32(e[kResourceSamplerType], record.samplerType);
  }
  // Reached only for a class value that matches none of the cases.
  return false;
}

}  // namespace

// Reads from the model's lines because ModuleText::get refuses distinct nodes. "!7 = distinct
// !{!7, !8}" gives distinct as true and the elements "!7" and "!8"; without the keyword the flag
// is false and the tuple is read the same way. An index entry beyond the end of the lines counts
// as absent.
bool readNode(const ModuleText& model, std::string_view name, MetadataNode& node) {
  auto at = model.index.find(name);
  if (at == model.index.end() || at->second >= model.lines.size()) return false;
  std::string_view line = model.lines[at->second];
  size_t equals = line.find(" = ");
  if (equals == std::string_view::npos) return false;
  std::string_view body = trim(line.substr(equals + 3));
  std::string_view afterDistinct;
  node.distinct = detail::afterPrefix(body, "distinct ", afterDistinct);
  if (node.distinct) body = trim(afterDistinct);
  node.elements.clear();
  return tuple(body, node.elements);
}

// Follows the named node to its three operands: with "!2 = !{!"ps", i32 6, i32 0}" the kind is
// "ps", the major version 6 and the minor 0. The node name is stored before those operands are
// checked.
bool readShaderModel(const MetadataIndex& metadata, ShaderModel& model) {
  std::vector<std::string> e;
  if (!getReferenced(metadata, "!dx.shaderModel", model.node) || !getExactly(metadata, model.node, 3, e))
    return false;
  return metadataText(e[0], model.kind) && value32(e[1], model.major) && value32(e[2], model.minor);
}

// A module without "!dx.valver" gives false just like a malformed one, so the result alone does
// not tell the two apart.
bool readValidatorVersion(const MetadataIndex& metadata, ValidatorVersion& version) {
  std::string node;
  std::vector<std::string> e;
  return getReferenced(metadata, "!dx.valver", node) && getExactly(metadata, node, 2, e) &&
         value32(e[0], version.major) && value32(e[1], version.minor);
}

// One entry that does not read fails the whole call, with the entries before it left in the
// vector. A missing "!dx.entryPoints" is a failure too, unlike missing resources or type
// annotations.
bool readEntryPoints(const MetadataIndex& metadata, std::vector<EntryPoint>& entries) {
  entries.clear();
  std::vector<std::string> nodes;
  if (!metadata.get("!dx.entryPoints", nodes)) return false;
  entries.reserve(nodes.size());
  for (std::string& node : nodes) {
    EntryPoint entry;
    entry.node = std::move(node);
    if (!getExactly(metadata, entry.node, kEntryFieldCount, entry.elements)) return false;
    const std::string& function = entry.elements[kEntryFunction];
    if (function != "null") {
      // The operand is a typed pointer such as "void ()* @main"; everything from the first '@' is
      // kept, here "@main". A "null" function skips this step and leaves the name empty.
      size_t at = function.find('@');
      if (at == std::string::npos) return false;
      entry.function = function.substr(at);
    }
    if (!metadataText(entry.elements[kEntryName], entry.name)) return false;
    entry.signatures = entry.elements[kEntrySignatures];
    entry.resources = entry.elements[kEntryResources];
    entry.properties = entry.elements[kEntryProperties];
    entries.push_back(std::move(entry));
  }
  return true;
}

// For callers that handle a single entry: no entries or several give false, and the output is then
// left unchanged.
bool readEntryPoint(const MetadataIndex& metadata, EntryPoint& entry) {
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries) || entries.size() != 1) return false;
  entry = std::move(entries[0]);
  return true;
}

std::vector<std::string> EntryProperties::elements() const {
  return taggedElements(pairs);
}

// The output is reset before the node name is used, so the name must not be a view into that same
// object. A "null" node is a valid entry without properties.
bool readEntryProperties(const MetadataIndex& metadata, std::string_view node, EntryProperties& properties) {
  properties = EntryProperties{};
  properties.node = node;
  if (node == "null") return true;
  if (!readTaggedPairs(metadata, node, properties.pairs)) return false;
  // Flag values are decoded here as well as kept in the pairs. Each flags pair adds one value, so
  // a caller can see repeats; setShaderFlags refuses a list that has them.
  for (const EntryProperty& pair : properties.pairs) {
    if (pair.tag != numberOf(EntryTag::shaderFlags)) continue;
    std::uint64_t flags = 0;
    if (!value64(pair.value, flags)) return false;
    properties.shaderFlags.push_back(flags);
  }
  return true;
}

// Yields the largest number found in any wave size node: "!{i32 8, i32 64, i32 32}" gives 64 and
// "!{i32 32}" gives 32. A result of true with 0 lanes means that the entry states no wave size.
bool readEntryWaveLanes(const MetadataIndex& metadata, const EntryProperties& properties,
                        std::uint32_t& lanes) {
  lanes = 0;
  std::vector<std::string> sizes;
  for (const EntryProperty& pair : properties.pairs) {
    if (pair.tag != numberOf(EntryTag::waveSize) && pair.tag != numberOf(EntryTag::waveSizeRange)) continue;
    if (!metadata.get(pair.value, sizes) || sizes.empty()) return false;
    for (const std::string& size : sizes) {
      std::uint32_t value = 0;
      if (!value32(size, value)) return false;
      lanes = std::max(lanes, value);
    }
  }
  return true;
}

namespace {

// The value of the one pair of `tag`; false when there is none or more.
bool singleProperty(const EntryProperties& properties, std::uint32_t tag, std::string& value) {
  // The search goes on after the first match so that a repeated tag is refused instead of one of
  // its values being picked silently.
  const EntryProperty* found = nullptr;
  for (const EntryProperty& pair : properties.pairs) {
    if (pair.tag != tag) continue;
    if (found) return false;
    found = &pair;
  }
  if (!found) return false;
  value = found->value;
  return true;
}

}  // namespace

// False covers both an entry with no geometry state pair and one whose node is malformed. The
// state's node name is filled as soon as the single pair is found, even if a later check fails.
bool readGeometryState(const MetadataIndex& metadata, const EntryProperties& properties,
                       GeometryState& state) {
  state = GeometryState{};
  std::vector<std::string> e;
  return singleProperty(properties, numberOf(EntryTag::geometryState), state.node) &&
         getExactly(metadata, state.node, kGeometryStateFieldCount, e) &&
         value32(e[kInputPrimitive], state.inputPrimitive) &&
         value32(e[kMaxVertexCount], state.maxVertexCount) && value32(e[kStreamMask], state.streamMask) &&
         value32(e[kOutputTopology], state.outputTopology) && value32(e[kInstanceCount], state.instanceCount);
}

// The inverse of readGeometryState, placing each field by the same index constants. Elements start
// as empty strings, so a field added to the layout needs its own assignment here.
std::vector<std::string> geometryStateElements(const GeometryState& state) {
  std::vector<std::string> elements(kGeometryStateFieldCount);
  elements[kInputPrimitive] = integerOperand("i32", state.inputPrimitive);
  elements[kMaxVertexCount] = integerOperand("i32", state.maxVertexCount);
  elements[kStreamMask] = integerOperand("i32", state.streamMask);
  elements[kOutputTopology] = integerOperand("i32", state.outputTopology);
  elements[kInstanceCount] = integerOperand("i32", state.instanceCount);
  return elements;
}

bool readMeshState(const MetadataIndex& metadata, const EntryProperties& properties, MeshState& state) {
  // The node's fields: the group-size node, the output limits, the output
  // topology and the payload size.
  enum : size_t {
    kGroupSize,
    kMaxVertices,
    kMaxPrimitives,
    kTopology,
    kPayload,
    // Must stay last: its value, 5, is the operand count that getExactly demands of the node.
    kFields
  };
  // Two levels are read: the state node, then the group size node its first operand names. The
  // size of state.groupSize fixes how many numbers that second node must hold, which keeps the
  // loop below within the array.
  state = MeshState{};
  std::vector<std::string> e, group;
  if (!singleProperty(properties, numberOf(EntryTag::meshState), state.node) ||
      !getExactly(metadata, state.node, kFields, e) ||
      !getExactly(metadata, e[kGroupSize], state.groupSize.size(), group))
    return false;
  for (size_t k = 0; k < group.size(); ++k)
    if (!value32(group[k], state.groupSize[k])) return false;
  return value32(e[kMaxVertices], state.maxVertexCount) &&
         value32(e[kMaxPrimitives], state.maxPrimitiveCount) && value32(e[kTopology], state.outputTopology) &&
         value32(e[kPayload], state.payloadSize);
}

bool setShaderFlags(std::vector<std::string>& properties, std::uint64_t set, std::uint64_t clear) {
  if (properties.size() % 2 != 0) return false;
  // The list's size stands for "no flags pair seen", since a value's index is always smaller.
  // Every tag is read before anything changes, so a bad tag, an unreadable flags value or a second
  // flags pair returns false with the list intact.
  size_t at = properties.size();
  std::uint64_t flags = 0;
  for (size_t k = 0; k < properties.size(); k += 2) {
    std::uint32_t tag = 0;
    if (!value32(properties[k], tag)) return false;
    if (tag != numberOf(EntryTag::shaderFlags)) continue;
    if (at != properties.size() || !value64(properties[k + 1], flags)) return false;
    at = k + 1;
  }
  // Clearing comes before setting, so a bit in both masks ends up set. With flags 5, clear 4 and
  // set 2 the result is (5 & ~4) | 2 = 3, written "i64 3".
  std::string value = "i64 " + std::to_string((flags & ~clear) | set);
  // An existing pair is rewritten even when its flags become 0. Without one, a pair is put at the
  // front only if there are bits to set; clearing alone leaves the list as it was.
  if (at != properties.size())
    properties[at] = std::move(value);
  else if (set != 0)
    properties.insert(properties.begin(), {tagOperand(EntryTag::shaderFlags), std::move(value)});
  return true;
}

namespace {

// Both for a ModuleText and for a pass's ModuleEdits, which read and write
// metadata alike.
template <typename Metadata>
bool storeProperties(Metadata& metadata, const std::string& entryNode, std::vector<std::string>& entry,
                     const std::vector<std::string>& properties) {
  if (entry.size() != kEntryFieldCount) return false;
  // An existing node is rewritten under its own name, so the entry needs no change, and anything
  // else that refers to that node sees the new list too.
  if (entry[kEntryProperties] != "null") {
    metadata.set(entry[kEntryProperties], properties);
    return true;
  }
  // The new node is added before the entry is touched: if no number is left, the entry still says
  // "null" and the call fails. Otherwise both the caller's vector and the entry's own node are
  // updated to point at it.
  std::string node = metadata.add(properties);
  if (node.empty()) return false;
  entry[kEntryProperties] = std::move(node);
  metadata.set(entryNode, entry);
  return true;
}

template <typename Metadata>
bool editFlags(Metadata& metadata, const std::string& entryNode, std::vector<std::string>& entry,
               std::uint64_t set, std::uint64_t clear) {
  std::vector<std::string> properties;
  if (entry.size() != kEntryFieldCount) return false;
  // A "null" reference starts from an empty list; a reference that does not read must fail, or its
  // existing properties would be overwritten.
  if (entry[kEntryProperties] != "null" && !metadata.get(entry[kEntryProperties], properties)) return false;
  if (!setShaderFlags(properties, set, clear)) return false;
  // When the entry has no properties and no bits were set, there is nothing to store, and stopping
  // here avoids adding an empty node to the module.
  return (properties.empty() && entry[kEntryProperties] == "null") ||
         storeProperties(metadata, entryNode, entry, properties);
}

}  // namespace

// The caller's entry vector changes when a node had to be added, so it remains usable for further
// edits of the same entry.
bool storeEntryProperties(ModuleText& model, const std::string& entryNode, std::vector<std::string>& entry,
                          const std::vector<std::string>& properties) {
  return storeProperties(model, entryNode, entry, properties);
}

bool storeEntryProperties(ModuleEdits& edits, const std::string& entryNode, std::vector<std::string>& entry,
                          const std::vector<std::string>& properties) {
  return storeProperties(edits, entryNode, entry, properties);
}

bool editEntryShaderFlags(ModuleText& model, const std::string& entryNode, std::vector<std::string>& entry,
                          std::uint64_t set, std::uint64_t clear) {
  return editFlags(model, entryNode, entry, set, clear);
}

bool editEntryShaderFlags(ModuleEdits& edits, const std::string& entryNode, std::vector<std::string>& entry,
                          std::uint64_t set, std::uint64_t clear) {
  return editFlags(edits, entryNode, entry, set, clear);
}

// Builds the eleven operands in the order readSignature reads them. The index list is written from
// the reference passed in, not from element.semanticIndices, so the caller must have a node for it
// or pass "null". Bytes are printed from a wider integer: 200 becomes "i8 200", not a negative
// number.
std::vector<std::string> signatureElements(const SignatureElement& element, std::string_view indices) {
  auto i32 = [](std::uint32_t value) { return "i32 " + std::to_string(value); };
  auto i8 = [](std::int32_t value) { return "i8 " + std::to_string(value); };
  const std::string startRow = element.startRow == kUnallocatedRow ? "i32 -1" : i32(element.startRow);
  return {i32(element.id),
          metadataString(element.semanticName),
          i8(static_cast<std::int32_t>(element.componentType)),
          i8(static_cast<std::int32_t>(element.semanticKind)),
          std::string(indices),
          i8(static_cast<std::int32_t>(element.interpolationMode)),
          i32(element.rows),
          i8(static_cast<std::int32_t>(element.columns)),
          startRow,
          i8(element.startColumn),
          element.properties.empty() ? std::string("null") : element.properties};
}

// Copies the list references without following them. An entry whose signatures are "null" succeeds
// with the lists at their defaults.
bool readEntrySignatures(const MetadataIndex& metadata, const EntryPoint& entry,
                         EntrySignatures& signatures) {
  signatures = EntrySignatures{};
  signatures.node = entry.signatures;
  if (entry.signatures == "null") return true;
  std::vector<std::string> lists;
  if (!getExactly(metadata, entry.signatures, signatures.lists.size(), lists)) return false;
  std::copy(lists.begin(), lists.end(), signatures.lists.begin());
  return true;
}

bool readSignature(const MetadataIndex& metadata, const EntryPoint& entry, SignatureKind kind,
                   std::vector<SignatureElement>& elements) {
  elements.clear();
  if (entry.signatures == "null") return true;
  std::vector<std::string> lists;
  if (!getExactly(metadata, entry.signatures, 3, lists)) return false;
  // The kind's numeric value picks one of the three lists. "null" here, or for the whole
  // signatures operand, is an empty signature and not an error.
  const std::string& list = lists[static_cast<size_t>(kind)];
  if (list == "null") return true;
  std::vector<std::string> nodes;
  if (!metadata.get(list, nodes)) return false;
  elements.reserve(nodes.size());
  // Both vectors live outside the loop so that their storage is reused from one element to the
  // next; this is why e is copied, not moved, into the element below.
  std::vector<std::string> e;
  std::vector<std::string> indices;
  for (std::string& node : nodes) {
    SignatureElement element;
    element.node = std::move(node);
    if (!getExactly(metadata, element.node, kSignatureFieldCount, e)) return false;
    // Positions match signatureElements. The start column alone goes through signed8, because an
    // unallocated element has "i8 -1" there; its start row "i32 -1" comes out of value32 as
    // 4294967295.
    if (!value32(e[0], element.id) || !metadataText(e[1], element.semanticName) ||
        !value8(e[2], element.componentType) || !value8(e[3], element.semanticKind) || !isNodeOrNull(e[4]) ||
        !value8(e[5], element.interpolationMode) || !value32(e[6], element.rows) ||
        !value8(e[7], element.columns) || !value32(e[8], element.startRow) ||
        !signed8(e[9], element.startColumn) || !isNodeOrNull(e[10]))
      return false;
    if (e[4] != "null") {
      if (!metadata.get(e[4], indices)) return false;
      for (const std::string& index : indices) {
        std::uint32_t value = 0;
        if (!value32(index, value)) return false;
        element.semanticIndices.push_back(value);
      }
    }
    element.properties = e[10];
    element.elements = e;
    elements.push_back(std::move(element));
  }
  return true;
}

bool readSignatureLists(const MetadataIndex& metadata, const EntryPoint& entry, SignatureLists& lists) {
  lists = SignatureLists{};
  lists.node = entry.signatures;
  if (entry.signatures == "null") return true;
  std::vector<std::string> e;
  if (!getExactly(metadata, entry.signatures, lists.lists.size(), e)) return false;
  std::move(e.begin(), e.end(), lists.lists.begin());
  return true;
}

std::vector<std::string> resourceElements(const ResourceRecord& record) {
  // Printed as signed: a range size of 4294967295 is written "i32 -1", which value32 reads back as
  // the same pattern.
  auto i32 = [](std::uint32_t value) { return "i32 " + std::to_string(static_cast<std::int32_t>(value)); };
  auto i1 = [](bool value) { return std::string(value ? "i1 true" : "i1 false"); };
  std::vector<std::string> e = {i32(record.id),    record.variable,        metadataString(record.name),
                                i32(record.space), i32(record.lowerBound), i32(record.rangeSize)};
  switch (record.resourceClass) {
    case ResourceClass::srv:
      e.insert(e.end(), {i32(record.shape), i32(record.sampleCount)});
      break;
    case ResourceClass::uav:
      e.insert(e.end(), {i32(record.shape), i1(record.globallyCoherent), i1(record.hasCounter),
                         i1(record.rasterizerOrdered)});
      break;
    case ResourceClass::cbuffer:
      e.push_back(i32(record.sizeInBytes));
      break;
    case ResourceClass::sampler:
      e.push_back(i32(record.samplerType));
      break;
  }
  // Properties go last in every class, where readRecord looks for them, and an empty string is
  // written as "null" to keep the operand count right.
  e.push_back(record.properties.empty() ? "null" : record.properties);
  return e;
}

bool readResources(const MetadataIndex& metadata, ModuleResources& resources) {
  resources = ModuleResources{};
  // A module that binds no resources has no such node, which is a valid, empty result. Once the
  // node is there, anything malformed below it is a failure.
  if (!metadata.has("!dx.resources")) return true;
  std::vector<std::string> lists;
  if (!getReferenced(metadata, "!dx.resources", resources.node) || !metadata.get(resources.node, lists) ||
      lists.empty() || lists.size() > kResourceClassCount)
    return false;
  std::vector<std::string> nodes;
  // A list's position is its resource class. The size check above keeps k within resources.lists
  // and the cast within the known classes; a shorter tuple is accepted and leaves the remaining
  // lists at their defaults.
  for (size_t k = 0; k < lists.size(); ++k) {
    resources.lists[k] = lists[k];
    if (lists[k] == "null") continue;
    if (!metadata.get(lists[k], nodes)) return false;
    for (std::string& node : nodes) {
      ResourceRecord record;
      if (!readRecord(metadata, static_cast<ResourceClass>(k), std::move(node), record)) return false;
      resources.records.push_back(std::move(record));
    }
  }
  return true;
}

// The inverse of readTypeAnnotations: the kind comes first, then the annotated operands unchanged.
std::vector<std::string> TypeAnnotations::elements() const {
  std::vector<std::string> out;
  out.reserve(annotated.size() + 1);
  out.push_back("i32 " + std::to_string(kind));
  out.insert(out.end(), annotated.begin(), annotated.end());
  return out;
}

bool readTypeAnnotations(const MetadataIndex& metadata, std::vector<TypeAnnotations>& annotations) {
  annotations.clear();
  if (!metadata.has("!dx.typeAnnotations")) return true;
  std::vector<std::string> nodes;
  if (!metadata.get("!dx.typeAnnotations", nodes)) return false;
  for (std::string& node : nodes) {
    TypeAnnotations annotation;
    std::vector<std::string> e;
    if (!metadata.get(node, e) || e.empty() || !value32(e[0], annotation.kind)) return false;
    annotation.node = std::move(node);
    // The operands after the kind are moved out of e, which is local to each pass of the loop. A
    // node holding only its kind gives an empty list.
    annotation.annotated.assign(std::make_move_iterator(e.begin() + 1), std::make_move_iterator(e.end()));
    annotations.push_back(std::move(annotation));
  }
  return true;
}

// Operands alternate between a subject and its annotation, so four of them give two subjects, and
// an odd count is refused. Strings are copied; the annotations stay intact.
bool readAnnotatedSubjects(const TypeAnnotations& annotations, std::vector<AnnotatedSubject>& subjects) {
  subjects.clear();
  const std::vector<std::string>& e = annotations.annotated;
  if (e.size() % 2 != 0) return false;
  subjects.reserve(e.size() / 2);
  for (size_t i = 0; i < e.size(); i += 2) subjects.push_back({e[i], e[i + 1]});
  return true;
}

// The first operand is the size and the rest are field nodes: "!{i32 16, !5, !6}" gives size 16
// and the fields "!5" and "!6". The field nodes are not read here; readFieldAnnotation does that
// one at a time.
bool readStructureAnnotation(const MetadataIndex& metadata, std::string_view node,
                             StructureAnnotation& annotation) {
  annotation = StructureAnnotation{};
  std::vector<std::string> e;
  if (!metadata.get(node, e) || e.empty() || !value32(e[0], annotation.size)) return false;
  annotation.fields.assign(std::make_move_iterator(e.begin() + 1), std::make_move_iterator(e.end()));
  return true;
}

bool readFunctionAnnotation(const MetadataIndex& metadata, std::string_view node,
                            std::vector<ParameterAnnotation>& parameters) {
  parameters.clear();
  std::vector<std::string> nodes, e;
  if (!metadata.get(node, nodes)) return false;
  parameters.reserve(nodes.size());
  // Each parameter node must have exactly three operands. The last two are kept as references,
  // moved out of e, which the next lookup fills again.
  for (const std::string& parameterNode : nodes) {
    ParameterAnnotation parameter;
    if (!getExactly(metadata, parameterNode, 3, e) || !value32(e[0], parameter.inputQualifier)) return false;
    parameter.field = std::move(e[1]);
    parameter.semanticIndices = std::move(e[2]);
    parameters.push_back(std::move(parameter));
  }
  return true;
}

std::vector<std::string> FieldAnnotation::elements() const {
  return taggedElements(pairs);
}

// The annotation is reset first, which also gives readTaggedPairs the empty vector it needs. The
// node name must therefore not be a view into the annotation itself.
bool readFieldAnnotation(const MetadataIndex& metadata, std::string_view node, FieldAnnotation& annotation) {
  annotation = FieldAnnotation{};
  annotation.node = node;
  return readTaggedPairs(metadata, node, annotation.pairs);
}

bool readViewIdState(const MetadataIndex& metadata, ViewIdState& state) {
  state = ViewIdState{};
  std::vector<std::string> node;
  if (!getReferenced(metadata, "!dx.viewIdState", state.node) || !getExactly(metadata, state.node, 1, node))
    return false;
  // "[N x i32] [i32 a, i32 b, ...]": N words of type i32.
  std::string_view array = trim(node[0]);
  // The first ']' ends the type. In "[3 x i32] [i32 4, i32 8, i32 15]" it is at index 8, so the
  // type is "[3 x i32]", the count 3, and the words follow. The stated count must equal the number
  // of words, and at least two are needed because the first two hold the scalar counts.
  const size_t typeEnd = array.find(']');
  if (typeEnd == std::string_view::npos) return false;
  std::uint32_t count = 0;
  std::string_view countText, values;
  if (!enclosed(array.substr(0, typeEnd + 1), "[", " x i32]", countText) || !number(countText, count) ||
      !enclosed(trim(array.substr(typeEnd + 1)), "[", "]", values) || !splitElements(values, state.words) ||
      state.words.size() != count || count < 2)
    return false;
  std::uint32_t word = 0;
  // Every word is checked to be an i32, though only the first two are kept as numbers; the
  // variable is just scratch space.
  for (const std::string& text : state.words)
    if (!value32(text, word)) return false;
  return value32(state.words[0], state.inputScalars) && value32(state.words[1], state.outputScalars);
}

// Writes the form readViewIdState reads, taking the count from the vector so that the two cannot
// disagree. Words are copied as given and must already be "i32 N"; an empty vector gives "[0 x
// i32] []", which that reader refuses.
std::string renderViewIdWords(const std::vector<std::string>& words) {
  std::string out = "[" + std::to_string(words.size()) + " x i32] [";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  out += ']';
  return out;
}

}  // namespace orq::ddi
