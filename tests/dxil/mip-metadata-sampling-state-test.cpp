// The sampler parameters of a sample site: a static sampler's constants
// found by its space and register, a descriptor sampler's words loaded from
// its metadata record, and nothing at all when neither source gives them.
#include "driver/dxil/passes/mip-metadata-sampling.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace orq::ddi::mip {
namespace {

constexpr std::int32_t kSpace = -3;

FeedbackStaticSampler staticSampler(std::uint32_t reg, std::uint32_t packed, float bias = 0) {
  const std::uint64_t key = std::uint64_t(std::uint32_t(kSpace)) << 32 | reg;
  return {key, packed, std::bit_cast<std::uint32_t>(bias), 0.0f, std::numeric_limits<float>::max(), 0, 0};
}

Binding samplerBinding(std::string index) {
  Binding binding;
  binding.resource.kind = numberOf(ResourceKind::sampler);
  binding.resource.space = kSpace;
  binding.indexValue = std::move(index);
  return binding;
}

struct Site {
  std::vector<MipDescriptorRange> ranges;
  std::vector<std::uint64_t> direct;
  std::vector<FeedbackStaticSampler> samplers;
  bool needsFinalize = false;
  Pass pass{"", ranges, direct, &samplers, 1, needsFinalize};
  std::string text;
  SiteEmitter emit{"%s.", text};
};

TEST(MipMetadataSamplingState, StaticSamplersAreFoundByTheirWholeRegisterNumber) {
  // Filter 0x15, wrap on U and V, anisotropy 16.
  constexpr std::uint32_t kPacked =
      0x15 | 1u << kAddressUShift | 1u << kAddressVShift | 16u << kAnisotropyShift;
  struct Case {
    const char* index;
    bool found;
  };
  const Case kCases[] = {{"7", true},   {" 7 ", true},        {"07", true},      {"+7", false},
                         {"-1", false}, {"7u", false},        {"%index", false}, {"", false},
                         {"8", false},  {"4294967303", false}};
  for (const Case& c : kCases) {
    Site site;
    site.samplers = {staticSampler(7, kPacked, -1.5f), staticSampler(7, 1)};
    SamplingState state;
    EXPECT_EQ(loadSamplingState(site.pass, site.emit, samplerBinding(c.index), nullptr, state), c.found)
        << '"' << c.index << '"';
    if (!c.found) {
      EXPECT_EQ(site.text, "") << "a refused index emits nothing";
      continue;
    }
    // The first record of the key wins; the word is a constant.
    EXPECT_EQ(state.samplerWord, std::to_string(kPacked));
    EXPECT_EQ(state.inRange, "true");
    EXPECT_EQ(site.text, "  %s.0 = bitcast i32 " + std::to_string(std::bit_cast<std::uint32_t>(-1.5f)) +
                             " to float\n"
                             "  %s.1 = bitcast i32 0 to float\n"
                             "  %s.2 = bitcast i32 " +
                             std::to_string(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max())) +
                             " to float\n");
    EXPECT_EQ(state.lodBias, "%s.0");
    EXPECT_EQ(state.maxLod, "%s.2");
  }
}

TEST(MipMetadataSamplingState, DescriptorSamplersLoadTheirRecordsStateWords) {
  MipDescriptorRange range{};
  range.sampler = 1;
  range.count = 4;
  range.stride = 24;
  {
    Site site;
    SamplingState state;
    EXPECT_FALSE(loadSamplingState(site.pass, site.emit, samplerBinding("%i"), &range, state))
        << "only the 40-byte record carries the sampler's state";
    EXPECT_EQ(site.text, "");
  }
  range.stride = kSamplerRecordSize;
  Site site;
  SamplingState state;
  ASSERT_TRUE(loadSamplingState(site.pass, site.emit, samplerBinding("%i"), &range, state));
  // The state's words follow the record's offset, and a descriptor outside
  // its range reads at -1 rather than at 23.
  EXPECT_NE(site.text.find(" = add i32 "), std::string::npos);
  EXPECT_NE(site.text.find(", 24\n"), std::string::npos);
  EXPECT_NE(site.text.find(", i32 -1\n"), std::string::npos);
  EXPECT_NE(state.inRange, "true") << "the access's range test, not the preset";
  for (const std::string* word : {&state.lodBias, &state.minLod, &state.maxLod})
    EXPECT_NE(site.text.find("  " + *word + " = bitcast i32 "), std::string::npos);
}

// An unbounded range admits a record only while all of its bytes lie below
// 2^32: the state words at 24 of the last record that starts below 2^32
// would otherwise wrap round to the first record's.
TEST(MipMetadataSamplingState, RecordsThatCrossTwoToThe32AreOutsideTheRange) {
  MipDescriptorRange range{};
  range.sampler = 1;
  range.count = kUnbounded;
  range.stride = kSamplerRecordSize;
  Site site;
  SamplingState state;
  ASSERT_TRUE(loadSamplingState(site.pass, site.emit, samplerBinding("%i"), &range, state));
  const std::uint64_t lastWhole = (std::uint64_t(1) << 32) / kSamplerRecordSize - 1;
  ASSERT_LE(lastWhole * kSamplerRecordSize + kSamplerRecordSize, std::uint64_t(1) << 32);
  EXPECT_NE(site.text.find("icmp ult i32 %s.1, " + std::to_string(lastWhole + 1) + "\n"), std::string::npos)
      << site.text;
}

}  // namespace
}  // namespace orq::ddi::mip
