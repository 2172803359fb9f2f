// Wave and quad operations on doubles carried as the i64 of their binary64
// bit pattern, written onto the i32 overloads of the wave intrinsics as
// straight-line integer IR. Lane masks are i32 words, lane 32j + b at bit b
// of word j, as the ballot and the match return them.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/passes/dxil-double-conversions.h"

namespace orq::ddi {

/// The lanes of one mask word: a wave of at most this many lanes takes the
/// one-word code.
inline constexpr unsigned kWaveWordLanes = 32;
/// The widest wave the scans and the match serve, the widest D3D12 wave:
/// the four words of a ballot or match mask.
inline constexpr unsigned kDoubleWaveMaxLanes = 128;

/// The mask words a wave of `lanes` lanes needs (1 to 4).
inline unsigned waveMaskWords(unsigned lanes) {
  return (lanes + kWaveWordLanes - 1) / kWaveWordLanes;
}

/// The low and high i32 halves of a 64-bit pattern.
template <typename Emitter>
std::pair<std::string, std::string> splitDoubleBits(const Emitter& emitter, const std::string& value) {
  std::string lo = emitter("lo", cast("trunc", "i64", value, "i32"));
  std::string shifted = emitter("shifted", binary("lshr", "i64", value, "32"));
  std::string hi = emitter("hi", cast("trunc", "i64", shifted, "i32"));
  return {lo, hi};
}

/// One cross-lane read of a double as two i32 reads of the operation (its
/// i32 overload); suffix is "" or ", " and the call's further argument. The
/// source lane's pattern comes back unchanged.
template <typename Emitter>
std::string emitDoubleWaveMove(const Emitter& emitter, const std::string& value, DxilOp op,
                               const std::string& suffix) {
  auto [lo, hi] = splitDoubleBits(integerEmitter(emitter, "split."), value);
  const std::string head = concat({"call i32 ", dxilCallee(op, "i32"), "(", opcodeOperand(op), ", i32 "});
  std::string low = emitter("low", concat({head, lo, suffix, ")"}));
  std::string high = emitter("high", concat({head, hi, suffix, ")"}));
  std::string lowWide = emitter("lowWide", cast("zext", "i32", low, "i64"));
  std::string highWide = emitter("highWide", cast("zext", "i32", high, "i64"));
  std::string shifted = emitter("shifted", binary("shl", "i64", highWide, "32"));
  return emitter("bits", binary("or", "i64", lowWide, shifted));
}

/// A key per lane that two lanes share exactly when their doubles compare
/// equal: both zeros give 0, a NaN gives the quiet NaN or its lane index,
/// equal to no other lane's key.
template <typename Emitter>
std::string emitDoubleWaveKey(const Emitter& emitter, const std::string& value) {
  std::string magnitude = emitter("magnitude", binary("and", "i64", value, double_detail::kMagnitudeMask));
  std::string zero = emitter("zero", compare("eq", "i64", magnitude, "0"));
  std::string nan = emitter("nan", compare("ugt", "i64", magnitude, double_detail::kInfinity));
  std::string canonical = emitter("canonical", select(zero, "i64", "0", value));
  std::string lane = emitter("lane", dxilCallText(DxilOp::WaveGetLaneIndex, "", "i32", "", {}));
  std::string wide = emitter("wide", cast("zext", "i32", lane, "i64"));
  std::string unique = emitter("unique", binary("or", "i64", wide, "9221120237041090560"));
  return emitter("key", select(nan, "i64", unique, canonical));
}

/// The index of the set bit of the i32 mask that has rank set bits below it
/// (31 when the rank is at or above the mask's population). A binary search
/// over halves; the module must declare @dx.op.unaryBits.i32.
template <typename Emitter>
std::string waveLaneForRank(const Emitter& emitter, const std::string& mask, const std::string& rank) {
  static constexpr unsigned kWidths[] = {16, 8, 4, 2, 1};
  const std::string countBits = concat(
      {"call i32 ", dxilCallee(DxilOp::Countbits, "i32"), "(", opcodeOperand(DxilOp::Countbits), ", i32 "});
  std::string currentMask = mask, currentRank = rank, lane = "0";
  for (unsigned w : kWidths) {
    const std::string n = softfloat_detail::dec(w);
    std::string low =
        emitter("low" + n, binary("and", "i32", currentMask, softfloat_detail::dec((1u << w) - 1)));
    std::string count = emitter("count" + n, concat({countBits, low, ")"}));
    std::string upper = emitter("upper" + n, compare("uge", "i32", currentRank, count));
    std::string high = emitter("high" + n, binary("lshr", "i32", currentMask, n));
    std::string remaining = emitter("remaining" + n, binary("sub", "i32", currentRank, count));
    currentMask = emitter("mask" + n, select(upper, "i32", high, low));
    currentRank = emitter("index" + n, select(upper, "i32", remaining, currentRank));
    std::string offset = emitter("offset" + n, select(upper, "i32", n, "0"));
    lane = emitter("lane" + n, binary("add", "i32", lane, offset));
  }
  return lane;
}

/// The lanes taking part in a scan, as the scan's lane searches read them.
/// One word: the mask alone. Wider waves: the mask's words, the set bits in
/// the words below each one (below[0] is "0") and in all of them.
struct WaveLaneGroup {
  std::vector<std::string> words;
  std::vector<std::string> below;
  std::string count;
};

/// The lane index of the set bit of the group that has rank set bits below
/// it. Over several words the word is chosen first, by the set bits below
/// each (a later word wins, so empty words are passed over), and the search
/// of one word finds the bit inside it.
template <typename Emitter>
std::string waveLaneForRank(const Emitter& emitter, const WaveLaneGroup& group, const std::string& rank) {
  if (group.words.size() == 1) return waveLaneForRank(emitter, group.words[0], rank);
  std::string word = group.words[0], base = "0", first = "0";
  for (size_t j = 1; j < group.words.size(); ++j) {
    const std::string n = softfloat_detail::dec(j);
    std::string inWord = emitter("inWord" + n, compare("uge", "i32", rank, group.below[j]));
    word = emitter("word" + n, select(inWord, "i32", group.words[j], word));
    base = emitter("base" + n, select(inWord, "i32", group.below[j], base));
    first = emitter("firstLane" + n, select(inWord, "i32", softfloat_detail::dec(j * kWaveWordLanes), first));
  }
  std::string within = emitter("within", binary("sub", "i32", rank, base));
  std::string inner = waveLaneForRank(emitter, word, within);
  return emitter("lane", binary("add", "i32", first, inner));
}

/// The participating lanes of a scan and this lane's place among them.
struct WaveRanks {
  WaveLaneGroup group;
  std::string lane;  // i32: the lane's index
  std::string rank;  // i32: group lanes below this lane
};

/// The group (the active lanes, and the mask's words when given) and the
/// lane's rank in it, for waves of up to `lanes` lanes.
template <typename Emitter>
WaveRanks emitWaveRanks(const Emitter& emitter, const std::vector<std::string>& mask, unsigned lanes) {
  WaveRanks r;
  WaveLaneGroup& g = r.group;
  std::string ballot =
      emitter("ballot", dxilCallText(DxilOp::WaveActiveBallot, "", "%dx.types.fouri32", "", {"i1 true"}));
  const auto countBits = [&](const std::string& name, const std::string& bits) {
    return emitter(name, dxilCallText(DxilOp::Countbits, "i32", "i32", "", {"i32 " + bits}));
  };
  if (lanes <= kWaveWordLanes) {
    std::string group = emitter("active", concat({"extractvalue %dx.types.fouri32 ", ballot, ", 0"}));
    if (!mask.empty()) group = emitter("group", binary("and", "i32", group, mask[0]));
    r.lane = emitter("lane", dxilCallText(DxilOp::WaveGetLaneIndex, "", "i32", "", {}));
    std::string laneBit = emitter("laneBit", binary("shl", "i32", "1", r.lane));
    std::string before = emitter("before", binary("sub", "i32", laneBit, "1"));
    std::string preceding = emitter("preceding", binary("and", "i32", group, before));
    r.rank = countBits("rank", preceding);
    g.count = countBits("count", group);
    g.words = {group};
    g.below = {"0"};
    return r;
  }
  const unsigned words = waveMaskWords(lanes);
  std::string running = "0";
  for (unsigned j = 0; j < words; ++j) {
    const std::string n = softfloat_detail::dec(j);
    std::string word = emitter("active" + n, concat({"extractvalue %dx.types.fouri32 ", ballot, ", ", n}));
    if (!mask.empty()) word = emitter("group" + n, binary("and", "i32", word, mask[j]));
    std::string bits = countBits("count" + n, word);
    g.words.push_back(word);
    g.below.push_back(running);
    running = j == 0 ? bits
                     : emitter(j + 1 == words ? "count" : "below" + softfloat_detail::dec(j + 1),
                               binary("add", "i32", running, bits));
  }
  g.count = running;
  // The lane's bit within its word: the shift stays below 32 for every lane.
  r.lane = emitter("lane", dxilCallText(DxilOp::WaveGetLaneIndex, "", "i32", "", {}));
  std::string bitIndex =
      emitter("laneBitIndex", binary("and", "i32", r.lane, softfloat_detail::dec(kWaveWordLanes - 1)));
  std::string laneBit = emitter("laneBit", binary("shl", "i32", "1", bitIndex));
  std::string before = emitter("before", binary("sub", "i32", laneBit, "1"));
  std::string own = g.words[0], ownBelow = "0";
  for (unsigned j = 1; j < words; ++j) {
    const std::string n = softfloat_detail::dec(j);
    std::string at =
        emitter("atWord" + n, compare("uge", "i32", r.lane, softfloat_detail::dec(j * kWaveWordLanes)));
    own = emitter("ownWord" + n, select(at, "i32", g.words[j], own));
    ownBelow = emitter("ownBelow" + n, select(at, "i32", g.below[j], ownBelow));
  }
  std::string preceding = emitter("preceding", binary("and", "i32", own, before));
  std::string inWord = countBits("precedingInWord", preceding);
  r.rank = emitter("rank", binary("add", "i32", ownBelow, inWord));
  return r;
}

/// Operations of emitDoubleWaveScan.
enum class DoubleWaveOperation : unsigned {
  sum = 0,
  product = 1,
  minimum = 2,
  maximum = 3
};

/// A reduction (prefix false) or exclusive prefix (true) of the lanes'
/// doubles over the active lanes (and the four i32 words of a lane mask when
/// given), in rank order, every combination rounded once, for waves of up to
/// `lanes` lanes. Each step reads the value of the lane twice as many ranks
/// below as the step before, so a wider wave takes one step more per
/// doubling, and its lane masks take a word each: waves of at most 32 lanes
/// keep the shorter one-word code. The module must declare
/// waveActiveBallot, waveGetLaneIndex, unaryBits.i32 and waveReadLaneAt.i32.
template <typename Emitter>
std::string emitDoubleWaveScan(const Emitter& emitter, const std::string& value,
                               DoubleWaveOperation operation, bool prefix,
                               const std::vector<std::string>& mask, unsigned lanes) {
  const WaveRanks ranks = emitWaveRanks(emitter, mask, lanes);
  const std::string& lane = ranks.lane;
  const std::string& rank = ranks.rank;
  std::string acc = value;
  for (unsigned k = 1; k < std::max(lanes, kWaveWordLanes); k *= 2) {
    auto step = integerEmitter(emitter, "scan" + softfloat_detail::dec(k) + ".");
    std::string canRead = step("canRead", compare("uge", "i32", rank, softfloat_detail::dec(k)));
    std::string predecessor = step("predecessor", binary("sub", "i32", rank, softfloat_detail::dec(k)));
    std::string safeRank = step("safeRank", select(canRead, "i32", predecessor, rank));
    std::string source = waveLaneForRank(integerEmitter(step, "rank."), ranks.group, safeRank);
    std::string target = step("target", select(canRead, "i32", source, lane));
    std::string other =
        emitDoubleWaveMove(integerEmitter(step, "move."), acc, DxilOp::WaveReadLaneAt, ", i32 " + target);
    auto math = integerEmitter(step, "math.");
    std::string result;
    if (operation == DoubleWaveOperation::minimum || operation == DoubleWaveOperation::maximum) {
      const bool maximum = operation == DoubleWaveOperation::maximum;
      DoubleComparison c = emitDoubleComparison(math, other, acc);
      std::string ordered =
          math("ordered", select(c.keyLess, "i64", maximum ? acc : other, maximum ? other : acc));
      std::string bSelected = math("bSelected", select(c.bNaN, "i64", other, ordered));
      result = math("result", select(c.aNaN, "i64", acc, bSelected));
    } else {
      IntegerFloatOperand a = decodeIntegerFloat(math, "a", other, 52, 11);
      IntegerFloatOperand b = decodeIntegerFloat(math, "b", acc, 52, 11);
      result = operation == DoubleWaveOperation::sum
                   ? emitIntegerFloatAdd(math, a, b, 52, 2047, false)
                   : emitWideFloatProduct(math, a, b, nullptr, kSoftFloatBinary64);
    }
    acc = step("accumulated", select(canRead, "i64", result, acc));
  }
  const std::string& R = prefix ? rank : ranks.group.count;
  std::string available = emitter("available", compare("ne", "i32", R, "0"));
  std::string targetRank = emitter("targetRank", binary("sub", "i32", R, "1"));
  std::string safeRank = emitter("safeRank", select(available, "i32", targetRank, "0"));
  std::string source = waveLaneForRank(integerEmitter(emitter, "finalRank."), ranks.group, safeRank);
  std::string target = emitter("target", select(available, "i32", source, lane));
  std::string moved =
      emitDoubleWaveMove(integerEmitter(emitter, "result."), acc, DxilOp::WaveReadLaneAt, ", i32 " + target);
  if (!prefix) return moved;
  const char* identity = operation == DoubleWaveOperation::product ? "4607182418800017408" : "0";
  return emitter("prefix", select(available, "i64", moved, identity));
}

}  // namespace orq::ddi
