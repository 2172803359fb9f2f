// Root-signature blobs read into the inputs of the mip-metadata and
// compute-LOD variants, the retry without sampler requirements, and the
// shaders the compute-LOD variant is for.
#include "driver/shader/shader-mip-variants.h"
#include "tests/shader/variant-fixtures.h"
#include "tests/shader/variant-pass-stand-ins.h"

#include <gtest/gtest.h>

#include <bit>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::passScript;

// Each parameter fills eight words of the blob: these six in this order, then two zeros. For a
// table, firstRange and rangeCount select a run of the shared range list, so two tables can point
// into the same list.
struct Parameter {
  std::uint32_t type = 0;
  std::uint32_t visibility = 0;
  std::uint32_t firstRange = 0;
  std::uint32_t rangeCount = 0;
  std::uint32_t shaderRegister = 0;
  std::uint32_t registerSpace = 0;
};
struct Range {
  std::uint32_t type = 0;
  std::uint32_t count = 1;
  std::uint32_t baseRegister = 0;
  std::uint32_t registerSpace = 0;
  // The all-ones offset means "append": the range starts where the one before it ended. Any other
  // value is taken as the start itself.
  std::uint32_t offset = 0xFFFFFFFF;
};
// Left at its defaults, a sampler is the plain one that needs no emulation, so a test names just
// the field that makes its sampler special.
struct Sampler {
  std::uint32_t filter = 0x15;
  std::uint32_t address = 1;  // U, V and W
  float mipLodBias = 0;
  float minLod = 0;
  float maxLod = 15;
  std::uint32_t borderColor = 0;
  std::uint32_t shaderRegister = 0;
  std::uint32_t registerSpace = 0;
  std::uint32_t visibility = 0;
};

/// A root-signature blob; `samplerFlags` adds the flags array when it has
/// as many words as there are samplers (or any other count, to break it).
Bytes blobOf(const std::vector<Parameter>& parameters, const std::vector<Range>& ranges,
             const std::vector<Sampler>& samplers = {}, std::uint32_t flags = 0,
             const std::vector<std::uint32_t>& samplerFlags = {}) {
  // The header is four words: the three counts, then the root-signature flags. Parameters, ranges,
  // samplers and sampler flags follow without gaps, so a wrong word count in one section would
  // shift everything behind it.
  Bytes b;
  for (std::uint32_t v : {std::uint32_t(parameters.size()), std::uint32_t(ranges.size()),
                          std::uint32_t(samplers.size()), flags})
    appendU32(b, v);
  for (const auto& p : parameters)
    for (std::uint32_t v :
         {p.type, p.visibility, p.firstRange, p.rangeCount, p.shaderRegister, p.registerSpace, 0u, 0u})
      appendU32(b, v);
  for (const auto& r : ranges)
    for (std::uint32_t v : {r.type, r.count, r.baseRegister, r.registerSpace, 0u, r.offset}) appendU32(b, v);
  // Thirteen words per sampler. The one address mode is written three times, and floats go in as
  // their bit patterns. The fixed 16 after the bias turns up again at bit 15 of the packed state
  // checked further down.
  for (const auto& s : samplers)
    for (std::uint32_t v :
         {s.filter, s.address, s.address, s.address, std::bit_cast<std::uint32_t>(s.mipLodBias), 16u, 0u,
          s.borderColor, std::bit_cast<std::uint32_t>(s.minLod), std::bit_cast<std::uint32_t>(s.maxLod),
          s.shaderRegister, s.registerSpace, s.visibility})
      appendU32(b, v);
  for (std::uint32_t f : samplerFlags) appendU32(b, f);
  return b;
}

// Hands back the inputs even when the read fails; a test that cares about success passes ok. The
// device settings are fixed, so a sampler stride of 24 or 40 in the results depends on the
// requirement bits in w alone.
MipMetadataInputs read(const Bytes& blob, std::uint32_t w, ShaderStage stage = ShaderStage::Pixel,
                       bool* ok = nullptr) {
  MipMetadataInputs inputs;
  const bool read =
      readMipMetadataInputs(blob, w, stage, {.samplerRecords24 = true, .viewStride = 16}, inputs);
  if (ok) *ok = read;
  return inputs;
}

std::vector<std::uint32_t> offsets(const MipMetadataInputs& inputs) {
  std::vector<std::uint32_t> out;
  for (const auto& r : inputs.ranges) out.push_back(r.offset);
  return out;
}

TEST(MipMetadataInputs, TablesResolveAppendedOffsetsAndEndAtWhatCannotFollow) {
  using V = std::vector<std::uint32_t>;
  const Parameter table{.type = 0, .firstRange = 0, .rangeCount = 3};
  // The first range starts at 0, the second is appended at 0 + 4 = 4, and the third names offset
  // 10 itself instead of the 6 that appending would give.
  EXPECT_EQ(offsets(read(blobOf({table}, {{.count = 4}, {.count = 2}, {.count = 1, .offset = 10}}), 0x1)),
            (V{0, 4, 10}));
  EXPECT_EQ(offsets(read(blobOf({table}, {{.count = 0xFFFFFFFF}, {.count = 2}, {.count = 1}}), 0x1)), (V{0}))
      << "nothing follows an unbounded range by appending";
  EXPECT_EQ(offsets(read(blobOf({table}, {{.count = 4}, {.count = 0}, {.count = 1}}), 0x1)), (V{0}))
      << "a range without descriptors ends its table";
  // The two constant buffers occupy offsets 4 and 5, so the last range lands at 6 although nothing
  // is recorded for them. Leaving them out of the sum would make later ranges read the wrong
  // descriptors.
  EXPECT_EQ(offsets(read(blobOf({table}, {{.count = 4}, {.type = 2, .count = 2}, {.count = 1}}), 0x1)),
            (V{0, 6}))
      << "constant-buffer ranges take their place but are not recorded";
  // Ranges 2 and 3 are asked for, but the list holds three and ends at index 2. The whole table is
  // passed over, including range 2, which does exist.
  const Parameter outside{.type = 0, .firstRange = 2, .rangeCount = 2};
  EXPECT_TRUE(read(blobOf({outside}, {{}, {}, {}}), 0x1).ranges.empty());
}

TEST(MipMetadataInputs, ParametersAreReadForTheStagesThatSeeThem) {
  // The first table has visibility 5 and is read for the pixel stage alone. The second keeps
  // visibility 0, which every stage sees, compute included. The base registers 1 and 2 tell the
  // two apart in the results.
  const Bytes blob =
      blobOf({{.type = 0, .visibility = 5, .rangeCount = 1}, {.type = 0, .firstRange = 1, .rangeCount = 1}},
             {{.baseRegister = 1}, {.baseRegister = 2}});
  auto bases = [](const MipMetadataInputs& inputs) {
    std::vector<std::uint32_t> out;
    for (const auto& r : inputs.ranges) out.push_back(r.baseRegister);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(bases(read(blob, 0x1, ShaderStage::Pixel)), (V{1, 2}));
  EXPECT_EQ(bases(read(blob, 0x1, ShaderStage::Vertex)), (V{2}));
  EXPECT_EQ(bases(read(blob, 0x1, ShaderStage::Compute)), (V{2}));
}

TEST(MipMetadataInputs, RequirementBitsChooseWhatIsRecordedAndHow) {
  // One table holds an SRV, a UAV and a sampler range, and two root views follow it. The two
  // root-signature flags bring in the directly indexed heaps, which come out as extra ranges after
  // those of the parameters.
  const Bytes blob = blobOf(
      {{.type = 0, .rangeCount = 3}, {.type = 3, .shaderRegister = 7}, {.type = 4, .shaderRegister = 8}},
      {{.type = 0}, {.type = 1}, {.type = 3}}, {}, 0x400 | 0x800);
  const auto none = read(blob, 0);
  EXPECT_TRUE(none.ranges.empty());

  const auto all = read(blob, 0x1 | 0x2 | 0x4 | 0x10 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x2000);
  ASSERT_EQ(all.ranges.size(), 6u);  // SRV, UAV, sampler, two root views, the view heap
  const auto& srv = all.ranges[0];
  // As a signed number this is -17. The view heap below has -5, the signed reading of its own
  // space 0xFFFFFFFB.
  EXPECT_EQ(srv.unclampedSpace, std::int32_t(0xFFFFFFEF));
  EXPECT_TRUE(srv.typedBuffer);
  const auto& uav = all.ranges[1];
  EXPECT_TRUE(uav.unorderedAccess && uav.multisample);
  EXPECT_FALSE(uav.typedBuffer) << "an unordered-access range outside the heap";
  const auto& sampler = all.ranges[2];
  EXPECT_TRUE(sampler.sampler && sampler.samplerRequirement && sampler.samplerSecondRequirement &&
              sampler.reduction);
  EXPECT_EQ(sampler.stride, 24u);
  EXPECT_TRUE(all.ranges[3].rootDescriptor && !all.ranges[3].unorderedAccess);
  EXPECT_TRUE(all.ranges[4].rootDescriptor && all.ranges[4].unorderedAccess);
  const auto& heap = all.ranges[5];
  // A root signature holds at most 64 words, so real parameter indices end at 63. The view heap
  // takes 64 and the sampler heap 65, where neither can collide with a parameter.
  EXPECT_EQ(heap.parameter, 64u);
  EXPECT_EQ(heap.space, 0xFFFFFFFBu);
  EXPECT_EQ(heap.count, 0xFFFFFFFFu);
  EXPECT_EQ(heap.unclampedSpace, -5);
  EXPECT_TRUE(heap.typedBuffer) << "the view heap's typed buffers";

  // Without bit 0x1 the SRV range and both root views drop out, while the table's UAV stays. Bit
  // 0x8 brings in the sampler heap and widens the sampler stride from 24 to 40.
  const auto wide = read(blob, 0x2 | 0x8);
  ASSERT_EQ(wide.ranges.size(), 4u);  // UAV, sampler, view heap, sampler heap
  EXPECT_EQ(wide.ranges[1].stride, 40u);
  EXPECT_EQ(wide.ranges[3].parameter, 65u);
}

TEST(MipMetadataInputs, StaticSamplersAreEmulatedOrDirect) {
  const Sampler border{.filter = 0x15, .address = 4, .borderColor = 1};
  const Sampler plain{};
  const Sampler shortLod{.maxLod = 14};
  bool ok = false;
  const auto inputs = read(blobOf({}, {}, {plain, border, shortLod}), 0x400, ShaderStage::Pixel, &ok);
  ASSERT_TRUE(ok);
  // Bit 0x400 picks out the border sampler alone for emulation. All three samplers sit at register
  // 0 of space 0, so every binding in the direct list below is 0 and its length carries the
  // information.
  ASSERT_EQ(inputs.feedbackSamplers.size(), 1u);
  EXPECT_EQ(inputs.feedbackSamplers[0].flags, 0x10u);
  // The index counts from one: the border sampler is second in the blob, at position 1, and is
  // reported as 2.
  EXPECT_EQ(inputs.feedbackSamplers[0].index, 2);
  // The filter fills the low nine bits, two address modes take three bits each from bits 9 and 12,
  // and the 16 starts at bit 15. Here that gives 0x15 + 0x800 + 0x4000 + 0x80000 = 0x84815.
  EXPECT_EQ(inputs.feedbackSamplers[0].packedState, 0x15u | 4u << 9 | 4u << 12 | 16u << 15);
  EXPECT_EQ(inputs.directSamplers, (std::vector<std::uint64_t>{0, 0})) << "the plain and the border sampler";

  // The same border sampler as above, now with flag 1 for an integer border colour, is no longer
  // picked for emulation.
  const auto integerBorder = read(blobOf({}, {}, {border}, 0, {1}), 0x400);
  EXPECT_TRUE(integerBorder.feedbackSamplers.empty());
  const auto nonNormalized = read(blobOf({}, {}, {plain}, 0, {2}), 0x10);
  ASSERT_EQ(nonNormalized.feedbackSamplers.size(), 1u) << "all static samplers with bit 0x10";
  // Bit 20 sits just above the field that holds the 16 and marks non-normalised coordinates.
  // Shifting by 20 removes all the other fields, so the result has to be exactly 1.
  EXPECT_EQ(nonNormalized.feedbackSamplers[0].packedState >> 20, 1u);
  EXPECT_TRUE(nonNormalized.directSamplers.empty());

  // The min/max reductions over anisotropic filtering with point mips are
  // the shader's to do; with linear mips or without anisotropy the host's.
  struct Reduction {
    std::uint32_t filter;
    bool emulated;
  };
  // In these filters 0x40 means anisotropic, the lowest bit means linear mips, and the bits under
  // 0x180 choose the reduction. 0x154 and 0x1D4 have anisotropy, point mips and a minimum or
  // maximum. 0x114 lacks the anisotropy, and 0xD4 is a comparison, not a minimum or maximum.
  for (const Reduction& r : {Reduction{0x154, true}, Reduction{0x1D4, true}, Reduction{0x155, false},
                             Reduction{0x1D5, false}, Reduction{0x114, false}, Reduction{0xD4, false}}) {
    const auto reduced = read(blobOf({}, {}, {plain, {.filter = r.filter}}), 0x800);
    ASSERT_EQ(reduced.feedbackSamplers.size(), r.emulated ? 1u : 0u) << std::hex << r.filter;
    // For the host's filters the list is empty, so reading element 0 below would run past its end.
    if (!r.emulated) continue;
    EXPECT_EQ(reduced.feedbackSamplers[0].flags, 0x20u);
    EXPECT_EQ(reduced.feedbackSamplers[0].index, 2);
  }

  // The flags array must have one word for each sampler or be absent altogether. A single word for
  // two samplers fails the whole read.
  read(blobOf({}, {}, {plain, plain}, 0, {0}), 0x400, ShaderStage::Pixel, &ok);
  EXPECT_FALSE(ok) << "one flags word for two samplers";
  read(blobOf({}, {{}}, {}, 0x80), 0x1, ShaderStage::Pixel, &ok);
  EXPECT_TRUE(ok) << "a local root signature without tables";
}

TEST(MipMetadataInputs, LocalTablesAreNamedByTheirPlaceInTheLocalLayout) {
  // Two tables, the second sorting first by its entries.
  const Bytes blob = blobOf({{.type = 0, .rangeCount = 1}, {.type = 0, .firstRange = 1, .rangeCount = 1}},
                            {{.type = 0, .baseRegister = 5}, {.type = 0, .baseRegister = 1}}, {}, 0x80);
  const auto inputs = read(blob, 0x1);
  ASSERT_EQ(inputs.ranges.size(), 2u);
  // Ranges stay in blob order, but the parameter number is the table's place once the tables are
  // sorted by their entries. The table at register 5 sorts after the one at register 1, so it is
  // numbered 1 and the other 0.
  EXPECT_EQ(inputs.ranges[0].parameter, 1u);
  EXPECT_EQ(inputs.ranges[1].parameter, 0u);
  EXPECT_TRUE(inputs.ranges[0].localRootSignature);
  bool ok = true;
  // With identical entries the sort has nothing to tell the two tables apart by, so no place could
  // be given to either and the read fails.
  read(blobOf({{.type = 0, .rangeCount = 1}, {.type = 0, .firstRange = 1, .rangeCount = 1}}, {{}, {}}, {},
              0x80),
       0x1, ShaderStage::Pixel, &ok);
  EXPECT_FALSE(ok) << "two tables with the same entries";
}

class MipVariants : public test::CompilerFixture {
 protected:
  void SetUp() override {
    CompilerFixture::SetUp();
    // The pass script is shared by all tests, so a list of declining passes or a log left by an
    // earlier test would change what this one sees.
    passScript().reset();
  }
  bool mip(const Bytes& blob, std::uint32_t w, Bytes& out) {
    const auto& code = test::fixtureContainer();
    return shaderMipMetadataVariant(code.data(), std::uint32_t(code.size()), ShaderStage::Pixel, blob, w,
                                    true, 16, 2048, out, nullptr, 0, test::standInPasses(), cache_);
  }
  // Google Test builds a new fixture object for each test, so no variant cached by one test can
  // answer a request in another.
  ShaderVariantCache cache_{1 << 20};
};

TEST_F(MipVariants, ANotProducibleVariantIsAskedOnceMoreWithoutTheSamplerRequirements) {
  passScript().declining = {"legalizeRawGather", "legalizeTextureOffsets", "legalizeMipMetadata"};
  Bytes out;
  const Bytes samplers = blobOf({{.type = 0, .rangeCount = 1}}, {{.type = 3}});
  EXPECT_FALSE(mip(samplers, 0x2 | 0x4, out));
  // A declining pass does not stop the ones after it, so each attempt logs all three. The second
  // attempt still has ranges=1: the retry drops the range's sampler requirements, not the range.
  EXPECT_EQ(passScript().log,
            "legalizeRawGather; legalizeTextureOffsets; legalizeMipMetadata(ranges=1 direct=0 host=2048); "
            "legalizeRawGather; legalizeTextureOffsets; legalizeMipMetadata(ranges=1 direct=0 host=2048)");

  // Only the log is cleared. The passes must go on declining, or the next call would succeed and
  // show nothing about the retry.
  passScript().log.clear();
  const Bytes views = blobOf({{.type = 0, .rangeCount = 1}}, {{.type = 0}});
  EXPECT_FALSE(mip(views, 0x1, out));
  EXPECT_EQ(passScript().log,
            "legalizeRawGather; legalizeTextureOffsets; legalizeMipMetadata(ranges=1 direct=0 host=2048)")
      << "no range has a sampler requirement to drop";

  passScript().reset();
  EXPECT_TRUE(mip(samplers, 0x2 | 0x4 | 0x8, out));
  EXPECT_NE(passScript().log.find("feedback"), std::string::npos) << "bit 0x8 hands over the static samplers";
  passScript().log.clear();
  // With no parameters, samplers or heaps there are no inputs, and the call fails before any pass
  // runs, as the empty log confirms.
  EXPECT_FALSE(mip(blobOf({}, {}), 0x1, out)) << "nothing to emulate";
  EXPECT_EQ(passScript().log, "");
}

/// A container of a compute shader of shader model 6.minor, from the
/// fixture's program with its version word rewritten.
Bytes computeShader(std::uint32_t kind, std::uint32_t model) {
  Bytes program = test::partOf(test::fixtureContainer(), kFourCCDxil);
  // The shader kind goes in the upper half and the model in the lower. Kind 5 with model 0x66
  // gives 0x00050066, stored low byte first as 66 00 05 00.
  const std::uint32_t version = kind << 16 | model;
  for (int i = 0; i < 4; ++i) program[i] = std::uint8_t(version >> 8 * i);
  return test::containerOf({{kFourCCDxil, program}});
}

TEST(ComputeLod, OnlyComputeShadersOfModel66WithSimpleStaticSamplersQualify) {
  std::vector<std::uint64_t> bindings;
  // A binding packs the register space into the upper 32 bits and the register into the lower, so
  // register 3 in space 1 becomes 0x100000003.
  ASSERT_TRUE(computeLodSamplers(blobOf({}, {}, {{.shaderRegister = 3, .registerSpace = 1}}), bindings));
  EXPECT_EQ(bindings, (std::vector<std::uint64_t>{std::uint64_t(1) << 32 | 3}));
  // Each sampler differs from the accepted default in one field. The call still returns true,
  // since the blob itself is readable; the sampler is merely left out of the list.
  for (const Sampler& s : {Sampler{.filter = 0x55}, Sampler{.mipLodBias = 0.5f}, Sampler{.visibility = 1}}) {
    bindings.clear();
    ASSERT_TRUE(computeLodSamplers(blobOf({}, {}, {s}), bindings));
    EXPECT_TRUE(bindings.empty());
  }
  bindings.clear();
  ASSERT_TRUE(computeLodSamplers(blobOf({}, {}, {Sampler{}}, 0, {2}), bindings));
  EXPECT_TRUE(bindings.empty()) << "non-normalised coordinates";

  ASSERT_FALSE(test::fixtureContainer().empty());
  orqDxcReset();
  const Bytes blob = blobOf({}, {}, {Sampler{}});
  Bytes out;
  // The cases are compute at model 6.5, a shader of kind 0 at the right model 6.6, and compute at
  // 6.4. The blob would qualify in all of them, so only the version word can cause the refusal.
  for (const auto& shader : {computeShader(5, 0x65), computeShader(0, 0x66), computeShader(5, 0x64)}) {
    EXPECT_FALSE(shaderComputeLodVariant(shader.data(), std::uint32_t(shader.size()), blob, out));
  }
  const auto anisotropic = blobOf({}, {}, {Sampler{.filter = 0x55}});
  const auto shader = computeShader(5, 0x66);
  EXPECT_FALSE(shaderComputeLodVariant(shader.data(), std::uint32_t(shader.size()), anisotropic, out));
  EXPECT_EQ(test::compilerLog(), "") << "refused before the builder";
}

}  // namespace
}  // namespace orq::ddi
