// The decompression shader the meta command carries, taken from the carried
// container and run on the shader interpreter: every stream the reference
// encoder makes decodes into exactly its bytes, many streams in one grid of
// groups; damaged streams end as the reference decoder says, counted as
// failed when it refuses them, and never touch a byte outside their own
// output.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/ddi/ddi-meta-command.h"
#include "oracle/corpus.h"
#include "oracle/gdeflate-codec.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi {
namespace {

namespace gdeflate = oracle::gdeflate;
using Bytes = std::vector<std::uint8_t>;

// Every output byte starts as this non-zero value, so a byte the shader never writes also shows up
// as a mismatch unless the expected byte happens to be 0xA5.
constexpr std::uint8_t kCanary = 0xA5;
// A multiple of four, which keeps every output offset on a word boundary.
constexpr std::size_t kGap = 8;  // canary bytes around every output

// Adding 3 and clearing the two low bits rounds up to a multiple of four: 0 stays 0, 5 becomes 8,
// 8 stays 8.
std::size_t roundUp(std::size_t n) {
  return (n + 3) & ~std::size_t(3);
}

// The shader as the driver carries it.
class GDeflateShaderTest : public ::testing::Test {
 protected:
  // Runs once for the suite: container to DXIL part, to bitcode, to module text, to a loaded
  // interpreter that the tests share. Each step needs the result of the one before, so the first
  // failure ends the setup.
  static void SetUpTestSuite() {
    const std::span<const std::uint8_t> container(orqGDeflateShader, orqGDeflateShaderBytes);
    const auto program = oracle::containerPart(container, oracle::kDxilPart);
    ASSERT_TRUE(program.has_value()) << "the carried container has no DXIL part";
    const auto bitcode = oracle::programBitcode(*program);
    ASSERT_TRUE(bitcode.has_value());
    std::string text;
    ASSERT_EQ(oracle::bitcodeModuleText(*bitcode, text), "");
    interpreter = new oracle::ShaderInterpreter;
    ASSERT_EQ(interpreter->load(text), "");
  }
  static void TearDownTestSuite() {
    delete interpreter;
    interpreter = nullptr;
  }

  // One dispatch over the streams, one group each: the input holds them
  // one after another on word boundaries, every output has canaries around
  // it. Returns the failure count the shader left in the control buffer.
  struct Run {
    std::uint32_t failures = 0;
    std::vector<Bytes> outputs;
  };
  // Both vectors need the same length. The control buffer holds the failure count in its first
  // word, then a pair of words per stream: its input offset and its output offset.
  Run dispatch(const std::vector<Bytes>& streams, const std::vector<std::size_t>& outputBytes) {
    Bytes input, output(kGap, kCanary), control(4 + 8 * streams.size(), 0);
    std::vector<std::size_t> outputAt;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // Offsets are taken before the buffers grow. Streams of 5 and 8 bytes with outputs of 3 and
      // 10 bytes get inputs at 0 and 8 and outputs at 8 and 20; the output buffer ends at 40.
      const std::uint32_t in = std::uint32_t(input.size()), out = std::uint32_t(output.size());
      std::memcpy(&control[4 + 8 * i], &in, 4);
      std::memcpy(&control[8 + 8 * i], &out, 4);
      input.insert(input.end(), streams[i].begin(), streams[i].end());
      input.resize(roundUp(input.size()), 0);
      outputAt.push_back(out);
      // The rounding bytes after an output are canaries as well, so a shader that stores whole
      // words must not spill past a length such as 3.
      output.resize(roundUp(out + outputBytes[i]) + kGap, kCanary);
    }
    Bytes unused(16, 0);
    // The buffers are bound only once they have their final size, since growing a vector may move
    // its bytes. The results are read back from these same vectors.
    interpreter->bind({oracle::ShaderResourceClass::srv, 0, 0, &input, 0});
    interpreter->bind({oracle::ShaderResourceClass::uav, 0, 0, &output, 0});
    interpreter->bind({oracle::ShaderResourceClass::uav, 0, 1, &control, 0});
    interpreter->bind({oracle::ShaderResourceClass::uav, 0, 2, &unused, 0});
    Run run;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(interpreter->dispatch(std::uint32_t(streams.size()), 1, 1), "");
    std::memcpy(&run.failures, control.data(), 4);
    // Nothing outside the outputs changed.
    std::size_t checkedTo = 0;
    // One pass more than there are streams, so that the gap after the last output is checked too.
    // With outputs of 3 and 10 bytes at 8 and 20, the checked ranges are 0 to 8, 11 to 20 and 30
    // to 40, ends excluded.
    for (std::size_t i = 0; i <= streams.size(); ++i) {
      const std::size_t gapEnd = i < streams.size() ? outputAt[i] : output.size();
      for (std::size_t b = checkedTo; b < gapEnd; ++b)
        if (output[b] != kCanary) {
          // The break leaves only the inner loop: one report per damaged gap, and the outputs are
          // still collected.
          ADD_FAILURE() << "byte " << b << " outside every output was written";
          break;
        }
      if (i == streams.size()) break;
      run.outputs.emplace_back(output.begin() + std::ptrdiff_t(outputAt[i]),
                               output.begin() + std::ptrdiff_t(outputAt[i] + outputBytes[i]));
      checkedTo = outputAt[i] + outputBytes[i];
    }
    return run;
  }

  static oracle::ShaderInterpreter* interpreter;
};
oracle::ShaderInterpreter* GDeflateShaderTest::interpreter = nullptr;

TEST_F(GDeflateShaderTest, TheCarriedContainer) {
  const std::span<const std::uint8_t> container(orqGDeflateShader, orqGDeflateShaderBytes);
  const auto parts = oracle::containerParts(container);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ((std::array<std::uint32_t, 3>{32, 1, 1}), interpreter->groupSize());
}

TEST_F(GDeflateShaderTest, DecodesEveryStreamTheEncoderMakes) {
  // A long run of one byte, broken by 100 bytes that count from 112 to 211 (70000 modulo 256 is
  // 112).
  Bytes runs(150000, 'x');
  for (std::size_t i = 70000; i < 70100; ++i) runs[i] = std::uint8_t(i);
  const std::vector<Bytes> inputs = {
      {},
      {0x42},
      gdeflate::sampleText(31, 1),
      gdeflate::sampleText(gdeflate::kTileBytes, 2),
      gdeflate::sampleText(2 * gdeflate::kTileBytes + 4321, 3),
      gdeflate::sampleNoise(gdeflate::kTileBytes + 3, 4),
      runs,
  };
  const gdeflate::EncodeOptions kinds[] = {
      {gdeflate::BlockKind::kStored, 0, true},
      {gdeflate::BlockKind::kFixed, 0, true},
      {gdeflate::BlockKind::kDynamic, 0, true},
      {gdeflate::BlockKind::kSmallest, 3000, true},
  };
  std::vector<Bytes> streams;
  std::vector<std::size_t> sizes;
  // The nesting fixes the numbering the final check relies on: stream i is input i / 4 in kind i %
  // 4, so stream 9 is input 2 in kind 1. Another entry in kinds means changing the 4 there.
  for (const Bytes& input : inputs)
    for (const auto& kind : kinds) {
      streams.push_back(gdeflate::compress(input, kind));
      sizes.push_back(input.size());
    }
  const Run run = dispatch(streams, sizes);
  EXPECT_EQ(run.failures, 0u);
  ASSERT_EQ(run.outputs.size(), streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i)
    EXPECT_TRUE(run.outputs[i] == inputs[i / 4])
        << "stream " << i << " (input " << i / 4 << ", kind " << i % 4 << ") decoded to other bytes";
}

TEST_F(GDeflateShaderTest, RandomStreams) {
  // A new seed each run; the trace prints it with a failure, so that the case can be repeated.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<Bytes> inputs, streams;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    Bytes data;
    // May be 0, which gives an empty stream.
    const std::size_t n = random() % (2 * gdeflate::kTileBytes);
    while (data.size() < n) {
      const Bytes part = random() % 2 ? gdeflate::sampleText(1 + random() % 3000, std::uint32_t(random()))
                                      : gdeflate::sampleNoise(1 + random() % 500, std::uint32_t(random()));
      data.insert(data.end(), part.begin(), part.end());
    }
    // The last piece can overshoot n, so the data is cut back to it.
    data.resize(n);
    streams.push_back(gdeflate::compress(data, {gdeflate::BlockKind(random() % 4), random() % 8000, true}));
    sizes.push_back(data.size());
    inputs.push_back(std::move(data));
  }
  const Run run = dispatch(streams, sizes);
  EXPECT_EQ(run.failures, 0u);
  for (std::size_t i = 0; i < streams.size(); ++i) EXPECT_TRUE(run.outputs[i] == inputs[i]) << "stream " << i;
}

// Damaged streams, one group each: the shader refuses what the reference
// decoder refuses and decodes the same bytes from what it accepts.
TEST_F(GDeflateShaderTest, DamagedStreamsAgreeWithTheReferenceDecoder) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const Bytes data = gdeflate::sampleText(3000, 5);
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    Bytes stream = gdeflate::compress(data, {gdeflate::BlockKind(i % 3), 0, true});
    const int flips = 1 + int(random() % 3);
    // Two flips may hit the same bit and cancel out. The test still holds, because the reference
    // decoder judges whatever stream results. Bit 13 is mask 0x20 of byte 1.
    for (int f = 0; f < flips; ++f) {
      const std::size_t bit = random() % (8 * stream.size());
      stream[bit / 8] ^= std::uint8_t(1 << bit % 8);
    }
    // Cases 9, 19 and so on also lose 4 to 32 bytes from the end, in whole words.
    if (i % 10 == 9) stream.resize(stream.size() - 4 * (1 + random() % 8));
    std::size_t size = 0;
    // A damaged stream can claim a huge size. Above four tiles, or when no size can be read, both
    // decoders get an empty output, which bounds the allocation.
    const bool sized = gdeflate::decompressedSize(stream, size) && size <= 4 * gdeflate::kTileBytes;
    Bytes expected(sized ? size : 0);
    std::size_t written = 0;
    const gdeflate::Status status = gdeflate::decompress(stream, expected, written);
    const Run run = dispatch({stream}, {expected.size()});
    SCOPED_TRACE("case " + std::to_string(i) + ": " + gdeflate::statusName(status));
    EXPECT_EQ(run.failures, status == gdeflate::Status::kOk ? 0u : 1u);
    // The bytes of a refused stream are not compared; dispatch has still checked the canaries
    // around its output.
    if (status == gdeflate::Status::kOk) {
      EXPECT_TRUE(run.outputs[0] == expected);
    }
    refused += status != gdeflate::Status::kOk;
  }
  // Without one refusal the loop would have shown nothing about how errors are handled.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orq::ddi
