// Handles of the samplers and buffers the sampler emulation adds, in the
// form the module's shader model and kind take, and the redefinition of a
// sample's residency status through the lines that read it.
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"

namespace orq::ddi::mip {
namespace {

// Gives sites handles to added samplers and rewrites residency status lines, keeping its shared
// state in the pass. A sampler request first finds or records its range in the companion table, so
// that later sites reuse the same id, then goes through a global in a library module or a driver
// binding elsewhere. An empty string means refusal. Status rewriting is separate: it queues
// replacement text by line.
constexpr std::string_view kUndefOperand = "* undef";

std::string copyOf(std::string_view value) {
  return concat({"  ", value});
}

}  // namespace

std::string libraryResourceHandle(Pass& pass, SiteEmitter& emit, ResourceClass cls, std::uint32_t id,
                                  std::string_view type, std::uint32_t lower, std::uint32_t count,
                                  std::string_view index) {
  std::string_view overload;
  // Checked before anything is emitted, so a refusal leaves no partial text; the overload is the
  // type name without its "%".
  if (!detail::afterPrefix(type, "%", overload) || overload.empty() || count == 0 || count == kUnbounded)
    return {};
  const std::string globalType =
      count == 1 ? std::string(type) : concat({"[", decimal(count), " x ", type, "]"});
  std::string pointer = libraryResourceGlobal(pass, numberOf(cls), id, globalType);
  // A single resource is a bare global, so `index` goes unread here.
  if (count > 1) {
    // The array starts at element 0 while `index` is an absolute register: with `lower` 8,
    // register 10 is element 2.
    std::string element = emit.binary("sub", "i32", index, decimal(lower));
    pointer = emit(
        {"getelementptr inbounds ", globalType, ", ", globalType, "* ", pointer, ", i32 0, i32 ", element});
  }
  std::string loaded = emit({"load ", type, ", ", type, "* ", pointer, ", align 4"});
  const std::string callee = dxilCallee(DxilOp::CreateHandleForLib, overload);
  pass.declarationSet.insert(concat({"declare %dx.types.Handle ", callee, "(i32, ", type, ")"}));
  return emit(dxilCallText(DxilOp::CreateHandleForLib, overload, "%dx.types.Handle", "",
                           {concat({type, " ", loaded})}));
}

std::string createSamplerHandle(Pass& pass, SiteEmitter& emit, const CompanionRange& range) {
  // A range of no register, or one past the last register, binds nothing.
  if (range.count == 0 || std::uint64_t(range.lower) + range.count - 1 >= kUnbounded) return {};
  // The count is not part of the key, so a request with the same start but another count finds the
  // existing entry and is refused below.
  const std::pair key{static_cast<std::uint32_t>(range.space), range.lower};
  auto bound = pass.companionTable.find(key);
  if (bound == pass.companionTable.end()) {
    if (pass.nextSamplerId == kNoId) return {};
    bound = pass.companionTable
                .emplace(key, CompanionBinding{pass.nextSamplerId++, range.space, range.lower, range.count,
                                               std::string(range.typeText)})
                .first;
  }
  const CompanionBinding& binding = bound->second;
  if (binding.count != range.count) return {};
  if (pass.library) {
    std::string_view type = range.typeText;
    // The size test also refuses an operand with no type before the suffix; "%T* undef" leaves
    // "%T".
    if (type.size() <= kUndefOperand.size() || !type.ends_with(kUndefOperand)) return {};
    type.remove_suffix(kUndefOperand.size());
    return libraryResourceHandle(pass, emit, ResourceClass::sampler, binding.id, type, range.lower,
                                 range.count, range.index);
  }
  DriverBinding handle;
  handle.cls = ResourceClass::sampler;
  handle.id = binding.id;
  handle.space = range.space;
  handle.lower = range.lower;
  // Inclusive bound: `lower` 4 and `count` 3 give 6. The range check at the top keeps this sum
  // from wrapping.
  handle.upper = range.lower + range.count - 1;
  handle.index = std::string(range.index);
  handle.nonUniform = range.nonUniform;
  handle.kind = ResourceKind::sampler;
  return driverResourceHandle(pass, emit, handle);
}

void redefineSampleResult(Pass& pass, const SampleUse& use, std::string_view fullyMapped) {
  if (pass.lineReplacements.count(use.line)) return;
  // A select with equal arms acts as a copy, which keeps the value's name defined for its existing
  // readers.
  pass.lineReplacements[use.line] =
      copyOf(concat({use.value, " = ", select("true", "i1", fullyMapped, fullyMapped)}));
  auto checks = pass.statusChecks.find(use.line);
  if (checks == pass.statusChecks.end()) return;
  // Copies the status just redefined above, so each check follows the new value.
  for (const auto& [line, result] : checks->second)
    pass.lineReplacements[line] = copyOf(concat({result, " = ", select("true", "i1", use.value, use.value)}));
}

}  // namespace orq::ddi::mip
