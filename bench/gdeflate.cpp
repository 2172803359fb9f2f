// The GDeflate reference decoder's throughput beside zlib's inflate of the
// same bytes compressed as ordinary deflate, on text-like data (matches and
// skewed literals) and on incompressible data (stored blocks); and the
// carried shader's on the shader interpreter, beside the reference decoder.
// The interpreter runs the shader as native code and counts no
// instructions, so the shader is measured in bytes per second only.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench-support.h"

#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/ddi/ddi-meta-command.h"
#include "oracle/corpus.h"
#include "oracle/gdeflate-codec.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

namespace {

namespace gdeflate = orq::oracle::gdeflate;
using Bytes = std::vector<std::uint8_t>;

// 4,194,304 bytes. BM_ShaderDecode cuts this into 16 equal parts, so it must stay a multiple of
// 16, or the tail of its output would never be written and the final comparison would fail.
constexpr std::size_t kBytes = 4 << 20;

// Kind 1 gives random bytes, any other kind random words from the table. The fixed seed makes each
// run measure the same bytes.
Bytes data(int kind) {
  std::mt19937 random(7);
  Bytes bytes;
  bytes.reserve(kBytes);
  static const char* const kWords[] = {"tile ", "lane ",  "stream ", "block ", "the ",      "of ",
                                       "32 ",   "code\n", "decode ", "round ", "distance ", "length "};
  while (bytes.size() < kBytes) {
    if (kind == 1) {
      bytes.push_back(std::uint8_t(random()));
      continue;
    }
    // The 12 is the number of entries in kWords and has to change with it.
    const std::string word = kWords[random() % 12];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // The last word can overshoot: "distance " added at one byte short of the target ends 8 bytes
  // past it. The cut restores the exact size.
  bytes.resize(kBytes);
  return bytes;
}

// Both inputs are built on the first call and kept until exit, so the callers' references stay
// valid. Each caller asks before its timed loop. Only 0 and 1 are valid kinds.
const Bytes& input(int kind) {
  static const Bytes inputs[2] = {data(0), data(1)};
  return inputs[kind];
}

// Raw deflate of the same bytes, at zlib's default level.
Bytes deflateRaw(const Bytes& in) {
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or checksum, over a 32 KB window.
  // BM_ZlibInflate has to pass the same -15.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The bound holds the worst case for these settings, so one Z_FINISH call must reach the end of
  // the stream and any other result is an error.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytes::value_type*>(in.data());
  z.avail_in = unsigned(in.size());
  z.next_out = out.data();
  z.avail_out = unsigned(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void BM_GDeflateDecode(benchmark::State& state) {
  const Bytes& original = input(int(state.range(0)));
  const Bytes stream = gdeflate::compress(original);
  Bytes out(original.size());
  for (auto _ : state) {
    std::size_t written = 0;
    if (gdeflate::decompress(stream, out, written) != gdeflate::Status::kOk)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Compared once, outside the timed loop, so it sees the output of the last iteration.
  if (out != original) state.SkipWithError("decoded bytes differ");
  // Counts decoded bytes, not compressed ones, which keeps the rates comparable between formats
  // that compress differently.
  state.SetBytesProcessed(std::int64_t(state.iterations() * original.size()));
  state.counters["ratio"] = double(stream.size()) / double(original.size());
}
BENCHMARK(BM_GDeflateDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& original = input(int(state.range(0)));
  const Bytes stream = deflateRaw(original);
  Bytes out(original.size());
  for (auto _ : state) {
    // inflate consumes its stream state, so each iteration sets up and frees its own, and that
    // cost is part of the time.
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = unsigned(stream.size());
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != original) state.SkipWithError("inflated bytes differ");
  state.SetBytesProcessed(std::int64_t(state.iterations() * original.size()));
  state.counters["ratio"] = double(stream.size()) / double(original.size());
}
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The carried shader decoding the same bytes cut into 16 streams, one group
// each.
void BM_ShaderDecode(benchmark::State& state) {
  const Bytes& original = input(int(state.range(0)));
  constexpr std::size_t kStreams = 16, kPart = kBytes / kStreams;
  // 132 bytes of control: one leading 32-bit word, zero at first, then a pair of 32-bit offsets
  // per stream.
  Bytes in, out(kBytes), control(4 + 8 * kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) {
    // The input offset is taken before the stream is appended, so it marks the stream's start. For
    // stream 3 the output offset is 786,432, and the pair lies at control bytes 28 and 32.
    const std::uint32_t inAt = std::uint32_t(in.size()), outAt = std::uint32_t(i * kPart);
    std::memcpy(&control[4 + 8 * i], &inAt, 4);
    std::memcpy(&control[8 + 8 * i], &outAt, 4);
    const Bytes stream = gdeflate::compress(std::span(original).subspan(i * kPart, kPart), {});
    in.insert(in.end(), stream.begin(), stream.end());
  }
  const std::span<const std::uint8_t> container(orq::ddi::orqGDeflateShader,
                                                orq::ddi::orqGDeflateShaderBytes);
  std::string text;
  const auto program = orq::oracle::containerPart(container, orq::oracle::kDxilPart);
  const auto bitcode = program ? orq::oracle::programBitcode(*program) : std::nullopt;
  orq::oracle::ShaderInterpreter interpreter;
  // The order matters: the bitcode is tested before it is dereferenced, and the text is filled
  // before the interpreter loads it. An empty string means success.
  if (!bitcode || orq::oracle::bitcodeModuleText(*bitcode, text) != "" || interpreter.load(text) != "")
    return state.SkipWithError("the carried shader does not load");
  Bytes unused(16);
  // The buffers are bound by address, so the vectors must stay alive and keep their size until the
  // last dispatch.
  interpreter.bind({orq::oracle::ShaderResourceClass::srv, 0, 0, &in, 0});
  interpreter.bind({orq::oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
  interpreter.bind({orq::oracle::ShaderResourceClass::uav, 0, 1, &control, 0});
  interpreter.bind({orq::oracle::ShaderResourceClass::uav, 0, 2, &unused, 0});
  for (auto _ : state)
    if (interpreter.dispatch(kStreams, 1, 1) != "") state.SkipWithError("dispatch failed");
  // The control word is not reset here between dispatches. Its first byte must still be zero at
  // the end, besides the output matching.
  if (out != original || control[0] != 0) state.SkipWithError("the shader decoded other bytes");
  state.SetBytesProcessed(std::int64_t(state.iterations() * original.size()));
}
// The lanes run on threads of their own: wall time is the measure.
BENCHMARK(BM_ShaderDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each entry names a benchmark, the one it is held against and the measure. The names are strings,
// so renaming a benchmark function means changing them here too.
ORQ_BENCH_MAIN({"BM_GDeflateDecode", "BM_ZlibInflate", orq::bench::Measure::bytes},
               {"BM_ShaderDecode", "BM_GDeflateDecode", orq::bench::Measure::bytes})
