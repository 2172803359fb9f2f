// The state of one run of the mip-metadata pass, shared by its phases: the
// prescan, the module scan with its use analysis, the line walk that hands
// each call to the rewrite sections, and the output assembly.
#pragma once

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "driver/dxil/raw-call.h"
#include "protocol/descriptor-metadata.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orq::ddi::mip {

// The words and flag bits of the metadata records the sections read.
using namespace orq::descriptor_metadata;

inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
inline constexpr std::int32_t kHeapSpace = -5;

/// A status test's operand and arguments, read once for the walks' lines.
inline const std::size_t kStatusArgument =
    operandPosition(DxilOp::CheckAccessFullyMapped, OperandRole::status);
inline const std::size_t kStatusTestArguments = dxilArgumentCount(DxilOp::CheckAccessFullyMapped);

/// A view's component mapping: a selector of kMappingBits bits for each
/// destination component; kAlphaSelector reads the memory's fourth.
inline constexpr std::uint32_t kMappingBits = D3D12_SHADER_COMPONENT_MAPPING_SHIFT;
inline constexpr std::uint32_t kMappingMask = D3D12_SHADER_COMPONENT_MAPPING_MASK;
inline constexpr std::uint32_t kAlphaSelector = D3D12_SHADER_COMPONENT_MAPPING_FROM_MEMORY_COMPONENT_3;

/// Whether a resource's kind number is the kind, or one of the kinds.
inline bool isKind(std::uint32_t kind, ResourceKind expected) {
  return kind == numberOf(expected);
}
inline bool isKind(std::uint32_t kind, std::initializer_list<ResourceKind> kinds) {
  for (ResourceKind k : kinds)
    if (kind == numberOf(k)) return true;
  return false;
}

/// Whether a resource kind is a sampler-feedback map, or a multisampled
/// texture.
bool isFeedbackMap(std::uint32_t kind);
bool isMultisample(std::uint32_t kind);

/// A declared resource, or the resource behind a heap-indexed handle.
struct Resource {
  std::uint32_t kind = 0;
  std::int32_t space = 0;
  std::uint32_t lowerBound = 0;
  std::uint32_t rangeSize = 0;
  /// The type a companion of this resource is declared with (samplers).
  std::string typeText;
  std::uint32_t feedbackKind = 0;
  std::uint32_t sampleCount = 0;
  std::uint32_t structureStride = 0;
  bool isUAV = false;
  /// The metadata node of an SRV record.
  std::string recordName;
  bool isComparisonSampler = false;
};

/// One handle value of the code and the resource behind it.
struct Binding {
  Resource resource;
  /// The descriptor index within the bound range: a value name or a number.
  std::string indexValue;
  /// The annotateHandle properties operand that produced the handle.
  std::string properties;
};

/// The hash of value names that looks names up by view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

/// A sampler the pass adds beside the module's own.
struct CompanionBinding {
  std::uint32_t id = 0;
  std::int32_t space = 0;
  std::uint32_t lowerBound = 0;
  std::uint32_t count = 0;
  std::string typeText;
};

/// One extractvalue of a result a section may rewrite.
struct SampleUse {
  std::uint64_t line = 0;
  std::uint32_t component = 0;
  std::string value;
};

/// What the module needs, decided from the inputs and plain text searches.
struct Features {
  bool feedback = false;
  bool comparison = false;
  bool lod = false;
  bool lodComparison = false;
  bool residency = false;
  bool multisample = false;
  bool typedBuffer = false;
  bool sample = false;
  bool gather = false;
  bool emulatedSampling = false;
  bool heapDirect = false;
  /// The LOD prescan's answer before the stage narrows it.
  bool lodText = false;

  /// One of the emulations that reach beyond sampler state.
  bool any() const {
    return feedback || multisample || emulatedSampling || residency || comparison || typedBuffer || lod;
  }
};

/// A status-reading call under residency emulation: which of its data
/// components the function extracts, and the lines that extract its status.
struct SparseLoadUse {
  /// Views into the call's line, which stays as it is until the assembly.
  RawCallResult call;
  std::uint32_t usedComponents = 0;
  std::vector<std::uint64_t> statusLines;
};

/// The emitter of one rewritten site: the toolkit's numbered emitter.
using SiteEmitter = NumberedEmitter;

/// How a site reaches a descriptor's metadata record: the record's index in
/// its buffer, whether the descriptor lies in its range, the record's byte
/// offset (-1 outside the range, where loads read zeros) and the handle of
/// the buffer.
struct MetadataAccess {
  ValueName recordIndex;
  ValueName inRange;
  ValueName byteOffset;
  ValueName handle;
};

/// A rewrite section's answer for one call.
enum class Section {
  pass,
  done,
  decline
};

/// Whether the call's callee is the operation's function, of any overload.
bool callsOperation(const RawCall& call, DxilOp op);
/// The value of the call's operand `index`, whatever its type; empty past
/// the operands or where the text is not one operand.
std::string_view argumentValue(const RawCall& call, std::size_t index);

/// Records why the pass declines and gives the section's answer.
Section declined(std::string_view why);

/// One run of the pass over one module.
struct Pass {
  Pass(std::string_view module, const std::vector<MipDescriptorRange>& ranges,
       const std::vector<std::uint64_t>& directSamplers,
       const std::vector<FeedbackStaticSampler>* staticSamplers, std::uint32_t hostValue,
       bool& needsFinalize);
  // The pass keeps references to the lists: temporaries would dangle.
  Pass(std::string_view, const std::vector<MipDescriptorRange>&, std::vector<std::uint64_t>&&,
       const std::vector<FeedbackStaticSampler>*, std::uint32_t, bool&) = delete;
  Pass(std::string_view, std::vector<MipDescriptorRange>&&, const std::vector<std::uint64_t>&,
       const std::vector<FeedbackStaticSampler>*, std::uint32_t, bool&) = delete;

  /// The prescan: sets `features`; false when the module plainly needs
  /// nothing (nothing has been parsed then).
  bool applies();
  /// The module header, the resource lists, the prefix and the use analysis.
  bool scan();
  /// Walks every line once, recording bindings and offering calls to the
  /// rewrite sections; false when a section declines.
  bool walk();
  /// Applies the deferred edits, declares what the new code uses and writes
  /// the module; false when the module cannot take them.
  bool assemble(std::string& out);

  // Shared by the sections.
  /// The handle value an operand names, or "".
  static std::string handleOperandName(std::string_view operand);
  /// The single range that covers the binding, or null.
  const MipDescriptorRange* findDescriptorRange(const Binding& binding) const;
  /// The single declared resource of the class that holds the registers.
  const Resource* findBoundResource(std::uint32_t cls, std::int32_t space, std::uint32_t lower,
                                    std::uint32_t upper) const;
  /// Sample, sampleLevel, sampleBias, sampleGrad, sampleCmpLevelZero and
  /// the gathers that count as samples.
  bool isSampleFamilyCall(const RawCall& call) const;
  bool isSampleFamilyCallee(std::string_view callee) const;
  /// The binding of a handle operand, or null.
  const Binding* bindingOf(std::string_view operand) const;
  /// A fresh site number.
  std::uint64_t takeSite() { return valueCounter++; }
  /// The prefix of a fresh site: "%" + pass prefix + site number + word.
  std::string sitePrefix(std::string_view word) {
    return "%" + valuePrefix + std::to_string(takeSite()) + std::string(word);
  }
  /// Puts a site's text (lines each ending in a line feed) in place of the
  /// line the walk is on.
  void replaceLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lastSiteSize = text.size();
    if (text.capacity() <= 2 * text.size() + kSiteSlack) {
      lineReplacements[lineIndex] = std::move(text);
      return;
    }
    // A text reserved for a larger site than it became is not kept at that
    // size until the module is written: it is copied at its own size, and
    // the buffer it was written in serves the next site. Shrinking and
    // freeing that buffer site after site left the heap in pieces that
    // every later allocation searched.
    lineReplacements[lineIndex] = std::string(text);
    if (text.capacity() > spareSiteText.capacity()) spareSiteText = std::move(text);
  }
  /// Reserves a fresh site's text for as much as the last site wrote: the
  /// sites of one module tend to one size, and their texts then grow once
  /// instead of doubling their way up. An empty text takes the buffer the
  /// last site was written in.
  void reserveSiteText(std::string& text) {
    if (text.empty() && text.capacity() < spareSiteText.capacity()) {
      text.swap(spareSiteText);
      text.clear();
    }
    text.reserve(text.size() + lastSiteSize + kSiteSlack);
  }
  /// Adds a dx.op declaration the new code needs.
  void declare(DxilOp op, std::string_view overload);

  // Inputs.
  std::string_view input;
  const std::vector<MipDescriptorRange>& ranges;
  const std::vector<std::uint64_t>& directSamplers;
  const std::vector<FeedbackStaticSampler>* staticSamplers;
  std::uint32_t hostValue;
  bool& needsFinalize;

  Features features;
  std::string directSamplerType;

  // Module header.
  /// The module as the input gives it; every change goes through `edits`.
  ModuleText model;
  /// The changes to the module: resource records and nodes, then at the
  /// assembly the replaced lines, declarations and types (set by the scan).
  std::optional<ModuleEdits> edits;
  std::uint32_t minor = 0;
  bool library = false;
  bool computeLike = false;
  std::string entryName;
  std::vector<std::string> entry;
  std::vector<std::string> resourcesNode;
  std::string resourcesName;
  std::vector<std::string> srvList, uavList, cbvList, samplerList;
  bool hasHeapUnclampedViews = false;

  // Tables.
  std::map<std::uint64_t, Resource> resourceTable;
  std::map<std::string, std::uint64_t, std::less<>> libraryGlobalTable;
  std::map<std::string, std::uint64_t, std::less<>> loadedResourceTable;
  /// Hashed: every handle call of a function enters one and every section
  /// looks one up, and a large function holds thousands.
  std::unordered_map<std::string, Binding, NameHash, std::equal_to<>> bindingTable;
  std::map<std::pair<std::uint32_t, std::uint32_t>, CompanionBinding> companionTable;
  std::uint32_t nextSrvId = 0;
  std::uint32_t nextCbvId = 0;
  std::uint32_t nextSamplerId = 0;
  std::int64_t borderFlagCbvId = -1;
  std::string valuePrefix;
  std::uint64_t valueCounter = 0;
  std::uint64_t lineIndex = 0;
  /// The size of the last site's text, and what a site's text may be
  /// reserved beyond it.
  std::size_t lastSiteSize = 0;
  /// The buffer a site's text was last written in, kept for the next site.
  std::string spareSiteText;
  static constexpr std::size_t kSiteSlack = 256;
  std::map<std::uint64_t, std::string> lineReplacements;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> typedDimensionTable;
  std::map<std::string, std::vector<std::string>, std::less<>> multisampleDimensionTable;

  // Use tables.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> blockOfLine;
  std::set<std::uint64_t> phiLines;
  std::map<std::pair<std::uint64_t, std::string>, std::string> blockExitLabels;
  std::map<std::uint64_t, std::vector<SampleUse>> resultExtracts;
  std::set<std::uint64_t> wholeResultCalls;
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>> statusChecks;
  std::map<std::uint64_t, SparseLoadUse> sparseLoads;
  /// What the residency section left in front of a call that goes on to a
  /// later section of the same line.
  std::string carriedSiteText;

  // What the sections leave for the assembly.
  std::map<std::uint32_t, std::uint32_t> metadataRanges;
  std::map<std::uint32_t, std::uint32_t> residencyRanges;
  std::map<std::uint32_t, std::uint32_t> rootMapRanges;
  std::map<std::uint32_t, std::uint32_t> rootOffsetRanges;
  std::vector<std::vector<std::string>> unclampedViews;
  /// The id of the unclamped view added for a texture record and space.
  std::map<std::pair<std::string, std::int32_t>, std::uint32_t> unclampedViewIds;
  std::set<std::string> declarationSet;
  std::map<std::string, std::string> libraryGlobalDeclarations;
  bool derivativeLayout = false;

 private:
  bool readHeader();
  bool readResources();
  bool readSrvs();
  bool readUavs();
  bool readCbvs();
  bool readSamplers();
  bool readStructuredStride(Resource& resource, std::string_view node) const;
  bool recordLibraryGlobal(std::string_view global, std::uint64_t key, const Resource& resource);
  bool analyseUses();
  bool walkLine(std::string_view code);
  /// The call of the line the walk is on, parsed into one record whose
  /// operand list keeps its storage from line to line.
  RawCall lineCall;
  /// The operands a section renders a rewritten call with, kept in the
  /// same way from site to site: views of the call's line but for the one
  /// the section replaces, whose text is `siteOperand`.
  std::vector<std::string_view> siteOperands;
  std::string siteOperand;
  /// The operations `declare` has put in the declaration set: each site
  /// asks again.
  std::vector<std::pair<DxilOp, std::string>> declaredOperations;
  Section dispatch(const RawCall& call, DxilOp op);
  Section recordHandle(const RawCall& call, DxilOp op, bool& recorded);
  Section annotate(const RawCall& call);
  Section lodQuery(const RawCall& call);
  Section residency(const RawCall& call, DxilOp operation);
  Section typedBuffer(const RawCall& call, DxilOp operation);
  Section multisample(const RawCall& call, DxilOp operation);
  Section feedback(const RawCall& call, DxilOp operation);
  // Sampler emulation: descriptor and static samplers, texture loads.
  Section samplerEmulation(const RawCall& call, DxilOp operation);
  bool writeList(std::size_t element, std::vector<std::string>& list, std::string& name);
  bool declareResources();
  bool updateShaderFlags();
  bool relabelPhis();
  bool rebuildForWholeModuleEdits();
  void declareTypes();
  bool declareFunctions();
  void dropLines();
  template <typename F>
  void forEachEditedLine(F&& f) const;
};

/// Register spaces and registers of the driver resources the sections add.
inline constexpr std::int32_t kMetadataSpace = -3;
inline constexpr std::int32_t kResidencySpace = -6;
inline constexpr std::int32_t kRootResidencySpace = -7;

/// A driver resource the new code creates a handle of.
struct DriverBinding {
  ResourceClass cls = ResourceClass::srv;
  std::uint32_t id = 0;
  std::int32_t space = 0;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  /// The register index, a value name or a number.
  std::string index;
  bool nonUniform = false;
  /// The annotated properties from shader model 6.6 on.
  ResourceKind kind = ResourceKind::rawBuffer;
  std::uint32_t properties = 0;
};

/// The handle of a driver resource: createHandle by range id before shader
/// model 6.6, createHandleFromBinding and annotateHandle from 6.6 on.
ValueName driverResourceHandle(Pass& pass, SiteEmitter& emit, const DriverBinding& binding);

// Descriptor metadata access: every section reads a descriptor's record
// through these, so an index outside the range reads zeros.
/// Fills `access` for the descriptor of the binding in `range`; false only
/// when the range's buffer needs a range id and none is left.
bool openDescriptorMetadata(Pass& pass, SiteEmitter& emit, const Binding& binding,
                            const MipDescriptorRange& range, MetadataAccess& access);
/// Loads the words of the mask (up to four) at the byte offset; gives the
/// %dx.types.ResRet.i32 value.
ValueName loadDescriptorMetadata(const Pass& pass, SiteEmitter& emit, const MetadataAccess& access,
                                 std::string_view offset, std::uint32_t mask);
/// One word (0 to 3) of such a load.
ValueName extractMetadataWord(SiteEmitter& emit, std::string_view loaded, std::uint32_t component);

// LOD-argument and mip-level clamps.
/// The bias of a SampleCmpBias call clamped to [-16, 15.99]; "" for any
/// other operation.
ValueName clampLodBiasArgument(SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op);
/// The LOD clamp of a SampleCmpGrad or SampleCmpBias call: "" when the call
/// gives none, minus infinity for a clamp of 0.
ValueName minLodClampArgument(SiteEmitter& emit, const std::vector<std::string_view>& args, DxilOp op);
/// The mip level a load reads through a view: -1 for a level the view's
/// minimum-LOD clamp hides, the level itself otherwise.
ValueName clampMipLevel(SiteEmitter& emit, std::string_view minLodClamp, std::string_view mipCount,
                        std::string_view level);

/// The library global through which the rewritten code names a resource
/// the pass adds: "@" + prefix + "resource." + class + "." + id.
std::string libraryResourceGlobal(Pass& pass, std::uint32_t cls, std::uint32_t id, std::string_view type);

// LOD queries and comparison samples with gradient or bias, answered with
// the explicit filter's LOD selection.
/// The minimum-LOD clamp of the view the texture binding reads ("0.0"
/// without a range; 0.0 for a descriptor outside it); false when the
/// range's metadata buffer needs a range id and none is left.
bool loadViewMinLodClamp(Pass& pass, SiteEmitter& emit, const Binding& texture, std::string& clamp);
/// The view's getDimensions at level 0, its width and height (1 for a 1D
/// texture) and its mip count.
struct ViewDimensions {
  std::string dims;
  std::array<std::string, 2> size;
  std::string mips;
};
ViewDimensions loadViewDimensions(SiteEmitter& emit, std::string_view textureOperand, bool oneDimensional);
struct SamplingState;
/// Clears the sampler's anisotropic filter bit: 1D and 3D textures filter
/// without anisotropy.
void dropAnisotropy(SiteEmitter& emit, SamplingState& state);
/// CalculateLOD through a sampler the driver emulates: the call becomes
/// the LOD the emulated sampler and the view's clamp give.
Section rewriteLodQuery(Pass& pass, const RawCall& call, const Binding& sampler, const Binding& texture);
/// SampleCmpGrad and SampleCmpBias lowered to SampleCmpLevel at the LOD
/// they would use, averaged over the anisotropic probes.
Section lowerComparisonSample(Pass& pass, const RawCall& call, DxilOp op);

}  // namespace orq::ddi::mip
