// Residency of tiled resources computed by the shader: the tiles a load
// touches are looked up in the resource's residency map, and the status the
// shader tests reads 1 when one of them is not mapped, 0 when all are. The
// load itself stays the host's; only a level the view's minimum-LOD clamp
// hides is moved out of the resource.
#include "driver/dxil/passes/mip-metadata-residency.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-internal.h"

namespace orq::ddi::mip {
namespace {

using detail::startsWith;

// A root descriptor whose buffer is not tiled has this offset.
constexpr std::string_view kUntiledRootOffset = "-1";

// Where a texture load's and a buffer load's operands sit (a raw buffer
// load's as a typed one's, then its mask).
const std::size_t kLoadResource = operandPosition(DxilOp::TextureLoad, OperandRole::resource);
const std::size_t kLoadMip = operandPosition(DxilOp::TextureLoad, OperandRole::mip);
const std::size_t kLoadSample = operandPosition(DxilOp::TextureLoad, OperandRole::sampleIndex);
// The texel and offset positions each start a run. The load path reads the y coordinate and y
// offset one place further on and the slice two places on, and its operand check walks from the
// first texel to the second offset.
const std::size_t kLoadTexel = operandPosition(DxilOp::TextureLoad, OperandRole::texel);
const std::size_t kLoadOffset = operandPosition(DxilOp::TextureLoad, OperandRole::offset);
const std::size_t kBufferResource = operandPosition(DxilOp::BufferLoad, OperandRole::resource);
const std::size_t kBufferIndex = operandPosition(DxilOp::BufferLoad, OperandRole::index);
const std::size_t kBufferWithin = operandPosition(DxilOp::BufferLoad, OperandRole::elementOffset);
const std::size_t kRawBufferMask = operandPosition(DxilOp::RawBufferLoad, OperandRole::mask);

// Asked twice in `residency`, once to admit the call and once to pick the footprint path, so an
// operation added here must also be handled by `sampledFootprintResidency`.
bool isSampleOrGather(DxilOp operation) {
  return isSampleOperation(operation) || operation == DxilOp::TextureGather ||
         operation == DxilOp::TextureGatherCmp || operation == DxilOp::TextureGatherRaw;
}

// The view-record words at byte k of the descriptor's record, or at -1
// outside its range.
ValueName viewWords(Pass& pass, SiteEmitter& emit, const MetadataAccess& record, std::uint32_t k,
                    std::uint32_t mask) {
  char digits[24];
  ValueName at = emit.binary("add", "i32", record.byteOffset, writeDecimal(k, digits));
  return loadDescriptorMetadata(pass, emit, record, emit.select(record.inRange, "i32", at, "-1"), mask);
}

// `handle` is a complete operand with its type, as it stands in the call's argument list, while
// `level` is a bare value that gets its `i32` here.
ValueName textureDimensions(Pass& pass, SiteEmitter& emit, std::string_view handle, std::string_view level) {
  pass.declare(DxilOp::GetDimensions, "");
  return emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "",
                           {handle, "i32 " + std::string(level)}));
}

// The callers read 0 as the width or a buffer's size, 1 as the height, 2 as the slice count and 3
// as the sample count.
ValueName dimension(SiteEmitter& emit, std::string_view dimensions, std::uint32_t i) {
  return emit.extract("%dx.types.Dimensions", dimensions, i);
}

}  // namespace

// True when the lookup is enabled and the tile lies beyond the map or its
// byte is 0.
ValueName ResidencySite::lookupResidencyByte(std::string_view tile, std::string_view enabled) {
  // The compare comes before the truncation below. A buffer's tile number can exceed 32 bits, and
  // tile 4294967301 cut down first would pass as tile 5.
  ValueName inMap = emit.compare("ult", "i64", tile, emit.cast("zext", "i32", tileCount, "i64"));
  ValueName ok = emit.binary("and", "i1", enabled, inMap);
  ValueName index = emit.cast("trunc", "i64", tile, "i32");
  char digits[24];
  // The map packs one byte per tile, four to a word. Tile 6 reads the word 4 bytes into the tile
  // bytes, then shifts it by (6 & 3) * 8 = 16 to bring its own byte down.
  ValueName word = emit.binary("add", "i32", emit.binary("and", "i32", index, "-4"),
                               writeDecimal(kResidencyTileBytesOffset, digits));
  ValueName packed = mapWord(emit.select(ok, "i32", word, "-1"), 1, 0);
  ValueName shift = emit.binary("shl", "i32", emit.binary("and", "i32", index, "3"), "3");
  ValueName byte = emit.binary("and", "i32", emit.binary("lshr", "i32", packed, shift), "255");
  ValueName unmapped = emit.compare("eq", "i32", byte, "0");
  ValueName outside = emit.binary("xor", "i1", ok, "true");
  // Masking with `enabled` last makes a disabled lookup report nothing missing, whatever the word
  // read at -1 holds. Callers rely on this to or several lookups together.
  return emit.binary("and", "i1", enabled, emit.binary("or", "i1", outside, unmapped));
}

// Takes a mip and first slice counted in the resource, and texel coordinates within that mip. The
// tile is slices * tiles per slice + the mip entry's first tile + the position in the mip. With
// 128x128 tiles, 4 tiles per row, a first tile of 16, 30 tiles per slice and slice 2, texel (300,
// 130) lies in column 2 of row 1, so its tile is 60 + 16 + 6 = 82.
ValueName ResidencySite::lookupTextureResidency(std::string_view mip, std::string_view firstSlice,
                                                std::string_view slice, std::string_view x,
                                                std::string_view y, std::string_view enabled) {
  // The map's offsets and sizes are written in place: every site takes
  // them. Each number of one expression has its own digits.
  char digits[24], bytes[24], entries[24];
  ValueName header =
      loadDescriptorMetadata(pass, emit, map, writeDecimal(loadOffsetOf(kResidencyTileWidth), digits), 15);
  ValueName standardMips = extractMetadataWord(emit, header, componentOf(kResidencyStandardMips));
  ValueName packed = emit.compare("uge", "i32", mip, standardMips);
  // The mips from the standard count on share one entry, stored right after the standard ones:
  // with 5 standard mips, mip 7 reads entry 5.
  ValueName entryMip = emit.select(packed, "i32", standardMips, mip);
  // A mip past the map's entries (a map and a view that disagree) reads
  // no entry, not the tile bytes or what lies beyond them, and counts as
  // not mapped.
  ValueName entryInMap = emit.compare("ult", "i32", entryMip, writeDecimal(kResidencyMipEntryCount, digits));
  ValueName entryOffset = emit.binary(
      "add", "i32", emit.binary("mul", "i32", entryMip, writeDecimal(kResidencyMipEntryBytes, bytes)),
      writeDecimal(kResidencyMipEntriesOffset, entries));
  ValueName readsEntry = emit.binary("and", "i1", enabled, entryInMap);
  ValueName entry =
      loadDescriptorMetadata(pass, emit, map, emit.select(readsEntry, "i32", entryOffset, "-1"), 15);
  // A map that gives a tile size of 0 divides by 1, like a disabled lookup.
  auto tiles = [&](std::string_view coordinate, std::uint32_t sizeWord) {
    ValueName size = extractMetadataWord(emit, header, sizeWord);
    // An integer division by zero is undefined in LLVM IR even when its result goes unused, so the
    // divisor itself is replaced; masking the final answer would not be enough.
    ValueName usable = emit.binary("and", "i1", enabled, emit.compare("ne", "i32", size, "0"));
    return emit.binary("udiv", "i32", coordinate, emit.select(usable, "i32", size, "1"));
  };
  const ValueName tileX = tiles(x, componentOf(kResidencyTileWidth));
  const ValueName tileY = tiles(y, componentOf(kResidencyTileHeight));
  ValueName perSlice = mapWord(writeDecimal(byteOffsetOf(kResidencyTilesPerSlice), digits), 1, 0);
  ValueName base = emit.binary("mul", "i32", emit.binary("add", "i32", firstSlice, slice), perSlice);
  ValueName inMip = emit.binary(
      "add", "i32", emit.binary("mul", "i32", tileY, extractMetadataWord(emit, entry, kResidencyTilesPerRow)),
      tileX);
  // Inside the packed tail the texel position does not matter: the lookup tests the entry's first
  // tile for every coordinate.
  ValueName within = emit.select(packed, "i32", "0", inMip);
  ValueName tile =
      emit.binary("add", "i32", base,
                  emit.binary("add", "i32", extractMetadataWord(emit, entry, kResidencyFirstTile), within));
  const ValueName unmapped = lookupResidencyByte(emit.cast("zext", "i32", tile, "i64"), enabled);
  // Needed beside the byte lookup: with its entry not read, the tile number computed above means
  // nothing and could fall on a mapped tile.
  ValueName pastEntries = emit.binary("and", "i1", enabled, emit.binary("xor", "i1", entryInMap, "true"));
  return emit.binary("or", "i1", unmapped, pastEntries);
}

// Builds the status for one load, sample or gather and rewrites the lines that extract it. The
// steps are to check the status uses, find the residency map, work out which tiles the access
// touches, and turn "any missing" into 1 or 0. It returns `done` when the load's own line is
// replaced here, and `pass` when the load is left to later handling. Every decline comes before
// the first line replacement is written.
Section Pass::residency(const RawCall& call, DxilOp operation) {
  const SparseLoadUse& use = sparseLoads.at(lineIndex);
  const std::vector<std::string_view>& a = call.args;
  const Binding* binding = bindingOf(a[kHandleArgument]);
  // The status test of this call is already rewritten to read an emulated
  // status: a native one would be misread.
  if (!binding) return declined("a status-reading call's handle is not created in a form the pass reads");
  const Resource& res = binding->resource;
  bool textureLoad = operation == DxilOp::TextureLoad;
  bool bufferLoad = operation == DxilOp::BufferLoad || operation == DxilOp::RawBufferLoad;
  if (!textureLoad && !bufferLoad && !isSampleOrGather(operation))
    return declined("a status-reading call is no load, sample or gather");
  // Collects the result names in the order of `statusLines`, so index k pairs a name with its line
  // in the replacements below. One line that extracts something else makes the whole call decline.
  auto statusValues = [&](std::vector<std::string>& values) {
    for (std::uint64_t line : use.statusLines) {
      std::string value;
      std::uint32_t component = 0;
      if (!rawExtract(model.lines[line], call, value, component) || component != kStatusComponent)
        return false;
      values.push_back(std::move(value));
    }
    return true;
  };
  std::vector<std::string> statuses;
  if (!statusValues(statuses)) return declined("a status use is not an extract of the status");
  if (isKind(res.kind, {ResourceKind::texture1D, ResourceKind::texture3D, ResourceKind::texture1DArray})) {
    // Resources of these shapes are never tiled.
    for (std::size_t k = 0; k < statuses.size(); ++k)
      lineReplacements[use.statusLines[k]] = "  " + statuses[k] + " = or i32 0, 0";
    takeSite();
    return Section::pass;
  }
  const MipDescriptorRange* range = findDescriptorRange(*binding);
  if (!range || range->residency != 1 || range->stride != kFullRecordBytes)
    return declined("a status-reading resource has no descriptor range with residency records");
  const std::uint32_t p = range->parameter;
  // Computed in 64 bits because both the first and the last register of this parameter's block
  // must fit in 32. Without the check `firstMap` could wrap and land on another parameter's maps.
  if (std::uint64_t(p) * kResidencyRegistersPerTable + (kResidencyRegistersPerTable - 1) > 0xFFFFFFFFu)
    return declined("a root-parameter index puts its residency maps past the last register");
  const std::uint32_t firstMap = p * kResidencyRegistersPerTable;

  // The residency code and then the load itself are appended to this one text, so the status is
  // computed ahead of the load.
  std::string text;
  const std::string prefix = sitePrefix(".residency.");
  reserveSiteText(text);
  SiteEmitter emit(prefix, text);
  // The map handle and tile count start empty. Both branches below must set `site.map.handle`
  // before the tile count is read through it, and the count must be set before any lookup.
  ResidencySite site{*this, emit, {}, {}};
  bool root = range->rootDescriptor == 1;
  MetadataAccess record;
  // The site's values are its own names, held inline rather than each in a
  // string of its own.
  ValueName l0, l16, l32, tiled, rootOffset;
  // The block that control leaves when the root descriptor is not tiled; the phi at the join needs
  // its label.
  std::string rootBlock;
  if (!root) {
    if (!openDescriptorMetadata(*this, emit, *binding, *range, record))
      return declined("no SRV range id is left for a metadata buffer");
    l0 = viewWords(*this, emit, record, 0, 15);
    l16 = viewWords(*this, emit, record, loadOffsetOf(kMostDetailedMip), 15);
    l32 = viewWords(*this, emit, record, loadOffsetOf(kFirstArraySlice), 3);
    tiled = site.emit.binary("and", "i32", extractMetadataWord(emit, l32, componentOf(kSparse)), "1");
    tiled = emit.compare("ne", "i32", tiled, "0");
    // Sites under the same root parameter share one range id; a new one is taken only for the
    // first of them.
    auto id = residencyRanges.find(p);
    if (id == residencyRanges.end()) {
      if (nextSrvId == kNoId) return declined("no SRV range id is left for a residency map");
      id = residencyRanges.emplace(p, nextSrvId++).first;
    }
    // A descriptor that is not tiled, or a slot past the table's registers,
    // reads the map of slot 0.
    ValueName inTable = emit.compare("ult", "i32", record.recordIndex, decimal(kResidencyRegistersPerTable));
    ValueName slot =
        emit.select(site.emit.binary("and", "i1", tiled, inTable), "i32", record.recordIndex, "0");
    DriverBinding maps;
    maps.id = id->second;
    maps.space = kResidencySpace;
    maps.lower = firstMap;
    maps.upper = firstMap + (kResidencyRegistersPerTable - 1);
    // The index is an absolute register, not one relative to `lower`: if a table had 1024
    // registers, slot 3 of parameter 2 would be 2048 + 3 = 2051.
    maps.index = site.emit.binary("add", "i32", slot, decimal(firstMap));
    // The slot comes from a record index known only at run time, which may differ between lanes.
    maps.nonUniform = true;
    site.map.handle = driverResourceHandle(*this, emit, maps);
  } else {
    // The block of the line must be known as well, because this path splits it and the phi has to
    // name where control came from.
    bool rawOrStructured = isKind(res.kind, {ResourceKind::rawBuffer, ResourceKind::structuredBuffer});
    auto block = blockOfLine.find(lineIndex);
    if (!bufferLoad || !rawOrStructured || block == blockOfLine.end())
      return declined(
          "a root descriptor's status is read by a call other than a raw or structured buffer load");
    // Both ids are checked before either is taken, and the two maps are filled together, so
    // finding the parameter in `rootMapRanges` means its offset range exists too.
    if (!rootMapRanges.count(p)) {
      if (nextSrvId == kNoId || nextCbvId == kNoId)
        return declined("no range id is left for a root descriptor's residency map");
      rootMapRanges[p] = nextSrvId++;
      rootOffsetRanges[p] = nextCbvId++;
    }
    DriverBinding offsets;
    offsets.cls = ResourceClass::cbuffer;
    offsets.id = rootOffsetRanges[p];
    offsets.space = kRootResidencySpace;
    offsets.lower = offsets.upper = p;
    offsets.index = decimal(p);
    offsets.kind = ResourceKind::cbuffer;
    offsets.properties = 8;  // the offset's two words
    // The map keeps the offset's space and register. They do not collide, since constant buffers
    // and shader resources have separate register sets.
    DriverBinding map = offsets;
    map.cls = ResourceClass::srv;
    map.id = rootMapRanges[p];
    map.kind = ResourceKind::rawBuffer;
    map.properties = 0;
    ValueName offsetHandle = driverResourceHandle(*this, emit, offsets);
    site.map.handle = driverResourceHandle(*this, emit, map);
    declare(DxilOp::CBufferLoadLegacy, "i32");
    ValueName row = emit(dxilCallText(DxilOp::CBufferLoadLegacy, "i32", "%dx.types.CBufRet.i32", "",
                                      {"%dx.types.Handle " + offsetHandle, "i32 0"}));
    ValueName low =
        site.emit.cast("zext", "i32", emit({"extractvalue %dx.types.CBufRet.i32 ", row, ", 0"}), "i64");
    ValueName high =
        site.emit.cast("zext", "i32", emit({"extractvalue %dx.types.CBufRet.i32 ", row, ", 1"}), "i64");
    // Both halves are zero-extended, so a low word with its top bit set cannot spill into the high
    // one: low 0x10 and high 1 give 0x100000010.
    rootOffset = site.emit.binary("or", "i64", low, site.emit.binary("shl", "i64", high, "32"));
    tiled = emit.compare("ne", "i64", rootOffset, kUntiledRootOffset);
    // An earlier site in the same block may already have split it. Control then arrives from that
    // site's join block, and a phi naming the original label would be invalid IR.
    auto relabelled = blockExitLabels.find(block->second);
    rootBlock = relabelled != blockExitLabels.end() ? relabelled->second : block->second.second;
    emit.line(concat(
        {"  br i1 ", tiled, ", label ", emit.label("root.active"), ", label ", emit.label("root.join")}));
    emit.beginBlock("root.active");
  }
  // For a root descriptor this read already sits in `root.active`, so it runs only when the buffer
  // is tiled.
  site.tileCount = site.mapWord(decimal(byteOffsetOf(kResidencyTileCount)), 1, 0);

  ValueName notResident = "false";
  // The load's mip level, when the section moves it out of a hidden level.
  ValueName movedLevel;
  const bool sampled = isSampleOrGather(operation);
  if (sampled) {
    const std::string footprint =
        sampledFootprintResidency(*this, site, call, operation, *binding, {l0, l16, l32, tiled});
    // An empty footprint is the helper's way to decline.
    if (footprint.empty()) return Section::decline;
    notResident = ValueName(footprint);
  } else if (textureLoad) {
    bool multisampled = isMultisample(res.kind);
    bool array = isKind(res.kind, {ResourceKind::texture2DArray, ResourceKind::texture2DMSArray});
    if (!isKind(res.kind, {ResourceKind::texture2D, ResourceKind::texture2DMS, ResourceKind::texture2DArray,
                           ResourceKind::texture2DMSArray}) ||
        a.size() != dxilArgumentCount(DxilOp::TextureLoad))
      return declined("a status-reading texture load is not of a 2D texture's form");
    // Covers three texel coordinates and two offsets. An `undef` offset is accepted here and read
    // as 0 further down.
    for (std::size_t k = kLoadTexel; k <= kLoadOffset + 1; ++k)
      if (operandValue(a[k], "i32").empty()) return declined("a texture load's coordinate is no i32");
    ValueName count = extractMetadataWord(emit, l0, kViewVisibleMips);
    ValueName level = "0";
    ValueName valid = tiled;
    // Writable and multisampled textures skip this: they have no mip to choose and stay at level
    // 0, with the load's operands unchanged.
    if (!res.isUAV && !multisampled) {
      std::string_view requested = operandValue(a[kLoadMip], "i32");
      if (requested.empty() || requested == "undef")
        return declined("a texture load's mip level is no i32 value");
      ValueName clamp = emit.cast("bitcast", "i32", extractMetadataWord(emit, l0, kViewMinLodClamp), "float");
      level = clampMipLevel(emit, clamp, count, requested);
      movedLevel = level;
      // The compare is unsigned, so a level of -1 reads as 4294967295 and fails too. Such a load
      // counts as resident, as it touches no tile.
      valid = site.emit.binary("and", "i1", valid, emit.compare("ult", "i32", level, count));
    }
    // The size query gets level 0 when the real level is not usable, so it never names a mip the
    // view lacks. A multisampled texture takes no level at all.
    const ValueName dimensionLevel = multisampled ? "undef"
                                     : res.isUAV  ? "0"
                                                  : emit.select(valid, "i32", level, "0");
    ValueName dims = textureDimensions(*this, emit, a[kLoadResource], dimensionLevel);
    // The load counts mips from the view's first one, the map from the resource's: level 1 of a
    // view that starts at mip 2 is mip 3.
    ValueName mip =
        site.emit.binary("add", "i32", extractMetadataWord(emit, l16, componentOf(kMostDetailedMip)), level);
    ValueName firstSlice = extractMetadataWord(emit, l32, componentOf(kFirstArraySlice));
    // A negative sum wraps to a large unsigned number, so the bounds check below rejects it
    // without a test of its own: 1 with offset -3 becomes 4294967294.
    auto offsetCoordinate = [&](std::size_t coordinate, std::size_t offset) {
      std::string_view by = operandValue(a[offset], "i32");
      return site.emit.binary("add", "i32", operandValue(a[coordinate], "i32"), by == "undef" ? "0" : by);
    };
    const ValueName x = offsetCoordinate(kLoadTexel, kLoadOffset);
    const ValueName y = offsetCoordinate(kLoadTexel + 1, kLoadOffset + 1);
    const ValueName slice(array ? operandValue(a[kLoadTexel + 2], "i32") : std::string_view("0"));
    const ValueName insideX = emit.compare("ult", "i32", x, dimension(emit, dims, 0));
    ValueName inside =
        site.emit.binary("and", "i1", insideX, emit.compare("ult", "i32", y, dimension(emit, dims, 1)));
    valid = site.emit.binary("and", "i1", valid, inside);
    // The slice is still relative to the view here, matching the size queried through the view.
    // The lookup adds the view's first slice afterwards.
    if (array)
      valid =
          site.emit.binary("and", "i1", valid, emit.compare("ult", "i32", slice, dimension(emit, dims, 2)));
    if (multisampled)
      valid = site.emit.binary(
          "and", "i1", valid,
          emit.compare("ult", "i32", operandValue(a[kLoadSample], "i32"), dimension(emit, dims, 3)));
    notResident = site.lookupTextureResidency(mip, firstSlice, slice, x, y, valid);
  } else {
    bool raw = res.kind == numberOf(ResourceKind::rawBuffer);
    bool structured = res.kind == numberOf(ResourceKind::structuredBuffer);
    bool typed = res.kind == numberOf(ResourceKind::typedBuffer);
    bool rawLoad = operation == DxilOp::RawBufferLoad;
    if ((!raw && !structured && !typed) ||
        a.size() != dxilArgumentCount(rawLoad ? DxilOp::RawBufferLoad : DxilOp::BufferLoad) ||
        operandValue(a[kBufferIndex], "i32").empty())
      return declined("a status-reading buffer load is not of a buffer load's form");
    std::string index(operandValue(a[kBufferIndex], "i32"));
    std::string base, stride, elements;
    // A root descriptor has no view record, so the base comes from the offset buffer and the
    // stride from the shader's declaration. `elements` stays empty and must not be used on this
    // path.
    if (root) {
      base = rootOffset;
      if (structured && res.structureStride == 0)
        return declined("a structured buffer on a root descriptor has no stride");
      stride = raw ? "1" : decimal(res.structureStride);
    } else {
      stride = extractMetadataWord(emit, l16, componentOf(kBufferStride));
      ValueName low =
          site.emit.cast("zext", "i32", extractMetadataWord(emit, l16, componentOf(kBufferOffsetLow)), "i64");
      ValueName high = site.emit.cast("zext", "i32",
                                      extractMetadataWord(emit, l16, componentOf(kBufferOffsetHigh)), "i64");
      base = site.emit.binary("or", "i64", low, site.emit.binary("shl", "i64", high, "32"));
      // For a raw buffer this is a size in bytes, for the others a number of elements; the checks
      // below use it accordingly.
      elements = dimension(emit, textureDimensions(*this, emit, a[kBufferResource], "undef"), 0);
    }
    std::string element, within = "0";
    if (raw) {
      element = site.emit.cast("zext", "i32", index, "i64");
    } else {
      // Widened before the multiplication: index 0x10000000 with stride 16 is byte 4294967296,
      // which would wrap to 0 in 32 bits.
      const ValueName wideIndex = site.emit.cast("zext", "i32", index, "i64");
      element = site.emit.binary("mul", "i64", wideIndex, site.emit.cast("zext", "i32", stride, "i64"));
      if (structured && !isUndefOperand(a[kBufferWithin], "i32") &&
          !operandValue(a[kBufferWithin], "i32").empty())
        within = site.emit.cast("zext", "i32", operandValue(a[kBufferWithin], "i32"), "i64");
    }
    ValueName address = site.emit.binary("add", "i64", base, site.emit.binary("add", "i64", element, within));
    // On a root descriptor no size is known to test against, and being in `root.active` already
    // means the buffer is tiled.
    std::string valid =
        root ? "true" : site.emit.binary("and", "i1", tiled, emit.compare("ult", "i32", index, elements));
    auto tileOf = [&](std::string_view byte) {
      return site.emit.binary("lshr", "i64", byte, decimal(kResidencyBufferTileShift));
    };
    // A typed element is tested by its first and last byte, as it may cross from one tile into the
    // next: 16 bytes at address 4088 end at byte 4103.
    if (typed) {
      ValueName last =
          site.emit.binary("add", "i64", address,
                           site.emit.binary("sub", "i64", site.emit.cast("zext", "i32", stride, "i64"), "1"));
      const ValueName firstMissing = site.lookupResidencyByte(tileOf(address), valid);
      notResident = site.emit.binary("or", "i1", firstMissing, site.lookupResidencyByte(tileOf(last), valid));
    } else {
      std::uint32_t mask = use.usedComponents;
      // A raw load names its components in its mask operand, which replaces the used components as
      // the set to test.
      if (rawLoad && (!value8(a[kRawBufferMask], mask) || mask == 0 || mask > 15))
        return declined("a raw buffer load's component mask is no constant from 1 to 15");
      if (mask == 0) return declined("a buffer load reads only its status");
      std::uint32_t size = call.type.ends_with("16") ? 2 : call.type.ends_with("64") ? 8 : 4;
      // Components are tested one by one, so one that is not read or lies out of bounds cannot
      // mark the load as missing. With 4-byte components and mask 5, bytes 0 to 3 and 8 to 11 are
      // tested.
      for (std::uint32_t j = 0; j < 4; ++j) {
        if (!(mask & 1u << j)) continue;
        ValueName first = site.emit.binary("add", "i64", address, decimal(j * size));
        ValueName last = site.emit.binary("add", "i64", first, decimal(size - 1));
        // The end is exclusive and counted from the element's start: offset 12, component 1 and
        // size 4 give 20, which a stride of 16 rejects although component 0, ending at 16, passes.
        ValueName end = site.emit.binary("add", "i64", within, decimal(j * size + size));
        std::string inside = "true";
        if (structured) {
          inside = emit.compare("ule", "i64", end, site.emit.cast("zext", "i32", stride, "i64"));
        } else if (!root) {
          // Raw loads add the byte index, since their limit is the whole buffer and not one
          // element.
          const ValueName reach = site.emit.binary("add", "i64", element, end);
          inside = emit.compare("ule", "i64", reach, site.emit.cast("zext", "i32", elements, "i64"));
        }
        ValueName enabled = site.emit.binary("and", "i1", valid, inside);
        notResident =
            site.emit.binary("or", "i1", notResident, site.lookupResidencyByte(tileOf(first), enabled));
        notResident =
            site.emit.binary("or", "i1", notResident, site.lookupResidencyByte(tileOf(last), enabled));
      }
    }
  }

  if (root) {
    emit.line("  br label " + emit.label("root.join"));
    emit.beginBlock("root.join");
    // The untiled route contributes false, so its status is 0. Naming `root.active` as the other
    // source holds only while the lookups between open no block of their own.
    notResident =
        emit({"phi i1 [ false, ", rootBlock, " ], [ ", notResident, ", ", emit.label("root.active"), " ]"});
    // Records the new exit of the original block, which a later root descriptor site in it needs
    // for its own phi.
    blockExitLabels[blockOfLine.at(lineIndex)] = emit.label("root.join");
  }
  ValueName status = emit.cast("zext", "i1", notResident, "i32");
  for (std::size_t k = 0; k < statuses.size(); ++k)
    lineReplacements[use.statusLines[k]] = concat({"  ", statuses[k], " = or i32 ", status, ", 0"});
  bool typedContinues = res.kind == numberOf(ResourceKind::typedBuffer) && features.typedBuffer;
  // These calls still need their own line handled, so the residency code is handed on in
  // `carriedSiteText` and the load is not rendered here.
  if (sampled || (!textureLoad && typedContinues)) {
    carriedSiteText = std::move(text);
    return Section::pass;
  }
  if (movedLevel.empty()) {
    text.append(rawRender(call, a, call.result, true));
  } else {
    // The operand list holds views, so the new mip operand is kept in the member `siteOperand`,
    // which must stay unchanged until the call is rendered.
    std::vector<std::string_view>& operands = siteOperands;
    operands.assign(a.begin(), a.end());
    siteOperand.assign("i32 ").append(movedLevel);
    operands[kLoadMip] = siteOperand;
    text.append(rawRender(call, operands, call.result, true));
  }
  replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
