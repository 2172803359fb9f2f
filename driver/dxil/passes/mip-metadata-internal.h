// The state of one run of the mip-metadata pass, shared by its phases: the
// prescan, the module scan with its use analysis, the line walk that hands
// each call to the rewrite sections, and the output assembly.
#pragma once

#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "driver/dxil/raw-call.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orq::ddi::mip {

inline constexpr std::uint32_t kNoId = 0xFFFFFFFF;
inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
inline constexpr std::int32_t kHeapSpace = -5;
/// Annotated properties: bits 0 to 7 the resource kind, bit 12 a writable
/// view, bit 15 a comparison sampler.
inline constexpr std::uint32_t kKindMask = 0xFF;
inline constexpr std::uint32_t kUavProperty = 0x1000;
inline constexpr std::uint32_t kComparisonSamplerProperty = 0x8000;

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

/// A rewrite section's answer for one call.
enum class Section {
  pass,
  done,
  decline
};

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
  /// The elements of a typed constant operand ("%dx.types.ResBind {...}").
  static bool parseTypedTuple(std::string_view text, std::string_view prefix,
                              std::vector<std::string>& elements);
  /// The single range that covers the binding, or null.
  const MipDescriptorRange* findDescriptorRange(const Binding& binding) const;
  /// The single declared resource of the class that holds the registers.
  const Resource* findBoundResource(std::uint32_t cls, std::int32_t space, std::uint32_t lower,
                                    std::uint32_t upper) const;
  /// Sample, sampleLevel, sampleBias, sampleGrad, sampleCmpLevelZero and
  /// the gathers that count as samples.
  bool isSampleFamilyCall(const RawCall& call) const;
  /// The binding of a handle operand, or null.
  const Binding* bindingOf(std::string_view operand) const;
  /// A fresh site number.
  std::uint64_t takeSite() { return valueCounter++; }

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
  ModuleText model;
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
  std::map<std::string, Binding, std::less<>> bindingTable;
  std::map<std::pair<std::uint32_t, std::uint32_t>, CompanionBinding> companionTable;
  std::uint32_t nextSrvId = 0;
  std::uint32_t nextCbvId = 0;
  std::uint32_t nextSamplerId = 0;
  std::int64_t borderFlagCbvId = -1;
  std::string valuePrefix;
  std::uint64_t valueCounter = 0;
  std::uint64_t lineIndex = 0;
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

  // What the sections leave for the assembly.
  std::map<std::uint32_t, std::uint32_t> metadataRanges;
  std::map<std::uint32_t, std::uint32_t> residencyRanges;
  std::map<std::uint32_t, std::uint32_t> rootMapRanges;
  std::map<std::uint32_t, std::uint32_t> rootOffsetRanges;
  std::vector<std::vector<std::string>> unclampedViews;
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
  Section dispatch(const RawCall& call, std::uint32_t opcode);
  Section recordHandle(const RawCall& call, std::uint32_t opcode, bool& recorded);
  Section annotate(const RawCall& call);
  Section lodQuery(const RawCall& call);
  Section unbuiltSampler(const RawCall& call, std::uint32_t opcode);
  bool writeList(std::size_t element, std::vector<std::string>& list, std::string& name);
  bool declareResources();
  bool updateShaderFlags();
};

/// The library global through which the rewritten code names a resource
/// the pass adds: "@" + prefix + "resource." + class + "." + id.
std::string libraryResourceGlobal(Pass& pass, std::uint32_t cls, std::uint32_t id, std::string_view type);

}  // namespace orq::ddi::mip
