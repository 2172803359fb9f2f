// The interface of a SPIR-V module as the Vulkan runner needs it: the stage
// inputs and outputs with their HLSL semantics, the descriptors, and the
// edits that link stages, move descriptors into one set and capture a
// stage's outputs with transform feedback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orq::oracle {

/// One stage input or output variable.
struct SpirvInterfaceVariable {
  std::uint32_t id = 0;
  bool output = false;
  std::string semantic;  // upper case, as the HLSL front end records it
  std::int32_t location = -1;
  std::int32_t builtIn = -1;
  std::uint32_t stream = 0;
  std::uint32_t bytes = 0;           // the size of one vertex's value
  std::uint32_t componentBytes = 4;  // 8 for 64-bit components
};

/// One buffer or resource variable.
struct SpirvDescriptor {
  std::uint32_t id = 0;
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  bool uniformBuffer = false;  // a constant buffer; otherwise a storage buffer
  bool buffer = true;          // false for images and samplers
  bool sampler = false;        // a sampler; with `buffer` false and this false, a sampled image
};

class SpirvModule {
 public:
  /// False with `why` for words that are not a SPIR-V module.
  bool parse(std::vector<std::uint32_t> words, std::string& why);

  const std::vector<std::uint32_t>& words() const { return words_; }
  const std::vector<SpirvInterfaceVariable>& interface() const { return interface_; }
  const std::vector<SpirvDescriptor>& descriptors() const { return descriptors_; }

  /// Rewrites a variable's location.
  void setLocation(std::uint32_t id, std::uint32_t location);
  /// Moves a descriptor to another set and binding.
  void setDescriptor(std::uint32_t id, std::uint32_t set, std::uint32_t binding);
  /// Decorates every output for capture: one buffer per stream, outputs
  /// packed in interface order. Writes each output's byte offset to
  /// `offsets` (by interface index, -1 for inputs) and each stream's stride
  /// to `strides`. False with `why` when an output cannot be captured.
  bool captureOutputs(std::vector<std::int32_t>& offsets, std::vector<std::uint32_t>& strides,
                      std::string& why);

 private:
  struct Instruction {
    std::size_t at;
    std::uint16_t opcode;
    std::uint16_t count;
  };
  void reindex();
  void insertBefore(std::size_t instruction, const std::vector<std::uint32_t>& words);
  bool rewriteDecoration(std::uint32_t id, std::uint32_t decoration, std::uint32_t value);
  std::size_t firstOf(std::initializer_list<std::uint16_t> opcodes) const;

  std::vector<std::uint32_t> words_;
  std::vector<Instruction> instructions_;
  std::vector<SpirvInterfaceVariable> interface_;
  std::vector<SpirvDescriptor> descriptors_;
  std::uint32_t entryPoint_ = 0;
};

}  // namespace orq::oracle
