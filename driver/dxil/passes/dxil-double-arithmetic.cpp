// The double-arithmetic pass: a walk over the module's lines that gives
// every instruction on doubles to its rule, each rule emitting integer code
// through the soft-float and wave templates and rebinding the instruction's
// result name, so that no other line changes.
#include "driver/dxil/passes/dxil-double-arithmetic.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/dxil-double-conversions.h"
#include "driver/dxil/passes/dxil-double-wave.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

constexpr std::string_view kFtz = "\"fp32-denorm-mode\"=\"ftz\"";

// Splits an operand list the way metadata tuples split.
bool splitList(std::string_view list, std::vector<std::string>& elements) {
  std::string wrapped;
  wrapped.reserve(list.size() + 3);
  wrapped.append("!{").append(list).push_back('}');
  return tuple(wrapped, elements);
}

// "double x" gives x converted.
bool doubleArgument(std::string_view argument, std::string& operand) {
  if (!startsWith(argument, "double ")) return false;
  return convertDoubleOperand(argument.substr(7), operand);
}

constexpr std::string_view kDroppedDeclarations[] = {"@dx.op.makeDouble.f64(",
                                                     "@dx.op.cbufferLoad.f64(",
                                                     "@dx.op.splitDouble.f64(",
                                                     "@dx.op.unary.f64(",
                                                     "@dx.op.binary.f64(",
                                                     "@dx.op.tertiary.f64(",
                                                     "@dx.op.bitcastI64toF64",
                                                     "@dx.op.bitcastF64toI64",
                                                     "@dx.op.legacyDoubleToFloat",
                                                     "@dx.op.legacyDoubleToSInt32",
                                                     "@dx.op.legacyDoubleToUInt32",
                                                     "@dx.op.waveReadLaneAt.f64(",
                                                     "@dx.op.waveReadLaneFirst.f64(",
                                                     "@dx.op.quadReadLaneAt.f64(",
                                                     "@dx.op.quadOp.f64(",
                                                     "@dx.op.waveActiveOp.f64(",
                                                     "@dx.op.wavePrefixOp.f64(",
                                                     "@dx.op.waveMultiPrefixOp.f64(",
                                                     "@dx.op.waveActiveAllEqual.f64(",
                                                     "@dx.op.waveMatch.f64("};

constexpr std::string_view kMovingInstructions[] = {
    "call ",          "tail call ", "ret ",           "load ",       "store ",    "alloca ",
    "getelementptr ", "bitcast ",   "addrspacecast ", "ptrtoint ",   "inttoptr ", "icmp ",
    "phi ",           "select ",    "extractvalue ",  "insertvalue "};

// Whether every entry's waves fit the one mask word of the wave scans and
// the match: true when no entry declares a wave size above it. A module
// without entries leaves the width to the host, as before.
bool entryWavesFitOneWord(const ModuleText& model) {
  const MetadataIndex metadata(model);
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries)) return true;
  for (const EntryPoint& entry : entries) {
    EntryProperties properties;
    uint32_t lanes = 0;
    if (!readEntryProperties(metadata, entry.properties, properties) ||
        !readEntryWaveLanes(metadata, properties, lanes) || lanes > kDoubleWaveMaxLanes)
      return false;
  }
  return true;
}

// The emitter of one line's rule: it names values "%" + prefix + the
// line's number + "." + name. Most lines emit nothing, so the stem is
// written at the rule's first name only, into a string the pass reuses.
class LineEmitter {
 public:
  LineEmitter(const std::string& prefix, uint64_t number, std::string& stem, std::string& body)
      : prefix_(prefix), number_(number), stem_(stem), body_(body) {}

  std::string operator()(const std::string& name, const std::string& instruction) const {
    if (stem_.empty()) {
      char digits[24];
      const auto written = std::to_chars(std::begin(digits), std::end(digits), number_);
      stem_.append("%").append(prefix_).append(digits, written.ptr).push_back('.');
    }
    return emitNamedValue(body_, stem_, name, instruction);
  }

 private:
  const std::string& prefix_;
  uint64_t number_;
  std::string& stem_;
  std::string& body_;
};

enum class Rule {
  notApplicable,
  rewritten,
  malformed
};

class DoublePass {
 public:
  explicit DoublePass(std::string_view input) : input_(input), model_(input) {
    prefix_ = uniquePrefix(input, "orq.fp64.");
  }

  bool run(std::string& out);

 private:
  using Emitter = LineEmitter;
  Emitter lineEmitter() { return Emitter(prefix_, lineNumber_, stem_, chunks_.back()); }

  bool walk();
  Rule dxopRule(const RawCall& call);
  Rule instructionRule(std::string_view result, std::string_view instruction);
  bool genericConversion(std::string_view code, size_t line);
  bool updateShaderFlags();
  void render(std::string& out) const;

  void requireDeclaration(const std::string& name, std::string declaration) {
    for (const std::string& existing : declared_) {
      if (!contains(existing, name + "(")) continue;
      // Calls written for the declaration would not verify against one of
      // another type: run() declines.
      if (functionType(existing) != functionType(declaration)) declarationConflict_ = true;
      return;
    }
    pending_.emplace(name, std::move(declaration));
  }
  // The rewritten line is its body, already in the chunk, and the binding
  // of the old result name; render() writes it in place of the line.
  Rule rebind(std::string_view result, const std::string& value) {
    if (result.empty()) return Rule::malformed;
    std::string& chunk = chunks_.back();
    chunk.append("  ").append(result).append(" = ").append(value);
    rewrites_.push_back({line_, chunks_.size() - 1, bodyStart_, chunk.size()});
    bodyStart_ = chunk.size();
    changed_ = true;
    return Rule::rewritten;
  }
  Rule rebindI64(std::string_view result, const std::string& value) {
    return rebind(result, "or i64 " + value + ", 0");
  }
  Rule replaceLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    model_.lines[line_] = std::move(text);
    changed_ = true;
    return Rule::rewritten;
  }

  std::string_view input_;
  ModuleText model_;
  std::string prefix_;
  // The name stem of the line's values, empty until its rule emits one.
  std::string stem_;
  uint64_t lineNumber_ = 0;
  // The rewritten lines' texts back to back in large chunks, each body
  // emitted in place, so that no line's text is copied or allocated on its
  // own before the output is written. A line's body starts at bodyStart_ of
  // the last chunk.
  struct Rewrite {
    size_t line, chunk, begin, end;
  };
  std::string_view rewritten(const Rewrite& rewrite) const {
    return std::string_view(chunks_[rewrite.chunk]).substr(rewrite.begin, rewrite.end - rewrite.begin);
  }
  void startBody();
  std::vector<std::string> chunks_;
  std::vector<Rewrite> rewrites_;  // in line order
  size_t bodyStart_ = 0;
  size_t line_ = 0;
  uint64_t counter_ = 0;
  bool changed_ = false;
  bool flush_ = false;
  bool fourLanes_ = false;
  bool wavesFitOneWord_ = true;
  bool declarationConflict_ = false;
  AttributeGroups ftzGroups_;
  std::vector<std::string> declared_;
  std::map<std::string, std::string> pending_;
  std::set<std::string, std::less<>> splitResults_;
  std::set<std::string, std::less<>> rowResults_;
  std::string resRetLine_, cbufRetLine_;
  bool needRawLoad_ = false, needRawStore_ = false, needRowLoad_ = false;
};

Rule DoublePass::dxopRule(const RawCall& call) {
  const Emitter emitter = lineEmitter();
  const std::string& callee = call.callee;
  const auto& args = call.args;
  uint32_t opcode = 0;
  if (args.empty() || !value32(args[0], opcode)) return Rule::notApplicable;
  std::string x;

  if (callee == "@dx.op.waveReadLaneAt.f64" || callee == "@dx.op.waveReadLaneFirst.f64" ||
      callee == "@dx.op.quadReadLaneAt.f64" || callee == "@dx.op.quadOp.f64") {
    if (call.type != "double" || args.size() < 2 || !doubleArgument(args[1], x)) return Rule::malformed;
    std::string extraText, extraType;
    if (opcode == 117 || opcode == 122 || opcode == 123) {
      if (args.size() != 3) return Rule::malformed;
      extraText = ", " + args[2];
      extraType = opcode == 123 ? ", i8" : ", i32";
    } else if (opcode != 118 || args.size() != 2) {
      return Rule::malformed;
    }
    std::string newCallee = callee.substr(0, callee.size() - 3) + "i32";
    requireDeclaration(newCallee, "declare i32 " + newCallee + "(i32, i32" + extraType + ") nounwind");
    return rebindI64(call.result, emitDoubleWaveMove(emitter, x, newCallee, opcode, extraText));
  }

  if (callee == "@dx.op.waveActiveOp.f64" || callee == "@dx.op.wavePrefixOp.f64" ||
      callee == "@dx.op.waveMultiPrefixOp.f64") {
    if (call.type != "double" || args.size() < 4 || !doubleArgument(args[1], x)) return Rule::malformed;
    uint32_t kind = 0, flag = 0;
    std::string mask;
    if (opcode == 119 || opcode == 121) {
      if (args.size() != 4 || !value8(args[2], kind) || !value8(args[3], flag)) return Rule::malformed;
      if (kind > (opcode == 119 ? 3u : 1u)) return Rule::malformed;
    } else if (opcode == 166) {
      if (args.size() != 8 || !startsWith(args[2], "i32 ") || !value8(args[6], kind) ||
          !value8(args[7], flag))
        return Rule::malformed;
      mask = args[2].substr(4);
      if (kind == 4)
        kind = 1;
      else if (kind != 0)
        return Rule::malformed;
    } else {
      return Rule::malformed;
    }
    if (flag != 0 || !wavesFitOneWord_) return Rule::malformed;
    requireDeclaration("@dx.op.waveActiveBallot",
                       "declare %dx.types.fouri32 @dx.op.waveActiveBallot(i32, i1) nounwind");
    requireDeclaration("@dx.op.waveGetLaneIndex",
                       "declare i32 @dx.op.waveGetLaneIndex(i32) nounwind readnone");
    requireDeclaration("@dx.op.unaryBits.i32",
                       "declare i32 @dx.op.unaryBits.i32(i32, i32) nounwind readnone");
    requireDeclaration("@dx.op.waveReadLaneAt.i32",
                       "declare i32 @dx.op.waveReadLaneAt.i32(i32, i32, i32) nounwind");
    fourLanes_ = true;
    return rebindI64(call.result, emitDoubleWaveScan(emitter, x, static_cast<DoubleWaveOperation>(kind),
                                                     opcode != 119, mask));
  }

  if (callee == "@dx.op.waveActiveAllEqual.f64" || callee == "@dx.op.waveMatch.f64") {
    if (args.size() != 2 || (opcode != 115 && opcode != 165) || !doubleArgument(args[1], x))
      return Rule::malformed;
    requireDeclaration("@dx.op.waveGetLaneIndex",
                       "declare i32 @dx.op.waveGetLaneIndex(i32) nounwind readnone");
    std::string key = emitDoubleWaveKey(integerEmitter(emitter, "key."), x);
    auto [lowWord, highWord] = splitDoubleBits(integerEmitter(emitter, "split."), key);
    if (opcode == 115) {
      if (call.type != "i1") return Rule::malformed;
      requireDeclaration("@dx.op.waveActiveAllEqual.i32",
                         "declare i1 @dx.op.waveActiveAllEqual.i32(i32, i32) nounwind");
      std::string low = emitter("low", "call i1 @dx.op.waveActiveAllEqual.i32(i32 115, i32 " + lowWord + ")");
      std::string high =
          emitter("high", "call i1 @dx.op.waveActiveAllEqual.i32(i32 115, i32 " + highWord + ")");
      return rebind(call.result, binary("and", "i1", low, high));
    }
    if (call.type != "%dx.types.fouri32" || !wavesFitOneWord_) return Rule::malformed;
    requireDeclaration("@dx.op.waveMatch.i32",
                       "declare %dx.types.fouri32 @dx.op.waveMatch.i32(i32, i32) nounwind");
    const std::string four = "%dx.types.fouri32 ";
    std::string low =
        emitter("low", "call %dx.types.fouri32 @dx.op.waveMatch.i32(i32 165, i32 " + lowWord + ")");
    std::string high =
        emitter("high", "call %dx.types.fouri32 @dx.op.waveMatch.i32(i32 165, i32 " + highWord + ")");
    std::string lowMask = emitter("lowMask", "extractvalue " + four + low + ", 0");
    std::string highMask = emitter("highMask", "extractvalue " + four + high + ", 0");
    std::string matched = emitter("matched", binary("and", "i32", lowMask, highMask));
    std::string first = emitter("first", "insertvalue " + four + "undef, i32 " + matched + ", 0");
    std::string second = emitter("second", "insertvalue " + four + first + ", i32 0, 1");
    std::string third = emitter("third", "insertvalue " + four + second + ", i32 0, 2");
    fourLanes_ = true;
    return rebind(call.result, "insertvalue " + four + third + ", i32 0, 3");
  }

  if (callee == "@dx.op.rawBufferLoad.f64") {
    if (call.type != "%dx.types.ResRet.f64" || args.size() != 6 || opcode != 139) return Rule::malformed;
    RawCall load = call;
    load.type = "%dx.types.ResRet.i64";
    load.callee = "@dx.op.rawBufferLoad.i64";
    return replaceLine(rawRender(load, args, call.result, true));
  }

  if (callee == "@dx.op.rawBufferStore.f64") {
    if (call.type != "void" || args.size() != 10 || opcode != 140) return Rule::malformed;
    std::vector<std::string> stored = args;
    for (size_t k = 4; k <= 7; ++k) {
      if (!doubleArgument(args[k], x)) return Rule::malformed;
      stored[k] = "i64 " + x;
    }
    RawCall store = call;
    store.callee = "@dx.op.rawBufferStore.i64";
    return replaceLine(rawRender(store, stored, call.result, true));
  }

  if (callee == "@dx.op.cbufferLoad.f64") {
    uint32_t alignment = 0;
    if (call.type != "double" || args.size() != 4 || opcode != 58 || !startsWith(args[2], "i32 ") ||
        !value32(args[3], alignment) || alignment == 0)
      return Rule::malformed;
    const std::string offset = args[2].substr(4);
    requireDeclaration(
        "@dx.op.cbufferLoad.i32",
        "declare i32 @dx.op.cbufferLoad.i32(i32, %dx.types.Handle, i32, i32) nounwind readonly");
    std::string highOffsetRaw = emitter("highOffsetRaw", binary("add", "i32", offset, "4"));
    std::string wrapped = emitter("wrapped", compare("ugt", "i32", offset, "4294967291"));
    std::string highOffset = emitter("highOffset", select(wrapped, "i32", "4294967295", highOffsetRaw));
    const std::string tail = ", i32 " + softfloat_detail::dec(std::min(alignment, 4u)) + ")";
    const std::string head = "call i32 @dx.op.cbufferLoad.i32(i32 58, " + args[1] + ", i32 ";
    std::string low = emitter("low", head + offset + tail);
    std::string high = emitter("high", head + highOffset + tail);
    std::string lo = emitter("lo", cast("zext", "i32", low, "i64"));
    std::string hi = emitter("hi", cast("zext", "i32", high, "i64"));
    std::string shifted = emitter("shifted", binary("shl", "i64", hi, "32"));
    return rebind(call.result, binary("or", "i64", lo, shifted));
  }

  if (callee == "@dx.op.cbufferLoadLegacy.f64") {
    if (call.type != "%dx.types.CBufRet.f64" || args.size() != 3 || opcode != 59 || call.result.empty())
      return Rule::malformed;
    RawCall load = call;
    load.type = "%dx.types.CBufRet.i32";
    load.callee = "@dx.op.cbufferLoadLegacy.i32";
    rowResults_.insert(call.result);
    return replaceLine(rawRender(load, args, call.result, true));
  }

  if (callee == "@dx.op.unary.f64") {
    if (call.type != "double" || args.size() != 2 || !doubleArgument(args[1], x)) return Rule::malformed;
    if (opcode == 6) return rebind(call.result, binary("and", "i64", x, double_detail::kMagnitudeMask));
    if (opcode != 7) return Rule::malformed;
    std::string negative = emitter("negative", compare("slt", "i64", x, "0"));
    std::string magnitude = emitter("magnitude", binary("and", "i64", x, double_detail::kMagnitudeMask));
    std::string nan = emitter("nan", compare("ugt", "i64", magnitude, double_detail::kInfinity));
    std::string invalid = emitter("invalid", binary("or", "i1", negative, nan));
    std::string above = emitter("above", compare("ugt", "i64", magnitude, "4607182418800017408"));
    std::string bounded = emitter("bounded", select(above, "i64", "4607182418800017408", x));
    return rebind(call.result, select(invalid, "i64", "0", bounded));
  }

  if (callee == "@dx.op.binary.f64") {
    std::string y;
    if (call.type != "double" || args.size() != 3 || (opcode != 35 && opcode != 36) ||
        !doubleArgument(args[1], x) || !doubleArgument(args[2], y))
      return Rule::malformed;
    return rebindI64(call.result, emitDoubleMinMax(emitter, x, y, opcode == 35));
  }

  if (startsWith(callee, "@dx.op.legacyDoubleToFloat")) {
    if (call.type != "float" || args.size() != 2 || opcode != 132 || !doubleArgument(args[1], x))
      return Rule::malformed;
    return rebind(call.result, cast("bitcast", "i32", emitDoubleToFloat(emitter, x, 32, flush_), "float"));
  }

  if (callee == "@dx.op.tertiary.f64") {
    std::string y, z;
    if (call.type != "double" || args.size() != 4 || (opcode != 46 && opcode != 47) ||
        !doubleArgument(args[1], x) || !doubleArgument(args[2], y) || !doubleArgument(args[3], z))
      return Rule::malformed;
    IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", x, 52, 11);
    IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", y, 52, 11);
    IntegerFloatOperand c = decodeIntegerFloat(emitter, "c", z, 52, 11);
    return rebindI64(call.result, emitWideFloatProduct(emitter, a, b, &c, kSoftFloatBinary64));
  }

  if (startsWith(callee, "@dx.op.legacyDoubleToSInt32") ||
      startsWith(callee, "@dx.op.legacyDoubleToUInt32")) {
    if (call.type != "i32" || args.size() != 2 || (opcode != 133 && opcode != 134) ||
        !doubleArgument(args[1], x))
      return Rule::malformed;
    return rebind(call.result,
                  cast("trunc", "i64", emitDoubleToInteger(emitter, x, 32, opcode == 133), "i32"));
  }

  if (startsWith(callee, "@dx.op.bitcastI64toF64") || startsWith(callee, "@dx.op.bitcastF64toI64")) {
    if (args.size() != 2) return Rule::malformed;
    if (opcode == 128) {
      if (!startsWith(args[1], "i64 ")) return Rule::malformed;
      return rebindI64(call.result, args[1].substr(4));
    }
    if (opcode != 129 || !doubleArgument(args[1], x)) return Rule::malformed;
    return rebindI64(call.result, x);
  }

  if (callee == "@dx.op.makeDouble.f64") {
    if (call.type != "double" || args.size() != 3 || opcode != 101 || !startsWith(args[1], "i32 ") ||
        !startsWith(args[2], "i32 "))
      return Rule::malformed;
    std::string lo = emitter("lo", "zext " + args[1] + " to i64");
    std::string hi = emitter("hi", "zext " + args[2] + " to i64");
    std::string high = emitter("high", binary("shl", "i64", hi, "32"));
    return rebind(call.result, binary("or", "i64", lo, high));
  }

  if (callee == "@dx.op.splitDouble.f64") {
    if (args.size() != 2 || opcode != 102 || !doubleArgument(args[1], x) || call.result.empty())
      return Rule::malformed;
    splitResults_.insert(call.result);
    return rebindI64(call.result, x);
  }
  return Rule::notApplicable;
}

Rule DoublePass::instructionRule(std::string_view result, std::string_view instruction) {
  const Emitter emitter = lineEmitter();
  std::vector<std::string> elements;
  auto after = [&](std::string_view prefix) { return instruction.substr(prefix.size()); };

  if (startsWith(instruction, "extractvalue %dx.types.ResRet.f64 "))
    return rebind(result, "extractvalue %dx.types.ResRet.i64 " +
                              std::string(after("extractvalue %dx.types.ResRet.f64 ")));

  if (startsWith(instruction, "insertvalue %dx.types.ResRet.f64 ")) {
    if (!splitList(after("insertvalue %dx.types.ResRet.f64 "), elements) || elements.size() < 3)
      return Rule::malformed;
    std::string x;
    if (doubleArgument(elements[1], x))
      elements[1] = "i64 " + x;
    else if (!startsWith(elements[1], "i32 "))
      return Rule::malformed;
    std::string joined;
    for (size_t k = 0; k < elements.size(); ++k) joined.append(k ? ", " : "").append(elements[k]);
    return rebind(result, "insertvalue %dx.types.ResRet.i64 " + joined);
  }

  if (startsWith(instruction, "extractvalue %dx.types.splitdouble ")) {
    uint32_t index = 0;
    if (!splitList(after("extractvalue %dx.types.splitdouble "), elements) || elements.size() < 2 ||
        !splitResults_.contains(elements[0]) || !number(elements[1], index) || index > 1)
      return Rule::malformed;
    std::string value = elements[0];
    if (index == 1) value = emitter("upper", binary("lshr", "i64", value, "32"));
    return rebind(result, cast("trunc", "i64", value, "i32"));
  }

  if (startsWith(instruction, "extractvalue %dx.types.CBufRet.f64 ")) {
    uint32_t k = 0;
    if (!splitList(after("extractvalue %dx.types.CBufRet.f64 "), elements) || elements.size() < 2 ||
        !rowResults_.contains(elements[0]) || !number(elements[1], k) || k > 1)
      return Rule::malformed;
    const std::string row = "extractvalue %dx.types.CBufRet.i32 " + elements[0] + ", ";
    std::string low = emitter("low", row + softfloat_detail::dec(2 * k));
    std::string high = emitter("high", row + softfloat_detail::dec(2 * k + 1));
    std::string lo = emitter("lo", cast("zext", "i32", low, "i64"));
    std::string hi = emitter("hi", cast("zext", "i32", high, "i64"));
    std::string shifted = emitter("shifted", binary("shl", "i64", hi, "32"));
    return rebind(result, binary("or", "i64", lo, shifted));
  }

  if (startsWith(instruction, "fcmp ") && contains(instruction, "double ")) {
    size_t at = instruction.find("double ");
    std::string_view head = trim(instruction.substr(5, at - 5));
    std::string_view predicate =
        head.substr(head.rfind(' ') == std::string_view::npos ? 0 : head.rfind(' ') + 1);
    std::string a, b;
    if (!splitList(instruction.substr(at + 7), elements) || elements.size() < 2 ||
        !convertDoubleOperand(elements[0], a) || !convertDoubleOperand(elements[1], b))
      return Rule::malformed;
    DoubleComparison cmp = emitDoubleComparison(emitter, a, b);
    std::string le = emitter("le", binary("or", "i1", cmp.less, cmp.equal));
    std::string greater = emitter("greater", binary("xor", "i1", le, "true"));
    std::string value;
    if (predicate == "ord") {
      value = emitter("ord", binary("xor", "i1", cmp.unordered, "true"));
    } else if (predicate == "uno") {
      value = cmp.unordered;
    } else if (predicate == "true" || predicate == "false") {
      value = std::string(predicate);
    } else if (predicate.size() == 3 && (predicate[0] == 'o' || predicate[0] == 'u')) {
      std::string_view pair = predicate.substr(1);
      std::string base;
      if (pair == "eq")
        base = cmp.equal;
      else if (pair == "ne")
        base = emitter("ne", binary("xor", "i1", cmp.equal, "true"));
      else if (pair == "lt")
        base = cmp.less;
      else if (pair == "le")
        base = emitter("cmpLE", binary("or", "i1", cmp.less, cmp.equal));
      else if (pair == "gt")
        base = greater;
      else if (pair == "ge")
        base = emitter("cmpGE", binary("or", "i1", greater, cmp.equal));
      else
        return Rule::malformed;
      if (predicate[0] == 'o') {
        std::string ordered = emitter("ordered", binary("xor", "i1", cmp.unordered, "true"));
        value = emitter("orderedResult", binary("and", "i1", ordered, base));
      } else {
        value = emitter("unorderedResult", binary("or", "i1", cmp.unordered, base));
      }
    } else {
      return Rule::malformed;
    }
    return rebind(result, binary("or", "i1", value, "false"));
  }

  if (startsWith(instruction, "phi double ")) {
    if (!splitList(after("phi double "), elements) || elements.empty()) return Rule::malformed;
    std::string joined = "phi i64 ";
    for (size_t k = 0; k < elements.size(); ++k) {
      std::string element = elements[k];
      if (!startsWith(element, "!")) {
        std::vector<std::string> edge;
        std::string_view inside = trim(element);
        std::string value;
        if (inside.size() < 2 || inside.front() != '[' || inside.back() != ']' ||
            !splitList(inside.substr(1, inside.size() - 2), edge) || edge.size() != 2 ||
            !convertDoubleOperand(edge[0], value) || !startsWith(edge[1], "%"))
          return Rule::malformed;
        element = "[ " + value + ", " + edge[1] + " ]";
      }
      joined.append(k ? ", " : "").append(element);
    }
    return rebind(result, joined);
  }

  if (startsWith(instruction, "select ") && contains(instruction, "double ")) {
    size_t at = instruction.find("i1 ");
    std::string a, b;
    if (at == std::string_view::npos || !splitList(instruction.substr(at), elements) || elements.size() < 3 ||
        !doubleArgument(elements[1], a) || !doubleArgument(elements[2], b))
      return Rule::malformed;
    return rebind(result, "select " + elements[0] + ", i64 " + a + ", i64 " + b);
  }

  if (startsWith(instruction, "fptrunc double ")) {
    size_t to = instruction.find(" to ");
    std::string x;
    if (to == std::string_view::npos || !convertDoubleOperand(instruction.substr(15, to - 15), x))
      return Rule::malformed;
    std::string_view type = trim(instruction.substr(to + 4));
    if (startsWith(type, "half"))
      return rebind(result, cast("bitcast", "i16", emitDoubleToFloat(emitter, x, 16, false), "half"));
    if (startsWith(type, "float"))
      return rebind(result, cast("bitcast", "i32", emitDoubleToFloat(emitter, x, 32, flush_), "float"));
    return Rule::malformed;
  }

  if (startsWith(instruction, "bitcast double ")) {
    size_t to = instruction.find(" to i64");
    std::string x;
    if (to == std::string_view::npos || !convertDoubleOperand(instruction.substr(15, to - 15), x) ||
        trim(instruction.substr(to + 7)).size() != 0)
      return Rule::malformed;
    return rebindI64(result, x);
  }

  if (startsWith(instruction, "bitcast i64 ") && contains(instruction, " to double")) {
    size_t to = instruction.find(" to double");
    return rebindI64(result, std::string(trim(instruction.substr(12, to - 12))));
  }

  if (startsWith(instruction, "fpext ") && contains(instruction, " to double")) {
    std::string_view rest = after("fpext ");
    unsigned width = 0;
    if (startsWith(rest, "half "))
      width = 16;
    else if (startsWith(rest, "float "))
      width = 32;
    else
      return Rule::malformed;
    size_t to = rest.find(" to double");
    std::string operand(trim(rest.substr(width == 16 ? 5 : 6, to - (width == 16 ? 5 : 6))));
    return rebindI64(result, emitFloatToDouble(emitter, operand, width, width == 32 && flush_));
  }

  if ((startsWith(instruction, "sitofp ") || startsWith(instruction, "uitofp ")) &&
      contains(instruction, " to double")) {
    std::string_view rest = instruction.substr(7);
    size_t space = rest.find(' ');
    uint32_t width = 0;
    if (rest.empty() || rest[0] != 'i' || space == std::string_view::npos ||
        !number(rest.substr(1, space - 1), width) || (width != 16 && width != 32 && width != 64))
      return Rule::malformed;
    size_t to = rest.find(" to double");
    std::string operand(trim(rest.substr(space + 1, to - space - 1)));
    return rebindI64(result, emitIntegerToDouble(emitter, operand, width, instruction[0] == 's'));
  }

  if (startsWith(instruction, "fptosi double ") || startsWith(instruction, "fptoui double ")) {
    size_t to = instruction.find(" to i");
    std::string x;
    uint32_t width = 0;
    if (to == std::string_view::npos || !convertDoubleOperand(instruction.substr(14, to - 14), x))
      return Rule::malformed;
    std::string_view digits = instruction.substr(to + 5);
    digits = digits.substr(0, digits.find_first_of(", "));
    if (!number(digits, width) || (width != 16 && width != 32 && width != 64)) return Rule::malformed;
    std::string v = emitDoubleToInteger(emitter, x, width, instruction[4] == 's');
    if (width == 64) return rebindI64(result, v);
    return rebind(result, cast("trunc", "i64", v, integerType(width)));
  }

  for (std::string_view opcode : {"fadd ", "fsub ", "fmul ", "fdiv ", "frem "}) {
    if (!startsWith(instruction, opcode) || !contains(instruction, "double ")) continue;
    std::string x, y;
    if (!splitList(instruction.substr(instruction.find("double ") + 7), elements) || elements.size() < 2 ||
        !convertDoubleOperand(elements[0], x) || !convertDoubleOperand(elements[1], y))
      return Rule::malformed;
    IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", x, 52, 11);
    IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", y, 52, 11);
    std::string value;
    if (opcode == "fadd " || opcode == "fsub ")
      value = emitIntegerFloatAdd(emitter, a, b, 52, 2047, opcode == "fsub ");
    else if (opcode == "fmul ")
      value = emitWideFloatProduct(emitter, a, b, nullptr, kSoftFloatBinary64);
    else if (opcode == "fdiv ")
      value = emitWideFloatDivision(emitter, a, b, kSoftFloatBinary64);
    else
      value = emitDoubleRemainder(emitter, a, b);
    return rebindI64(result, value);
  }
  return Rule::notApplicable;
}

bool DoublePass::genericConversion(std::string_view code, size_t line) {
  size_t equals = code.find(" = ");
  std::string_view instruction = equals == std::string_view::npos ? code : trim(code.substr(equals + 3));
  bool eligible = startsWith(code, "define ") || startsWith(code, "!") || startsWith(code, "@") ||
                  (startsWith(code, "declare ") && !contains(code, "@dx.op.")) ||
                  (startsWith(code, "%") && startsWith(instruction, "type "));
  if (!eligible && !contains(instruction, "@dx.op."))
    for (std::string_view word : kMovingInstructions)
      if (startsWith(instruction, word)) eligible = true;
  std::string converted;
  if (!eligible || !convertDoubleTypes(code, converted)) return false;
  model_.lines[line] = std::move(converted);
  changed_ = true;
  return true;
}

void DoublePass::startBody() {
  // A chunk holds several of the largest bodies (a remainder emits about
  // 70 KiB); one that outgrows its capacity stays correct, it only moves.
  constexpr size_t kChunk = size_t{4} << 20, kRoom = size_t{256} << 10;
  if (!chunks_.empty()) chunks_.back().resize(bodyStart_);  // what a declined rule left
  if (chunks_.empty() || chunks_.back().capacity() - bodyStart_ < kRoom) {
    chunks_.emplace_back().reserve(kChunk);
    bodyStart_ = 0;
  }
}

bool DoublePass::walk() {
  for (line_ = 0; line_ < model_.lines.size(); ++line_) {
    // Rules compute a line's new text before they store it, so the code may
    // view the line itself.
    std::string_view code = rawCode(model_.lines[line_]);
    if (code.empty()) continue;
    if (startsWith(code, "target ") || startsWith(code, "attributes ")) continue;
    if (startsWith(code, "define ")) {
      flush_ = functionHasAttribute(code, kFtz, ftzGroups_);
    } else if (code == "}") {
      flush_ = false;
    } else if (startsWith(code, "declare ")) {
      bool dropped = false;
      for (std::string_view name : kDroppedDeclarations)
        if (contains(code, name)) dropped = true;
      if (dropped) {
        model_.lines[line_].clear();
        continue;
      }
      auto retarget = [&](std::string_view from, bool needed, std::string replacement) {
        if (!startsWith(code, from)) return false;
        model_.lines[line_] = needed ? std::move(replacement) : std::string();
        return true;
      };
      std::string_view params = code.substr(std::min(code.find('('), code.size()));
      if (retarget("declare %dx.types.ResRet.f64 @dx.op.rawBufferLoad.f64(", needRawLoad_,
                   "declare %dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64" + std::string(params)) ||
          retarget("declare %dx.types.CBufRet.f64 @dx.op.cbufferLoadLegacy.f64(", needRowLoad_,
                   "declare %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32" + std::string(params)))
        continue;
      if (startsWith(code, "declare void @dx.op.rawBufferStore.f64(")) {
        std::string store;
        if (needRawStore_) {
          std::string renamed = "declare void @dx.op.rawBufferStore.i64" + std::string(code.substr(38));
          for (size_t at = 0; (at = renamed.find("double", at)) != std::string::npos;)
            renamed.replace(at, 6, "i64");
          store = std::move(renamed);
        }
        model_.lines[line_] = std::move(store);
        continue;
      }
    } else if (code == "%dx.types.ResRet.f64 = type { double, double, double, double, i32 }") {
      model_.lines[line_] = resRetLine_;
      continue;
    } else if (code == "%dx.types.CBufRet.f64 = type { double, double }") {
      model_.lines[line_] = cbufRetLine_;
      continue;
    } else if (code == "%dx.types.splitdouble = type { i32, i32 }") {
      model_.lines[line_].clear();
      continue;
    }

    lineNumber_ = counter_++;
    stem_.clear();
    startBody();
    Rule outcome = Rule::notApplicable;
    RawCall call;
    if (rawCall(code, call, false)) outcome = dxopRule(call);
    if (outcome == Rule::notApplicable) {  // a rewrite may have replaced the line code views
      size_t equals = code.find(" = ");
      if (equals != std::string_view::npos)
        outcome = instructionRule(trim(code.substr(0, equals)), trim(code.substr(equals + 3)));
    }
    if (outcome == Rule::malformed) return false;
    if (outcome == Rule::rewritten) continue;
    if (contains(code, "double") && genericConversion(code, line_)) continue;
    if (contains(code, "double ") || contains(code, ".f64") || contains(code, "%dx.types.splitdouble"))
      return false;
  }
  return true;
}

bool DoublePass::updateShaderFlags() {
  // The double-precision flags (0x44) give way to the 64-bit integer one.
  constexpr uint64_t kDoubleFlags = 0x44;
  std::vector<std::string> entries;
  if (!model_.get("!dx.entryPoints", entries) || entries.empty()) return false;
  const bool single = entries.size() == 1;
  const MetadataIndex metadata(model_);
  for (const std::string& entryName : entries) {
    std::vector<std::string> entry;
    if (!model_.get(entryName, entry) || entry.size() != kEntryFieldCount) return false;
    EntryProperties view;
    if (!readEntryProperties(metadata, entry[kEntryProperties], view) || view.shaderFlags.size() > 1)
      return false;
    // Of several entries only those whose flags name double work change.
    if (!single && (view.shaderFlags.empty() || (view.shaderFlags[0] & kDoubleFlags) == 0)) continue;
    if (!editEntryShaderFlags(model_, entryName, entry, kInt64OperationsFlag,
                              kDoubleFlags | kInt64OperationsFlag))
      return false;
  }
  return true;
}

void DoublePass::render(std::string& out) const {
  size_t size = 0;  // a bound: the rewritten lines' old texts are counted too
  for (const std::string& chunk : chunks_) size += chunk.size();
  for (const std::string& line : model_.lines) size += line.size() + 1;
  for (const auto& [name, declaration] : pending_) size += declaration.size() + 1;
  out.reserve(size + 64);
  bool typeWritten = !fourLanes_ || contains(input_, "%dx.types.fouri32 = type");
  bool declarationsWritten = false;
  auto writeDeclarations = [&] {
    for (const auto& [name, declaration] : pending_) out.append(declaration).push_back('\n');
    declarationsWritten = true;
  };
  auto rewrite = rewrites_.begin();
  for (size_t n = 0; n < model_.lines.size(); ++n) {
    std::string_view line = model_.lines[n];
    if (rewrite != rewrites_.end() && rewrite->line == n) {
      line = rewritten(*rewrite);
      ++rewrite;
    }
    std::string_view code = rawCode(line);
    if (!typeWritten && startsWith(code, "define ")) {
      out.append("%dx.types.fouri32 = type { i32, i32, i32, i32 }\n");
      typeWritten = true;
    }
    if (!declarationsWritten && startsWith(code, "!")) writeDeclarations();
    out.append(line).push_back('\n');
  }
  if (!declarationsWritten) writeDeclarations();
}

bool DoublePass::run(std::string& out) {
  resRetLine_ = contains(input_, "%dx.types.ResRet.i64 = type")
                    ? ""
                    : "%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }";
  cbufRetLine_ = contains(input_, "%dx.types.CBufRet.i32 = type")
                     ? ""
                     : "%dx.types.CBufRet.i32 = type { i32, i32, i32, i32 }";
  needRawLoad_ = !contains(input_, "declare %dx.types.ResRet.i64 @dx.op.rawBufferLoad.i64(");
  needRawStore_ = !contains(input_, "declare void @dx.op.rawBufferStore.i64(");
  needRowLoad_ = !contains(input_, "declare %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(");
  wavesFitOneWord_ = entryWavesFitOneWord(model_);
  for (const std::string& line : model_.lines) {
    std::string_view code = rawCode(line);
    if (startsWith(code, "declare ")) declared_.emplace_back(code);
    if (std::string_view group = attributeGroupWith(code, kFtz); !group.empty()) ftzGroups_.emplace(group);
  }
  if (!walk() || !changed_ || declarationConflict_) return false;
  if (convertedFromLegacy(input_)) {
    // The normalization reads every line: it gets the rewritten ones.
    for (const Rewrite& rewrite : rewrites_) model_.lines[rewrite.line] = rewritten(rewrite);
    rewrites_.clear();
    if (!normalizeLegacyModule(model_)) return false;
  }
  if (!projectDoubleTypeAnnotations(model_) || !updateShaderFlags()) return false;
  render(out);
  return true;
}

}  // namespace

bool convertDoubleOperand(std::string_view text, std::string& out) {
  while (!text.empty() && detail::isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && detail::isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  if (text.front() == '%' || text == "undef") {
    out = std::string(text);
    return true;
  }
  if (startsWith(text, "0x")) {
    std::string_view digits = text.substr(2);
    uint64_t bits = 0;
    if (digits.empty()) return false;
    for (char c : digits) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      if (bits >> 60) return false;  // a fifth hexadecimal digit beyond 64 bits
      bits = bits << 4 | digit;
    }
    out = softfloat_detail::dec(bits);
    return true;
  }
  std::string_view number = text;
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  out = softfloat_detail::dec(bits);
  return true;
}

bool convertDoubleTypes(std::string_view code, std::string& out) {
  out.clear();
  out.reserve(code.size());
  bool replaced = false;
  size_t i = 0;
  auto before = [](char c) { return std::strchr(" \t([{<,=:", c) != nullptr; };
  auto after = [](char c) { return std::strchr(" \t])}>,*", c) != nullptr; };
  while (i < code.size()) {
    char c = code[i];
    if (c == '"') {
      size_t end = detail::quotedEnd(code, i);
      out.append(code.substr(i, end - i));
      i = end;
      continue;
    }
    if (code.compare(i, 6, "double") == 0 && (i == 0 || before(code[i - 1])) &&
        (i + 6 == code.size() || after(code[i + 6]))) {
      out.append("i64");
      replaced = true;
      i += 6;
      size_t next = i;
      while (next < code.size() && (code[next] == ' ' || code[next] == '\t')) ++next;
      if (next < code.size() &&
          (code[next] == '+' || code[next] == '-' || (code[next] >= '0' && code[next] <= '9'))) {
        size_t end = code.find_first_of(" \t,)]}", next);
        if (end == std::string_view::npos) end = code.size();
        std::string literal;
        if (!convertDoubleOperand(code.substr(next, end - next), literal)) return false;
        out.append(code.substr(i, next - i)).append(literal);
        i = end;
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return replaced;
}

bool projectDoubleTypeAnnotations(ModuleText& text) {
  if (!text.has("!dx.typeAnnotations")) return true;
  std::vector<std::string> lists;
  if (!text.get("!dx.typeAnnotations", lists)) return false;
  std::set<std::string> visited;
  auto retypeDoubleFieldAnnotation = [&](const std::string& name) {
    if (name == "null" || !visited.insert(name).second) return true;
    std::vector<std::string> pairs;
    if (!text.get(name, pairs) || pairs.size() % 2 != 0) return false;
    bool changed = false;
    for (size_t k = 0; k < pairs.size(); k += 2) {
      uint32_t tag = 0, type = 0;
      if (!value32(pairs[k], tag)) return false;
      if (tag == 7 && value32(pairs[k + 1], type) && type == 10) {
        pairs[k + 1] = "i32 7";
        changed = true;
      }
    }
    if (changed) text.set(name, pairs);
    return true;
  };
  for (const std::string& listName : lists) {
    std::vector<std::string> list;
    uint32_t kind = 0;
    if (!text.get(listName, list) || list.empty() || list.size() % 2 == 0 || !value32(list[0], kind) ||
        kind > 1)
      return false;
    for (size_t k = 1; k + 1 < list.size(); k += 2) {
      std::vector<std::string> annotation;
      if (!text.get(list[k + 1], annotation)) return false;
      if (kind == 0) {
        for (size_t f = 1; f < annotation.size(); ++f)
          if (!retypeDoubleFieldAnnotation(annotation[f])) return false;
        continue;
      }
      for (const std::string& parameter : annotation) {
        std::vector<std::string> fields;
        if (!text.get(parameter, fields) || fields.size() != 3 || !retypeDoubleFieldAnnotation(fields[1]))
          return false;
      }
    }
  }
  return true;
}

bool legalizeDoubleArithmeticModule(std::string_view module, std::string& out) {
  out.clear();
  if (module.size() < 6 || !contains(module, "double")) return false;
  DoublePass pass(module);
  if (pass.run(out)) return true;
  out.clear();
  return false;
}

}  // namespace orq::ddi
