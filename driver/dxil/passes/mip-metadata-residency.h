// The residency map a rewritten site reads: the lookups of one tile and of
// one texel, shared by the section's load, buffer and sample branches.
#pragma once

#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/mip-metadata-internal.h"

#include <string>
#include <string_view>

namespace orq::ddi::mip {

/// One rewritten site: its emitter, the residency map it reads and the
/// map's tile count.
struct ResidencySite {
  Pass& pass;
  SiteEmitter& emit;
  MetadataAccess map;
  ValueName tileCount;

  ValueName mapWord(std::string_view offset, std::uint32_t mask, std::uint32_t word) {
    return extractMetadataWord(emit, loadDescriptorMetadata(pass, emit, map, offset, mask), word);
  }

  /// True when the lookup is enabled and the tile (an i64 index) lies beyond
  /// the map or its byte is 0.
  ValueName lookupResidencyByte(std::string_view tile, std::string_view enabled);
  /// True when the lookup is enabled and the tile of texel (x, y) of the
  /// mip and slice is not mapped.
  ValueName lookupTextureResidency(std::string_view mip, std::string_view firstSlice, std::string_view slice,
                                   std::string_view x, std::string_view y, std::string_view enabled);
};

/// The words of the view record the residency section loads for a
/// descriptor-table site, and the tiled flag it derived from them.
struct ResidencyViewWords {
  std::string words0;
  std::string words16;
  std::string words32;
  std::string tiled;
};

/// The sampled branch of the residency section: whether a tap of the
/// sample or gather reads a tile that is not mapped (i1). The site's text
/// then ends in the block the call continues in. Empty when the module must
/// be declined, with the reason recorded.
std::string sampledFootprintResidency(Pass& pass, ResidencySite& site, const RawCall& call, DxilOp operation,
                                      const Binding& texture, const ResidencyViewWords& view);

}  // namespace orq::ddi::mip
