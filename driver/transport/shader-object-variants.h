// The derived shaders that shader-object publication asks for: the native
// legalization, the 64-bit-atomic legalization, the query-instrumented
// companion and the pixel variants without depth or stencil-reference
// outputs. The shader layer above the transport builds them; the transport
// only names what it needs. This base answers that nothing can be built.
#pragma once

#include <cstdint>
#include <vector>

namespace orq {

class ShaderObjectVariants {
 public:
  virtual ~ShaderObjectVariants() = default;

  /// The native legalization chain of a stage. resultFlags bits 16 and 17
  /// say that the legalization is required; definitive (when given) says
  /// the answer is final.
  virtual bool nativeLegalization(const void* code, std::uint32_t size, std::uint32_t stage,
                                  std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                                  bool* definitive) const;
  /// The 64-bit-atomic legalization; lockAdded says the lock resource was
  /// added.
  virtual bool atomic64(const void* code, std::uint32_t size, std::uint32_t stage,
                        std::vector<std::uint8_t>& out, bool& lockAdded, bool* definitive) const;
  /// The query-instrumented companion; resultFlags receives the
  /// instrumentation bits. The six options are those of the query variant.
  virtual bool query(const void* code, std::uint32_t size, std::uint32_t stage,
                     std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                     const bool (&options)[6]) const;
  /// Which removable outputs a pixel shader writes: bit 0 depth, bit 1
  /// stencil reference. False when the container cannot say.
  virtual bool attachmentOutputs(const void* code, std::uint32_t size, std::uint32_t& bits) const;
  /// A pixel variant without the outputs of mask; pruned says which went.
  virtual bool attachment(const void* code, std::uint32_t size, std::uint32_t mask,
                          std::vector<std::uint8_t>& out, std::uint32_t& pruned) const;
};

}  // namespace orq
