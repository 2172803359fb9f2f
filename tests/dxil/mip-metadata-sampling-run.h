// Runs code the mip-metadata sections emit on the shader interpreter: a compute
// shader in which thread i reads the words of case i, runs the emitted
// instructions on them and writes the values they name. A proof builds
// its cases as words, checks what comes back against the reference sampler
// and needs no pass around the code.
#pragma once

#include "driver/dxil/passes/mip-metadata-internal.h"
#include "oracle/shader-interpreter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orq::samplingrun {

/// The operands of one case's input words: word k as i32 and as float.
struct SiteInputs {
  // The names match what siteShader defines ahead of the emitted code. Word k is defined for k
  // below the input count rounded up to a multiple of four, so with 5 input words %w.5 to %w.7
  // also exist and read the zero padding.
  std::string word(std::uint32_t k) const { return "%w." + std::to_string(k); }
  // A bitcast of word k, not a numeric conversion: a case passes a float as its bits, so NaNs and
  // negative zero arrive unchanged.
  std::string real(std::uint32_t k) const { return "%f." + std::to_string(k); }
};

/// A value the emitted code names and its type (i1, i32 or float); it comes
/// back as one 32-bit word (i1 as 0 or 1, float as its bits).
struct SiteOutput {
  // Chooses the conversion to a word: "float" is bitcast, "i1" is zero-extended, and any other
  // string is handled as i32.
  std::string type;
  // The operand text without its type, pasted behind the type in the converting instruction, so a
  // literal constant works as well as a % name.
  std::string value;
};

using SiteBody = std::function<std::vector<SiteOutput>(ddi::mip::SiteEmitter&, const SiteInputs&)>;

// Builds the module's text in the order loads, body, stores, declarations, metadata. The body runs
// first, into its own string, because the stores and the output stride depend on the list it
// returns. outputWords is set here for the caller, which needs it to size the output buffer.
inline std::string siteShader(std::uint32_t inputWords, const SiteBody& body,
                              std::set<std::string> declarations, std::uint32_t& outputWords) {
  std::string code;
  // The prefix keeps the emitted names apart from the wrapper's own, such as %i, %in, %at.0 and
  // %o.0; a name defined twice would make the module invalid.
  ddi::mip::SiteEmitter emit("%site.", code);
  std::vector<SiteOutput> outputs = body(emit, SiteInputs{});
  outputWords = std::uint32_t(outputs.size());
  // Each load fetches four words, so a case takes whole 16-byte chunks: 5 input words give 2
  // chunks, 32 bytes. runSiteCode must lay its cases out with the same stride.
  const std::uint32_t chunks = (inputWords + 3) / 4;
  std::string text =
      "%dx.types.Handle = type { i8* }\n"
      "%dx.types.ResBind = type { i32, i32, i32, i8 }\n"
      "%dx.types.ResourceProperties = type { i32, i32 }\n"
      "%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }\n"
      "%struct.ByteAddressBuffer = type { i32 }\n"
      "%struct.RWByteAddressBuffer = type { i32 }\n\n"
      "define void @main() {\n"
      "  %i = call i32 @dx.op.threadId.i32(i32 93, i32 0)\n"
      "  %ib = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
      "0, "
      "i32 0, i8 0 }, i32 0, i1 false)\n"
      "  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ib, "
      "%dx.types.ResourceProperties { i32 11, i32 0 })\n"
      "  %ob = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
      "0, "
      "i32 0, i8 1 }, i32 0, i1 false)\n"
      "  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %ob, "
      "%dx.types.ResourceProperties { i32 4107, i32 0 })\n";
  text += "  %inBase = mul i32 %i, " + std::to_string(chunks * 16) + "\n";
  for (std::uint32_t c = 0; c < chunks; ++c) {
    const std::string at = "%at." + std::to_string(c), r = "%r." + std::to_string(c);
    text += "  " + at + " = add i32 %inBase, " + std::to_string(c * 16) + "\n";
    text += "  " + r +
            " = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 " + at +
            ", i32 undef, i8 15, i32 4)\n";
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::string n = std::to_string(c * 4 + k);
      text += "  %w." + n + " = extractvalue %dx.types.ResRet.i32 " + r + ", " + std::to_string(k) + "\n";
      text += "  %f." + n + " = bitcast i32 %w." + n + " to float\n";
    }
  }
  text += code;
  // Outputs are packed without padding, unlike inputs: with 3 outputs, thread 2 writes its words
  // at bytes 24, 28 and 32.
  text += "  %outBase = mul i32 %i, " + std::to_string(outputWords * 4) + "\n";
  for (std::uint32_t k = 0; k < outputWords; ++k) {
    const std::string n = std::to_string(k), o = "%o." + n, at = "%oat." + n;
    const SiteOutput& out = outputs[k];
    if (out.type == "float")
      text += "  " + o + " = bitcast float " + out.value + " to i32\n";
    else if (out.type == "i1")
      text += "  " + o + " = zext i1 " + out.value + " to i32\n";
    else
      text += "  " + o + " = add i32 " + out.value + ", 0\n";
    text += "  " + at + " = add i32 %outBase, " + std::to_string(k * 4) + "\n";
    text += "  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 " + at +
            ", i32 undef, i32 " + o + ", i32 undef, i32 undef, i32 undef, i8 1, i32 4)\n";
  }
  text += "  ret void\n}\n\n";
  // The set drops a declaration that the caller also passed, but only when the text is identical;
  // a differently spelled one would declare the function twice.
  for (const char* line :
       {"declare i32 @dx.op.threadId.i32(i32, i32)",
        "declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)",
        "declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, "
        "%dx.types.ResourceProperties)",
        "declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, "
        "i32)",
        "declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, "
        "i8, i32)",
        "declare float @dx.op.unary.f32(i32, float)", "declare float @dx.op.binary.f32(i32, float, float)",
        "declare i1 @dx.op.isSpecialFloat.f32(i32, float)"})
    declarations.insert(line);
  for (const std::string& line : declarations) text += line + "\n";
  // The thread group size in !9 must stay equal to kSiteGroup, and the two raw buffers in !4 and
  // !6 must stay at register 0 of space 0, where runSiteCode binds them.
  text +=
      "\n!dx.version = !{!0}\n"
      "!dx.shaderModel = !{!1}\n"
      "!dx.resources = !{!2}\n"
      "!dx.entryPoints = !{!7}\n"
      "!0 = !{i32 1, i32 6}\n"
      "!1 = !{!\"cs\", i32 6, i32 6}\n"
      "!2 = !{!3, !5, null, null}\n"
      "!3 = !{!4}\n"
      "!4 = !{i32 0, %struct.ByteAddressBuffer* undef, !\"\", i32 0, i32 0, i32 1, i32 11, i32 0, null}\n"
      "!5 = !{!6}\n"
      "!6 = !{i32 0, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 0, i32 1, i32 11, i1 false, i1 "
      "false, "
      "i1 false, null}\n"
      "!7 = !{void ()* @main, !\"main\", null, !2, !8}\n"
      "!8 = !{i32 0, i64 16, i32 4, !9}\n"
      "!9 = !{i32 64, i32 1, i32 1}\n";
  return text;
}

// Threads per group, used to turn a case count into a group count.
inline constexpr std::uint32_t kSiteGroup = 64;

/// Runs the body over every case (each `inputWords` words) and gives each
/// case's output words; empty, with a test failure, when the shader does
/// not load or run.
inline std::vector<std::vector<std::uint32_t>> runSiteCode(
    std::uint32_t inputWords, const std::vector<std::vector<std::uint32_t>>& cases, const SiteBody& body,
    const std::set<std::string>& declarations = {}) {
  // Filled in by siteShader, so the shader text has to be built before the output buffer is sized.
  std::uint32_t outputWords = 0;
  const std::string text = siteShader(inputWords, body, declarations, outputWords);
  // In words, not bytes: 5 input words give a stride of 8, the 32 bytes per thread that the shader
  // steps by.
  const std::uint32_t stride = (inputWords + 3) / 4 * 4;
  // Zero-filled, so a case shorter than inputWords reads zeros for the words it leaves out.
  std::vector<std::uint8_t> input(cases.size() * stride * 4, 0), output(cases.size() * outputWords * 4, 0);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    EXPECT_LE(cases[c].size(), inputWords);
    // The check above does not stop the run, so the copy is cut to inputWords and an overlong case
    // cannot spill into the next one.
    std::memcpy(input.data() + c * stride * 4, cases[c].data(),
                std::min<std::size_t>(cases[c].size(), inputWords) * 4);
  }
  oracle::ShaderInterpreter interpreter;
  interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &input, 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &output, 0});
  const std::string loaded = interpreter.load(text);
  EXPECT_EQ(loaded, "") << text;
  // A caller that indexes the results should check their size first, since a failed expectation
  // lets the test carry on.
  if (!loaded.empty()) return {};
  // Rounds up so that a partly filled last group still runs: 65 cases take 2 groups, where plain
  // division would leave case 64 out.
  const std::uint32_t groups = std::uint32_t((cases.size() + kSiteGroup - 1) / kSiteGroup);
  const std::string ran = interpreter.dispatch(groups, 1, 1);
  EXPECT_EQ(ran, "");
  if (!ran.empty()) return {};
  std::vector<std::vector<std::uint32_t>> results(cases.size(), std::vector<std::uint32_t>(outputWords));
  // Thread i's block is case i's result, so results keep the order of the cases.
  for (std::size_t c = 0; c < cases.size(); ++c)
    std::memcpy(results[c].data(), output.data() + c * outputWords * 4, outputWords * 4);
  return results;
}

inline std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}
// The inverse of bits, for reading a float output back from its word.
inline float real(std::uint32_t w) {
  return std::bit_cast<float>(w);
}

}  // namespace orq::samplingrun
