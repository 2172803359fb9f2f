// Screen-space derivatives out of divergent control flow: a derivative needs
// the whole 2x2 quad, which only the entry block is sure to run together. A
// derivative of a pixel input is taken at the end of the entry block, and a
// derivative of a value uniform over the draw is zero.
#include <map>
#include <set>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/feature-internal.h"
#include "driver/dxil/passes/pixel-internal.h"
#include "driver/dxil/passes/pixel-passes.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// dx.op opcodes the survey and the rewrite read.
constexpr uint32_t kLoadInput = 4;
constexpr uint32_t kDerivCoarseX = 83;
constexpr uint32_t kDerivFineY = 86;
constexpr uint32_t kCreateHandle = 57;
constexpr uint32_t kCbufferLoad = 58;
constexpr uint32_t kCbufferLoadLegacy = 59;
constexpr uint32_t kBitcastI32toF32 = 126;
constexpr uint32_t kAnnotateHandle = 216;
constexpr uint32_t kCreateHandleFromBinding = 217;
constexpr uint32_t kCreateHandleFromHeap = 218;
constexpr uint32_t kConstantBufferClass = 2;
constexpr uint32_t kConstantBufferKind = 13;  // resource kind in annotated properties

bool isI32(std::string_view text) {
  uint32_t value = 0;
  return value32(text, value);
}

// The literal after a type name in an argument ("%dx.types.ResBind { ... }")
// read as a tuple of typed constants.
bool literalAfter(std::string_view argument, std::string_view type, std::vector<std::string>& items) {
  if (!startsWith(argument, type) || argument.size() == type.size() || argument[type.size()] != ' ')
    return false;
  return tuple("!" + std::string(trim(argument.substr(type.size() + 1))), items);
}

// A pixel input read with constant operands.
struct Input {
  RawCall call;
  size_t line = 0;
};

// What the survey learns of the entry function's values.
struct Survey {
  std::map<std::string, Input, std::less<>> inputs;
  std::set<std::string, std::less<>> constantBufferHandles;
  std::set<std::string, std::less<>> heapHandles;
  std::map<std::string, RawCall, std::less<>> legacyLoads;
  std::map<std::string, std::string, std::less<>> uniform;  // value -> scalar type

  // The handle an argument "%dx.types.Handle %h" names, if it is a
  // constant buffer's.
  bool constantBufferHandle(std::string_view argument) const {
    constexpr std::string_view kHandle = "%dx.types.Handle ";
    return startsWith(argument, kHandle) &&
           constantBufferHandles.count(trim(argument.substr(kHandle.size())));
  }

  void handle(const RawCall& call, uint32_t opcode) {
    const auto& a = call.args;
    std::vector<std::string> items;
    uint32_t value = 0;
    if (call.callee == "@dx.op.createHandle" && opcode == kCreateHandle && a.size() == 5 &&
        value8(a[1], value) && value == kConstantBufferClass && isI32(a[2]) && isI32(a[3]) &&
        a[4] == "i1 false") {
      constantBufferHandles.insert(call.result);
    } else if (call.callee == "@dx.op.createHandleFromBinding" && opcode == kCreateHandleFromBinding &&
               a.size() == 4 && isI32(a[2]) && a[3] == "i1 false" &&
               literalAfter(a[1], "%dx.types.ResBind", items) && items.size() == 4 && isI32(items[0]) &&
               isI32(items[1]) && isI32(items[2]) && value8(items[3], value) &&
               value == kConstantBufferClass) {
      constantBufferHandles.insert(call.result);
    } else if (call.callee == "@dx.op.createHandleFromHeap" && opcode == kCreateHandleFromHeap &&
               a.size() == 4 && isI32(a[1]) && a[2] == "i1 false" && a[3] == "i1 false") {
      heapHandles.insert(call.result);
    } else if (call.callee == "@dx.op.annotateHandle" && opcode == kAnnotateHandle && a.size() == 3 &&
               literalAfter(a[2], "%dx.types.ResourceProperties", items) && items.size() == 2 &&
               value32(items[0], value) && (value & 0xFF) == kConstantBufferKind && isI32(items[1])) {
      constexpr std::string_view kHandle = "%dx.types.Handle ";
      if (!startsWith(a[1], kHandle)) return;
      std::string_view source = trim(std::string_view(a[1]).substr(kHandle.size()));
      if (constantBufferHandles.count(source) || heapHandles.count(source))
        constantBufferHandles.insert(call.result);
    }
  }

  void call(const RawCall& call, uint32_t opcode, size_t line) {
    const auto& a = call.args;
    if (startsWith(call.callee, "@dx.op.loadInput.")) {
      if (opcode == kLoadInput && a.size() == 5 && isI32(a[1]) && isI32(a[2]) && value8Reads(a[3]) &&
          (a[4] == "i32 undef" || isI32(a[4])))
        inputs.try_emplace(call.result, Input{call, line});
      return;
    }
    if (call.type == "%dx.types.Handle") return handle(call, opcode);
    if (call.callee == "@dx.op.bitcastI32toF32") {
      if (opcode == kBitcastI32toF32 && a.size() == 2 && startsWith(a[1], "i32 ") &&
          isUniform(a[1].substr(4), "i32"))
        uniform[call.result] = "float";
      return;
    }
    if (a.size() < 3 || !constantBufferHandle(a[1]) || !isI32(a[2])) return;
    if (startsWith(call.callee, "@dx.op.cbufferLoadLegacy.") && opcode == kCbufferLoadLegacy && a.size() == 3)
      legacyLoads.emplace(call.result, call);
    else if (startsWith(call.callee, "@dx.op.cbufferLoad.") && opcode == kCbufferLoad && a.size() == 4 &&
             isI32(a[3]))
      uniform[call.result] = call.type;
  }

  // An extractvalue of a legacy load, or a bitcast of a uniform value.
  void assignment(std::string_view line, std::string_view code, size_t equals) {
    std::string_view right = trim(code.substr(equals + 3));
    if (startsWith(right, "extractvalue ")) {
      std::vector<std::string_view> names;
      rawReferences(line, [&](std::string_view name) { names.push_back(name); });
      for (std::string_view name : names) {
        auto load = legacyLoads.find(name);
        std::string value;
        uint32_t index = 0;
        if (load == legacyLoads.end() || !rawExtract(line, load->second, value, index) || index >= 4)
          continue;
        std::string_view overload = load->second.callee;
        overload = overload.substr(overload.rfind('.') + 1);
        static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
            {"f32", "float"}, {"f16", "half"}, {"i32", "i32"}, {"i16", "i16"}};
        for (const auto& [suffix, type] : kTypes)
          if (overload == suffix) uniform[value] = type;
      }
      return;
    }
    static constexpr std::pair<std::string_view, std::string_view> kCasts[] = {{"i32", "float"},
                                                                               {"i16", "half"}};
    for (const auto& [from, to] : kCasts) {
      std::string opening = concat({"bitcast ", from, " "});
      if (!startsWith(right, opening)) continue;
      size_t at = right.find(concat({" to ", to}), opening.size());
      if (at == std::string_view::npos) continue;
      if (isUniform(trim(right.substr(opening.size(), at - opening.size())), from))
        uniform[std::string(trim(code.substr(0, equals)))] = std::string(to);
    }
  }

  bool isUniform(std::string_view value, std::string_view type) const {
    auto found = uniform.find(trim(value));
    return found != uniform.end() && found->second == type;
  }

  static bool value8Reads(std::string_view text) {
    uint32_t value = 0;
    return value8(text, value);
  }
};

// The entry block and the function around it.
struct EntryBlock {
  FunctionRange function;
  size_t terminator = 0;
};

bool findEntryBlock(const ModuleText& model, const std::string& function, EntryBlock& entry) {
  ModuleLayout layout;
  if (!readLayout(model, layout)) return false;
  const FunctionRange* found = findFunction(layout, function);
  if (!found) return false;
  entry.function = *found;
  std::vector<BlockRange> blocks = blockRanges(model, *found);
  if (blocks.empty()) return false;
  entry.terminator = terminatorLine(model, blocks[0]);
  if (entry.terminator >= blocks[0].end) return false;
  // An entry block of nothing but its terminator has nowhere to hoist to
  // that the derivative does not already stand in.
  for (size_t n = blocks[0].begin; n < entry.terminator; ++n)
    if (!rawCode(model.lines[n]).empty()) return true;
  return false;
}

}  // namespace

bool hoistInputDerivativeModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, "@dx.op.unary.") ||
      (!contains(module, "@dx.op.loadInput.") && !contains(module, "@dx.op.cbufferLoad")))
    return false;
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entryPoint;
  EntryBlock entry;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps" ||
      !readEntryPoint(metadata, entryPoint) || !pixel::legacyModuleReadable(module) ||
      !findEntryBlock(model, entryPoint.function, entry))
    return false;

  Survey survey;
  for (size_t n = entry.function.define + 1; n < entry.function.close; ++n) {
    const std::string& line = model.lines[n];
    RawCall call;
    uint32_t opcode = 0;
    if (rawCall(line, call)) {
      if (!call.result.empty() && !call.args.empty() && value32(call.args[0], opcode))
        survey.call(call, opcode, n);
      continue;
    }
    std::string_view code = rawCode(line);
    size_t equals = code.find(" = ");
    if (equals != std::string_view::npos) survey.assignment(line, code, equals);
  }

  FreshNames names(module, "orq.input.deriv.");
  std::map<std::string, std::string, std::less<>> hoistedReads;
  std::string hoisted;
  ModuleEdits edits(model);
  bool rewritten = false;
  for (size_t n = entry.terminator + 1; n < entry.function.close; ++n) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(model.lines[n], call) || call.result.empty() || !startsWith(call.callee, "@dx.op.unary.") ||
        call.args.size() != 2 || !value32(call.args[0], opcode) || opcode < kDerivCoarseX ||
        opcode > kDerivFineY || (call.type != "float" && call.type != "half") ||
        !startsWith(call.args[1], call.type + " "))
      continue;
    std::string_view operand = trim(std::string_view(call.args[1]).substr(call.type.size() + 1));
    size_t comma = call.suffix.find(',');
    std::string_view attachments =
        comma == std::string::npos ? std::string_view() : std::string_view(call.suffix).substr(comma);
    if (survey.isUniform(operand, call.type)) {
      edits.replace(
          n, concat({"  ", call.result, " = ", binary("fsub", call.type, operand, operand), attachments}));
      rewritten = true;
      continue;
    }
    auto input = survey.inputs.find(operand);
    if (input == survey.inputs.end() || input->second.call.type != call.type || input->second.line >= n)
      continue;
    std::vector<std::string> args = call.args;
    if (input->second.line >= entry.terminator) {
      auto read = hoistedReads.find(operand);
      if (read == hoistedReads.end()) {
        std::string name = names.value("input." + feature::decimal(names.next()));
        hoisted += rawRender(input->second.call, input->second.call.args, name, true);
        read = hoistedReads.emplace(std::string(operand), std::move(name)).first;
      }
      args[1] = call.type + " " + read->second;
    }
    std::string derivative = names.value(feature::decimal(names.next()));
    hoisted += rawRender(call, args, derivative, true);
    edits.replace(n, concat({"  ", call.result, " = ", select("true", call.type, derivative, derivative),
                             attachments}));
    rewritten = true;
  }
  if (!rewritten) return false;
  if (!hoisted.empty()) edits.insertBefore(entry.terminator, std::move(hoisted));
  // A converted module is normalised after the rewrite.
  std::string result;
  if (!edits.render(result) || !normalizeLegacyResult(module, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
