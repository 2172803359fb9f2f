// The run-time enables of ORQ_BorderFlag, the companion samplers through
// which a descriptor sampler's border is re-sampled, the status of a
// re-sample, and the view's format classes and component mapping that a
// border value goes through.
#include "driver/dxil/passes/mip-metadata-border.h"

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kBorderFlagType = "%struct.ORQ_BorderFlag";
constexpr std::string_view kRowType = "%dx.types.CBufRet.i32";
// The handle is annotated with the four bytes the section reads, whatever
// size the assembly declares.
constexpr std::uint32_t kBorderFlagBytes = 4;
// The component-mapping codes that force a value.
constexpr std::string_view kForceOneCode = "5";
constexpr std::string_view kFirstForcedCode = "4";

}  // namespace

std::string loadBorderFlag(Pass& pass, SiteEmitter& emit, std::uint32_t word) {
  if (pass.borderFlagCbvId == -1) {
    if (pass.nextCbvId == kNoId) return {};
    pass.borderFlagCbvId = pass.nextCbvId++;
  }
  const auto id = static_cast<std::uint32_t>(pass.borderFlagCbvId);
  std::string handle;
  if (pass.library) {
    handle = libraryResourceHandle(pass, emit, ResourceClass::cbuffer, id, kBorderFlagType, 0, 1, "0");
  } else {
    // Built whole: GCC 12 under the sanitizers misreads a literal assigned
    // to a member string as an overlapping copy.
    const DriverBinding buffer{
        ResourceClass::cbuffer, id, kBorderSpace, 0, 0, "0", false, ResourceKind::cbuffer, kBorderFlagBytes};
    handle = driverResourceHandle(pass, emit, buffer);
  }
  std::string row = emit(
      dxilCallText(DxilOp::CBufferLoadLegacy, "i32", kRowType, "", {"%dx.types.Handle " + handle, "i32 0"}));
  pass.declare(DxilOp::CBufferLoadLegacy, "i32");
  return emit({"extractvalue ", kRowType, " ", row, ", ", decimal(word)});
}

std::string emitResidencyStatusCheck(Pass& pass, SiteEmitter& emit, std::string_view returnType,
                                     std::string_view value, std::uint32_t component) {
  std::string extracted = emit({"extractvalue ", returnType, " ", value, ", ", decimal(component)});
  if (component != kStatusComponent) return extracted;
  pass.declare(DxilOp::CheckAccessFullyMapped, "i32");
  return emit(dxilCallText(DxilOp::CheckAccessFullyMapped, "i32", "i1", "", {"i32 " + extracted}));
}

std::string formatIsOneOf(SiteEmitter& emit, std::string_view format,
                          std::initializer_list<std::uint32_t> formats) {
  std::string any = "false";
  for (std::uint32_t number : formats) {
    std::string equal = emit.compare("eq", "i32", format, decimal(number));
    any = emit.binary("or", "i1", any, equal);
  }
  return any;
}

std::string borderCompanionHandle(Pass& pass, SiteEmitter& emit, std::uint32_t group,
                                  std::string_view samplerIndex, std::string_view samplerType) {
  // A group past the last register binds nothing rather than wrap onto
  // another group's registers.
  const std::uint64_t lower = std::uint64_t(group) * pass.hostValue;
  if (lower >= kUnbounded) return {};
  std::string index = emit.binary("add", "i32", samplerIndex, decimal(lower));
  CompanionRange range;
  range.space = kBorderSpace;
  range.lower = static_cast<std::uint32_t>(lower);
  range.count = pass.hostValue;
  range.index = index;
  range.typeText = samplerType;
  range.nonUniform = true;
  return createSamplerHandle(pass, emit, range);
}

std::string applyComponentMapping(SiteEmitter& emit, const std::array<std::string, 4>& components,
                                  std::string_view code, std::string_view type) {
  const bool integer = type == "i32";
  const std::string_view one = integer ? "1" : "1.000000e+00";
  const std::string_view zero = integer ? "0" : "0.000000e+00";
  std::string picked = components[0];
  for (std::uint32_t c = 1; c < 4; ++c) {
    std::string chosen = emit.compare("eq", "i32", code, decimal(c));
    picked = emit.select(chosen, type, components[c], picked);
  }
  std::string forcesOne = emit.compare("eq", "i32", code, kForceOneCode);
  std::string forced = emit.select(forcesOne, type, one, zero);
  std::string fromMemory = emit.compare("ult", "i32", code, kFirstForcedCode);
  return emit.select(fromMemory, type, picked, forced);
}

}  // namespace orq::ddi::mip
