// Runs a hull shader on the shader interpreter, both phases on one patch of
// fixed inputs, and says where a patch constant of one module's signature
// lives in another's, for tests that compare what a hull shader wrote
// before and after a pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/patch-constant-layout.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {

using SlotValues = std::map<oracle::SignatureSlot, std::uint32_t>;

// The control-point counts a hull shader declares.
struct HullShape {
  std::uint32_t inputControlPoints = 0;
  std::uint32_t outputControlPoints = 0;
};

inline bool readHullShape(std::string_view text, HullShape& shape) {
  MetadataIndex metadata(text);
  EntryPoint entry;
  EntryProperties properties;
  if (!readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties))
    return false;
  for (const EntryProperty& pair : properties.pairs) {
    std::vector<std::string> state;
    if (pair.tag != numberOf(EntryTag::hullState) || !metadata.get(pair.value, state) ||
        state.size() != hull::fieldCount)
      continue;
    return value32(state[hull::inputControlPoints], shape.inputControlPoints) &&
           value32(state[hull::outputControlPoints], shape.outputControlPoints);
  }
  return false;
}

// What both phases of a hull shader wrote for one patch.
struct HullWrites {
  std::vector<SlotValues> controlPoints;
  SlotValues patchConstants;
};

// Runs the control-point phase once per output control point and then the
// patch-constant phase, on a patch of `points` input control points whose
// values follow from the point and the place alone, every declared
// register holding bytes that follow from the register alone. False when
// the interpreter cannot run the shader.
inline bool runHull(std::string_view text, std::uint32_t points, HullWrites& writes, std::string& why) {
  if (text.find("getelementptr") != std::string_view::npos) return false;
  MetadataIndex metadata(text);
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  ModuleResources resources;
  HullShape shape;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs) ||
      !readResources(metadata, resources) || !readHullShape(text, shape))
    return false;
  oracle::ShaderInterpreter interpreter(1);
  why = interpreter.load(text);
  if (!why.empty()) return false;
  std::uint32_t seed = 0;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 9; };
  std::vector<std::vector<std::uint8_t>> memory(resources.records.size(), std::vector<std::uint8_t>(4096));
  for (size_t k = 0; k < resources.records.size(); ++k) {
    const ResourceRecord& record = resources.records[k];
    seed = 7 + std::uint32_t(record.resourceClass) * 131 + record.space * 977 + record.lowerBound * 7919;
    for (std::uint8_t& byte : memory[k]) byte = static_cast<std::uint8_t>(next());
    interpreter.bind({static_cast<oracle::ShaderResourceClass>(record.resourceClass), record.space,
                      record.lowerBound, &memory[k], 0});
  }
  std::vector<SlotValues> patch(points);
  for (std::uint32_t point = 0; point < points; ++point)
    for (const SignatureElement& element : inputs)
      for (std::uint32_t row = 0; row < element.rows; ++row)
        for (std::uint32_t column = 0; column < 4; ++column) {
          seed = 7 + point * 104729 + element.id * 1301 + row * 61 + column;
          next();
          patch[point][{element.id, row, column}] = next();
        }
  std::vector<oracle::ShaderInvocation> controlPoints(shape.outputControlPoints);
  for (std::uint32_t k = 0; k < controlPoints.size(); ++k) {
    controlPoints[k].vertices = patch;
    controlPoints[k].outputControlPoint = k;
  }
  why = interpreter.run(controlPoints);
  if (!why.empty()) return false;
  std::vector<oracle::ShaderInvocation> patchPhase(1);
  patchPhase[0].vertices = patch;
  writes.controlPoints.clear();
  for (const oracle::ShaderInvocation& invocation : controlPoints) {
    writes.controlPoints.push_back(invocation.outputs);
    patchPhase[0].outputControlPoints.push_back(invocation.outputs);
  }
  why = interpreter.runPatchConstants(patchPhase);
  writes.patchConstants = patchPhase[0].patchConstants;
  return why.empty();
}

// The patch constants `values` written by `before`, at the places that
// `after`'s signature gives their semantics: the element of the same name
// whose semantic indices hold the old row's index, at that index's place.
inline SlotValues movedPatchConstants(std::string_view before, std::string_view after,
                                      const SlotValues& values) {
  auto signature = [](std::string_view text) {
    MetadataIndex metadata(text);
    EntryPoint entry;
    std::vector<SignatureElement> elements;
    EXPECT_TRUE(readEntryPoint(metadata, entry));
    EXPECT_TRUE(readSignature(metadata, entry, SignatureKind::patchConstant, elements));
    return elements;
  };
  const std::vector<SignatureElement> old = signature(before), now = signature(after);
  SlotValues moved;
  for (const auto& [slot, value] : values) {
    const std::uint32_t id = slot.element;
    auto element =
        std::find_if(old.begin(), old.end(), [&](const SignatureElement& e) { return e.id == id; });
    if (element == old.end() || slot.row >= element->semanticIndices.size()) {
      ADD_FAILURE() << "a store outside the patch-constant signature: element " << slot.element;
      continue;
    }
    const std::uint32_t index = element->semanticIndices[slot.row];
    bool found = false;
    for (const SignatureElement& e : now) {
      auto at = std::find(e.semanticIndices.begin(), e.semanticIndices.end(), index);
      if (e.semanticName != element->semanticName || at == e.semanticIndices.end()) continue;
      moved[{e.id, std::uint32_t(at - e.semanticIndices.begin()), slot.column}] = value;
      found = true;
    }
    EXPECT_TRUE(found) << element->semanticName << index << " is gone";
  }
  return moved;
}

}  // namespace orq::ddi
