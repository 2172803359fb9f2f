// Generic programs: an executable made of programs, each a few shader
// exports and pipeline subobjects, built into ordinary driver pipelines; no
// host state object is made.
#include <set>

#include "driver/ddi/ddi-shaders-program.h"
#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-library-services.h"

namespace orq::ddi {
namespace {

using Sub = orq::StateSubobject;

bool is(std::uint32_t type, Sub sub) {
  return type == std::uint32_t(sub);
}

// Pipeline-state subobjects, which the pipeline builder reads.
bool pipelineStateSubobject(std::uint32_t type) {
  // Types 25 and 27 fall outside this set, so scan's switch decides them; 14 to 24, 26 and 28
  // never reach it.
  return (type >= 14 && type <= 24) || type == 26 || type == 28;
}

// All exports of one library share a single ProgramShader. The root signature stays null until
// associateSummary finds one, and build reads null as no demand from this shader.
struct Export {
  std::shared_ptr<ProgramShader> shader;
  RootSignature* rootSignature = nullptr;
};

RootSignature* rootOf(const StateSubobjectDesc& subobject) {
  return static_cast<RootSignature*>(
      static_cast<const RootSignatureSubobjectDesc*>(subobject.description)->rootSignature);
}

// The calls must run in order: scan for each subobject, then associateSummary, then build for each
// program. Scanning only notes programs and the summary, so they may precede the libraries they
// name. Both are borrowed pointers into the caller's description, which must outlive the last
// build.
struct ProgramScan {
  explicit ProgramScan(Device& owner) : device(owner) {}

  Device& device;
  std::map<std::string, Export, std::less<>> exports;
  // As a set, it counts a root signature listed twice once, which matters where build asks for
  // exactly one.
  std::set<RootSignature*> globals;
  std::uint32_t nodeMask = 0;
  std::vector<const GenericProgramDesc*> programs;
  const ExportSummaryDesc* summary = nullptr;

  HRESULT scan(const StateSubobjectDesc& subobject);
  HRESULT library(const DxilLibraryDesc& library);
  HRESULT associateSummary();
  HRESULT build(const GenericProgramDesc& program, GenericPrograms& out);
};

HRESULT ProgramScan::library(const DxilLibraryDesc& desc) {
  if ((desc.exportCount && !desc.exports) || !desc.container) return E_INVALIDARG;
  auto shader = std::make_shared<ProgramShader>();
  ShaderStage stage = ShaderStage::Vertex;
  std::string entry;
  // The entry name is asked for only when the description lists no exports; it then becomes the
  // library's single export.
  if (HRESULT hr = shaderProgramDxil(static_cast<const std::uint32_t*>(desc.container), stage, shader->dxil,
                                     shader->outputs, desc.exportCount ? nullptr : &entry);
      FAILED(hr))
    return hr;
  shader->stage = std::uint32_t(stage);
  // The map spans all libraries of the scan, so a name already exported by an earlier one fails
  // here just as an empty name does.
  auto add = [&](std::string name) {
    return !name.empty() && exports.try_emplace(std::move(name), Export{shader, nullptr}).second;
  };
  if (!desc.exportCount) return add(std::move(entry)) ? S_OK : E_INVALIDARG;
  for (std::uint32_t i = 0; i < desc.exportCount; ++i) {
    std::string name;
    // A null name converts successfully to an empty string; it is add that turns it down.
    if (desc.exports[i].flags || !exportName(desc.exports[i].name, name) || !add(std::move(name)))
      return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT ProgramScan::scan(const StateSubobjectDesc& s) {
  if (!s.description) return E_INVALIDARG;
  // Accepted but not stored: a program gets its pipeline state from its own association list in
  // build, not from the top level.
  if (pipelineStateSubobject(s.type)) return S_OK;
  switch (Sub(s.type)) {
    case Sub::kStateObjectConfig:
      return S_OK;
    case Sub::kGlobalRootSignature:
      if (!validRootSignature(device, rootOf(s))) return E_INVALIDARG;
      globals.insert(rootOf(s));
      return S_OK;
    case Sub::kNodeMask: {
      const UINT mask = static_cast<const NodeMaskDesc*>(s.description)->mask;
      // Only 0 and 1 pass, so a mask of 2 is refused. With several such subobjects the last one
      // holds.
      if (mask > 1) return E_INVALIDARG;
      nodeMask = mask;
      return S_OK;
    }
    case Sub::kDxilLibrary:
      return library(*static_cast<const DxilLibraryDesc*>(s.description));
    case Sub::kGenericProgram:
      programs.push_back(static_cast<const GenericProgramDesc*>(s.description));
      return S_OK;
    case Sub::kExportSummary:
      if (summary) return E_INVALIDARG;
      summary = static_cast<const ExportSummaryDesc*>(s.description);
      return S_OK;
    default:
      // A kind this path does not handle gives E_NOTIMPL, distinct from the E_INVALIDARG of a
      // malformed description.
      return E_NOTIMPL;
  }
}

// Gives each export the global root signature its summary entry associates with it. It needs the
// full export map, so it follows the whole scan, and build depends on its result.
HRESULT ProgramScan::associateSummary() {
  if (!summary || !summary->functionCount) return S_OK;
  if (!summary->entries) return E_INVALIDARG;
  for (std::uint32_t i = 0; i < summary->functionCount; ++i) {
    const ExportSummaryEntry& entry = summary->entries[i];
    std::string unmangled, mangled;
    if ((entry.associatedCount && !entry.associated) || !exportName(entry.unmangledName, unmangled) ||
        !exportName(entry.mangledName, mangled))
      return E_INVALIDARG;
    // The unmangled name wins when both are exported. An entry matching no export is skipped, not
    // an error.
    auto it = exports.find(unmangled);
    if (it == exports.end()) it = exports.find(mangled);
    if (it == exports.end()) continue;
    for (std::uint32_t k = 0; k < entry.associatedCount; ++k) {
      const StateSubobjectDesc* associated = entry.associated[k];
      if (!associated || !associated->description) return E_INVALIDARG;
      if (!is(associated->type, Sub::kGlobalRootSignature)) continue;
      RootSignature* root = rootOf(*associated);
      // Repeating the same root signature is harmless; a second, different one for the same export
      // is refused.
      if (!validRootSignature(device, root) || (it->second.rootSignature && it->second.rootSignature != root))
        return E_INVALIDARG;
      it->second.rootSignature = root;
    }
  }
  return S_OK;
}

// Settles one root signature for the program from three sources: its own associations, those of
// its shaders, and last the only global one. The first two must agree wherever both speak.
HRESULT ProgramScan::build(const GenericProgramDesc& program, GenericPrograms& out) {
  std::string programName;
  // The output already holds the programs copied from a parent, so reusing a parent's program name
  // is refused as well.
  if (!exportName(program.name, programName) || programName.empty() || out.count(programName) ||
      !program.exportCount || !program.exports || (program.associatedCount && !program.associated))
    return E_INVALIDARG;
  RootSignature* root = nullptr;
  std::vector<ProgramSubobject> associated;
  for (std::uint32_t k = 0; k < program.associatedCount; ++k) {
    const StateSubobjectDesc* s = program.associated[k];
    if (!s || !s->description) return E_INVALIDARG;
    associated.push_back({s->type, s->description});
    if (!is(s->type, Sub::kGlobalRootSignature)) continue;
    if (!validRootSignature(device, rootOf(*s)) || (root && root != rootOf(*s))) return E_INVALIDARG;
    root = rootOf(*s);
  }
  const ProgramShader* slots[kStageSlots] = {};
  for (std::uint32_t i = 0; i < program.exportCount; ++i) {
    std::string name;
    if (!exportName(program.exports[i], name) || name.empty()) return E_INVALIDARG;
    auto it = exports.find(name);
    if (it == exports.end()) return E_INVALIDARG;
    const ProgramShader& shader = *it->second.shader;
    // The range test must come before the index. Each stage takes one shader, so naming two
    // exports of the same library fails on the second: both carry the same stage.
    if (shader.stage >= kStageSlots || slots[shader.stage]) return E_INVALIDARG;
    slots[shader.stage] = &shader;
    if (RootSignature* own = it->second.rootSignature) {
      if (root && root != own) return E_INVALIDARG;
      root = own;
    }
  }
  if (!root) {
    // With no global root signature, or two distinct ones, nothing decides which to use.
    if (globals.size() != 1) return E_INVALIDARG;
    root = *globals.begin();
  }
  // Addresses are taken only once the vector is complete, because a push_back could move its
  // elements. Both vectors must live through the pipeline creation below.
  std::vector<const ProgramSubobject*> pointers;
  for (const ProgramSubobject& s : associated) pointers.push_back(&s);
  const GenericProgramDescription description{std::uint32_t(pointers.size()), pointers.data()};
  std::shared_ptr<Pipeline> pipeline;
  if (HRESULT hr = createGenericProgramPipeline(&device, description, slots, root, nodeMask, pipeline);
      FAILED(hr))
    return hr;
  out.emplace(std::move(programName), std::move(pipeline));
  return S_OK;
}

}  // namespace

HRESULT projectGenericPrograms(Device& device, const CreateStateObjectArgs& args, GenericPrograms& programs,
                               const StateObject* parent) {
  if (device.version < kWorkGraphVersion || args.type != kStateObjectExecutable) return E_NOTIMPL;
  if (args.subobjectCount && !args.subobjects) return E_INVALIDARG;
  // Everything is built in a local result, so a failure at any step leaves the caller's programs
  // unchanged.
  GenericPrograms result;
  if (parent) {
    if (parent->genericPrograms.empty() || parent->hostHandle) return E_NOTIMPL;
    // Adding to a parent starts from a copy of its programs; the parent's own set is not altered.
    result = parent->genericPrograms;
  }
  ProgramScan scan(device);
  for (std::uint32_t i = 0; i < args.subobjectCount; ++i)
    if (HRESULT hr = scan.scan(args.subobjects[i]); FAILED(hr)) return hr;
  if (HRESULT hr = scan.associateSummary(); FAILED(hr)) return hr;
  for (const GenericProgramDesc* program : scan.programs)
    if (HRESULT hr = scan.build(*program, result); FAILED(hr)) return hr;
  // An addition that brings no new program still passes, since the parent's programs already fill
  // the result.
  if (result.empty()) return E_INVALIDARG;
  programs = std::move(result);
  return S_OK;
}

}  // namespace orq::ddi
