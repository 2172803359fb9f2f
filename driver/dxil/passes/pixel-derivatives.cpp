// Screen-space derivatives out of divergent control flow: a derivative needs
// the whole 2x2 quad, which only the entry block is sure to run together. A
// derivative of a pixel input is taken at the end of the entry block, and a
// derivative of a value uniform over the draw is zero.
#include <map>
#include <set>

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/pixel-internal.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// A pixel input read with constant operands.
struct Input {
  DxilCall call;
  // The load's line in the module text. The rewrite compares it with the entry block's terminator
  // and with the derivative's own line to decide whether the loaded value can be used where it
  // stands or must be read again.
  size_t line = 0;
};

// Whether the operand is the constant false (a non-uniform index flag).
bool isFalse(const Operand& operand) {
  // An operand that is not an integer constant is not false either, so a flag computed at run time
  // keeps its handle out of the survey.
  return operand.isInteger() && operand.bits == 0;
}

// The element types of legacy constant-buffer loads whose components the
// survey follows.
bool followedLoadType(std::string_view type) {
  return type == "float" || type == "half" || type == "i32" || type == "i16";
}

// The four derivative operations.
bool isDerivative(DxilOp op) {
  return op == DxilOp::DerivCoarseX || op == DxilOp::DerivCoarseY || op == DxilOp::DerivFineX ||
         op == DxilOp::DerivFineY;
}

// What the survey learns of the entry function's values.
struct Survey {
  std::map<std::string, Input, std::less<>> inputs;
  std::set<std::string, std::less<>> constantBufferHandles;
  // Heap handles with a constant index wait here because the call does not give their resource
  // class. A later AnnotateHandle that names a constant buffer moves the annotated result into
  // constantBufferHandles.
  std::set<std::string, std::less<>> heapHandles;
  // Legacy loads return an aggregate, so nothing is uniform yet by name; assignment() finds the
  // load here when a component is extracted.
  std::map<std::string, DxilCall, std::less<>> legacyLoads;
  std::map<std::string, std::string, std::less<>> uniform;  // value -> scalar type

  // Whether the operand names a constant buffer's handle.
  bool constantBufferHandle(const Operand& operand) const {
    return operand.type == "%dx.types.Handle" && constantBufferHandles.count(operand.value);
  }

  // A handle counts as a constant buffer's only with a constant index and a false non-uniform
  // flag, so that the whole draw reads the same buffer. The survey is one forward pass, so an
  // annotation is followed only if its source handle was recorded on an earlier line.
  void handle(const DxilCall& call) {
    const std::string_view result = call.raw.result;
    switch (call.op) {
      case DxilOp::CreateHandle:
        if (call.constant(OperandRole::resourceClass) == numberOf(ResourceClass::cbuffer) &&
            call.operand(OperandRole::rangeId).isInteger() && call.operand(OperandRole::index).isInteger() &&
            isFalse(call.operand(OperandRole::nonUniform)))
          constantBufferHandles.emplace(result);
        return;
      case DxilOp::CreateHandleFromBinding: {
        HandleBinding binding;
        if (readHandleBinding(call.operand(OperandRole::binding), binding) &&
            binding.isClass(ResourceClass::cbuffer) && call.operand(OperandRole::index).isInteger() &&
            isFalse(call.operand(OperandRole::nonUniform)))
          constantBufferHandles.emplace(result);
        return;
      }
      case DxilOp::CreateHandleFromHeap:
        if (call.operand(OperandRole::index).isInteger() && isFalse(call.operand(OperandRole::samplerHeap)) &&
            isFalse(call.operand(OperandRole::nonUniform)))
          heapHandles.emplace(result);
        return;
      case DxilOp::AnnotateHandle: {
        HandleProperties properties;
        Operand source = call.operand(OperandRole::resource);
        // The annotated result joins the same set as its source, so an annotation of an annotated
        // handle is followed too.
        if (readHandleProperties(call.operand(OperandRole::properties), properties) &&
            properties.isKind(ResourceKind::cbuffer) &&
            (constantBufferHandles.count(source.value) || heapHandles.count(source.value)))
          constantBufferHandles.emplace(result);
        return;
      }
      default:
        return;
    }
  }

  void call(const DxilCall& call, size_t line) {
    switch (call.op) {
      case DxilOp::LoadInput: {
        Operand vertex = call.operand(OperandRole::vertex);
        // The hoisted copy of a load reuses its operands as they are written. Constants, or an
        // undef vertex, are valid at the end of the entry block, whereas a computed index might
        // not be defined there.
        if (call.operand(OperandRole::element).isInteger() && call.operand(OperandRole::row).isInteger() &&
            call.operand(OperandRole::column).isInteger() &&
            (vertex.kind == Operand::Kind::undef || vertex.isInteger()))
          inputs.try_emplace(std::string(call.raw.result), Input{call, line});
        return;
      }
      case DxilOp::BitcastI32toF32:
        // Bits that are uniform as i32 stay uniform when read as float, so only the recorded type
        // changes.
        if (isUniform(call.operand(OperandRole::x).value, "i32"))
          uniform[std::string(call.raw.result)] = "float";
        return;
      case DxilOp::CBufferLoadLegacy:
        if (constantBufferHandle(call.operand(OperandRole::resource)) &&
            call.operand(OperandRole::index).isInteger())
          legacyLoads.emplace(call.raw.result, call);
        return;
      case DxilOp::CBufferLoad:
        // This load returns its scalar directly, so the result is recorded at once under the
        // call's type. A computed offset could differ between pixels and is not followed.
        if (constantBufferHandle(call.operand(OperandRole::resource)) &&
            call.operand(OperandRole::elementOffset).isInteger() &&
            call.operand(OperandRole::alignment).isInteger())
          uniform[std::string(call.raw.result)] = call.raw.type;
        return;
      default:
        if (call.raw.type == "%dx.types.Handle") handle(call);
        return;
    }
  }

  // An extractvalue of a legacy load, or a bitcast of a uniform value.
  void assignment(std::string_view line, const ValueDefinition& definition) {
    if (definition.instruction == "extractvalue") {
      std::vector<std::string_view> names;
      // The line is searched for a name that belongs to a recorded load, and rawExtract then
      // confirms that the line really extracts from that load and yields the result and its index.
      rawReferences(line, [&](std::string_view name) { names.push_back(name); });
      for (std::string_view name : names) {
        auto load = legacyLoads.find(name);
        std::string value;
        std::uint32_t index = 0;
        if (load == legacyLoads.end() || !rawExtract(line, load->second.raw, value, index) ||
            index >= kRegisterComponents)
          continue;
        std::string type = overloadType(load->second.overload);
        if (followedLoadType(type)) uniform[value] = type;
      }
      return;
    }
    static constexpr std::pair<std::string_view, std::string_view> kCasts[] = {{"i32", "float"},
                                                                               {"i16", "half"}};
    CastInstruction cast;
    if (definition.instruction != "bitcast" || !readCast(definition.text, cast)) return;
    // The source must be recorded under exactly the cast's source type. For example, an i32
    // component %5 of a legacy load is recorded as i32; "%6 = bitcast i32 %5 to float" then
    // records %6 as float, and a float derivative of %6 matches.
    for (const auto& [from, to] : kCasts)
      if (cast.source.type == from && cast.target == to && isUniform(cast.source.value, from))
        uniform[std::string(definition.result)] = std::string(to);
  }

  bool isUniform(std::string_view value, std::string_view type) const {
    auto found = uniform.find(trim(value));
    return found != uniform.end() && found->second == type;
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
  // The first block in the text is the entry block. A terminator position at or past its end means
  // that none was found.
  entry.terminator = terminatorLine(model, blocks[0]);
  if (entry.terminator >= blocks[0].end) return false;
  // An entry block of nothing but its terminator has nowhere to hoist to
  // that the derivative does not already stand in.
  for (size_t n = blocks[0].begin; n < entry.terminator; ++n)
    if (!rawCode(model.lines[n]).empty()) return true;
  return false;
}

}  // namespace

// Works in two passes over the entry function: the survey records inputs and uniform values, then
// the derivatives past the entry block are rewritten. Edits refer to the line numbers of the
// unedited model, so replacing a line does not move the later ones.
bool hoistInputDerivativeModule(std::string_view module, std::string& out) {
  out.clear();
  // A plain text search turns away modules with nothing to do before the costlier parsing starts.
  if (!contains(module, dxilCallee(DxilOp::DerivCoarseX, "") + ".") ||
      (!contains(module, dxilCallee(DxilOp::LoadInput, "") + ".") &&
       !contains(module, dxilCallee(DxilOp::CBufferLoad, ""))))
    return decline("the module takes no derivative of an input or a constant");
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entryPoint;
  EntryBlock entry;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  if (!readEntryPoint(metadata, entryPoint)) return decline("the module has no single entry point");
  if (!pixel::legacyModuleReadable(module))
    return decline("converted from legacy bytecode, but its validator version (!dx.valver) does not read");
  if (!findEntryBlock(model, entryPoint.function, entry))
    return decline("the entry function has no entry block with code before its terminator");

  Survey survey;
  // The survey runs to the function's end, not just through the entry block, because an input is
  // often loaded in the same later block as its derivative.
  for (size_t n = entry.function.define + 1; n < entry.function.close; ++n) {
    const std::string& line = model.lines[n];
    DxilCall call;
    if (matchDxilCall(line, call)) {
      if (!call.raw.result.empty()) survey.call(call, n);
      continue;
    }
    if (ValueDefinition definition; readDefinition(rawCode(line), definition))
      survey.assignment(line, definition);
  }

  FreshNames names(module, "orq.input.deriv.");
  std::map<std::string, std::string, std::less<>> hoistedReads;
  std::string hoisted;
  ModuleEdits edits(model);
  bool rewritten = false;
  // Derivatives inside the entry block already run with the whole quad, so the scan starts after
  // its terminator.
  for (size_t n = entry.terminator + 1; n < entry.function.close; ++n) {
    DxilCall call;
    if (!matchDxilCall(model.lines[n], call) || !isDerivative(call.op) || call.raw.result.empty()) continue;
    const RawCall& raw = call.raw;
    std::string_view operand = call.operand(OperandRole::x).value;
    std::string_view attachments = rawAttachments(raw.suffix);
    // The value minus itself is zero for finite values. The line keeps its result name, so the
    // uses of the derivative need no change.
    if (survey.isUniform(operand, raw.type)) {
      edits.replace(
          n, concat({"  ", raw.result, " = ", binary("fsub", raw.type, operand, operand), attachments}));
      rewritten = true;
      continue;
    }
    auto input = survey.inputs.find(operand);
    // The load must have the derivative's type and stand on an earlier line; otherwise the
    // derivative is left alone.
    if (input == survey.inputs.end() || input->second.call.raw.type != raw.type || input->second.line >= n)
      continue;
    std::vector<std::string> args(raw.args.begin(), raw.args.end());
    // A load before the terminator already dominates the insertion point and is used directly. A
    // later one is repeated in the entry block, once per input, so that X and Y derivatives of one
    // input share a single read.
    if (input->second.line >= entry.terminator) {
      auto read = hoistedReads.find(operand);
      if (read == hoistedReads.end()) {
        std::string name = names.value("input." + decimal(names.next()));
        const RawCall& load = input->second.call.raw;
        hoisted += rawRender(load, load.args, name, true);
        read = hoistedReads.emplace(std::string(operand), std::move(name)).first;
      }
      args[operandPosition(call.op, OperandRole::x)] = concat({raw.type, " ", read->second});
    }
    std::string derivative = names.value(decimal(names.next()));
    hoisted += rawRender(raw, args, derivative, true);
    // The hoisted derivative has a fresh name, and a select with both arms equal hands its value
    // to the old name. The original line stays a definition of that name, in its old place and
    // with its metadata attachments.
    edits.replace(
        n, concat({"  ", raw.result, " = ", select("true", raw.type, derivative, derivative), attachments}));
    rewritten = true;
  }
  if (!rewritten) return decline("no derivative after the entry block of an input or a uniform value");
  // The hoisted text goes in as one piece, with each repeated read ahead of the derivatives that
  // use it. It is empty when only uniform values were rewritten.
  if (!hoisted.empty()) edits.insertBefore(entry.terminator, std::move(hoisted));
  // A converted module is normalised after the rewrite.
  return renderNormalized(edits, module, out);
}

}  // namespace orq::ddi
