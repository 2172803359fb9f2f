// Every pass of passes.def on generated modules of 1 MB and 20 MB, set
// beside one LLVM 14 parse of the same text and beside itself on the 1 MB
// module (the feature legalization passes on the module of their family,
// which holds what they rewrite); the explicit filter's and the min/max
// reduction's code per sample site; and the edit commit, whose cost must grow with the module's size
// and no faster than moving its lines does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench-support.h"
#include "bench/dxil-modules.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/passes/mip-metadata-reduction.h"
#include "driver/dxil/passes/mip-metadata-sampling.h"
#include "driver/dxil/passes/pass-list.h"
#include "driver/dxil/raw-call.h"
#include "protocol/descriptor-metadata.h"

namespace {

using orq::ddi::ListedPass;
using orq::ddi::ModuleEdits;
using orq::ddi::ModuleText;
using orq::ddi::PassArguments;
using orq::ddi::PassOutcome;

const std::string& moduleOf(const benchmark::State& state) {
  return orq::bench::generatedModule(static_cast<size_t>(state.range(0)) << 20);
}

// A pass under its listed defaults, some replaced by `settings`, on the
// module of a family (the general module for none).
void runPassOnFamily(benchmark::State& state, const ListedPass* pass, std::string family,
                     std::vector<std::pair<std::string_view, std::string_view>> settings) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string& text = family.empty() ? moduleOf(state) : orq::bench::featureModule(family, bytes);
  PassArguments arguments(pass->parameters);
  for (const auto& [key, value] : settings) arguments.set(key, value);
  std::string out, why;
  for (auto _ : state) {
    if (pass->run(text, arguments, out, why) != PassOutcome::applied) {
      state.SkipWithError(("declines the generated module: " + why).c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A pass on the module of the family it rewrites.
void runPass(benchmark::State& state, const ListedPass* pass,
             std::vector<std::pair<std::string_view, std::string_view>> settings) {
  runPassOnFamily(state, pass, std::string(orq::bench::featureFamily(pass->name)), std::move(settings));
}

// One parse of the general module (no family) or of a family's.
void parseModule(benchmark::State& state, std::string family) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string& text = family.empty() ? moduleOf(state) : orq::bench::featureModule(family, bytes);
  orq::bench::timeLlvmParse(state, text);
}

// The edits of a pass that touches one line in eight: an inserted line
// before it, and every other one replaced.
void collectEdits(const ModuleText& model, ModuleEdits& edits) {
  for (size_t n = 0; n < model.lines.size(); n += 8) {
    edits.insertBefore(n, "  ; inserted");
    if (n % 16 == 0) edits.replace(n, model.lines[n] + " ; replaced");
  }
}

// Collecting and committing the edits; copying the model before and freeing
// it after are left out of the time.
void EditCommit(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  const ModuleText original(text);
  ModuleText model;
  for (auto _ : state) {
    state.PauseTiming();
    model = original;
    state.ResumeTiming();
    ModuleEdits edits(model);
    collectEdits(model, edits);
    benchmark::DoNotOptimize(edits.commit());
    state.PauseTiming();
    model = ModuleText();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The bare work of a commit that inserts lines: every line moved into a new
// vector. Its cost grows faster than the size once the lines leave the cache;
// the commit is measured against it at each size.
void MoveLines(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  const ModuleText original(text);
  std::vector<std::string> lines;
  for (auto _ : state) {
    state.PauseTiming();
    lines = original.lines;
    state.ResumeTiming();
    std::vector<std::string> moved;
    moved.reserve(lines.size() + lines.size() / 8);
    for (std::string& line : lines) moved.push_back(std::move(line));
    benchmark::DoNotOptimize(moved.data());
    state.PauseTiming();
    moved = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void EditRender(benchmark::State& state) {
  const std::string& text = moduleOf(state);
  ModuleText model(text);
  std::string out;
  for (auto _ : state) {
    ModuleEdits edits(model);
    collectEdits(model, edits);
    benchmark::DoNotOptimize(edits.render(out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The sample sites of the LOD-query family's module of the benchmark's size.
size_t lodQuerySites(const benchmark::State& state) {
  const std::string& family =
      orq::bench::featureModule("lod-query", static_cast<size_t>(state.range(0)) << 20);
  size_t sites = 0;
  for (size_t at = family.find("= call float @dx.op.calculateLOD"); at != std::string::npos;
       at = family.find("= call float @dx.op.calculateLOD", at + 1))
    ++sites;
  return sites;
}

// The explicit filter's code for as many sample sites as the LOD-query
// family's module holds: LOD selection and one tap of each site, written
// through a site emitter into the site's text, as the sample sections write
// it (what the frame then does with the texts is the pass's own cost).
void FilterEmission(benchmark::State& state) {
  const size_t sites = lodQuerySites(state);
  const std::vector<orq::ddi::MipDescriptorRange> ranges;
  const std::vector<std::uint64_t> samplers;
  bool finalize = false;
  orq::ddi::mip::Pass pass("", ranges, samplers, nullptr, 0, finalize);
  const orq::ddi::mip::SamplingState sampler{"%word", "%bias", "%minLod", "%maxLod"};
  orq::ddi::mip::FilterLodRequest lod;
  lod.textureSize = {"%width", "%height"};
  lod.ddx = {"%dudx", "%dvdx"};
  lod.ddy = {"%dudy", "%dvdy"};
  lod.mipCount = "%mips";
  lod.viewMinLodClamp = "%clamp";
  orq::ddi::mip::FilterTapRequest tap;
  tap.textureSize = lod.textureSize;
  tap.coordinates = {"%u", "%v"};
  tap.tapIndex = "%tap";
  std::string text;
  for (auto _ : state) {
    for (size_t n = 0; n < sites; ++n) {
      text.clear();
      orq::ddi::mip::SiteEmitter emit("%orq.mip." + std::to_string(n) + ".", text);
      const orq::ddi::mip::FilterFootprint footprint =
          orq::ddi::mip::selectFilterLod(pass, emit, sampler, lod);
      benchmark::DoNotOptimize(orq::ddi::mip::buildFilterFootprint(pass, emit, sampler, footprint, tap));
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sites));
}

// The min/max reduction's region for as many sample sites as the
// LOD-query family's module holds: a sampleGrad of a 2D texture through a
// static sampler, with its four colour components and status, written
// through a site emitter into the site's text as the static-sampler section
// writes it.
void ReductionEmission(benchmark::State& state) {
  const size_t sites = lodQuerySites(state);
  namespace mip = orq::ddi::mip;
  orq::ddi::MipDescriptorRange range{};
  range.count = 1;
  range.stride = 16;
  range.unclampedSpace = -1;
  const std::vector<orq::ddi::MipDescriptorRange> ranges{range};
  const std::vector<std::uint64_t> samplers;
  bool finalize = false;
  mip::Pass pass("", ranges, samplers, nullptr, 4, finalize);
  pass.minor = 6;
  orq::ddi::RawCall call;
  orq::ddi::rawCall(
      "  %s = call %dx.types.ResRet.f32 @dx.op.sampleGrad.f32(i32 63, %dx.types.Handle %tex, "
      "%dx.types.Handle "
      "%smp, float %u, float %v, float undef, float undef, i32 0, i32 0, i32 undef, float %dudx, float "
      "%dvdx, "
      "float undef, float %dudy, float %dvdy, float undef, float undef)",
      call);
  orq::ddi::FeedbackStaticSampler record{};
  // A minimum reduction over anisotropic minification and magnification, 16.
  record.packedState = orq::descriptor_metadata::packSamplerState(
      {.filter = D3D12_ENCODE_BASIC_FILTER(D3D12_FILTER_TYPE_LINEAR, D3D12_FILTER_TYPE_LINEAR,
                                           D3D12_FILTER_TYPE_POINT, D3D12_FILTER_REDUCTION_TYPE_MINIMUM) |
                 D3D12_ANISOTROPIC_FILTERING_BIT,
       .maxAnisotropy = 16});
  record.maxLod = 1000;
  record.index = 0;
  record.flags = orq::descriptor_metadata::kStaticReductionEmulation;
  mip::Binding texture;
  texture.resource.kind = 2;
  mip::ReductionSite site;
  site.call = &call;
  site.op = orq::ddi::DxilOp::SampleGrad;
  site.kind = 2;
  site.access = {"%slot", "%inRange", "%offset", "%metadata"};
  site.texture = &texture;
  site.textureRange = &ranges[0];
  site.samplerType = "%struct.SamplerState* undef";
  std::string text, done;
  for (auto _ : state) {
    for (size_t n = 0; n < sites; ++n) {
      text.clear();
      mip::SiteEmitter emit("%orq.mip." + std::to_string(n) + ".", text);
      std::map<std::uint32_t, std::string> components{{0, "%x"}, {1, "%y"}, {2, "%z"}, {3, "%w"}, {4, "%m"}};
      benchmark::DoNotOptimize(
          mip::emulateReductionSample(pass, emit, site, "%entry", "", &record, components, done));
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sites));
}

BENCHMARK(ReductionEmission)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterEmission)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveLines)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(EditCommit)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(EditRender)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using orq::bench::Floor;
  using orq::bench::Measure;
  std::vector<Floor> floors;
  std::vector<std::string> families;
  for (const ListedPass& pass : orq::ddi::listedPasses()) {
    const std::string_view family = orq::bench::featureFamily(pass.name);
    if (std::find(families.begin(), families.end(), family) == families.end()) families.emplace_back(family);
  }
  for (const std::string& family : families) {
    std::string parse = family.empty() ? "LlvmParse" : "LlvmParse." + family;
    benchmark::RegisterBenchmark(parse.c_str(), parseModule, family)
        ->Arg(1)
        ->Arg(20)
        ->Unit(benchmark::kMillisecond);
    floors.push_back({parse, parse, Measure::time, "/1"});
  }
  for (const ListedPass& pass : orq::ddi::listedPasses()) {
    std::string name(pass.name);
    const std::string_view family = orq::bench::featureFamily(pass.name);
    // The composition's second module is a setting.
    std::vector<std::pair<std::string_view, std::string_view>> settings;
    if (pass.name == "compose-geometry-projection")
      settings.emplace_back("projection", orq::bench::geometryProjection());
    benchmark::RegisterBenchmark(name.c_str(), runPass, &pass, settings)
        ->Arg(1)
        ->Arg(20)
        ->Unit(benchmark::kMillisecond);
    floors.push_back(
        {name, family.empty() ? "LlvmParse" : "LlvmParse." + std::string(family), Measure::time, ""});
    floors.push_back({name, name, Measure::time, "/1"});
  }
  // Forced coverage's heaviest configuration: conservative rasterization at
  // the driver's four-sample pattern with the occlusion count.
  const std::string conservative = "forced-coverage.conservative-occlusion";
  benchmark::RegisterBenchmark(
      conservative.c_str(), runPass, orq::ddi::findListedPass("forced-coverage"),
      std::vector<std::pair<std::string_view, std::string_view>>{{"conservative", "1"},
                                                                 {"samples", "4"},
                                                                 {"driver-pattern", "1"},
                                                                 {"sample-shading", "0"},
                                                                 {"count-occlusion", "1"},
                                                                 {"occlusion-variant", "1"}})
      ->Arg(1)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  floors.push_back({conservative, "LlvmParse", Measure::time, ""});
  floors.push_back({conservative, conservative, Measure::time, "/1"});
  // The mip-metadata pass on sample sites that run the explicit filter's
  // LOD selection: LOD queries through heap samplers whose records carry
  // their state.
  const std::string lodQuery = "mip-metadata.lod-query";
  benchmark::RegisterBenchmark("LlvmParse.lod-query", parseModule, std::string("lod-query"))
      ->Arg(1)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  floors.push_back({"LlvmParse.lod-query", "LlvmParse.lod-query", Measure::time, "/1"});
  benchmark::RegisterBenchmark(
      lodQuery.c_str(), runPassOnFamily, orq::ddi::findListedPass("mip-metadata"), std::string("lod-query"),
      std::vector<std::pair<std::string_view, std::string_view>>{{"ranges", "0:0:0:*:40:r,1:0:0:*:40:s"}})
      ->Arg(1)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  floors.push_back({lodQuery, "LlvmParse.lod-query", Measure::time, ""});
  floors.push_back({lodQuery, lodQuery, Measure::time, "/1"});
  floors.push_back({"FilterEmission", "LlvmParse.lod-query", Measure::time, ""});
  floors.push_back({"FilterEmission", "FilterEmission", Measure::time, "/1"});
  floors.push_back({"ReductionEmission", "LlvmParse.lod-query", Measure::time, ""});
  floors.push_back({"ReductionEmission", "ReductionEmission", Measure::time, "/1"});
  // The mip-metadata pass's sampler emulation: comparison samples through a
  // table of comparison samplers whose range asks for emulation, level
  // samples through a table of samplers.
  const std::string samplerEmulation = "mip-metadata.sampler-emulation";
  benchmark::RegisterBenchmark("LlvmParse.sampler-emulation", parseModule, std::string("sampler-emulation"))
      ->Arg(1)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(samplerEmulation.c_str(), runPassOnFamily,
                               orq::ddi::findListedPass("mip-metadata"), std::string("sampler-emulation"),
                               std::vector<std::pair<std::string_view, std::string_view>>{
                                   {"ranges", "0:0:0:*:40:e,1:0:0:*:40:se,2:1:0:*:40:s"}})
      ->Arg(1)
      ->Arg(20)
      ->Unit(benchmark::kMillisecond);
  floors.push_back({"LlvmParse.sampler-emulation", "LlvmParse.sampler-emulation", Measure::time, "/1"});
  floors.push_back({samplerEmulation, "LlvmParse.sampler-emulation", Measure::time, ""});
  floors.push_back({samplerEmulation, samplerEmulation, Measure::time, "/1"});
  for (const char* edit : {"EditCommit", "EditRender"}) {
    floors.push_back({edit, "LlvmParse", Measure::time, ""});
    floors.push_back({edit, edit, Measure::time, "/1"});
  }
  floors.push_back({"EditCommit", "MoveLines", Measure::time, ""});
  floors.push_back({"MoveLines", "MoveLines", Measure::time, "/1"});
  return orq::bench::runWithFloors(argc, argv, floors);
}
