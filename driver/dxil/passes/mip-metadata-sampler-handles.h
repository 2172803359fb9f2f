// Handles of the samplers and buffers the sampler emulation adds to a
// shader, and the redefinition of a sample's residency status once the
// emulation has computed it anew.
#pragma once

#include "driver/dxil/passes/mip-metadata-internal.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orq::ddi::mip {

/// The handle of a resource the pass adds, in a library module: its global
/// (an array of `count` for a range of several), the element `index` (an
/// absolute register) of it loaded and made a handle. "" with nothing
/// emitted for a type that is no named type ("%...") and for a count of 0
/// or an unbounded one.
std::string libraryResourceHandle(Pass& pass, SiteEmitter& emit, ResourceClass cls, std::uint32_t id,
                                  std::string_view type, std::uint32_t lower, std::uint32_t count,
                                  std::string_view index);

/// A sampler range the pass adds: where it lies and how its handles index
/// it.
struct CompanionRange {
  std::int32_t space = 0;
  std::uint32_t lower = 0;
  std::uint32_t count = 1;
  /// The absolute register of the sampler, a value name or a number.
  std::string_view index;
  /// The type operand of the module's sampler records ("%T* undef").
  std::string_view typeText;
  bool nonUniform = false;
};

/// The handle of a sampler of a range the pass adds, which is recorded as an
/// ORQ_BorderCompanion binding the first time a site asks for it. "" when no
/// sampler id is left, when the range is bound with another count, when it
/// does not fit the registers, or in a library module when the type operand
/// is no "* undef" operand; the caller then declines the module.
std::string createSamplerHandle(Pass& pass, SiteEmitter& emit, const CompanionRange& range);

/// Makes the residency status a sample call produced, and every
/// checkAccessFullyMapped of it, copies of `fullyMapped` (an i1). A status
/// line another section has already rewritten is left as it is.
void redefineSampleResult(Pass& pass, const SampleUse& use, std::string_view fullyMapped);

}  // namespace orq::ddi::mip
