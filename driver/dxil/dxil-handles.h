// The constant operands of the handle calls of shader model 6.6 read as
// records: the binding createHandleFromBinding takes and the properties
// annotateHandle gives a handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/dxil/dxil-operands.h"

namespace orq::ddi {

/// "%dx.types.ResBind { i32 lower, i32 upper, i32 space, i8 class }".
struct HandleBinding {
  std::uint32_t lowerBound = 0;
  std::uint32_t upperBound = 0;
  std::uint32_t space = 0;
  std::uint32_t resourceClass = 0;  // ResourceClass

  bool isClass(ResourceClass c) const { return resourceClass == numberOf(c); }
};
/// False unless the operand is that structure with constant fields.
bool readHandleBinding(const Operand& operand, HandleBinding& binding);
/// The binding as createHandleFromBinding takes it; the space is written
/// signed, as the driver's negative spaces read.
std::string handleBindingOperand(const HandleBinding& binding);
/// Room for either handle operand written in place.
inline constexpr std::size_t kHandleOperandRoom = 96;
/// handleBindingOperand written into `text`, for a caller that uses it at
/// once: a pass writes one for every handle it adds.
std::string_view writeHandleBindingOperand(const HandleBinding& binding, char (&text)[kHandleOperandRoom]);

/// "%dx.types.ResourceProperties { i32 word0, i32 word1 }": the resource
/// kind in the low byte of word0, beside its flags.
struct HandleProperties {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  std::uint32_t kind() const { return word0 & kKindMask; }
  bool isKind(ResourceKind k) const { return kind() == numberOf(k); }
  bool isUav() const { return (word0 & kUavFlag) != 0; }

  static constexpr std::uint32_t kKindMask = 0xFF;
  static constexpr std::uint32_t kUavFlag = 1u << 12;       // a writable view
  static constexpr std::uint32_t kCoherentFlag = 1u << 14;  // a globally coherent UAV
  static constexpr std::uint32_t kComparisonSamplerFlag = 1u << 15;
};
/// False unless the operand is that structure with constant words.
bool readHandleProperties(const Operand& operand, HandleProperties& properties);
/// The properties as annotateHandle takes them:
/// "%dx.types.ResourceProperties { i32 word0, i32 word1 }".
std::string handlePropertiesOperand(const HandleProperties& properties);
/// handlePropertiesOperand written into `text`.
std::string_view writeHandlePropertiesOperand(const HandleProperties& properties,
                                              char (&text)[kHandleOperandRoom]);

}  // namespace orq::ddi
