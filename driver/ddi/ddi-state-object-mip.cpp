// The root signatures a ray-tracing pipeline's libraries are rewritten
// against for descriptor mip metadata, and the rewrite itself. One global
// root signature serves every library; a local one serves only when every
// local root signature of the pipeline reads the same metadata layout and
// the global one binds nothing that layout's registers cover, since the
// rewritten code then finds each descriptor's record by the layout alone.
#include <cstring>

#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/root-signature-blob.h"
#include "driver/shader/shader-mip-variants.h"

namespace orq::ddi {
namespace {

using Sub = orq::StateSubobject;

// The feature bit that asks for shader-resource metadata at all.
constexpr std::uint32_t kFeatureViewMetadata = 0x4;
// Local root signatures must agree on these feature bits to share a rewrite.
constexpr std::uint32_t kLocalAgreementFeatures = 0x20F;
// The feature bits a library's rewrite honours.
constexpr std::uint32_t kLibraryFeatures = 0x60F;
constexpr std::uint32_t kUnboundedCount = 0xFFFFFFFF;

const RootSignature* rootOf(const StateSubobjectDesc& s) {
  return static_cast<const RootSignature*>(
      static_cast<const RootSignatureSubobjectDesc*>(s.description)->rootSignature);
}

bool sameLayout(const LocalDescriptorMetadataLayout& a, const LocalDescriptorMetadataLayout& b) {
  return a.tables == b.tables && a.slots == b.slots;
}

// The registers [base, base + count), unbounded at the all-ones count.
bool overlaps(std::uint32_t base, std::uint32_t count, std::uint32_t otherBase, std::uint32_t otherCount) {
  const std::uint64_t end = count == kUnboundedCount ? ~std::uint64_t(0) : std::uint64_t(base) + count;
  const std::uint64_t otherEnd =
      otherCount == kUnboundedCount ? ~std::uint64_t(0) : std::uint64_t(otherBase) + otherCount;
  return base < otherEnd && otherBase < end;
}

bool covers(const LocalDescriptorMetadataLayout& layout, std::uint32_t rangeType, std::uint32_t space,
            std::uint32_t base, std::uint32_t count) {
  for (const auto& table : layout.tables)
    for (const auto& entry : table)
      if (entry.rangeType == rangeType && entry.registerSpace == space &&
          overlaps(entry.baseRegister, entry.count, base, count))
        return true;
  return false;
}

// A global root signature whose bindings the local layout's registers
// cover would be read through the wrong records; one that does not read
// is taken to collide.
bool collides(const RootSignature* global, const LocalDescriptorMetadataLayout& layout) {
  if (!global) return false;
  RootSignatureBlobView blob;
  if (!blob.read(global->blob)) return true;
  for (const RootRangeRecord& r : blob.ranges)
    if (covers(layout, r.rangeType, r.registerSpace, r.baseShaderRegister, r.descriptorCount)) return true;
  for (const RootParameterRecord& p : blob.parameters)
    if (p.type == kParameterSrv && covers(layout, kRangeSrv, p.registerSpace, p.shaderRegister, 1))
      return true;
  for (const RootSamplerRecord& s : blob.samplers)
    if (covers(layout, kRangeSampler, s.registerSpace, s.shaderRegister, 1)) return true;
  return false;
}

// The walk over the subobjects, export summaries looked through.
struct RootWalk {
  RootWalk(const Device& d, bool localRewrites) : device(d), localAllowed(localRewrites) {}

  const Device& device;
  bool usable = true;
  bool ended = false;  // by an included collection
  bool localAllowed;
  bool localPresent = false;
  const RootSignature* global = nullptr;
  const RootSignature* kept = nullptr;
  LocalDescriptorMetadataLayout keptLayout;

  HRESULT visit(const StateSubobjectDesc* s);
  HRESULT visitAssociated(const StateSubobjectDesc* s);
  void visitGlobal(const RootSignature* root);
  void visitLocal(const RootSignature* root);
};

void RootWalk::visitGlobal(const RootSignature* root) {
  if (!validRootSignature(device, root) || (global && global != root)) {
    usable = false;
    return;
  }
  global = root;
}

void RootWalk::visitLocal(const RootSignature* root) {
  if (!validRootSignature(device, root) || root->blob.size() < sizeof(RootSignatureBlobHeader)) {
    usable = false;
    return;
  }
  const RootSignatureBlobHeader empty{};
  if (std::memcmp(root->blob.data(), &empty, sizeof empty) == 0) return;
  localPresent = true;
  if (!localAllowed) return;
  LocalDescriptorMetadataLayout layout;
  if (!(root->hostFeatures & kFeatureViewMetadata) ||
      !localDescriptorMetadataLayout(root->blob.data(), root->blob.size(), layout) || layout.tables.empty()) {
    localAllowed = false;
    return;
  }
  if (!kept) {
    kept = root;
    keptLayout = std::move(layout);
    return;
  }
  if (!sameLayout(layout, keptLayout) ||
      ((root->hostFeatures ^ kept->hostFeatures) & kLocalAgreementFeatures))
    localAllowed = false;
}

HRESULT RootWalk::visit(const StateSubobjectDesc* s) {
  if (!s || !s->description) return E_INVALIDARG;
  switch (Sub(s->type)) {
    case Sub::kGlobalRootSignature:
      visitGlobal(rootOf(*s));
      break;
    case Sub::kLocalRootSignature:
      visitLocal(rootOf(*s));
      break;
    case Sub::kExistingCollection:
      ended = true;
      break;
    case Sub::kExportSummary: {
      const auto& summary = *static_cast<const ExportSummaryDesc*>(s->description);
      if (summary.functionCount && !summary.entries) return E_INVALIDARG;
      for (std::uint32_t i = 0; i < summary.functionCount && usable && !ended; ++i) {
        const ExportSummaryEntry& entry = summary.entries[i];
        if (entry.associatedCount && !entry.associated) return E_INVALIDARG;
        for (std::uint32_t k = 0; k < entry.associatedCount && usable && !ended; ++k)
          if (HRESULT hr = visitAssociated(entry.associated[k]); FAILED(hr)) return hr;
      }
      break;
    }
    default:
      break;
  }
  return S_OK;
}

// What an export summary associates with its functions is visited as the
// subobjects are, except another summary: a summary that names itself, or
// two naming each other, would recurse for ever. The description refuses
// such an association on its own.
HRESULT RootWalk::visitAssociated(const StateSubobjectDesc* s) {
  if (!s || !s->description) return E_INVALIDARG;
  if (Sub(s->type) == Sub::kExportSummary) return S_OK;
  return visit(s);
}

}  // namespace

HRESULT libraryMipRoots(const Device& device, const CreateStateObjectArgs& args, const StateObject* parent,
                        bool linking, LibraryMipRoots& roots) {
  roots = {};
  if (args.type != kStateObjectRaytracingPipeline || parent) return S_OK;
  // The host's root-signature feature bit is also its consent to local
  // rewrites.
  RootWalk walk(device, !linking && holds(device.transport.capabilitiesB(), kCapBRootSignatureFeature));
  for (std::uint32_t i = 0; i < args.subobjectCount && walk.usable && !walk.ended; ++i)
    if (HRESULT hr = walk.visit(&args.subobjects[i]); FAILED(hr)) return hr;
  if (!walk.usable || walk.ended) return S_OK;
  if (!walk.localPresent) {
    if (walk.global && (walk.global->hostFeatures & kFeatureViewMetadata)) {
      roots.mode = LibraryMipRoots::Mode::global;
      roots.global = walk.global;
    }
    return S_OK;
  }
  if (walk.localAllowed && walk.kept && !collides(walk.global, walk.keptLayout)) {
    roots.mode = LibraryMipRoots::Mode::local;
    roots.local = walk.kept;
    roots.global = walk.global;
  }
  return S_OK;
}

bool rewriteLibraryMipMetadata(const Device& device, std::vector<std::uint8_t>& library,
                               const RootSignature& first, const RootSignature* second) {
  if (library.size() > kLibraryBytesMask) return false;
  const MipMetadataHost host =
      mipMetadataHost(device.transport.capabilitiesA(), device.transport.hostLimit());
  std::vector<std::uint8_t> rewritten;
  if (!shaderMipMetadataVariant(
          library.data(), std::uint32_t(library.size()), ShaderStage::Compute, first.blob,
          first.hostFeatures & kLibraryFeatures, host.samplerRecords24, host.viewStride, host.hostParameter,
          rewritten, second ? &second->blob : nullptr, second ? second->hostFeatures & kLibraryFeatures : 0))
    return false;
  // A rewrite that grows past what a library record can say keeps the
  // library as it came, which the host can still take.
  if (rewritten.size() > kLibraryBytesMask) return false;
  library = std::move(rewritten);
  return true;
}

}  // namespace orq::ddi
