// The tessellator state of hull and domain entries, and the patch-constant
// layout of natively compiled modules that modules converted from legacy
// bytecode are brought into before the host sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"

namespace orq::ddi {

/// The fields of a hull shader's state node (property tag 3).
namespace hull {
enum Field : size_t {
  patchConstantFunction,
  inputControlPoints,
  outputControlPoints,
  domain,
  partitioning,
  outputPrimitive,
  maxTessFactor,
  fieldCount
};
}  // namespace hull

/// The fields of a domain shader's state node (property tag 2).
namespace domain {
enum Field : size_t {
  domain,
  inputControlPoints,
  fieldCount
};
}  // namespace domain

/// The most control points a patch holds.
inline constexpr std::uint32_t kMaxControlPoints = 32;
/// The largest tessellation factor; converted modules leave the hull
/// shader's maximum at 0, which the host would take literally.
inline constexpr std::string_view kMaxTessFactorZero = "float 0.000000e+00";
inline constexpr std::string_view kMaxTessFactorLargest = "float 6.400000e+01";

/// Merges the one-row tessellation-factor elements of a converted hull or
/// domain module's patch-constant signature into the single element of the
/// domain's factor count that native modules declare (likewise the inside
/// factors), renumbers the element ids to their places in the list, and
/// moves every patch-constant load and store to the new id and row, all as
/// edits of `model`. Every factor keeps its row and column, so the view-ID
/// state stays as it is. `domain` is the tessellator domain (1 isoline, 2
/// triangle, 3 quad). True when the signature is in the single-element
/// layout afterwards (or, for a domain shader, absent); on false, with the
/// reason declined, the edits may hold part of the change and must be
/// dropped.
bool normalizeLegacyTessellationPatchSignature(const ModuleText& model, ModuleEdits& edits,
                                               const EntryPoint& entry, unsigned domain, bool domainShader);

}  // namespace orq::ddi
