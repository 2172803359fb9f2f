// The GDeflate reference decoder's throughput beside zlib's inflate of the
// same bytes compressed as ordinary deflate, on text-like data (matches and
// skewed literals) and on incompressible data (stored blocks).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench-support.h"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "oracle/gdeflate-codec.h"

namespace {

namespace gdeflate = orq::oracle::gdeflate;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBytes = 4 << 20;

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
    const std::string word = kWords[random() % 12];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(kBytes);
  return bytes;
}

const Bytes& input(int kind) {
  static const Bytes inputs[2] = {data(0), data(1)};
  return inputs[kind];
}

// Raw deflate of the same bytes, at zlib's default level.
Bytes deflateRaw(const Bytes& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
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
  if (out != original) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(std::int64_t(state.iterations() * original.size()));
  state.counters["ratio"] = double(stream.size()) / double(original.size());
}
BENCHMARK(BM_GDeflateDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& original = input(int(state.range(0)));
  const Bytes stream = deflateRaw(original);
  Bytes out(original.size());
  for (auto _ : state) {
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

}  // namespace

ORQ_BENCH_MAIN({"BM_GDeflateDecode", "BM_ZlibInflate", orq::bench::Measure::bytes})
