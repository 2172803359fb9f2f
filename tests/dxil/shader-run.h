// Runs a shader on the shader interpreter on fixed inputs and buffers, for
// tests that compare what it writes before and after a pass.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/dxil/module-views.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {

// One register a shader binds: class, space and register.
using Binding = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// What one run of a shader wrote: each invocation's outputs, and every
// buffer bound to it.
struct Written {
  std::vector<oracle::ShaderInvocation> invocations;
  std::map<Binding, std::vector<std::uint8_t>> buffers;
};

// Register spaces from 0x80000000 up are the driver's: buffers a pass adds
// there are its own, the shader's buffers must come out the same.
inline bool driverSpace(const Binding& binding) {
  return std::get<1>(binding) >= 0x80000000u;
}

// Runs the module on fixed inputs: eight invocations one at a time (pixel,
// vertex and geometry shaders) or one group of one thread (compute), every
// declared register holding the same pseudo-random bytes. False when the
// interpreter cannot run it.
inline bool runShader(std::string_view text, Written& written, std::string& why) {
  // An address the shader computes from its inputs, into group-shared
  // memory or a local array, may point anywhere on the CPU: only shaders
  // that reach memory through dx.op calls alone are run.
  if (text.find("getelementptr") != std::string_view::npos) return false;
  MetadataIndex metadata(text);
  ShaderModel model;
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  ModuleResources resources;
  if (!readShaderModel(metadata, model) || !readEntryPoint(metadata, entry) ||
      !readSignature(metadata, entry, SignatureKind::input, inputs) || !readResources(metadata, resources))
    return false;
  bool compute = model.kind == "cs";
  if (!compute && model.kind != "ps" && model.kind != "vs" && model.kind != "gs") return false;
  // One lane at a time: what racing lanes write would differ from run to run.
  oracle::ShaderInterpreter interpreter(1);
  why = interpreter.load(text);
  if (!why.empty()) return false;
  if (compute && interpreter.groupSize() != std::array<std::uint32_t, 3>{1, 1, 1}) return false;
  // Every register's bytes follow from the register alone, so that a
  // buffer a pass adds changes no other buffer's contents.
  std::uint32_t seed = 0;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 9; };
  written.buffers.clear();
  for (const ResourceRecord& record : resources.records) {
    for (std::uint32_t k = 0; k < std::min(record.rangeSize, 4u); ++k) {
      Binding binding{static_cast<std::uint32_t>(record.resourceClass), record.space, record.lowerBound + k};
      std::vector<std::uint8_t>& bytes = written.buffers[binding];
      bytes.resize(4096);
      seed = 7 + std::get<0>(binding) * 131 + std::get<1>(binding) * 977 + std::get<2>(binding) * 7919;
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(next());
      interpreter.bind({static_cast<oracle::ShaderResourceClass>(record.resourceClass), record.space,
                        record.lowerBound + k, &bytes, 0});
    }
  }
  // Inputs likewise follow from the invocation and the place alone, so that
  // an input a pass adds leaves the others as they were.
  written.invocations.assign(compute ? 0 : 8, {});
  for (std::uint32_t n = 0; n < written.invocations.size(); ++n)
    for (const SignatureElement& element : inputs)
      for (std::uint32_t row = 0; row < element.rows; ++row)
        for (std::uint32_t column = 0; column < 4; ++column) {
          seed = 7 + n * 104729 + element.id * 1301 + row * 61 + column;
          next();
          written.invocations[n].inputs[{element.id, row, column}] = next();
        }
  why = compute ? interpreter.dispatch(1, 1, 1) : interpreter.run(written.invocations);
  return why.empty();
}

}  // namespace orq::ddi
