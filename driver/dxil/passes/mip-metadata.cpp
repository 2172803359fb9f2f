// The mip-metadata pass: its entry and prescan, the module scan with the
// bindings of handle values, and the walk that offers every dx.op call to the
// rewrite sections in one fixed order.
#include "driver/dxil/passes/mip-metadata.h"

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/raw-call.h"

#include <algorithm>
#include <unordered_set>

namespace orq::ddi {
namespace mip {

bool isFeedbackMap(std::uint32_t kind) {
  return kind == numberOf(ResourceKind::feedbackTexture2D) ||
         kind == numberOf(ResourceKind::feedbackTexture2DArray);
}

bool isMultisample(std::uint32_t kind) {
  return kind == numberOf(ResourceKind::texture2DMS) || kind == numberOf(ResourceKind::texture2DMSArray);
}

// Lets a section record its reason and refuse in one return. walkLine turns Section::decline into
// false, walk stops at that line, and the whole module is declined, so a refused call never leaves
// a half-rewritten module behind.
Section declined(std::string_view why) {
  decline(why);
  return Section::decline;
}

namespace {

using detail::contains;
using detail::startsWith;

// Positions come from the operation table instead of being written as numbers. They index an
// argument list only after the call's argument count has been compared with dxilArgumentCount, and
// that check has to stay in front of each use.
const std::size_t kAnnotatedHandle = operandPosition(DxilOp::AnnotateHandle, OperandRole::resource);
const std::size_t kAnnotatedProperties = operandPosition(DxilOp::AnnotateHandle, OperandRole::properties);
const std::size_t kHeapIndex = operandPosition(DxilOp::CreateHandleFromHeap, OperandRole::index);

// The names of the dx.op functions a text names, each with the character
// after it, found in one pass: the prescan's tests of the text are then
// lookups instead of searches of the whole text.
class NamedOperations {
 public:
  // The set holds views into the text, so the text must outlive this object. Repeated calls of one
  // function collapse to one entry, which keeps the later tests proportional to the number of
  // distinct callees and not to the number of calls.
  explicit NamedOperations(std::string_view text) {
    for (std::size_t at = text.find(kOperation); at != std::string_view::npos;
         at = text.find(kOperation, at + 1)) {
      std::size_t begin = at + kOperation.size(), end = begin;
      while (end < text.size() && detail::isNameChar(text[end])) ++end;
      // The character after the name is kept so that a literal ending in "(" can ask for a
      // complete name. The min covers a name that ends with the text, where there is no such
      // character.
      names_.insert(text.substr(begin, std::min(end + 1, text.size()) - begin));
    }
  }
  /// Whether the text holds one of the literals, each "@dx.op." followed by
  /// name characters and at most one other character after them.
  bool any(std::initializer_list<std::string_view> literals) const {
    // The match is by prefix: a literal without "(" accepts each overload that begins with it,
    // while one with "(" accepts that exact function. The common "@dx.op." is cut off by length
    // without a check, so each literal passed in must begin with it.
    for (std::string_view literal : literals) {
      const std::string_view rest = literal.substr(kOperation.size());
      for (std::string_view name : names_)
        if (startsWith(name, rest)) return true;
    }
    return false;
  }

 private:
  static constexpr std::string_view kOperation = "@dx.op.";
  std::unordered_set<std::string_view> names_;
};

// The properties of SRV and UAV records follow their own fields.
constexpr std::size_t kSrvProperties = kResourceSampleCount + 1;
constexpr std::size_t kUavProperties = kResourceRasterizerOrdered + 1;

std::string kindOperand(ResourceKind kind) {
  return "i32 " + std::to_string(numberOf(kind));
}

std::string componentOperand(ComponentType type) {
  return "i32 " + std::to_string(numberOf(type));
}

// Reinterprets the 32 bits as signed, so 0xFFFFFFFD comes out as -3, a space readSrvs refuses.
// Signed spaces are what findDescriptorRange and findBoundResource compare. On failure the output
// is left as it was.
bool readI32(std::string_view text, std::int32_t& value) {
  std::uint32_t raw = 0;
  if (!value32(text, raw)) return false;
  value = static_cast<std::int32_t>(raw);
  return true;
}

// An annotateHandle line whose properties mark a writable Texture2DMS or
// Texture2DMSArray.
bool marksWritableMultisample(const RawCall& call) {
  // The argument count is checked along with the operation because the properties operand is
  // indexed right after; a call of another shape simply does not count as a match.
  if (!callsOperation(call, DxilOp::AnnotateHandle) ||
      call.args.size() != dxilArgumentCount(DxilOp::AnnotateHandle))
    return false;
  HandleProperties properties;
  return readHandleProperties(readOperand(call.args[kAnnotatedProperties]), properties) &&
         properties.isUav() && isMultisample(properties.kind());
}

// Steps from one annotateHandle call to the next and widens each hit to its whole line. It stops
// at the first writable multisample view, so the full scan is paid only by modules that have none.
bool textHasWritableMultisample(std::string_view text) {
  static const std::string kAnnotate = dxilCallee(DxilOp::AnnotateHandle, "") + "(";
  std::size_t at = text.find(kAnnotate);
  while (at != std::string_view::npos) {
    std::size_t begin = text.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::size_t end = std::min(text.find('\n', at), text.size());
    // The properties are read first: most handles are no writable
    // multisample texture, and their lines need no full parse.
    const std::string_view line = text.substr(begin, end - begin);
    HandleProperties properties;
    RawCall call;
    if (readHandleProperties(peekCallOperand(line, 1), properties) && properties.isUav() &&
        isMultisample(properties.kind()) && rawCall(line, call) && marksWritableMultisample(call))
      return true;
    // A last line without a newline makes end equal to the text size, and the search stops there.
    // Otherwise it resumes at the line's end, so each line is looked at once.
    if (end >= text.size()) return false;
    at = text.find(kAnnotate, end);
  }
  return false;
}

}  // namespace

// Does no work beyond taking its inputs. The steps must run as applies, scan, walk, assemble: scan
// reads the features that applies sets, the walk reads the model and use tables that scan builds,
// and assemble comes after the walk's replacements.
Pass::Pass(std::string_view module, const std::vector<MipDescriptorRange>& ranges,
           const std::vector<std::uint64_t>& directSamplers,
           const std::vector<FeedbackStaticSampler>* staticSamplers, std::uint32_t hostValue,
           bool& needsFinalize)
    : input(module),
      ranges(ranges),
      directSamplers(directSamplers),
      staticSamplers(staticSamplers),
      hostValue(hostValue),
      needsFinalize(needsFinalize) {}

// Sets the feature flags from two cheap sources, the operations the text names and the flag bits
// of the ranges, then says whether parsing the module is worthwhile. Feedback also needs a static
// sampler list: a null pointer turns it off, while an empty list does not.
bool Pass::applies() {
  auto anyRange = [&](auto test) { return std::any_of(ranges.begin(), ranges.end(), test); };
  Features& f = features;
  const NamedOperations named(input);
  // Every writeSamplerFeedback* function begins as the plain write's does.
  f.feedback = staticSamplers && named.any({dxilCallee(DxilOp::WriteSamplerFeedback, "")});
  f.comparison =
      named.any({dxilOverloadPrefix(DxilOp::SampleCmpGrad), dxilOverloadPrefix(DxilOp::SampleCmpBias)});
  // Both flags start equal but part later: readHeader narrows lod by shader kind and model, while
  // lodText keeps the plain fact that the text queries a LOD, which is what makes a library
  // unsuitable.
  f.lodText = f.lod = named.any({dxilCallee(DxilOp::CalculateLOD, "f32") + "("});
  f.residency = named.any({dxilCallee(DxilOp::CheckAccessFullyMapped, "")}) &&
                anyRange([](const MipDescriptorRange& r) { return r.residency & 1; });
  // The range test stands first so that the text scan, the costlier half, runs only when some
  // range asks for multisample emulation.
  f.multisample = anyRange([](const MipDescriptorRange& r) { return r.multisample & 1; }) &&
                  textHasWritableMultisample(input);
  // One static sampler whose index is not -1 turns on both sample and gather, whatever the
  // descriptor ranges require.
  bool emulatedStatic =
      staticSamplers && std::any_of(staticSamplers->begin(), staticSamplers->end(),
                                    [](const FeedbackStaticSampler& s) { return s.index != -1; });
  f.sample = emulatedStatic || anyRange([](const MipDescriptorRange& r) { return r.samplerRequirement & 1; });
  f.gather =
      emulatedStatic || anyRange([](const MipDescriptorRange& r) { return r.samplerSecondRequirement & 1; });
  f.emulatedSampling =
      f.gather &&
      named.any({dxilOverloadPrefix(DxilOp::Sample), dxilOverloadPrefix(DxilOp::SampleLevel),
                 dxilOverloadPrefix(DxilOp::SampleCmpLevelZero), dxilOverloadPrefix(DxilOp::SampleBias),
                 dxilOverloadPrefix(DxilOp::SampleGrad), dxilOverloadPrefix(DxilOp::TextureGather)});
  f.typedBuffer =
      anyRange([](const MipDescriptorRange& r) { return r.typedBuffer & 1; }) &&
      named.any({dxilOverloadPrefix(DxilOp::BufferLoad), dxilCallee(DxilOp::GetDimensions, "") + "("});
  // Asks f.any(), so it has to stay below the assignments of the flags above. Without another
  // feature, only integer sampling and gathering make heap-indexed handles worth tracking.
  bool typedSamples =
      f.any() ||
      named.any({dxilCallee(DxilOp::Sample, "i32"), dxilCallee(DxilOp::SampleLevel, "i32"),
                 dxilCallee(DxilOp::SampleBias, "i32"), dxilCallee(DxilOp::SampleGrad, "i32"),
                 dxilCallee(DxilOp::Sample, "i16"), dxilCallee(DxilOp::SampleLevel, "i16"),
                 dxilCallee(DxilOp::SampleBias, "i16"), dxilCallee(DxilOp::SampleGrad, "i16"),
                 dxilCallee(DxilOp::TextureGather, "i32"), dxilCallee(DxilOp::TextureGather, "i16")});
  // Heap ranges are marked by a special register space, which is compared as a signed number here
  // and in findDescriptorRange. A module gets heapDirect only if such a range exists and something
  // in the module would use it.
  f.heapDirect = typedSamples && anyRange([](const MipDescriptorRange& r) {
                   return static_cast<std::int32_t>(r.space) == kHeapSpace;
                 });
  directSamplerType = uniquePrefix(input, "%struct.ORQ_DirectSampler");

  if (ranges.empty()) return false;
  // Texture loads and explicit-level samples are enough on their own, with no feature set. The
  // remaining sampling operations below count only when a sampler needs emulation.
  if (f.any() ||
      named.any({dxilOverloadPrefix(DxilOp::TextureLoad), dxilOverloadPrefix(DxilOp::SampleLevel)}))
    return true;
  return f.sample &&
         named.any({dxilOverloadPrefix(DxilOp::Sample), dxilOverloadPrefix(DxilOp::SampleBias),
                    dxilOverloadPrefix(DxilOp::SampleGrad), dxilOverloadPrefix(DxilOp::SampleCmpLevelZero),
                    dxilCallee(DxilOp::TextureGather, "i32"), dxilCallee(DxilOp::TextureGather, "i16")});
}

// Turns "%dx.types.Handle %3" into "%3". An operand of another type gives an empty string, which
// callers have to treat as no handle.
std::string Pass::handleOperandName(std::string_view operand) {
  static constexpr std::string_view kHandle = "%dx.types.Handle ";
  if (operand.size() <= 16 || !startsWith(operand, kHandle)) return {};
  return std::string(trim(operand.substr(kHandle.size())));
}

// Finds the one range that covers the binding's registers and agrees in sampler class, access and
// space. Two matches give null just as none does, so a caller never works with an ambiguous
// record.
const MipDescriptorRange* Pass::findDescriptorRange(const Binding& binding) const {
  const Resource& res = binding.resource;
  const MipDescriptorRange* found = nullptr;
  for (const MipDescriptorRange& r : ranges) {
    // Ranges that start above the resource are skipped first, which keeps the subtraction below
    // from going negative. The offset is 64 bits wide so that adding the range size cannot wrap.
    if (res.lowerBound < r.baseRegister) continue;
    std::uint64_t offset = std::uint64_t(res.lowerBound) - r.baseRegister;
    // With base register 4 and count 8, a resource at register 6 of size 3 has offset 2, and 2 + 3
    // <= 8 covers it. A resource of size 7 would reach 9 and is not covered. An unbounded resource
    // only has to start inside the range.
    bool covered = r.count == kUnbounded         ? true
                   : res.rangeSize == kUnbounded ? offset < r.count
                                                 : offset + res.rangeSize <= r.count;
    if (!covered) continue;
    if ((r.sampler != 0) != (res.kind == numberOf(ResourceKind::sampler))) continue;
    // A heap range serves read-only and writable views alike, since a heap index says nothing
    // about the access. The access test is therefore dropped for it, but only while heapDirect is
    // on.
    bool heapRange = static_cast<std::int32_t>(r.space) == kHeapSpace && features.heapDirect;
    if (!heapRange && (r.unorderedAccess != 0) != res.isUAV) continue;
    if (static_cast<std::int32_t>(r.space) != res.space) continue;
    if (found) return nullptr;
    found = &r;
  }
  return found;
}

// Maps the register interval of a createHandleFromBinding call back to the record that declares
// it. The upper half of a table key is the resource class. As in findDescriptorRange, two
// candidates count as no answer.
const Resource* Pass::findBoundResource(std::uint32_t cls, std::int32_t space, std::uint32_t lower,
                                        std::uint32_t upper) const {
  if (upper < lower) return nullptr;
  // The upper bound is inclusive, so registers 2 to 5 make a count of 4. The case of upper below
  // lower was returned above, which keeps this subtraction valid.
  std::uint32_t count = upper == kUnbounded ? kUnbounded : upper - lower + 1;
  const Resource* found = nullptr;
  for (const auto& [key, res] : resourceTable) {
    if (key >> 32 != cls || res.space != space || res.lowerBound > lower) continue;
    // A record at register 2 with size 8 holds the interval 4 to 6, as 4 + 3 - 2 = 5 is within 8.
    // An unbounded interval fits only an unbounded record.
    bool holds = res.rangeSize == kUnbounded ||
                 (count != kUnbounded && std::uint64_t(lower) + count - res.lowerBound <= res.rangeSize);
    if (!holds) continue;
    if (found) return nullptr;
    found = &res;
  }
  return found;
}

bool Pass::isSampleFamilyCall(const RawCall& call) const {
  return isSampleFamilyCallee(call.callee);
}

// Works on the callee alone so that analyseUses can filter calls before parsing them;
// isSampleFamilyCall delegates here so both answers agree. Integer gathers always belong to the
// family, other gathers only when a sampler's second requirement or an emulated static sampler set
// features.gather.
bool Pass::isSampleFamilyCallee(std::string_view c) const {
  static const std::string kSamples[] = {
      dxilOverloadPrefix(DxilOp::Sample), dxilOverloadPrefix(DxilOp::SampleLevel),
      dxilOverloadPrefix(DxilOp::SampleBias), dxilOverloadPrefix(DxilOp::SampleGrad),
      dxilOverloadPrefix(DxilOp::SampleCmpLevelZero)};
  static const std::string kIntegerGather = dxilCallee(DxilOp::TextureGather, "i32");
  static const std::string kShortGather = dxilCallee(DxilOp::TextureGather, "i16");
  static const std::string kGather = dxilOverloadPrefix(DxilOp::TextureGather);
  for (const std::string& sample : kSamples)
    if (startsWith(c, sample)) return true;
  return c == kIntegerGather || c == kShortGather || (startsWith(c, kGather) && features.gather);
}

const Binding* Pass::bindingOf(std::string_view operand) const {
  // As handleOperandName, without copying the name: every section asks.
  static constexpr std::string_view kHandle = "%dx.types.Handle ";
  // Null also covers handles that recordHandle never entered, such as one that comes from a phi or
  // select. The pointer refers into bindingTable, which walk clears at function boundaries, so it
  // must not be kept beyond the current function.
  if (operand.size() <= 16 || !startsWith(operand, kHandle)) return nullptr;
  auto it = bindingTable.find(trim(operand.substr(kHandle.size())));
  return it == bindingTable.end() ? nullptr : &it->second;
}

// Module header.

bool Pass::readHeader() {
  // Reads the shader model and the first entry point, then settles what kind of module this is. It
  // must run before readResources, which relies on minor, library and entry.
  ShaderModel shaderModel;
  if (!readShaderModel(MetadataIndex(model), shaderModel) || shaderModel.major != 6) return false;
  minor = shaderModel.minor;
  std::vector<std::string> entries;
  if (!model.get("!dx.entryPoints", entries) || entries.empty()) return false;
  entryName = entries[0];
  if (!model.get(entryName, entry) || entry.size() != kEntryFieldCount) return false;
  library = shaderModel.kind == "lib";
  computeLike = shaderModel.kind == "cs" || shaderModel.kind == "ms" || shaderModel.kind == "as";
  const Features& f = features;
  // A module that is no library must have exactly one entry. A library is taken only for minor
  // versions 3 to 5, with a null function in its first entry and none of the listed features,
  // which leaves plain sampling and loads to rewrite.
  if (!library) {
    if (entries.size() != 1) return false;
  } else if (minor < 3 || minor > 5 || entry[kEntryFunction] != "null" || f.feedback || f.residency ||
             f.multisample || f.typedBuffer || f.comparison || f.lodText || f.heapDirect) {
    return false;
  }
  // Narrows the text finding to shaders without implicit derivatives of their own, at a shader
  // model that allows the computation. Comparison LOD queries need a later minor version still, so
  // lodComparison is derived from the narrowed flag.
  features.lod = features.lod && computeLike && minor >= kComputeDerivativesMinor;
  features.lodComparison = features.lod && minor >= kComparisonLodQueryMinor;
  return true;
}

// Resource lists.

bool Pass::recordLibraryGlobal(std::string_view global, std::uint64_t key, const Resource& resource) {
  // Only a record of one register that names a global is entered; anything else succeeds with
  // nothing to do. The key is the whole operand text, type included, because walkLine looks a
  // load's pointer operand up in the same form. A global named by two records makes the read fail.
  if (!library || resource.rangeSize != 1 || !contains(global, "* @")) return true;
  return libraryGlobalTable.emplace(std::string(global), key).second;
}

// Walks the record's extended properties as tag and value pairs. A node holding "i32 1" and "i32
// 16" gives a stride of 16. A structured buffer without tag 1, with a zero stride or with an odd
// number of fields fails; other kinds succeed untouched.
bool Pass::readStructuredStride(Resource& resource, std::string_view node) const {
  if (resource.kind != numberOf(ResourceKind::structuredBuffer)) return true;
  std::vector<std::string> tags;
  if (!model.get(node, tags) || tags.empty() || tags.size() % 2) return false;
  for (std::size_t i = 0; i < tags.size(); i += 2) {
    std::uint32_t tag = 0;
    if (!value32(tags[i], tag)) return false;
    if (tag == 1) return value32(tags[i + 1], resource.structureStride) && resource.structureStride != 0;
  }
  return false;
}

bool Pass::readCbvs() {
  for (const std::string& name : cbvList) {
    std::vector<std::string> record;
    std::uint32_t id = 0;
    if (!model.get(name, record) || record.size() != 8 || !value32(record[kResourceId], id) || id == kNoId)
      return false;
    // Ends one past the highest id in use: ids 0 and 3 give 4. A constant buffer added later can
    // then take an id that clashes with none, even when the ids have gaps.
    nextCbvId = std::max(nextCbvId, id + 1);
  }
  return true;
}

bool Pass::readSrvs() {
  for (const std::string& name : srvList) {
    std::vector<std::string> record;
    std::uint32_t id = 0;
    Resource res;
    if (!model.get(name, record) || record.size() != 9 || !value32(record[kResourceId], id) || id == kNoId ||
        !readI32(record[kResourceSpace], res.space) || res.space == -3 ||
        !value32(record[kResourceLowerBound], res.lowerBound) ||
        !value32(record[kResourceRangeSize], res.rangeSize) || !value32(record[kResourceShape], res.kind) ||
        res.rangeSize == 0)
      return false;
    if (features.residency && !readStructuredStride(res, record[kSrvProperties])) return false;
    res.recordName = name;
    // The key is the id alone, because the read-only class is 0 in the upper half that
    // findBoundResource compares. A repeated id would make handles ambiguous, so it fails the
    // read.
    if (!resourceTable.emplace(id, res).second || !recordLibraryGlobal(record[kResourceVariable], id, res))
      return false;
    nextSrvId = std::max(nextSrvId, id + 1);
  }
  return true;
}

bool Pass::readUavs() {
  const Features& f = features;
  // Writable resources matter only to these three features. Without them the table holds no UAV,
  // so a handle to one stays unbound and the sections leave its calls alone.
  if (!f.feedback && !f.multisample && !f.residency) return true;
  for (const std::string& name : uavList) {
    std::vector<std::string> record;
    std::uint32_t id = 0;
    Resource res;
    res.isUAV = true;
    if (!model.get(name, record) || record.size() != 11 || !value32(record[kResourceId], id) ||
        !readI32(record[kResourceSpace], res.space) ||
        !value32(record[kResourceLowerBound], res.lowerBound) ||
        !value32(record[kResourceRangeSize], res.rangeSize) || !value32(record[kResourceShape], res.kind))
      return false;
    if (f.residency && !readStructuredStride(res, record[kUavProperties])) return false;
    std::uint64_t key = id | std::uint64_t(numberOf(ResourceClass::uav)) << 32;
    bool feedbackMap = isFeedbackMap(res.kind);
    // The table gets the resource before the record is changed, so it keeps the multisample kind
    // while the module's metadata declares a 2D array. annotate depends on that kept kind to
    // recognise the handle.
    if (f.multisample && isMultisample(res.kind)) {
      if (!resourceTable.emplace(key, res).second) return false;
      record[kResourceShape] = kindOperand(ResourceKind::texture2DArray);
      edits->set(name, record);
    } else if (feedbackMap && f.feedback) {
      // A feedback map must carry exactly one tag pair, the feedback kind, in a known range. The
      // kind is stored with the resource, because the rewritten record no longer holds it.
      std::vector<std::string> tags;
      if (!model.get(record[kUavProperties], tags) || tags.size() != 2 ||
          readOperand(tags[0]).u32() != numberOf(ResourceTag::samplerFeedbackKind) ||
          !value32(tags[1], res.feedbackKind) || res.feedbackKind > numberOf(FeedbackKind::mipRegionUsed))
        return false;
      if (!resourceTable.emplace(key, res).second) return false;
      bool array = res.kind == numberOf(ResourceKind::feedbackTexture2DArray);
      // The variable, the shape and the properties change together: the record now describes a
      // plain texture with u32 elements, and an undef pointer of a driver type replaces the old
      // variable, whose type would no longer fit.
      record[kResourceVariable] =
          array ? "%struct.ORQ_FeedbackRW2DArray* undef" : "%struct.ORQ_FeedbackRW2D* undef";
      record[kResourceShape] = kindOperand(array ? ResourceKind::texture2DArray : ResourceKind::texture2D);
      record[kUavProperties] =
          edits->add({tagOperand(ResourceTag::elementType), componentOperand(ComponentType::u32)});
      if (record[kUavProperties].empty()) return false;
      edits->set(name, record);
    } else if (!feedbackMap && f.residency) {
      // Under residency other writable resources are entered unchanged, since loads from them may
      // return a status that has to be emulated.
      if (!resourceTable.emplace(key, res).second) return false;
    }
  }
  return true;
}

bool Pass::readSamplers() {
  for (const std::string& name : samplerList) {
    std::vector<std::string> record;
    std::uint32_t id = 0, samplerType = 0;
    Resource res;
    res.kind = numberOf(ResourceKind::sampler);
    if (!model.get(name, record) || record.size() != 8 || !value32(record[kResourceId], id) ||
        !readI32(record[kResourceSpace], res.space) ||
        !value32(record[kResourceLowerBound], res.lowerBound) ||
        !value32(record[kResourceRangeSize], res.rangeSize) || res.rangeSize == 0 ||
        !value32(record[kResourceSamplerType], samplerType) || id == kNoId)
      return false;
    res.typeText = record[kResourceVariable];
    // A companion sampler is declared with the type alone: a library's
    // record names its global, which the companion must not share.
    if (const Operand variable = readOperandShape(res.typeText);
        library && variable.kind == Operand::Kind::global)
      res.typeText = std::string(variable.type) + " undef";
    res.isComparisonSampler = samplerType == 1;
    // The class goes into the upper half, so sampler 0 and texture 0 stay apart in the one table
    // that all classes share.
    std::uint64_t key = id | std::uint64_t(numberOf(ResourceClass::sampler)) << 32;
    if (!resourceTable.emplace(key, res).second || !recordLibraryGlobal(record[kResourceVariable], key, res))
      return false;
    nextSamplerId = std::max(nextSamplerId, id + 1);
  }
  return true;
}

bool Pass::readResources() {
  std::vector<std::string> names;
  if (!model.has("!dx.resources")) {
    const Features& f = features;
    // A module can lack the resource list when it reaches everything through the descriptor heap
    // or only queries LODs. With none of these features there is nothing to rewrite.
    if (!f.multisample && !f.heapDirect && !f.feedback && !f.residency && !f.lod) return false;
    if (minor < kBindingHandleMinor || entry[kEntryResources] != "null") return false;
    // Builds an empty list node and links it both from the named metadata and from the entry's
    // resource field. The two must name the same node, the same agreement the path below demands
    // of a module that already has one.
    resourcesNode = {"null", "null", "null", "null"};
    resourcesName = edits->add(resourcesNode);
    if (resourcesName.empty()) return false;
    edits->set("!dx.resources", {resourcesName});
    entry[kEntryResources] = resourcesName;
    return true;
  }
  if (!model.get("!dx.resources", names) || names.size() != 1 || !model.get(names[0], resourcesNode) ||
      resourcesNode.size() != 4 || entry[kEntryResources] != names[0])
    return false;
  resourcesName = names[0];
  // The order is that of the four fields in the resources node: read-only, writable, constant
  // buffers, samplers. A "null" field leaves its list empty.
  std::vector<std::string>* lists[] = {&srvList, &uavList, &cbvList, &samplerList};
  for (std::size_t i = 0; i < 4; ++i)
    if (resourcesNode[i] != "null" && !model.get(resourcesNode[i], *lists[i])) return false;
  return readCbvs() && readSrvs() && readUavs() && readSamplers();
}

// The order is needed: edits are built on the parsed model, the header decides which features
// survive, the records are read by those features, and analyseUses comes last because it tests the
// settled flags.
bool Pass::scan() {
  model = ModuleText(input);
  edits.emplace(model);
  if (!readHeader() || !readResources()) return false;
  valuePrefix = uniquePrefix(input, "orq.mip.");
  hasHeapUnclampedViews = std::any_of(ranges.begin(), ranges.end(), [](const MipDescriptorRange& r) {
    return r.unclampedSpace == kHeapSpace;
  });
  return analyseUses();
}

// The walk.

Section Pass::annotate(const RawCall& call) {
  // A handle that was never bound stays so: the line is left alone and the result gets no binding,
  // so later sections pass over calls that use it.
  const Binding* source = bindingOf(call.args[kAnnotatedHandle]);
  if (!source) return Section::done;
  // Works on a copy, because the unannotated handle keeps its own binding and may be annotated
  // again with other properties.
  Binding binding = *source;
  binding.properties = call.args[kAnnotatedProperties];
  Resource& res = binding.resource;
  const Features& f = features;
  bool heap = res.space == kHeapSpace && f.heapDirect;
  bool feedbackMap = isFeedbackMap(res.kind) && f.feedback;
  bool multisample = res.isUAV && isMultisample(res.kind) && f.multisample;
  // The properties are parsed only for the three cases that use them. Other annotations pass
  // through with just their operand text recorded, and cannot cause a decline here.
  if (heap || feedbackMap || multisample) {
    HandleProperties given;
    if (!readHandleProperties(readOperand(call.args[kAnnotatedProperties]), given))
      return declined("an annotated handle's properties do not read");
    const std::uint32_t w1 = given.word1;
    if (heap) {
      // A handle from the heap was entered knowing only whether it is a sampler. The annotation is
      // the first place that tells its kind, access and comparison flag, so they are filled in
      // here.
      res.kind = given.kind();
      res.isUAV = given.isUav();
      res.isComparisonSampler = given.isKind(ResourceKind::sampler) &&
                                (given.word0 & HandleProperties::kComparisonSamplerFlag) != 0;
      if (f.residency && res.kind == numberOf(ResourceKind::structuredBuffer)) res.structureStride = w1;
      if (isFeedbackMap(res.kind)) {
        if (w1 > numberOf(FeedbackKind::mipRegionUsed))
          return declined("a heap-indexed feedback map names an unknown feedback kind");
        res.feedbackKind = w1;
      }
    }
    // Keeps each bit of the first word except the kind, swaps the second word and writes the whole
    // line anew under the same result name, so users of the handle need no change.
    auto rewrite = [&](ResourceKind kind, std::uint32_t word1) {
      const std::string properties =
          handlePropertiesOperand({(given.word0 & ~HandleProperties::kKindMask) | numberOf(kind), word1});
      lineReplacements[lineIndex] =
          "  " + dxilCallText(DxilOp::AnnotateHandle, "", "%dx.types.Handle", call.result,
                              {call.args[kAnnotatedHandle], properties});
    };
    if (isFeedbackMap(res.kind) && f.feedback) {
      // A feedback map becomes a typed view of one u32 component per texel.
      constexpr std::uint32_t kOneU32 = numberOf(ComponentType::u32) | 1u << 8;
      rewrite(res.kind == numberOf(ResourceKind::feedbackTexture2D) ? ResourceKind::texture2D
                                                                    : ResourceKind::texture2DArray,
              kOneU32);
    } else if (res.isUAV && isMultisample(res.kind) && f.multisample) {
      // The sample count sits in the upper half of the second word: 0x00040105 gives 4 samples,
      // and the array view keeps 0x0105. A non-zero count in the binding is also what dispatch
      // tests before it calls the multisample section.
      res.sampleCount = w1 >> 16;
      // A power of two shares no bit with the number below it: 4 & 3 is 0, while 6 & 5 is 4 and is
      // refused. Zero would pass that test, so it is checked apart.
      if (res.sampleCount == 0 || (res.sampleCount & (res.sampleCount - 1)))
        return declined("a writable multisample texture's sample count is no power of two");
      rewrite(ResourceKind::texture2DArray, w1 & 0xFFFF);
    }
  }
  // The binding keeps the original kind even when the line now declares another one, so later
  // sections still see a feedback map or a multisample texture.
  if (!call.result.empty()) bindingTable.insert_or_assign(std::string(call.result), std::move(binding));
  return Section::done;
}

Section Pass::recordHandle(const RawCall& call, DxilOp op, bool& recorded) {
  // Leaving the switch by break resets this to false, and the call goes on to the other sections.
  // A matching handle call returns from inside the switch, even when its resource is unknown and
  // nothing is entered.
  recorded = true;
  const std::vector<std::string_view>& a = call.args;
  auto enter = [&](const Resource& res, std::string index) {
    if (!call.result.empty())
      bindingTable.insert_or_assign(std::string(call.result), Binding{res, std::move(index), {}});
  };
  switch (op) {
    case DxilOp::CreateHandleForLib: {
      if (!library || a.size() != 2 || namedDxilOp(call) != DxilOp::CreateHandleForLib) break;
      const std::string_view resource =
          a[operandPosition(DxilOp::CreateHandleForLib, OperandRole::loadedResource)];
      auto loaded = loadedResourceTable.find(readOperandShape(resource).value);
      if (loaded == loadedResourceTable.end()) return Section::done;
      auto res = resourceTable.find(loaded->second);
      // Only records of one register are linked to globals, so the index of such a handle can only
      // be the lower bound.
      if (res != resourceTable.end()) enter(res->second, std::to_string(res->second.lowerBound));
      return Section::done;
    }
    case DxilOp::CreateHandle: {
      if (!callsOperation(call, DxilOp::CreateHandle) || a.size() != dxilArgumentCount(DxilOp::CreateHandle))
        break;
      std::uint32_t cls = 0, id = 0;
      const std::string_view index =
          operandValue(a[operandPosition(DxilOp::CreateHandle, OperandRole::index)], "i32");
      // The class and range id must be constants to form a table key. The index may be a runtime
      // value and is kept as text.
      if (!value8(a[operandPosition(DxilOp::CreateHandle, OperandRole::resourceClass)], cls) ||
          !value32(a[operandPosition(DxilOp::CreateHandle, OperandRole::rangeId)], id) || index.empty())
        return Section::done;
      auto res = resourceTable.find(std::uint64_t(cls) << 32 | id);
      if (res != resourceTable.end()) enter(res->second, std::string(index));
      return Section::done;
    }
    case DxilOp::CreateHandleFromBinding: {
      if (!callsOperation(call, DxilOp::CreateHandleFromBinding) ||
          a.size() != dxilArgumentCount(DxilOp::CreateHandleFromBinding))
        break;
      HandleBinding bind;
      const Operand given =
          readOperand(a[operandPosition(DxilOp::CreateHandleFromBinding, OperandRole::binding)]);
      // A zeroinitializer has no fields to read, so bind keeps its initial values. It is accepted
      // only when some feature needs the binding.
      const bool zero = given.kind == Operand::Kind::zero && (features.any() || features.heapDirect);
      if (!zero && !readHandleBinding(given, bind)) return Section::done;
      const Operand index =
          readOperand(a[operandPosition(DxilOp::CreateHandleFromBinding, OperandRole::index)]);
      if (index.type != "i32") return Section::done;
      if (const Resource* res = findBoundResource(bind.resourceClass, static_cast<std::int32_t>(bind.space),
                                                  bind.lowerBound, bind.upperBound))
        enter(*res, std::string(index.value));
      return Section::done;
    }
    case DxilOp::CreateHandleFromHeap: {
      if (!features.heapDirect || !callsOperation(call, DxilOp::CreateHandleFromHeap) ||
          a.size() != dxilArgumentCount(DxilOp::CreateHandleFromHeap) ||
          operandValue(a[kHeapIndex], "i32").empty())
        break;
      Resource res;
      // An operand that is not a readable constant counts as false, so the handle is taken for a
      // resource until its annotation says more.
      const bool sampler =
          boolOperand(a[operandPosition(DxilOp::CreateHandleFromHeap, OperandRole::samplerHeap)]) == true;
      res.kind = sampler ? numberOf(ResourceKind::sampler) : 0;
      res.space = kHeapSpace;
      res.rangeSize = kUnbounded;
      if (sampler) res.typeText = directSamplerType + "* undef";
      enter(res, std::string(operandValue(a[kHeapIndex], "i32")));
      return Section::done;
    }
    case DxilOp::AnnotateHandle:
      if (callsOperation(call, DxilOp::AnnotateHandle) &&
          a.size() == dxilArgumentCount(DxilOp::AnnotateHandle))
        return annotate(call);
      break;
    default:
      break;
  }
  recorded = false;
  return Section::pass;
}

// CalculateLOD: the queries whose answer must follow the emulated sampler
// state or the view's clamp are computed in the shader.
Section Pass::lodQuery(const RawCall& call) {
  // Returning done here leaves the native query in place. That is the answer for an unknown
  // sampler, for an unclamped query with an ordinary sampler, and for a comparison sampler where
  // lodComparison is off.
  const Binding* sampler = bindingOf(call.args[operandPosition(DxilOp::CalculateLOD, OperandRole::sampler)]);
  if (!sampler || sampler->resource.kind != numberOf(ResourceKind::sampler)) return Section::done;
  bool comparison = sampler->resource.isComparisonSampler;
  const std::optional<bool> clamped =
      boolOperand(call.args[operandPosition(DxilOp::CalculateLOD, OperandRole::clamped)]);
  if (comparison ? !features.lodComparison : clamped != true) return Section::done;
  const Binding* texture = bindingOf(call.args[operandPosition(DxilOp::CalculateLOD, OperandRole::resource)]);
  // An ordinary sampler gets here only with a clamp operand of true, but a comparison sampler
  // comes through with either value. Its clamp has to be a readable constant, or the computed
  // query could not know which answer to give.
  if (!texture || texture->resource.isUAV || !clamped)
    return declined("a LOD query's texture or clamp operand does not read");
  bool need = comparison;
  if (const MipDescriptorRange* range = findDescriptorRange(*sampler)) {
    // The sampler's own descriptor range decides first; static samplers are searched only when no
    // range covers it.
    need = need || range->stride == kFullRecordBytes;
  } else if (!need && staticSamplers) {
    std::uint32_t reg = 0;
    // A static sampler is named by space in the upper half and register in the lower: space 1,
    // register 3 is 0x100000003. A register that is no constant cannot be looked up and leaves the
    // native query.
    if (number(sampler->indexValue, reg)) {
      std::uint64_t key = std::uint64_t(static_cast<std::uint32_t>(sampler->resource.space)) << 32 | reg;
      need = std::any_of(staticSamplers->begin(), staticSamplers->end(),
                         [&](const FeedbackStaticSampler& s) { return s.binding == key; });
    }
  }
  return need ? rewriteLodQuery(*this, call, *sampler, *texture) : Section::done;
}

namespace {

// The operations whose calls write a feedback map, one per way of sampling.
bool writesFeedback(DxilOp op) {
  switch (op) {
    case DxilOp::WriteSamplerFeedback:
    case DxilOp::WriteSamplerFeedbackBias:
    case DxilOp::WriteSamplerFeedbackLevel:
    case DxilOp::WriteSamplerFeedbackGrad:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Offers the call to each section in turn; the first answer other than pass ends the search.
// Handles come first because each later section finds its resource through the binding they leave.
Section Pass::dispatch(const RawCall& call, DxilOp op) {
  bool recorded = false;
  Section handle = recordHandle(call, op, recorded);
  if (recorded) return handle;
  const Features& f = features;
  const std::vector<std::string_view>& a = call.args;
  // The callees every call of the walk is compared with, written once.
  static const std::string kStatusTest = dxilCallee(DxilOp::CheckAccessFullyMapped, "i32");
  static const std::string kLodQuery = dxilCallee(DxilOp::CalculateLOD, "f32");
  static const std::string kFeedbackWrite = dxilCallee(DxilOp::WriteSamplerFeedback, "");
  if (f.residency && op == DxilOp::CheckAccessFullyMapped && call.callee == kStatusTest &&
      a.size() == kStatusTestArguments && startsWith(a[kStatusArgument], "i32 ")) {
    // The emulated status is 0 when all was mapped, so the test becomes a comparison with zero: a
    // status operand "i32 %7" gives "icmp eq i32 %7, 0". analyseUses has already declined modules
    // where a test reads something other than such a status.
    lineReplacements[lineIndex] = concat({"  ", call.result, " = icmp eq ", a[kStatusArgument], ", 0"});
    return Section::done;
  }
  // Only lines whose status is really read are left in sparseLoads. When residency passes, a later
  // section may still rewrite the same call, and walkLine joins the two texts.
  if (f.residency && sparseLoads.count(lineIndex)) {
    if (a.size() <= kHandleArgument) return declined("a status-reading call has no handle");
    Section status = residency(call, op);
    if (status != Section::pass) return status;
  }
  if (op == DxilOp::CalculateLOD && call.callee == kLodQuery &&
      a.size() == dxilArgumentCount(DxilOp::CalculateLOD) && f.lod)
    return lodQuery(call);
  if (f.comparison && (op == DxilOp::SampleCmpGrad || op == DxilOp::SampleCmpBias))
    return lowerComparisonSample(*this, call, op);
  if (f.typedBuffer && a.size() > kHandleArgument && !call.result.empty()) {
    Section typed = typedBuffer(call, op);
    if (typed != Section::pass) return typed;
  }
  if (f.multisample && a.size() > kHandleArgument) {
    const Binding* texture = bindingOf(a[kHandleArgument]);
    if (texture && texture->resource.sampleCount != 0) return multisample(call, op);
  }
  // Has to stay above the return for calls without a result, because a feedback write returns
  // nothing.
  if (f.feedback && writesFeedback(op) && startsWith(call.callee, kFeedbackWrite)) return feedback(call, op);
  if (call.result.empty()) return Section::done;
  return samplerEmulation(call, op);
}

// Handles one line: first the loads and extracts that are no calls, then a dx.op call. Returning
// false ends the pass; a line it does not know returns true and stays as it is.
bool Pass::walkLine(std::string_view code) {
  ValueDefinition definition;
  const bool defines = readDefinition(code, definition);
  if (library && defines && definition.instruction == "load") {
    std::vector<std::string> operands;
    // Wrapping the operands as a metadata tuple reuses its splitter for nested commas. In "T, T*
    // @g, align 4" the second element is "T* @g", the form in which libraryGlobalTable is keyed.
    if (tuple("!{" + std::string(definition.operands) + "}", operands) && operands.size() >= 2) {
      auto global = libraryGlobalTable.find(operands[1]);
      if (global != libraryGlobalTable.end())
        loadedResourceTable.insert_or_assign(std::string(definition.result), global->second);
    }
  }
  ExtractValueOperands extract;
  if (defines && definition.instruction == "extractvalue" && readExtractValue(definition.operands, extract) &&
      extract.aggregate.type == "%dx.types.Dimensions") {
    const std::string_view value = extract.aggregate.value;
    const std::string name(definition.result);
    // Only the first component of a typed buffer's dimensions is replaced. The native value is
    // extracted under a new name, and a select gives the original name the recorded value where
    // the recorded condition holds.
    if (features.typedBuffer && extract.index == 0 && extract.depth == 1) {
      auto it = typedDimensionTable.find(value);
      if (it != typedDimensionTable.end()) {
        std::string native = "%" + valuePrefix + std::to_string(takeSite()) + ".nativeDimension";
        lineReplacements[lineIndex] = "  " + native + " = extractvalue " + std::string(definition.operands) +
                                      "\n  " + name + " = select i1 " + it->second.first + ", i32 " +
                                      it->second.second + ", i32 " + native;
        return true;
      }
    }
    if (features.multisample) {
      auto it = multisampleDimensionTable.find(value);
      if (it != multisampleDimensionTable.end()) {
        // Four values are recorded per dimension query, so an index past 3 or a nested path has no
        // answer and ends the pass.
        if (extract.index >= 4 || extract.depth != 1) return false;
        const std::string& v = it->second[extract.index];
        // Textual LLVM has no plain copy instruction. A select on true gives the old name the
        // computed value, and the users of that name stay as they are.
        lineReplacements[lineIndex] = "  " + name + " = select i1 true, i32 " + v + ", i32 " + v;
        return true;
      }
    }
  }
  RawCall& call = lineCall;
  std::uint32_t opcode = 0;
  if (!rawCallInCode(code, call, library) || call.args.empty() || !value32(call.args[0], opcode)) {
    // Every test of a status is rewritten to read an emulated one.
    if (!sparseLoads.count(lineIndex)) return true;
    declined("a status-reading call has no constant opcode");
    return false;
  }
  // Numbers the table does not list reach the sections too: each passes
  // over an operation it does not rewrite.
  if (dispatch(call, static_cast<DxilOp>(opcode)) == Section::decline) return false;
  // The residency section's code goes in front of the call as it stands,
  // or in front of what a later section that did not take it over wrote in
  // its place.
  if (!carriedSiteText.empty()) {
    // A line without a replacement keeps its own text after the carried code. A replaced one gets
    // the code put in front, so the values it defines exist before the replacement uses them.
    auto replaced = lineReplacements.find(lineIndex);
    if (replaced == lineReplacements.end())
      lineReplacements[lineIndex] = carriedSiteText + model.lines[lineIndex];
    else
      replaced->second.insert(0, carriedSiteText);
  }
  return true;
}

bool Pass::walk() {
  if (model.lines.empty()) return false;
  // lineIndex is a member because the sections use it as the key of their replacements and of the
  // use tables, and these must hold the same line numbers as analyseUses recorded.
  for (lineIndex = 0; lineIndex < model.lines.size(); ++lineIndex) {
    std::string_view code = rawCode(model.lines[lineIndex]);
    if ((code.size() > 6 && startsWith(code, "define ")) || code == "}") {
      // Value names are local to a function, so %3 in the next one is another value and must not
      // inherit a binding. libraryGlobalTable stays, as globals belong to the module.
      bindingTable.clear();
      loadedResourceTable.clear();
      typedDimensionTable.clear();
      multisampleDimensionTable.clear();
      continue;
    }
    // Cleared before each line, or the residency code of one call would be written again in front
    // of the next.
    carriedSiteText.clear();
    if (!walkLine(code)) return false;
  }
  return true;
}

}  // namespace mip

bool legalizeMipMetadataModule(std::string_view module, const std::vector<MipDescriptorRange>& ranges,
                               const std::vector<std::uint64_t>& directSamplers,
                               const std::vector<FeedbackStaticSampler>* staticSamplers,
                               std::uint32_t hostValue, std::string& out, bool& needsFinalize) {
  // Both outputs are reset before the first check, so an early decline leaves an empty module text
  // and no finalize request from a previous call.
  out.clear();
  needsFinalize = false;
  mip::Pass pass(module, ranges, directSamplers, staticSamplers, hostValue, needsFinalize);
  if (ranges.empty()) return decline("no descriptor range has metadata");
  if (!pass.applies()) return decline("the module uses nothing the descriptor metadata emulates");
  if (!pass.scan()) return decline("the module's header or resource records do not read as the pass needs");
  if (!pass.walk()) return decline("a call of the module cannot be rewritten");
  // A walk that took no value number found no site to emulate, and the module is declined so the
  // caller can go on with its input.
  if (pass.valueCounter == 0) return decline("no call of the module needs the descriptor metadata");
  return pass.assemble(out) || decline("the rewritten module cannot take the driver resources it needs");
}

}  // namespace orq::ddi
