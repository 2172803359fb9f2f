// The residency status a rewritten shader computes, run on the shader
// interpreter: views written by the driver's descriptor code over reserved
// and committed textures, residency maps of random mapped and unmapped
// tiles, and a model of the map that says which loads touch an unmapped
// tile. Descriptors outside their range and views the minimum-LOD clamp
// empties count as resident.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "protocol/descriptor-metadata.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kSize = 8;          // texels per side of every texture
constexpr std::uint32_t kSlots = 6;         // the last lies outside the range
constexpr std::uint32_t kParameter = 2;     // the root parameter of the range
constexpr std::uint32_t kTile = 2;          // texels per side of a tile
constexpr std::uint32_t kMip0Tiles = 16;    // 4 x 4 tiles
constexpr std::uint32_t kGrid = kSize + 1;  // one row and column past the texture

// Thread (x, y) of group z loads texel (x, y) at level 0 through descriptor
// z of an unbounded table and writes whether the load was fully mapped; the
// last row and column load outside the texture.
// The shader: inputs/texture-table-residency.ll.

// The residency map of one tiled resource as the driver lays it out: tile
// size, standard mips (mip 1 and beyond share the packed tail's one tile),
// tiles per slice, tile count, the mip entries and one byte per tile.
struct ResidencyMap {
  std::uint32_t tileWidth = kTile;
  std::uint32_t standardMips = 1;
  std::uint32_t tileCount = kMip0Tiles + 1;
  std::vector<std::uint8_t> mapped = std::vector<std::uint8_t>(kMip0Tiles + 1);

  std::vector<std::uint8_t> bytes() const {
    // The tile bytes are read a word at a time: the map is whole words long.
    using namespace descriptor_metadata;
    std::vector<std::uint8_t> out(kResidencyTileBytesOffset + (mapped.size() + 3) / 4 * 4);
    auto word = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    word(byteOffsetOf(kResidencyTileWidth), tileWidth);
    word(byteOffsetOf(kResidencyTileHeight), kTile);
    word(byteOffsetOf(kResidencyStandardMips), standardMips);
    word(byteOffsetOf(kResidencyTilesPerSlice), kMip0Tiles + 1);
    word(byteOffsetOf(kResidencyTileCount), tileCount);
    word(residencyMipEntryOffset(0, kResidencyFirstTile), 0);
    word(residencyMipEntryOffset(0, kResidencyTilesPerRow), kSize / kTile);
    word(residencyMipEntryOffset(1, kResidencyFirstTile), kMip0Tiles);  // the packed tail
    std::memcpy(out.data() + kResidencyTileBytesOffset, mapped.data(), mapped.size());
    return out;
  }
  // Whether a load of texel (x, y) at mip `mip` touches only mapped tiles;
  // a map that gives a tile width of 0 counts columns of one texel.
  bool fullyMapped(std::uint32_t mip, std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t width = tileWidth ? tileWidth : 1;
    std::uint32_t tile = mip >= 1 ? kMip0Tiles : (y / kTile) * (kSize / kTile) + x / width;
    return tile < tileCount && mapped[tile] != 0;
  }
};

class MipMetadataResidencyTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
  void view(DescriptorHeap* heap, std::uint32_t slot, Resource* texture, std::uint32_t mostDetailed,
            std::uint32_t mips, float clamp) {
    ShaderResourceViewArgs args = {};
    args.resource = texture;
    args.format = kRgba8;
    args.dimension = kViewTexture2D;
    args.componentMapping = 0x1688;
    args.texture2D = {mostDetailed, 0, 1, mips, 0, clamp};
    createSRV(device(), &args, cpuDescriptorStart(device(), heap) + SIZE_T(slot) * heap->stride);
  }
  // Runs the rewritten shader over the records and maps; gives, for each
  // slot and texel of the grid, whether the load was fully mapped.
  std::vector<std::uint8_t> run(const std::string& shader, const std::vector<std::uint8_t>& records,
                                const std::vector<ResidencyMap>& maps) {
    oracle::ShaderInterpreter interpreter;
    std::vector<std::uint8_t> metadata = records;
    std::vector<std::uint8_t> result(kSlots * kGrid * kGrid * 4, 0xEE);
    std::vector<std::uint8_t> texels(kSize * kSize * 16);
    std::vector<std::vector<std::uint8_t>> mapBytes;
    for (const ResidencyMap& map : maps) mapBytes.push_back(map.bytes());
    using oracle::ShaderResourceClass;
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kParameter, &metadata, 0});
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      interpreter.bind({ShaderResourceClass::srv, 0, slot, &texels, 0, {kSize, kSize, 1}});
      interpreter.bind(
          {ShaderResourceClass::srv, std::uint32_t(-6), kParameter * 1000000 + slot, &mapBytes[slot], 0});
    }
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &result, 0});
    EXPECT_EQ(interpreter.load(shader), "");
    EXPECT_EQ(interpreter.dispatch(1, 1, kSlots), "");
    return result;
  }
  static bool fullyMappedIn(const std::vector<std::uint8_t>& result, std::uint32_t slot, std::uint32_t x,
                            std::uint32_t y) {
    std::uint32_t got = 0;
    std::memcpy(&got, result.data() + ((slot * kGrid + y) * kGrid + x) * 4, 4);
    EXPECT_LE(got, 1u) << "slot " << slot << " texel " << x << ", " << y;
    return got == 1;
  }
  static MipDescriptorRange tableRange(std::uint32_t count) {
    MipDescriptorRange range{};
    range.parameter = kParameter;
    range.count = count;
    range.stride = 40;
    range.residency = 1;
    range.unclampedSpace = -1;
    return range;
  }
};

TEST_F(MipMetadataResidencyTest, StatusFollowsTheMapOfEveryTiledView) {
  DescriptorHeap* heap = descriptorHeap(0, kSlots, true);
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(heap->metadataStride, 40u);
  Resource* reserved = placed(nullptr, textureArgs(kRgba8, kSize, kSize, 2));
  Resource* committedTexture = committed(textureArgs(kRgba8, kSize, kSize, 2)).resource;
  ASSERT_NE(reserved, nullptr);
  ASSERT_NE(committedTexture, nullptr);
  // Slot 0 the whole view, 1 from mip 1 (in the packed tail), 2 clamped past
  // level 0, 3 a committed texture, 4 a null view, 5 beyond the range's five
  // descriptors.
  view(heap, 0, reserved, 0, 2, 0);
  view(heap, 1, reserved, 1, 1, 0);
  view(heap, 2, reserved, 0, 2, 1.0f);
  view(heap, 3, committedTexture, 0, 2, 0);
  view(heap, 4, nullptr, 0, 2, 0);
  view(heap, 5, reserved, 0, 2, 0);

  const MipDescriptorRange range = tableRange(kSlots - 1);
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(legalizeMipMetadataModule(oracle::dxilFixture("texture-table-residency"), {range}, {}, nullptr,
                                        4, out, finalize));
  ASSERT_EQ(oracle::verifyModuleText(out), "");

  const unsigned seed = std::random_device{}();
  std::printf("residency seed %u\n", seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::vector<ResidencyMap> maps(kSlots);
    for (ResidencyMap& map : maps) {
      for (std::uint8_t& byte : map.mapped) byte = random() % 3 ? std::uint8_t(1 + random() % 255) : 0;
      // Some maps are shorter than the resource: tiles past them count as
      // not mapped.
      if (random() % 4 == 0) map.tileCount = random() % map.mapped.size();
      // A map that gives no tile width must not stop the shader.
      if (random() % 6 == 0) map.tileWidth = 0;
    }
    const std::vector<std::uint8_t> result =
        run(out, std::vector<std::uint8_t>(heap->metadata(0), heap->metadata(0) + kSlots * 40), maps);
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      // What the descriptor code wrote decides which map a load reads.
      const auto& record = *reinterpret_cast<const DescriptorMipMetadata*>(heap->metadata(slot));
      bool inRange = slot < range.count;
      bool tiled = inRange && (record.sparse & kSparseBacked);
      float clamp;
      std::memcpy(&clamp, &record.words[0], 4);
      bool hidden = record.words[1] != 0 && clamp >= 1.0f;
      for (std::uint32_t y = 0; y < kGrid; ++y) {
        for (std::uint32_t x = 0; x < kGrid; ++x) {
          bool outside = x >= kSize || y >= kSize;
          bool expected = !tiled || hidden || outside || maps[slot].fullyMapped(record.mostDetailedMip, x, y);
          EXPECT_EQ(fullyMappedIn(result, slot, x, y), expected)
              << "slot " << slot << " texel " << x << ", " << y;
        }
      }
    }
  }
}

// A view whose mip lies past the map's fifteen mip entries (a map and a view
// that disagree) reads no entry: every texel it loads counts as not mapped,
// whether the entry would lie over the tile bytes or its offset would wrap
// round to mip 0's entry. The tile bytes are laid out so that reading them
// as an entry, or reading mip 0's, finds mapped tiles.
TEST_F(MipMetadataResidencyTest, MipsPastTheMapsEntriesReadAsNotMapped) {
  DescriptorHeap* heap = descriptorHeap(0, kSlots, true);
  ASSERT_NE(heap, nullptr);
  Resource* reserved = placed(nullptr, textureArgs(kRgba8, kSize, kSize, 2));
  ASSERT_NE(reserved, nullptr);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) view(heap, slot, reserved, 0, 2, 0);
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(legalizeMipMetadataModule(oracle::dxilFixture("texture-table-residency"), {tableRange(kSlots)},
                                        {}, nullptr, 4, out, finalize));
  struct Case {
    const char* what;
    std::uint32_t mostDetailedMip, standardMips;
  };
  const Case cases[] = {
      {"the first entry past the table, over the tile bytes", 15, 16},
      {"an entry whose offset wraps round to mip 0's", 0x10000000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> records(heap->metadata(0), heap->metadata(0) + kSlots * 40);
    std::vector<ResidencyMap> maps(kSlots);
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      auto* record = reinterpret_cast<DescriptorMipMetadata*>(records.data() + slot * 40);
      ASSERT_TRUE(record->sparse & kSparseBacked);
      record->mostDetailedMip = c.mostDetailedMip;
      maps[slot].standardMips = c.standardMips;
      // Read as an entry, bytes 0 to 7 name first tile 8 and rows of no
      // tiles; tiles 8 to 16 are mapped, and so is tile 0.
      maps[slot].mapped.assign(kMip0Tiles + 1, 1);
      maps[slot].mapped[0] = 8;
      std::fill(maps[slot].mapped.begin() + 1, maps[slot].mapped.begin() + 8, 0);
    }
    const std::vector<std::uint8_t> result = run(out, records, maps);
    for (std::uint32_t slot = 0; slot < kSlots; ++slot)
      for (std::uint32_t y = 0; y < kGrid; ++y)
        for (std::uint32_t x = 0; x < kGrid; ++x)
          EXPECT_EQ(fullyMappedIn(result, slot, x, y), x >= kSize || y >= kSize)
              << "slot " << slot << " texel " << x << ", " << y;
  }
}

}  // namespace
}  // namespace orq::ddi::test
