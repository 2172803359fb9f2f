// Real geometry shaders through the composition: with the projection fixture
// each one composes into a module that verifies or is refused, and with a
// projection that hands every captured row straight on, each one composes,
// and where the shader interpreter runs it, the composed shader emits each
// primitive's vertices with exactly the values the shader wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/geometry-composition.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"
#include "tests/dxil/geometry-shader.h"

namespace orq::ddi {
namespace {

using oracle::ShaderInvocation;
using oracle::SignatureSlot;

/// One captured row of a shader's stream-0 outputs: where the shader writes
/// it, and its place in (row, column) order.
struct Captured {
  // The place in the register file. startRow already includes the offset of the row within its
  // element, so a two-row element at row 3 gives captures at rows 3 and 4.
  std::uint32_t startRow, startColumn, columns;
  // The signature id and the row within that element, which key the value in the interpreter's
  // emitted vertices.
  std::uint32_t element, elementRow;
};

// What the test needs to know of a shader. The index of an entry in rows is also the id of the
// pass-through projection's input and output for it. primitiveSize is 1, 2 or 3 once readGeometry
// succeeds, while inputVertices stays 0 for an input primitive the table there does not know.
struct GeometryFacts {
  ShaderModel model;
  std::vector<Captured> rows;
  std::uint32_t primitiveSize = 0;
  std::uint32_t inputVertices = 0;
};

// The properties are a flat list of tags and values in turn, and the value after tag 0 is the
// stream. An element without properties, or without that tag, belongs to stream 0.
std::uint32_t streamOf(const MetadataIndex& metadata, const SignatureElement& element) {
  std::vector<std::string> pairs;
  if (element.properties == "null" || !metadata.get(element.properties, pairs)) return 0;
  // The bound k + 1 keeps a list of odd length from being read past its end.
  for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
    std::uint32_t tag = 0, value = 0;
    if (value32(pairs[k], tag) && tag == 0 && value32(pairs[k + 1], value)) return value;
  }
  return 0;
}

/// The stream-0 capture of a geometry shader as the rasterizer would see
/// its vertices; false for no geometry shader or one without them.
bool readGeometry(const std::string& text, GeometryFacts& facts) {
  MetadataIndex metadata(text);
  EntryPoint entry;
  EntryProperties properties;
  std::vector<SignatureElement> outputs;
  if (!readShaderModel(metadata, facts.model) || facts.model.kind != "gs" ||
      !readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties) ||
      !readSignature(metadata, entry, SignatureKind::output, outputs))
    return false;
  std::vector<std::string> state;
  // The search stops with the five fields of the geometry state still in state. The size is tested
  // again below because the loop can also end without a match.
  for (const EntryProperty& pair : properties.pairs)
    if (pair.tag == 1 && metadata.get(pair.value, state) && state.size() == 5) break;
  std::uint32_t input = 0, topology = 0;
  if (state.size() != 5 || !value32(state[0], input) || !value32(state[3], topology)) return false;
  // Output topologies 1, 3 and 5 are points, line strips and triangle strips. Another value gives
  // 0, which makes the return below false.
  facts.primitiveSize = topology == 1 ? 1 : topology == 3 ? 2 : topology == 5 ? 3 : 0;
  // Points, lines, triangles, lines and triangles with adjacency.
  const std::uint32_t vertices[] = {0, 1, 2, 3, 0, 0, 4, 6};
  // For example, input primitive 3 takes three vertices and 6, lines with adjacency, takes four.
  // Values 0, 4 and 5 and those past the table give 0.
  facts.inputVertices = input < 8 ? vertices[input] : 0;
  for (const SignatureElement& element : outputs) {
    // Other streams never reach the rasterizer's primitives here, and an unallocated element has
    // no register row to capture.
    if (streamOf(metadata, element) != 0 || element.startRow == kUnallocatedRow) continue;
    for (std::uint32_t r = 0; r < element.rows; ++r)
      facts.rows.push_back(
          {element.startRow + r, std::uint32_t(element.startColumn), element.columns, element.id, r});
  }
  // Signature order need not be register order, so this sort fixes the numbering that the
  // projection's inputs and the final comparison both rely on.
  std::sort(facts.rows.begin(), facts.rows.end(), [](const Captured& a, const Captured& b) {
    return a.startRow != b.startRow ? a.startRow < b.startRow : a.startColumn < b.startColumn;
  });
  return facts.primitiveSize != 0 && !facts.rows.empty();
}

/// A projection stage that emits each vertex of the primitive with every
/// captured row s as its output s, unchanged.
std::string passThroughProjection(const GeometryFacts& facts) {
  const std::string n = std::to_string(facts.primitiveSize);
  std::string s = "define void @main() {\n";
  for (std::uint32_t v = 0; v < facts.primitiveSize; ++v) {
    for (size_t r = 0; r < facts.rows.size(); ++r)
      for (std::uint32_t c = 0; c < facts.rows[r].columns; ++c) {
        // The names are unique in the function: %v1.0.2 is vertex 1, captured row 0, column 2.
        const std::string name = "%v" + std::to_string(v) + "." + std::to_string(r) + "." + std::to_string(c);
        // The load and the store share this operand text, so input r and output r agree in id, row
        // 0 and column.
        const std::string place = std::to_string(r) + ", i32 0, i8 " + std::to_string(c);
        // Everything moves as i32, whatever type the shader wrote, so the comparison can be of
        // exact bits.
        s += "  " + name + " = call i32 @dx.op.loadInput.i32(i32 4, i32 " + place + ", i32 " +
             std::to_string(v) + ")\n";
        s += "  call void @dx.op.storeOutput.i32(i32 5, i32 " + place + ", i32 " + name + ")\n";
      }
    s += "  call void @dx.op.emitStream(i32 97, i8 0)\n";
  }
  // One cut ends the primitive, so the strips of successive primitives do not join. The output
  // topology is a triangle strip even for points and lines, since the composition takes no other
  // from a projection.
  s += "  call void @dx.op.cutStream(i32 98, i8 0)\n"
       "  ret void\n"
       "}\n\n"
       "declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #0\n"
       "declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #1\n"
       "declare void @dx.op.emitStream(i32, i8) #1\n"
       "declare void @dx.op.cutStream(i32, i8) #1\n\n"
       "attributes #0 = { nounwind readnone }\n"
       "attributes #1 = { nounwind }\n\n"
       "!dx.shaderModel = !{!0}\n"
       "!dx.entryPoints = !{!1}\n"
       "!0 = !{!\"gs\", i32 " +
       std::to_string(facts.model.major) + ", i32 " + std::to_string(facts.model.minor) +
       "}\n"
       "!1 = !{void ()* @main, !\"main\", !2, null, !3}\n"
       "!2 = !{!4, !5, null}\n"
       "!3 = !{i32 1, !6}\n"
       "!6 = !{i32 3, i32 " +
       n + ", i32 1, i32 5, i32 1}\n";
  std::string inputs, outputs, nodes;
  // Nodes !0 to !6 are taken by the fixed part. Each row then uses three numbers: row 0 takes !7,
  // !8 and !9, row 1 takes !10, !11 and !12.
  std::uint32_t next = 7;
  for (size_t r = 0; r < facts.rows.size(); ++r) {
    const std::string index = "!" + std::to_string(next++), input = "!" + std::to_string(next++),
                      output = "!" + std::to_string(next++), row = std::to_string(r);
    // Each captured row gets a register row of its own starting at column 0, so elements the
    // shader packs into one register are apart here.
    const std::string layout =
        ", i8 1, i32 1, i8 " + std::to_string(facts.rows[r].columns) + ", i32 " + row + ", i8 0, null}\n";
    nodes += index + " = !{i32 " + row + "}\n";
    // The composition accepts projection inputs under this semantic name only, with the captured
    // row as the semantic index.
    nodes += input + " = !{i32 " + row + ", !\"ORQ_GS_CAPTURE\", i8 5, i8 0, " + index + layout;
    nodes += output + " = !{i32 " + row + ", !\"ORQ_CAPTURED\", i8 5, i8 0, " + index + layout;
    inputs += (inputs.empty() ? "" : ", ") + input;
    outputs += (outputs.empty() ? "" : ", ") + output;
  }
  return s + "!4 = !{" + inputs + "}\n!5 = !{" + outputs + "}\n" + nodes;
}

/// Runs a geometry shader on four primitives of pseudo-random vertices with
/// every resource it declares bound to pseudo-random bytes; "" on success.
std::string runGeometry(const std::string& text, const std::string& original, std::uint32_t inputVertices,
                        std::vector<ShaderInvocation>& invocations,
                        std::map<std::vector<std::uint32_t>, std::vector<std::uint8_t>>& buffers) {
  oracle::ShaderInterpreter interpreter(1);
  std::string why = interpreter.load(text);
  if (!why.empty()) return why;
  // Resources and inputs come from the original shader even when text is the composed one, so both
  // runs get the same bindings and vertices.
  MetadataIndex metadata(original);
  ModuleResources resources;
  if (!readResources(metadata, resources)) return "resources do not read";
  for (const ResourceRecord& record : resources.records) {
    // The reference stays valid while later records add entries, because a std::map does not move
    // its elements. The interpreter is given the address of these bytes.
    std::vector<std::uint8_t>& bytes =
        buffers[{std::uint32_t(record.resourceClass), record.space, record.lowerBound}];
    // Only a new buffer is filled, so a second run with the same map finds the buffers already
    // there.
    if (bytes.empty()) {
      bytes.resize(4096);
      std::uint32_t seed = 11 + record.space * 31 + record.lowerBound;
      for (std::uint8_t& byte : bytes) byte = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    interpreter.bind({static_cast<oracle::ShaderResourceClass>(record.resourceClass), record.space,
                      record.lowerBound, &bytes, 0});
  }
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::input, inputs))
    return "inputs do not read";
  invocations.assign(4, {});
  // The fixed seed repeats the same vertices on every call. Each value is a float from 1 up to but
  // not including 2: the bits of 1.0 with 23 pseudo-random mantissa bits.
  std::uint32_t seed = 5;
  for (ShaderInvocation& invocation : invocations) {
    // At least one vertex is supplied even when the input primitive is unknown.
    invocation.vertices.resize(std::max(inputVertices, 1u));
    for (auto& vertex : invocation.vertices)
      for (const SignatureElement& element : inputs)
        for (std::uint32_t row = 0; row < element.rows; ++row)
          for (std::uint32_t column = 0; column < 4; ++column)
            // Small floats: loops bounded by an input stay short.
            vertex[{element.id, row, column}] =
                0x3F800000u | (((seed = seed * 1664525u + 1013904223u) >> 9) & 0x7FFFFF);
  }
  return interpreter.run(invocations);
}

// The primitives of an invocation's stream-0 strips, as emit indexes.
std::vector<std::vector<size_t>> primitives(const ShaderInvocation& invocation, std::uint32_t n) {
  std::vector<std::vector<size_t>> result;
  std::vector<size_t> strip;
  size_t cut = 0;
  for (size_t j = 0; j < invocation.emitted.size(); ++j) {
    // A cut records how many emits came before it, so a cut at 4 empties the strip before emit 4
    // joins it. Cuts of other streams are passed over without effect.
    for (; cut < invocation.cuts.size() && invocation.cuts[cut].second <= j; ++cut)
      if (invocation.cuts[cut].first == 0) strip.clear();
    // The vertex is skipped but j still counts it, so the results index emitted directly.
    if (invocation.emitted[j].first != 0) continue;
    strip.push_back(j);
    size_t k = strip.size() - 1;
    if (k + 1 < n) continue;
    // The last n vertices of the strip form the primitive. With n = 3, a strip 0, 1, 2, 3 gives 0,
    // 1, 2 and then 1, 2, 3.
    std::vector<size_t> primitive(strip.end() - n, strip.end());
    // The first triangle completes at k = 2, so an odd k marks every second one. Swapping turns 1,
    // 2, 3 into 1, 3, 2 and keeps the winding.
    if (n == 3 && k % 2 == 1) std::swap(primitive[1], primitive[2]);
    result.push_back(primitive);
  }
  return result;
}

TEST(GeometryCompositionCorpus, EveryGeometryShaderComposesIntoAModuleThatVerifiesOrIsRefused) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus the test passes here, before the counts at the end are required to be
  // positive.
  if (modules.empty()) return;
  const std::string fixture = test::geometryProjectionShader();
  size_t geometry = 0, composed = 0, compared = 0, vertices = 0;
  for (const oracle::CorpusModule& module : modules) {
    GeometryFacts facts;
    if (!readGeometry(module.text, facts)) continue;
    SCOPED_TRACE(module.name);
    ++geometry;
    std::string out;
    // A refusal is accepted for this fixture; only a module that does come out has to verify.
    if (composeGeometryProjectionModule(module.text, fixture, out)) {
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    }

    const std::string projection = passThroughProjection(facts);
    // Checking the generated projection first keeps a mistake in it from looking like a fault of
    // the composition.
    ASSERT_EQ(oracle::verifyModuleText(projection), "") << projection;
    if (!composeGeometryProjectionModule(module.text, projection, out)) continue;
    ++composed;
    ASSERT_EQ(oracle::verifyModuleText(out), "");

    std::map<std::vector<std::uint32_t>, std::vector<std::uint8_t>> buffers;
    std::vector<ShaderInvocation> before, after;
    // A shader the interpreter cannot run has no reference and is skipped. Once the original runs,
    // the composed one must run too.
    if (!runGeometry(module.text, module.text, facts.inputVertices, before, buffers).empty()) continue;
    ASSERT_EQ(runGeometry(out, module.text, facts.inputVertices, after, buffers), "");
    ++compared;
    for (size_t i = 0; i < before.size(); ++i) {
      auto assembled = primitives(before[i], facts.primitiveSize);
      // The composed shader emits whole primitives, not strips: a triangle strip of four vertices
      // becomes two primitives and six emits.
      ASSERT_EQ(after[i].emitted.size(), assembled.size() * facts.primitiveSize);
      // Counts through the composed emits in step with the assembled primitives, so their order is
      // checked as well.
      size_t emit = 0;
      vertices += after[i].emitted.size();
      for (const auto& primitive : assembled)
        for (size_t vertex : primitive) {
          const auto& wrote = before[i].emitted[vertex].second;
          const auto& got = after[i].emitted[emit++];
          EXPECT_EQ(got.first, 0u);
          for (size_t r = 0; r < facts.rows.size(); ++r)
            for (std::uint32_t c = 0; c < facts.rows[r].columns; ++c) {
              // The same value has two keys: the shader's own element and row before, and captured
              // row r at row 0 after. A component the shader did not write has nothing to compare
              // with.
              auto written = wrote.find({facts.rows[r].element, facts.rows[r].elementRow, c});
              if (written == wrote.end()) continue;
              EXPECT_EQ(got.second.at({std::uint32_t(r), 0, c}), written->second);
            }
        }
    }
  }
  std::printf(
      "%zu corpus geometry shaders: %zu compose with a pass-through projection, %zu run alike (%zu "
      "vertices)\n",
      geometry, composed, compared, vertices);
  // These keep the test from passing on a corpus where nothing was composed or compared.
  EXPECT_GT(composed, 0u);
  EXPECT_GT(vertices, 0u);
}

}  // namespace
}  // namespace orq::ddi
