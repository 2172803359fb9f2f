// The double-arithmetic pass: a walk over the module's lines that gives
// every instruction on doubles to its rule, found in a table by operation
// (dx.op calls) or by instruction opcode, each rule emitting integer code
// through the soft-float and wave templates and rebinding the instruction's
// result name, so that no other line changes. The soft-float bodies are
// written once per module, as functions the rewritten instructions call.
#include "driver/dxil/passes/dxil-double-arithmetic.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-soft-float.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-double-conversions.h"
#include "driver/dxil/passes/dxil-double-wave.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::afterPrefix;
using detail::contains;
using detail::startsWith;

namespace {

// Matched as raw text, quotes included, both on a define line and in attribute groups. It decides
// whether conversions between double and 32-bit float flush denormals; the rules for arithmetic on
// doubles do not consult it.
constexpr std::string_view kFtz = "\"fp32-denorm-mode\"=\"ftz\"";
constexpr std::string_view kF64 = "f64";
constexpr std::string_view kI32 = "i32";
// The operand types of shared bodies over double patterns.
constexpr std::string_view kOnePattern[] = {"i64"};
constexpr std::string_view kTwoPatterns[] = {"i64", "i64"};
constexpr std::string_view kThreePatterns[] = {"i64", "i64", "i64"};

// Splits an operand list the way metadata tuples split.
bool splitList(std::string_view list, std::vector<std::string>& elements) {
  // The tuple reader wants metadata syntax, so the list is wrapped first: "a, b" becomes "!{a,
  // b}". The reserve counts the three characters added. A list the reader cannot split gives
  // false, which the calling rules report as malformed.
  std::string wrapped;
  wrapped.reserve(list.size() + 3);
  wrapped.append("!{").append(list).push_back('}');
  return tuple(wrapped, elements);
}

// A "double x" operand gives x converted.
bool doubleOperand(const Operand& operand, std::string& converted) {
  // The type is tested first, so an operand of another type fails without touching the output
  // string. A caller must not read that string after a false.
  return operand.type == "double" && convertDoubleOperand(operand.value, converted);
}
bool doubleArgument(std::string_view argument, std::string& converted) {
  return doubleOperand(readOperand(argument), converted);
}

// The dx.op functions on doubles whose every call the pass rewrites: their
// declarations go.
const std::set<std::string, std::less<>>& droppedDeclarations() {
  // Built at the first call and kept. DXIL groups operations under class functions, so one name
  // can stand for several operations: FAbs brings in the function that Saturate also calls, FMax
  // that of FMin, FMad that of Fma. A name added here needs rules for every operation called
  // through it, or a call would be left without its declaration.
  static const std::set<std::string, std::less<>> kDropped = [] {
    std::set<std::string, std::less<>> names;
    for (DxilOp op : {DxilOp::MakeDouble, DxilOp::CBufferLoad, DxilOp::SplitDouble, DxilOp::FAbs,
                      DxilOp::FMax, DxilOp::FMad, DxilOp::WaveReadLaneAt, DxilOp::WaveReadLaneFirst,
                      DxilOp::QuadReadLaneAt, DxilOp::QuadOp, DxilOp::WaveActiveOp, DxilOp::WavePrefixOp,
                      DxilOp::WaveMultiPrefixOp, DxilOp::WaveActiveAllEqual, DxilOp::WaveMatch})
      names.insert(dxilCallee(op, kF64));
    for (DxilOp op : {DxilOp::BitcastI64toF64, DxilOp::BitcastF64toI64, DxilOp::LegacyDoubleToFloat,
                      DxilOp::LegacyDoubleToSInt32, DxilOp::LegacyDoubleToUInt32})
      names.insert(dxilCallee(op, ""));
    return names;
  }();
  return kDropped;
}

// In the structure and function annotations, a field's component type F64
// becomes U64: the field now holds the pattern.
template <typename Metadata>
bool retypeDoubleAnnotations(Metadata& metadata) {
  // The template serves both a plain module text and a set of pending edits, since it needs
  // nothing but the index and set(). A false can come after some nodes have already been changed,
  // so the caller has to give up the module rather than go on with it.
  const MetadataIndex index(metadata);
  std::vector<TypeAnnotations> nodes;
  if (!readTypeAnnotations(index, nodes)) return false;
  // Several structures or parameters may name the same field node. Remembering the visited ones
  // keeps a node from being read and rewritten a second time.
  std::set<std::string> visited;
  auto retypeDoubleField = [&](const std::string& node) {
    // A field without an annotation is written as "null" and counts as done, not as a failure.
    if (node == "null" || !visited.insert(node).second) return true;
    FieldAnnotation field;
    if (!readFieldAnnotation(index, node, field)) return false;
    bool changed = false;
    for (FieldProperty& pair : field.pairs) {
      std::uint32_t type = 0;
      // Only the component type property is looked at, and only when it reads as a 32-bit constant
      // equal to F64. Other properties of the field, and other component types, are written back
      // as they were.
      if (pair.tag == numberOf(FieldTag::componentType) && value32(pair.value, type) &&
          type == numberOf(ComponentType::f64)) {
        pair.value = integerOperand("i32", numberOf(ComponentType::u64));
        changed = true;
      }
    }
    // A node is set only when one of its pairs changed, so fields without doubles keep their
    // original text.
    if (changed) metadata.set(node, field.elements());
    return true;
  };
  std::vector<AnnotatedSubject> subjects;
  StructureAnnotation structure;
  std::vector<ParameterAnnotation> parameters;
  for (const TypeAnnotations& node : nodes) {
    // Structure and function annotations are the two kinds handled below. A higher kind number is
    // refused, because its fields could not be checked for doubles.
    if (node.kind > numberOf(TypeAnnotation::function) || !readAnnotatedSubjects(node, subjects))
      return false;
    for (const AnnotatedSubject& subject : subjects) {
      if (node.kind == numberOf(TypeAnnotation::structure)) {
        if (!readStructureAnnotation(index, subject.annotation, structure)) return false;
        for (const std::string& field : structure.fields)
          if (!retypeDoubleField(field)) return false;
        continue;
      }
      if (!readFunctionAnnotation(index, subject.annotation, parameters)) return false;
      for (const ParameterAnnotation& parameter : parameters)
        if (!retypeDoubleField(parameter.field)) return false;
    }
  }
  return true;
}

// Instructions that move, address or compare values without computing on doubles, so that swapping
// the type name double for i64 keeps the same bits. Arithmetic must not be added: an fadd with its
// type renamed would not be valid. The trailing space makes each entry match a whole word. Phi and
// select reach this list for forms their own rules pass over, such as pointers to double.
constexpr std::string_view kMovingInstructions[] = {
    "call ",          "tail call ", "ret ",           "load ",       "store ",    "alloca ",
    "getelementptr ", "bitcast ",   "addrspacecast ", "ptrtoint ",   "inttoptr ", "icmp ",
    "phi ",           "select ",    "extractvalue ",  "insertvalue "};

// The widest wave any entry may run in, which the wave scans and the match
// are written for: the largest declared size, or the widest D3D12 wave
// where an entry declares none (the host reports no width). 0 when a size
// does not read.
std::uint32_t entryWaveLanes(const ModuleText& model) {
  const MetadataIndex metadata(model);
  std::vector<EntryPoint> entries;
  // When the entry list itself does not read, the widest supported wave is assumed. That differs
  // from an entry whose own size does not read, which gives 0 and makes the wave rules decline.
  if (!readEntryPoints(metadata, entries)) return kDoubleWaveMaxLanes;
  std::uint32_t widest = 0;
  for (const EntryPoint& entry : entries) {
    EntryProperties properties;
    std::uint32_t lanes = 0;
    if (!readEntryProperties(metadata, entry.properties, properties) ||
        !readEntryWaveLanes(metadata, properties, lanes))
      return 0;
    // A declared size of 0 lanes means none was declared. With one entry declaring 32 lanes and
    // another declaring none, the result is the maximum of 128, since one body of code has to
    // serve both.
    widest = std::max(widest, lanes == 0 ? kDoubleWaveMaxLanes : lanes);
  }
  return widest;
}

// The emitter of one line's rule: it names values "%" + prefix + the
// line's number + "." + name. Most lines emit nothing, so the stem is
// written at the rule's first name only, into a string the pass reuses.
class LineEmitter {
 public:
  // The emitter holds references to the pass's stem and body, not copies. Emitters made for the
  // same line therefore append to one body and share one stem, and neither string may be replaced
  // by a rule that still has lines to emit.
  LineEmitter(const std::string& prefix, std::uint64_t number, std::string& stem, std::string& body)
      : prefix_(prefix), number_(number), stem_(stem), body_(body) {}

  std::string operator()(const std::string& name, const std::string& instruction) const {
    // An empty stem means that nothing has been named on this line yet. A stem set beforehand is
    // kept, which is how share() makes the same emitter name values after the kind of body instead
    // of the line.
    if (stem_.empty()) appendStem(stem_, prefix_, number_);
    return emitNamedValue(body_, stem_, name, instruction);
  }

  static void appendStem(std::string& stem, std::string_view prefix, std::uint64_t number) {
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
    stem.append("%").append(prefix).append(digits, written.ptr).push_back('.');
  }

 private:
  const std::string& prefix_;
  std::uint64_t number_;
  std::string& stem_;
  std::string& body_;
};

// What a rule tells the walk. notApplicable lets the later steps try the line, rewritten ends work
// on it, and malformed makes the pass decline the whole module, because a half-converted module
// would mix double and i64 uses of one value.
enum class Rule {
  notApplicable,
  rewritten,
  malformed
};

// A declaration the rewritten code needs: the operation, its overload and
// the attributes the declaration carries.
struct NeededDeclaration {
  // The overload and the attributes are views kept until finish(), so they must refer to text that
  // lives that long. The callers pass literals and the constants of this file.
  DxilOp op;
  std::string_view overload;
  std::string_view attributes;
};

// The state of one conversion, good for a single run(). The walk records edits and notes what the
// new code needs; finish() then adds declarations, types and metadata. Rules communicate through
// the result-name sets and the shared bodies, so they depend on lines being visited in order.
class DoublePass {
 public:
  // The edits refer to the parsed model, so model_ has to be declared, and thereby constructed,
  // before edits_. Reordering the members would break this.
  explicit DoublePass(std::string_view input)
      : input_(input), model_(input), names_(input, "orq.fp64."), edits_(model_) {}

  bool run(std::string& out);

  // The rules of dx.op calls, by operation and overload.
  using CallRule = Rule (DoublePass::*)(const DxilCall& call);
  // A row matches on both operation and overload. The overload is the empty string for operations
  // whose function name carries none, such as the legacy conversions.
  struct CallRow {
    DxilOp op;
    std::string_view overload;
    CallRule rule;
  };
  // The rules of other instructions, by opcode word.
  using InstructionRule = Rule (DoublePass::*)(const ValueDefinition& definition);
  struct InstructionRow {
    std::string_view opcode;
    InstructionRule rule;
  };
  static const CallRow kCallRules[];
  static const InstructionRow kInstructionRules[];

 private:
  using Emitter = LineEmitter;
  Emitter lineEmitter() { return Emitter(names_.prefix(), lineNumber_, stem_, body_); }

  bool walk();
  bool passesUnchanged(std::string_view code);
  bool retypedDeclaration(std::string_view code);
  Rule callRule(std::string_view code);
  Rule instructionRule(std::string_view code);
  bool genericConversion(std::string_view code);
  bool updateShaderFlags(ModuleEdits& edits);
  bool finish(ModuleEdits& edits, std::string& out);

  Rule waveMove(const DxilCall& call);
  Rule waveScan(const DxilCall& call);
  Rule waveAllEqual(const DxilCall& call);
  Rule waveMatch(const DxilCall& call);
  std::uint32_t servedWaveLanes();
  Rule rawBufferLoad(const DxilCall& call);
  Rule rawBufferStore(const DxilCall& call);
  Rule cbufferLoad(const DxilCall& call);
  Rule cbufferLoadLegacy(const DxilCall& call);
  Rule absolute(const DxilCall& call);
  Rule saturate(const DxilCall& call);
  Rule minimumMaximum(const DxilCall& call);
  Rule toFloat(const DxilCall& call);
  Rule fusedMultiplyAdd(const DxilCall& call);
  Rule toInteger32(const DxilCall& call);
  Rule bitsToDouble(const DxilCall& call);
  Rule doubleToBits(const DxilCall& call);
  Rule makeDouble(const DxilCall& call);
  Rule splitDouble(const DxilCall& call);

  Rule extractValue(const ValueDefinition& definition);
  Rule insertValue(const ValueDefinition& definition);
  Rule floatCompare(const ValueDefinition& definition);
  Rule phiNode(const ValueDefinition& definition);
  Rule selectValue(const ValueDefinition& definition);
  Rule truncate(const ValueDefinition& definition);
  Rule bitcast(const ValueDefinition& definition);
  Rule extend(const ValueDefinition& definition);
  Rule integerToDouble(const ValueDefinition& definition);
  Rule doubleToInteger(const ValueDefinition& definition);
  Rule arithmetic(const ValueDefinition& definition);

  // Rules may ask for the same function on many lines; the map is keyed by callee, so it is
  // declared once and the attributes given first are the ones kept. Nothing is added to the module
  // until finish().
  void require(DxilOp op, std::string_view overload, std::string_view attributes) {
    needed_.try_emplace(dxilCallee(op, overload), NeededDeclaration{op, overload, attributes});
  }
  // The rewritten line is its body, already emitted, and the binding of the
  // old result name.
  Rule rebind(std::string_view result, const std::string& value) {
    // The old name is what the rest of the module refers to. A call or instruction on doubles that
    // has no result name gives nothing to bind, and is treated as unreadable.
    if (result.empty()) return Rule::malformed;
    body_.append("  ").append(result).append(" = ").append(value);
    // The body is copied out at its size: the buffer stays, so that bodies
    // are not grown (and their outgrown buffers freed) line by line.
    return replaceLine(std::string(body_));
  }
  Rule rebindI64(std::string_view result, const std::string& value) {
    // Textual IR has no plain copy instruction, so an or with 0 gives an existing value the old
    // name. It works for a named value and for a constant alike, and leaves the bits unchanged.
    return rebind(result, "or i64 " + value + ", 0");
  }
  // How a rule binds its result: the value of `type` that its template
  // returns, written between `before` and `after`.
  struct Rebinding {
    // The type is that of the template's own result, which is also the return type of the shared
    // function. For asI64() the site ends in "%r = or i64 %v, 0"; for castFrom("trunc", "i64",
    // "i32") it ends in "%r = trunc i64 %v to i32".
    std::string type;
    std::string before;
    std::string after;
  };
  static Rebinding asI64() { return {"i64", "or i64 ", ", 0"}; }
  static Rebinding castFrom(std::string_view opcode, std::string_view from, std::string_view to) {
    return {std::string(from), concat({opcode, " ", from, " "}), concat({" to ", to})};
  }
  // A rule whose lines depend on nothing but its operand texts and `kind`
  // (the templates copy operands verbatim and compute nothing): its lines
  // are written once, as a function of the operands (of `types`) defined at
  // the module's first such line, and every line of the kind calls it under
  // the name of the template's result, then binds its result name to that.
  // The module grows by one function per kind and two lines per site, not
  // by the whole body at every site. emit(emitter, operands) emits the
  // lines and returns the template's result.
  template <typename Emit>
  Rule rebindShared(std::string_view result, std::string_view kind, std::span<const std::string_view> types,
                    std::span<const std::string> operands, const Rebinding& rebinding, const Emit& emit) {
    if (result.empty()) return Rule::malformed;
    // The kind is the whole key to the body, so it must name everything the emitted lines depend
    // on: width, signedness and flush mode as well as the operation. Two variants under one kind
    // would make the second site silently call the first one's code.
    auto at = shared_.find(kind);
    if (at == shared_.end())
      at = shared_.emplace(std::string(kind), share(kind, types, rebinding, emit)).first;
    const SharedBody& shared = at->second;
    // A failed share() is stored like a good one, with an empty result, so a kind that could not
    // be written stays malformed for later lines too.
    if (shared.result.empty()) return Rule::malformed;
    std::string value;
    // The call's name is built in a local string, because share() may just have set stem_ to the
    // stem of the function body. Line number 12 with a template result named "sum" gives "%", the
    // prefix, then "12.sum".
    Emitter::appendStem(value, names_.prefix(), lineNumber_);
    value.append(shared.result);
    std::string text;
    text.append("  ").append(value).append(" = call ").append(rebinding.type).append(" ");
    text.append(shared.function).push_back('(');
    for (size_t k = 0; k < operands.size(); ++k) {
      if (k != 0) text.append(", ");
      text.append(types[k]).append(" ").append(operands[k]);
    }
    // The first line calls the shared function and the second binds the old name, converting where
    // needed. A 32-bit float result, for example, comes back as an i32 pattern and is then bitcast
    // to float.
    text.append(")\n  ").append(result).append(" = ").append(rebinding.before).append(value);
    text.append(rebinding.after);
    return replaceLine(std::move(text));
  }
  // The function of one kind: its name and the local name (without the
  // stem) of the template's result, empty when the template returned no
  // value of its own.
  struct SharedBody {
    std::string function;
    std::string result;
  };
  template <typename Emit>
  SharedBody share(std::string_view kind, std::span<const std::string_view> types, const Rebinding& rebinding,
                   const Emit& emit) {
    // The result starts out empty and is filled in only once the template has returned a usable
    // name, so an early failure already reads as a failure.
    SharedBody shared{names_.global(kind), {}};
    std::vector<std::string> parameters;
    std::string definition = concat({"define internal ", rebinding.type, " ", shared.function, "("});
    for (size_t k = 0; k < types.size(); ++k) {
      // Parameters are named %x0, %x1 and so on in the order of the types, and call sites pass
      // their operands in that same order. The names are local to the function and cannot clash
      // with those of a shader function.
      parameters.push_back("%x" + decimal(k));
      if (k != 0) definition.append(", ");
      definition.append(types[k]).append(" ").append(parameters.back());
    }
    // Inlined wherever the consumer wants the code in place; the function
    // only keeps the text from repeating.
    definition.append(") nounwind readnone alwaysinline {\n");
    // Presetting the stem makes the emitter name values by kind, as the body belongs to no
    // particular line. The body buffer is borrowed from the current line, so a rule must not have
    // emitted lines of its own before it calls rebindShared().
    stem_ = concat({"%", names_.prefix(), kind, "."});
    body_.clear();
    const std::string value = emit(lineEmitter(), std::as_const(parameters));
    // The part after the stem becomes the result name at the call sites. If the template returns a
    // constant or one of its parameters there is no such part, the result stays empty and the rule
    // comes out malformed.
    if (startsWith(value, stem_) && value.size() > stem_.size()) shared.result = value.substr(stem_.size());
    definition.append(body_).append("  ret ").append(rebinding.type).append(" ").append(value).append("\n}");
    // The text now belongs to the definition. Left in the buffer, it could be written a second
    // time into a replaced line.
    body_.clear();
    if (!edits_.defineFunction(shared.function, std::move(definition))) shared.result.clear();
    return shared;
  }
  // Replaces the current line and marks the module as changed, which run() requires for success.
  // One trailing newline is dropped, so a body ending in a line break does not leave an extra
  // empty line.
  Rule replaceLine(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    edits_.replace(line_, std::move(text));
    changed_ = true;
    return Rule::rewritten;
  }
  // Declarations and types follow the rewrite: on their own they change
  // nothing a shader does.
  void retypeLine(std::string text) { edits_.replace(line_, std::move(text)); }
  // Keeps the call's operands and result name and exchanges only the type, the operation's
  // function and the overload. The record is taken by value, so the caller's copy still describes
  // the original call.
  Rule renderedCall(RawCall call, std::string_view type, DxilOp op, std::string_view overload,
                    std::span<const std::string_view> args) {
    // The record holds views: the new callee needs text of its own.
    const std::string callee = dxilCallee(op, overload);
    call.type = type;
    call.callee = callee;
    return replaceLine(rawRender(call, args, call.result, true));
  }

  std::string_view input_;
  ModuleText model_;
  FreshNames names_;
  ModuleEdits edits_;
  // The name stem of the line's values, empty until its rule emits one.
  std::string stem_;
  // The rewritten line's text, emitted in place; its buffer serves every
  // line.
  std::string body_;
  // Taken from names_.next(), not from the position in the module, which is line_. It serves only
  // to keep the value names of different lines apart.
  std::uint64_t lineNumber_ = 0;
  size_t line_ = 0;
  bool changed_ = false;
  // Whether the function being walked flushes 32-bit denormals. It is set at the define line and
  // cleared at the closing brace.
  bool flush_ = false;
  bool fourLanes_ = false;
  std::uint32_t waveLanes_ = kDoubleWaveMaxLanes;
  AttributeGroups ftzGroups_;
  std::map<std::string, NeededDeclaration, std::less<>> needed_;
  // Names of splitDouble results, which after the rewrite hold a plain i64 pattern instead of a
  // pair. extractValue() accepts an extract only from a recorded name, so the split must be
  // visited before its extracts.
  std::set<std::string, std::less<>> splitResults_;
  // Names of constant buffer rows that were loaded as two doubles and are now loaded as four i32
  // words. extractValue() checks them just as it does the split results.
  std::set<std::string, std::less<>> rowResults_;
  std::map<std::string, SharedBody, std::less<>> shared_;
  // What the two result type lines become: the integer form, or an empty text when the module
  // already defines that type.
  std::string resRetLine_, cbufRetLine_;
  bool needRawLoad_ = false, needRawStore_ = false, needRowLoad_ = false;
};

// FMax and FMin, or the two multiply-adds, share a rule; the rule looks at call.op where their
// code differs. A new overload needs a row of its own, since a call matching no row falls through
// to the walk's last check and declines the module if it still mentions doubles.
const DoublePass::CallRow DoublePass::kCallRules[] = {
    {DxilOp::WaveReadLaneAt, kF64, &DoublePass::waveMove},
    {DxilOp::WaveReadLaneFirst, kF64, &DoublePass::waveMove},
    {DxilOp::QuadReadLaneAt, kF64, &DoublePass::waveMove},
    {DxilOp::QuadOp, kF64, &DoublePass::waveMove},
    {DxilOp::WaveActiveOp, kF64, &DoublePass::waveScan},
    {DxilOp::WavePrefixOp, kF64, &DoublePass::waveScan},
    {DxilOp::WaveMultiPrefixOp, kF64, &DoublePass::waveScan},
    {DxilOp::WaveActiveAllEqual, kF64, &DoublePass::waveAllEqual},
    {DxilOp::WaveMatch, kF64, &DoublePass::waveMatch},
    {DxilOp::RawBufferLoad, kF64, &DoublePass::rawBufferLoad},
    {DxilOp::RawBufferStore, kF64, &DoublePass::rawBufferStore},
    {DxilOp::CBufferLoad, kF64, &DoublePass::cbufferLoad},
    {DxilOp::CBufferLoadLegacy, kF64, &DoublePass::cbufferLoadLegacy},
    {DxilOp::FAbs, kF64, &DoublePass::absolute},
    {DxilOp::Saturate, kF64, &DoublePass::saturate},
    {DxilOp::FMax, kF64, &DoublePass::minimumMaximum},
    {DxilOp::FMin, kF64, &DoublePass::minimumMaximum},
    {DxilOp::LegacyDoubleToFloat, "", &DoublePass::toFloat},
    {DxilOp::FMad, kF64, &DoublePass::fusedMultiplyAdd},
    {DxilOp::Fma, kF64, &DoublePass::fusedMultiplyAdd},
    {DxilOp::LegacyDoubleToSInt32, "", &DoublePass::toInteger32},
    {DxilOp::LegacyDoubleToUInt32, "", &DoublePass::toInteger32},
    {DxilOp::BitcastI64toF64, "", &DoublePass::bitsToDouble},
    {DxilOp::BitcastF64toI64, "", &DoublePass::doubleToBits},
    {DxilOp::MakeDouble, kF64, &DoublePass::makeDouble},
    {DxilOp::SplitDouble, kF64, &DoublePass::splitDouble},
};

// The table matches on the opcode word alone, so a rule is also handed floats and integers. It
// returns notApplicable for those, and an fadd on float leaves the pass as it came.
const DoublePass::InstructionRow DoublePass::kInstructionRules[] = {
    {"extractvalue", &DoublePass::extractValue}, {"insertvalue", &DoublePass::insertValue},
    {"fcmp", &DoublePass::floatCompare},         {"phi", &DoublePass::phiNode},
    {"select", &DoublePass::selectValue},        {"fptrunc", &DoublePass::truncate},
    {"bitcast", &DoublePass::bitcast},           {"fpext", &DoublePass::extend},
    {"sitofp", &DoublePass::integerToDouble},    {"uitofp", &DoublePass::integerToDouble},
    {"fptosi", &DoublePass::doubleToInteger},    {"fptoui", &DoublePass::doubleToInteger},
    {"fadd", &DoublePass::arithmetic},           {"fsub", &DoublePass::arithmetic},
    {"fmul", &DoublePass::arithmetic},           {"fdiv", &DoublePass::arithmetic},
    {"frem", &DoublePass::arithmetic},
};

Rule DoublePass::callRule(std::string_view code) {
  DxilCall call;
  // The text search comes first because it is cheap and most lines hold no dx.op call, which
  // spares them the full parse.
  if (!contains(code, "@dx.op.") || !matchDxilCall(code, call)) return Rule::notApplicable;
  for (const CallRow& row : kCallRules)
    if (row.op == call.op && row.overload == call.overload) return (this->*row.rule)(call);
  return Rule::notApplicable;
}

Rule DoublePass::instructionRule(std::string_view code) {
  ValueDefinition definition;
  // Only lines that define a value can match a row. A store or ret has no result name and is left
  // to genericConversion().
  if (!readDefinition(code, definition)) return Rule::notApplicable;
  for (const InstructionRow& row : kInstructionRules)
    if (row.opcode == definition.instruction) return (this->*row.rule)(definition);
  return Rule::notApplicable;
}

// Cross-lane reads: two i32 reads of the same operation.
Rule DoublePass::waveMove(const DxilCall& call) {
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::value), x)) return Rule::malformed;
  // The lane a read takes, or the exchange a quad operation makes.
  const std::string_view after =
      call.operandText(call.op == DxilOp::QuadOp ? OperandRole::waveOp : OperandRole::lane);
  std::string extra;
  // Reading the first lane takes no further operand, so the text is empty and no comma is written.
  // For the others the operand is copied with its type, for example ", i32 3".
  if (!after.empty()) extra = concat({", ", after});
  require(call.op, kI32, "nounwind");
  return rebindI64(call.raw.result, emitDoubleWaveMove(lineEmitter(), x, call.op, extra));
}

// The wave width the scans and the match are written for: the one-word
// code up to 32 lanes, else the entries' widest wave; 0, having declined,
// when a wave size does not read or is wider than the code serves.
std::uint32_t DoublePass::servedWaveLanes() {
  // The comma operator runs decline() for its message and returns 0, which the callers turn into
  // malformed.
  if (waveLanes_ == 0) return decline("an entry's wave size does not read"), 0;
  if (waveLanes_ > kDoubleWaveMaxLanes) return decline("an entry's waves are wider than 128 lanes"), 0;
  // Waves narrower than one mask word are served by the code for 32 lanes, so entries of 4, 8 or
  // 16 lanes share its form.
  return std::max(waveLanes_, kWaveWordLanes);
}

// Reductions and prefixes: a scan over the lanes in rank order.
Rule DoublePass::waveScan(const DxilCall& call) {
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::value), x)) return Rule::malformed;
  std::optional<std::uint32_t> kind, flag;
  std::vector<std::string> mask;
  if (call.op == DxilOp::WaveMultiPrefixOp) {
    // A multi-prefix call carries its lane mask as four 32-bit words, 128 lanes at 32 per word.
    // For the other two operations the mask stays empty.
    for (size_t word = 0; word < kDoubleWaveMaxLanes / kWaveWordLanes; ++word)
      mask.emplace_back(call.operand(OperandRole::laneMask, word).value);
    kind = call.constant(OperandRole::waveOp);
    flag = call.constant(OperandRole::sign);
    // Only sums and products have a multi-prefix form on doubles; the scan
    // takes them by the reduction's numbers.
    if (kind == numberOf(MultiPrefixOp::product))
      kind = numberOf(WaveOp::product);
    else if (kind && *kind != numberOf(MultiPrefixOp::sum))
      return Rule::malformed;
  } else {
    kind = call.constant(OperandRole::waveOp);
    flag = call.constant(OperandRole::sign);
    // Prefixes sum or multiply; reductions also take the minimum and maximum.
    const WaveOp widest = call.op == DxilOp::WaveActiveOp ? WaveOp::maximum : WaveOp::product;
    if (kind && *kind > numberOf(widest)) return Rule::malformed;
  }
  // The operation and the sign must be constants, since the emitted code is chosen from them here
  // and cannot branch on them later. A sign other than the signed one is not accepted for doubles.
  if (!kind || !flag || *flag != numberOf(WaveSign::signedOperands)) return Rule::malformed;
  const std::uint32_t lanes = servedWaveLanes();
  if (lanes == 0) return Rule::malformed;
  require(DxilOp::WaveActiveBallot, "", "nounwind");
  require(DxilOp::WaveGetLaneIndex, "", "nounwind readnone");
  require(DxilOp::Countbits, kI32, "nounwind readnone");
  require(DxilOp::WaveReadLaneAt, kI32, "nounwind");
  fourLanes_ = true;
  // The scan's operation is cast straight from the number, so the values of DoubleWaveOperation
  // must agree with those of WaveOp; this is why the multi-prefix product was renumbered above.
  // The boolean separates prefixes from full reductions.
  return rebindI64(call.raw.result,
                   emitDoubleWaveScan(lineEmitter(), x, static_cast<DoubleWaveOperation>(*kind),
                                      call.op != DxilOp::WaveActiveOp, mask, lanes));
}

Rule DoublePass::waveAllEqual(const DxilCall& call) {
  const Emitter emitter = lineEmitter();
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::value), x)) return Rule::malformed;
  require(DxilOp::WaveGetLaneIndex, "", "nounwind readnone");
  require(DxilOp::WaveActiveAllEqual, kI32, "nounwind");
  // The comparison is made on a key derived from the pattern, not on the pattern itself. The
  // "key." and "split." prefixes keep the names of the two helpers apart within the line.
  std::string key = emitDoubleWaveKey(integerEmitter(emitter, "key."), x);
  auto [lowWord, highWord] = splitDoubleBits(integerEmitter(emitter, "split."), key);
  std::string low =
      emitter("low", dxilCallText(DxilOp::WaveActiveAllEqual, kI32, "i1", "", {"i32 " + lowWord}));
  std::string high =
      emitter("high", dxilCallText(DxilOp::WaveActiveAllEqual, kI32, "i1", "", {"i32 " + highWord}));
  // Lanes agree on a 64-bit key exactly when they agree on its low and on its high word, so two
  // i32 questions joined by an and give the answer.
  return rebind(call.raw.result, binary("and", "i1", low, high));
}

Rule DoublePass::waveMatch(const DxilCall& call) {
  const Emitter emitter = lineEmitter();
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::value), x)) return Rule::malformed;
  const std::uint32_t lanes = servedWaveLanes();
  if (lanes == 0) return Rule::malformed;
  require(DxilOp::WaveGetLaneIndex, "", "nounwind readnone");
  require(DxilOp::WaveMatch, kI32, "nounwind");
  // The match takes the same key as waveAllEqual(), so both operations use one notion of equal
  // doubles.
  std::string key = emitDoubleWaveKey(integerEmitter(emitter, "key."), x);
  auto [lowWord, highWord] = splitDoubleBits(integerEmitter(emitter, "split."), key);
  const std::string four = "%dx.types.fouri32 ";
  std::string low =
      emitter("low", dxilCallText(DxilOp::WaveMatch, kI32, "%dx.types.fouri32", "", {"i32 " + lowWord}));
  std::string high =
      emitter("high", dxilCallText(DxilOp::WaveMatch, kI32, "%dx.types.fouri32", "", {"i32 " + highWord}));
  fourLanes_ = true;
  // With at most 32 lanes the first mask word holds the answer. If the low words match in lanes 0,
  // 1 and 2 (mask 7) and the high words in lanes 0 and 2 (mask 5), the matching lanes are 7 and 5,
  // which is 5. The other three words are written as 0.
  if (lanes <= kWaveWordLanes) {
    std::string lowMask = emitter("lowMask", "extractvalue " + four + low + ", 0");
    std::string highMask = emitter("highMask", "extractvalue " + four + high + ", 0");
    std::string matched = emitter("matched", binary("and", "i32", lowMask, highMask));
    std::string first = emitter("first", "insertvalue " + four + "undef, i32 " + matched + ", 0");
    std::string second = emitter("second", "insertvalue " + four + first + ", i32 0, 1");
    std::string third = emitter("third", "insertvalue " + four + second + ", i32 0, 2");
    return rebind(call.raw.result, "insertvalue " + four + third + ", i32 0, 3");
  }
  // A lane matches where both halves of the key match, word by word; the
  // words past the wave's lanes stay 0.
  constexpr unsigned kMaskWords = kDoubleWaveMaxLanes / kWaveWordLanes;
  std::array<std::string, kMaskWords> matched;
  for (unsigned j = 0; j < kMaskWords; ++j) {
    const std::string n = decimal(j);
    if (j >= waveMaskWords(lanes)) {
      matched[j] = "0";
      continue;
    }
    std::string lowMask = emitter("lowMask" + n, "extractvalue " + four + low + ", " + n);
    std::string highMask = emitter("highMask" + n, "extractvalue " + four + high + ", " + n);
    matched[j] = emitter("matched" + n, binary("and", "i32", lowMask, highMask));
  }
  const auto insert = [&](const std::string& into, unsigned j) {
    return concat({"insertvalue ", four, into, ", i32 ", matched[j], ", ", decimal(j)});
  };
  // The aggregate starts as undef and receives each of the four words in turn, so no undefined
  // element is left. The last insert is not named by the emitter: it is the instruction that binds
  // the old result name.
  std::string matches = "undef";
  for (unsigned j = 0; j + 1 < kMaskWords; ++j) matches = emitter("matches" + decimal(j), insert(matches, j));
  return rebind(call.raw.result, insert(matches, kMaskWords - 1));
}

Rule DoublePass::rawBufferLoad(const DxilCall& call) {
  // The operands do not mention doubles, so the call changes only its function and result type.
  // The extracts that read the result are retyped separately, in extractValue().
  return renderedCall(call.raw, "%dx.types.ResRet.i64", DxilOp::RawBufferLoad, "i64", call.raw.args);
}

Rule DoublePass::rawBufferStore(const DxilCall& call) {
  // The four values after the handle and the two offsets.
  constexpr size_t kValues = 4;
  const size_t first = operandPosition(DxilOp::RawBufferStore, OperandRole::value);
  // The argument list holds views, so the converted texts are kept in an array that outlives the
  // rendering. An operand "double 1.0" becomes "i64 4607182418800017408", and "double undef"
  // becomes "i64 undef".
  std::vector<std::string_view> stored = call.raw.args;
  std::array<std::string, kValues> values;
  for (size_t k = first; k < first + kValues; ++k) {
    std::string x;
    if (!doubleOperand(readOperand(stored[k]), x)) return Rule::malformed;
    values[k - first] = "i64 " + x;
    stored[k] = values[k - first];
  }
  return renderedCall(call.raw, call.raw.type, DxilOp::RawBufferStore, "i64", stored);
}

// A double of a constant buffer: two i32 loads, the second four bytes on
// (saturated, so that an offset at the end of the range stays out of it).
Rule DoublePass::cbufferLoad(const DxilCall& call) {
  const Emitter emitter = lineEmitter();
  std::optional<std::uint32_t> alignment = call.constant(OperandRole::alignment);
  // The alignment goes into the new calls as a constant, so a computed or zero alignment cannot be
  // served.
  if (!alignment || *alignment == 0) return Rule::malformed;
  const std::string offset(call.operand(OperandRole::elementOffset).value);
  const std::string_view handle = call.operandText(OperandRole::resource);
  require(DxilOp::CBufferLoad, kI32, "nounwind readonly");
  // An offset of 4294967291 plus 4 is 4294967295 and still fits. From 4294967292 on the sum wraps
  // to 0 or just above, and the second load would read the start of the buffer; the select puts
  // 4294967295 there instead.
  std::string highOffsetRaw = emitter("highOffsetRaw", binary("add", "i32", offset, "4"));
  std::string wrapped = emitter("wrapped", compare("ugt", "i32", offset, "4294967291"));
  std::string highOffset = emitter("highOffset", select(wrapped, "i32", "4294967295", highOffsetRaw));
  // The second load lies four bytes after the first, so an alignment of 8 would not hold for it.
  // Both loads therefore claim at most 4, while a smaller alignment is passed on unchanged.
  const std::string aligned = integerOperand("i32", std::min(*alignment, 4u));
  std::string low =
      emitter("low", dxilCallText(DxilOp::CBufferLoad, kI32, "i32", "", {handle, "i32 " + offset, aligned}));
  std::string high = emitter(
      "high", dxilCallText(DxilOp::CBufferLoad, kI32, "i32", "", {handle, "i32 " + highOffset, aligned}));
  // The halves are widened with zeros, so the or cannot disturb the other half: the word at the
  // lower offset gives bits 0 to 31, the next one bits 32 to 63.
  std::string lo = emitter("lo", cast("zext", "i32", low, "i64"));
  std::string hi = emitter("hi", cast("zext", "i32", high, "i64"));
  std::string shifted = emitter("shifted", binary("shl", "i64", hi, "32"));
  return rebind(call.raw.result, binary("or", "i64", lo, shifted));
}

Rule DoublePass::cbufferLoadLegacy(const DxilCall& call) {
  if (call.raw.result.empty()) return Rule::malformed;
  // The name is recorded here because a row of two doubles becomes a row of four i32 words, and
  // later extracts from it have to translate their index.
  rowResults_.emplace(call.raw.result);
  return renderedCall(call.raw, "%dx.types.CBufRet.i32", DxilOp::CBufferLoadLegacy, kI32, call.raw.args);
}

Rule DoublePass::absolute(const DxilCall& call) {
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::x), x)) return Rule::malformed;
  // The mask clears the sign bit and keeps the rest, so NaNs stay NaNs and -0 becomes +0.
  return rebind(call.raw.result, binary("and", "i64", x, double_detail::kMagnitudeMask));
}

// Saturate: NaNs and negatives give +0, values above one give one.
Rule DoublePass::saturate(const DxilCall& call) {
  const Emitter emitter = lineEmitter();
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::x), x)) return Rule::malformed;
  constexpr const char* kOne = "4607182418800017408";
  // As a signed integer a pattern is below 0 exactly when its sign bit is set, which takes in -0
  // and negative NaNs as well as ordinary negatives.
  std::string negative = emitter("negative", compare("slt", "i64", x, "0"));
  std::string magnitude = emitter("magnitude", binary("and", "i64", x, double_detail::kMagnitudeMask));
  // With the sign removed, infinity is the largest pattern that is not a NaN, so an unsigned
  // comparison above it finds NaNs of either sign.
  std::string nan = emitter("nan", compare("ugt", "i64", magnitude, double_detail::kInfinity));
  std::string invalid = emitter("invalid", binary("or", "i1", negative, nan));
  // Patterns without a sign are ordered like the numbers they stand for, so an integer comparison
  // is enough. Infinity lies above one and is bounded like any large value.
  std::string above = emitter("above", compare("ugt", "i64", magnitude, kOne));
  std::string bounded = emitter("bounded", select(above, "i64", kOne, x));
  // This select has to come last. For -2 the magnitude is above one, so bounded is one; the
  // invalid test then replaces it with 0.
  return rebind(call.raw.result, select(invalid, "i64", "0", bounded));
}

Rule DoublePass::minimumMaximum(const DxilCall& call) {
  std::array<std::string, 2> xy;
  if (!doubleOperand(call.operand(OperandRole::x), xy[0]) ||
      !doubleOperand(call.operand(OperandRole::y), xy[1]))
    return Rule::malformed;
  const bool maximum = call.op == DxilOp::FMax;
  // The operand order is kept in the call, and the maximum flag is part of the kind, so min and
  // max get a function each.
  return rebindShared(call.raw.result, maximum ? "max" : "min", kTwoPatterns, xy, asI64(),
                      [&](const Emitter& emitter, const auto& operands) {
                        return emitDoubleMinMax(emitter, operands[0], operands[1], maximum);
                      });
}

Rule DoublePass::toFloat(const DxilCall& call) {
  std::array<std::string, 1> x;
  if (!doubleOperand(call.operand(OperandRole::x), x[0])) return Rule::malformed;
  // Flushing changes the emitted lines, so the two modes have separate kinds; functions with and
  // without the flush attribute can then sit in one module. The template returns an i32 pattern,
  // which the site casts to float.
  return rebindShared(call.raw.result, flush_ ? "toFloat.ftz" : "toFloat", kOnePattern, x,
                      castFrom("bitcast", "i32", "float"), [&](const Emitter& emitter, const auto& operands) {
                        return emitDoubleToFloat(emitter, operands[0], 32, flush_);
                      });
}

Rule DoublePass::fusedMultiplyAdd(const DxilCall& call) {
  constexpr OperandRole kRoles[] = {OperandRole::x, OperandRole::y, OperandRole::z};
  std::array<std::string, 3> xyz;
  for (size_t k = 0; k < xyz.size(); ++k)
    if (!doubleOperand(call.operand(kRoles[k]), xyz[k])) return Rule::malformed;
  return rebindShared(call.raw.result, "fma", kThreePatterns, xyz, asI64(),
                      [](const Emitter& emitter, const auto& operands) {
                        // The three patterns are split into 52 fraction and 11 exponent bits, the
                        // layout of binary64. The addend is handed to the product routine by
                        // pointer, so it joins the product before the result is formed;
                        // arithmetic() passes null there for a plain multiplication. FMad and Fma
                        // both use this body.
                        IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", operands[0], 52, 11);
                        IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", operands[1], 52, 11);
                        IntegerFloatOperand c = decodeIntegerFloat(emitter, "c", operands[2], 52, 11);
                        return emitWideFloatProduct(emitter, a, b, &c, kSoftFloatBinary64);
                      });
}

Rule DoublePass::toInteger32(const DxilCall& call) {
  std::array<std::string, 1> x;
  if (!doubleOperand(call.operand(OperandRole::x), x[0])) return Rule::malformed;
  const bool isSigned = call.op == DxilOp::LegacyDoubleToSInt32;
  // The function returns an i64 even for a 32-bit target, so the site truncates it to i32. Signed
  // and unsigned conversions differ in their lines and get a kind each.
  return rebindShared(call.raw.result, isSigned ? "toSInt32" : "toUInt32", kOnePattern, x,
                      castFrom("trunc", "i64", "i32"), [&](const Emitter& emitter, const auto& operands) {
                        return emitDoubleToInteger(emitter, operands[0], 32, isSigned);
                      });
}

Rule DoublePass::bitsToDouble(const DxilCall& call) {
  // The operand is an i64 already, so it is bound as written without going through the conversion
  // of double operands.
  return rebindI64(call.raw.result, std::string(call.operand(OperandRole::x).value));
}

Rule DoublePass::doubleToBits(const DxilCall& call) {
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::x), x)) return Rule::malformed;
  return rebindI64(call.raw.result, x);
}

Rule DoublePass::makeDouble(const DxilCall& call) {
  const Emitter emitter = lineEmitter();
  // The operands are copied together with their type, so the casts read "zext i32 %a to i64". The
  // low operand fills bits 0 to 31 and the high one is shifted up to bits 32 to 63.
  std::string lo = emitter("lo", concat({"zext ", call.operandText(OperandRole::low), " to i64"}));
  std::string hi = emitter("hi", concat({"zext ", call.operandText(OperandRole::high), " to i64"}));
  std::string high = emitter("high", binary("shl", "i64", hi, "32"));
  return rebind(call.raw.result, binary("or", "i64", lo, high));
}

Rule DoublePass::splitDouble(const DxilCall& call) {
  std::string x;
  if (!doubleOperand(call.operand(OperandRole::x), x) || call.raw.result.empty()) return Rule::malformed;
  // The pair is not built at all: the result name is bound to the whole 64-bit pattern, and each
  // extract takes its half from it. Recording the name is what allows extractValue() to do so.
  splitResults_.emplace(call.raw.result);
  return rebindI64(call.raw.result, x);
}

Rule DoublePass::extractValue(const ValueDefinition& definition) {
  const Emitter emitter = lineEmitter();
  static constexpr std::string_view kRewritten[] = {"%dx.types.ResRet.f64", "%dx.types.splitdouble",
                                                    "%dx.types.CBufRet.f64"};
  ExtractValueOperands extract;
  if (!readExtractValue(definition.operands, extract)) {
    // An extract from an aggregate the pass rewrites must read; any other stays as it is.
    const std::string_view aggregate =
        readOperand(definition.operands.substr(0, definition.operands.find(','))).type;
    return std::ranges::find(kRewritten, aggregate) != std::end(kRewritten) ? Rule::malformed
                                                                            : Rule::notApplicable;
  }
  const std::string_view type = extract.aggregate.type;
  const std::string value(extract.aggregate.value);

  // The i64 result type has the same five fields in the same order, so an index stays valid: 0 to
  // 3 are values and 4 is the i32 status.
  if (type == "%dx.types.ResRet.f64") {
    // The indices and attachments stay as written: only the aggregate's type changes.
    const std::string_view indices = trim(definition.operands.substr(type.size()));
    return rebind(definition.result, concat({"extractvalue %dx.types.ResRet.i64 ", indices}));
  }

  if (type == "%dx.types.splitdouble") {
    // The aggregate must be a recorded splitDouble result, as its name now stands for an i64. A
    // pair from elsewhere was not converted, and shifting it would be invalid. Index 0 truncates
    // the pattern directly; index 1 first moves the upper 32 bits down.
    if (!splitResults_.contains(value) || extract.index > 1) return Rule::malformed;
    std::string word = value;
    if (extract.index == 1) word = emitter("upper", binary("lshr", "i64", word, "32"));
    return rebind(definition.result, cast("trunc", "i64", word, "i32"));
  }

  if (type == "%dx.types.CBufRet.f64") {
    const std::uint32_t k = extract.index;
    // A row holds two doubles, so the index is 0 or 1, and the row must come from a load that was
    // rewritten to i32 words.
    if (!rowResults_.contains(value) || k > 1) return Rule::malformed;
    const std::string row = "extractvalue %dx.types.CBufRet.i32 " + value + ", ";
    // Double k occupies the words 2k and 2k + 1, the low half first. For k = 1 these are the
    // fields 2 and 3 of the four-word row.
    std::string low = emitter("low", row + decimal(2 * k));
    std::string high = emitter("high", row + decimal(2 * k + 1));
    std::string lo = emitter("lo", cast("zext", "i32", low, "i64"));
    std::string hi = emitter("hi", cast("zext", "i32", high, "i64"));
    std::string shifted = emitter("shifted", binary("shl", "i64", hi, "32"));
    return rebind(definition.result, binary("or", "i64", lo, shifted));
  }
  return Rule::notApplicable;
}

Rule DoublePass::insertValue(const ValueDefinition& definition) {
  constexpr std::string_view kType = "%dx.types.ResRet.f64 ";
  std::string_view rest = definition.operands;
  if (!startsWith(rest, kType)) return Rule::notApplicable;
  std::vector<std::string> elements;
  // The type was cut off before the split, so the elements are the aggregate's value, the inserted
  // operand and the index. Further elements are carried along unchanged.
  if (!splitList(rest.substr(kType.size()), elements) || elements.size() < 3) return Rule::malformed;
  std::string x;
  // The inserted operand is either one of the double values, which becomes an i64, or the i32
  // status, which stays as it is. Another type does not fit a field of this aggregate.
  if (doubleArgument(elements[1], x))
    elements[1] = "i64 " + x;
  else if (readOperand(elements[1]).type != "i32")
    return Rule::malformed;
  std::string joined;
  for (size_t k = 0; k < elements.size(); ++k) joined.append(k ? ", " : "").append(elements[k]);
  return rebind(definition.result, "insertvalue %dx.types.ResRet.i64 " + joined);
}

// fcmp: every predicate composed of the unordered, equal and less tests.
Rule DoublePass::floatCompare(const ValueDefinition& definition) {
  const Emitter emitter = lineEmitter();
  std::string_view rest = definition.operands;
  // Looking for "double " both tells a comparison of doubles from one of floats and skips the
  // predicate and flags in front of it.
  size_t at = rest.find("double ");
  if (at == std::string_view::npos) return Rule::notApplicable;
  // The predicate is the last word before the type; fast-math flags may
  // stand before it.
  std::string_view head = trim(rest.substr(0, at));
  std::string_view predicate =
      head.substr(head.rfind(' ') == std::string_view::npos ? 0 : head.rfind(' ') + 1);
  std::vector<std::string> elements;
  std::string a, b;
  // The type stands once, before the first operand, and has been cut off, so both operands are
  // bare values here. Elements after the second do not take part in the comparison.
  if (!splitList(rest.substr(at + std::string_view("double ").size()), elements) || elements.size() < 2 ||
      !convertDoubleOperand(elements[0], a) || !convertDoubleOperand(elements[1], b))
    return Rule::malformed;
  DoubleComparison cmp = emitDoubleComparison(emitter, a, b);
  std::string le = emitter("le", binary("or", "i1", cmp.less, cmp.equal));
  // Greater is obtained as the negation of less-or-equal, so it also holds for an unordered pair
  // for which neither test does. The ordered or unordered step further down is what settles the
  // result for NaNs.
  std::string greater = emitter("greater", binary("xor", "i1", le, "true"));
  std::string value;
  if (predicate == "ord") {
    value = emitter("ord", binary("xor", "i1", cmp.unordered, "true"));
  } else if (predicate == "uno") {
    value = cmp.unordered;
  } else if (predicate == "true" || predicate == "false") {
    // Two predicates do not depend on the operands. They yield the literal itself, which the final
    // or accepts like a named value.
    value = std::string(predicate);
  } else if (std::string_view pair; predicate.size() == 3 && (afterPrefix(predicate, "o", pair) ||
                                                              afterPrefix(predicate, "u", pair))) {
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
    // An "o" predicate holds only when neither operand is a NaN, so the base is masked with
    // ordered; a "u" predicate also holds when one is, so unordered is added. With a NaN operand,
    // ogt therefore gives false and ugt gives true.
    if (startsWith(predicate, "o")) {
      std::string ordered = emitter("ordered", binary("xor", "i1", cmp.unordered, "true"));
      value = emitter("orderedResult", binary("and", "i1", ordered, base));
    } else {
      value = emitter("unorderedResult", binary("or", "i1", cmp.unordered, base));
    }
  } else {
    return Rule::malformed;
  }
  // An or with false binds the old name whether the value is a named test or a literal.
  return rebind(definition.result, binary("or", "i1", value, "false"));
}

Rule DoublePass::phiNode(const ValueDefinition& definition) {
  constexpr std::string_view kType = "double ";
  std::string_view rest = definition.operands;
  // Only a phi of plain doubles is handled here. A phi of pointers to double, for example, goes on
  // to genericConversion().
  if (!startsWith(rest, kType)) return Rule::notApplicable;
  std::vector<std::string> elements;
  if (!splitList(rest.substr(kType.size()), elements) || elements.empty()) return Rule::malformed;
  std::string joined = "phi i64 ";
  for (size_t k = 0; k < elements.size(); ++k) {
    std::string element = elements[k];
    // Elements starting with "!" belong to attached metadata and are copied. The others are edges:
    // "[ 1.0, %b ]" becomes "[ 4607182418800017408, %b ]". Constants are converted in place,
    // because the phis must stay together at the head of their block and no helper instruction may
    // come between them.
    if (!startsWith(element, "!")) {
      std::vector<std::string> edge;
      std::string_view inside;
      std::string value;
      if (!detail::enclosed(trim(element), "[", "]", inside) || !splitList(inside, edge) ||
          edge.size() != 2 || !convertDoubleOperand(edge[0], value) || !startsWith(edge[1], "%"))
        return Rule::malformed;
      element = "[ " + value + ", " + edge[1] + " ]";
    }
    joined.append(k ? ", " : "").append(element);
  }
  return rebind(definition.result, joined);
}

Rule DoublePass::selectValue(const ValueDefinition& definition) {
  const std::string_view operands = definition.operands;
  if (!contains(operands, "double ")) return Rule::notApplicable;
  // Starting at the condition's type skips whatever stands before it, such as fast-math flags. The
  // condition keeps its text, type included, while both choices must be doubles.
  size_t at = operands.find("i1 ");
  std::vector<std::string> elements;
  std::string a, b;
  if (at == std::string_view::npos || !splitList(operands.substr(at), elements) || elements.size() < 3 ||
      !doubleArgument(elements[1], a) || !doubleArgument(elements[2], b))
    return Rule::malformed;
  return rebind(definition.result, "select " + elements[0] + ", i64 " + a + ", i64 " + b);
}

Rule DoublePass::truncate(const ValueDefinition& definition) {
  CastInstruction cast;
  if (!startsWith(definition.operands, "double ")) return Rule::notApplicable;
  std::array<std::string, 1> x;
  if (!readCast(definition.text, cast) || !doubleOperand(cast.source, x[0])) return Rule::malformed;
  const bool half = cast.target == "half";
  // Half and float are the two narrower types served. The template gives their 16-bit or 32-bit
  // pattern, which the site casts to the real type.
  if (!half && cast.target != "float") return Rule::malformed;
  // Only float results follow the function's flush mode.
  const bool flush = !half && flush_;
  const unsigned width = half ? 16 : 32;
  return rebindShared(definition.result,
                      half    ? "fptrunc.half"
                      : flush ? "fptrunc.float.ftz"
                              : "fptrunc.float",
                      kOnePattern, x, castFrom("bitcast", integerType(width), half ? "half" : "float"),
                      [&](const Emitter& emitter, const auto& operands) {
                        return emitDoubleToFloat(emitter, operands[0], width, flush);
                      });
}

Rule DoublePass::bitcast(const ValueDefinition& definition) {
  CastInstruction cast;
  std::string_view rest = definition.operands;
  if (startsWith(rest, "double ")) {
    std::string x;
    // Once a double is a pattern, a bitcast between double and i64 changes nothing and becomes a
    // copy under the old name. A double cast to another type is refused. Casts from sources other
    // than double or i64 are left to genericConversion().
    if (!readCast(definition.text, cast) || !doubleOperand(cast.source, x) || cast.target != "i64")
      return Rule::malformed;
    return rebindI64(definition.result, x);
  }
  if (startsWith(rest, "i64 ") && readCast(definition.text, cast) && cast.target == "double")
    return rebindI64(definition.result, std::string(cast.source.value));
  return Rule::notApplicable;
}

Rule DoublePass::extend(const ValueDefinition& definition) {
  CastInstruction cast;
  // A widening to a type other than double is not this pass's concern. Among those to double, only
  // half and float are valid sources.
  if (!readCast(definition.text, cast) || cast.target != "double") return Rule::notApplicable;
  unsigned width = 0;
  if (cast.source.type == "half")
    width = 16;
  else if (cast.source.type == "float")
    width = 32;
  else
    return Rule::malformed;
  const bool flush = width == 32 && flush_;
  // The operand keeps its half or float type, so the shared function takes a parameter of that
  // type and not a pattern. Just the result is an i64.
  const std::array<std::string, 1> x = {std::string(cast.source.value)};
  const std::array<std::string_view, 1> type = {cast.source.type};
  return rebindShared(definition.result,
                      width == 16 ? "fpext.half"
                      : flush     ? "fpext.float.ftz"
                                  : "fpext.float",
                      type, x, asI64(), [&](const Emitter& emitter, const auto& operands) {
                        return emitFloatToDouble(emitter, operands[0], width, flush);
                      });
}

Rule DoublePass::integerToDouble(const ValueDefinition& definition) {
  CastInstruction cast;
  if (!readCast(definition.text, cast) || cast.target != "double") return Rule::notApplicable;
  const std::uint32_t width = integerWidth(cast.source.type);
  // A source of another width, such as i1 or i8, is refused here, and with it the module. The
  // width and the signedness both enter the kind, for example "sitofp.i32" and "uitofp.i32".
  if (width != 16 && width != 32 && width != 64) return Rule::malformed;
  const bool isSigned = cast.operation == "sitofp";
  const std::array<std::string, 1> x = {std::string(cast.source.value)};
  const std::array<std::string_view, 1> type = {cast.source.type};
  return rebindShared(definition.result, concat({isSigned ? "sitofp.i" : "uitofp.i", decimal(width)}), type,
                      x, asI64(), [&](const Emitter& emitter, const auto& operands) {
                        return emitIntegerToDouble(emitter, operands[0], width, isSigned);
                      });
}

Rule DoublePass::doubleToInteger(const ValueDefinition& definition) {
  CastInstruction cast;
  if (!startsWith(definition.operands, "double ")) return Rule::notApplicable;
  std::string x;
  if (!readCast(definition.text, cast) || !doubleOperand(cast.source, x)) return Rule::malformed;
  const std::uint32_t width = integerWidth(cast.target);
  if (width != 16 && width != 32 && width != 64) return Rule::malformed;
  const bool isSigned = cast.operation == "fptosi";
  const std::array<std::string, 1> operand = {x};
  // The template returns an i64 for every width, so a 64-bit target is bound by a copy and a
  // narrower one by a trunc to its type.
  return rebindShared(definition.result, concat({isSigned ? "fptosi.i" : "fptoui.i", decimal(width)}),
                      kOnePattern, operand,
                      width == 64 ? asI64() : castFrom("trunc", "i64", integerType(width)),
                      [&](const Emitter& emitter, const auto& operands) {
                        return emitDoubleToInteger(emitter, operands[0], width, isSigned);
                      });
}

Rule DoublePass::arithmetic(const ValueDefinition& definition) {
  const std::string_view operands = definition.operands;
  // Finding the type skips fast-math flags between the opcode and the operands. The flags are not
  // carried over, as the integer code has no use for them.
  size_t at = operands.find("double ");
  if (at == std::string_view::npos) return Rule::notApplicable;
  const std::string_view opcode = definition.instruction;
  std::vector<std::string> elements;
  std::array<std::string, 2> xy;
  if (!splitList(operands.substr(at + std::string_view("double ").size()), elements) || elements.size() < 2 ||
      !convertDoubleOperand(elements[0], xy[0]) || !convertDoubleOperand(elements[1], xy[1]))
    return Rule::malformed;
  return rebindShared(definition.result, opcode, kTwoPatterns, xy, asI64(),
                      [&](const Emitter& emitter, const auto& operands) {
                        // The operands are decoded once for whichever operation follows. The
                        // opcode serves as the kind, so up to five functions arise from this rule,
                        // one for each opcode the module uses.
                        IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", operands[0], 52, 11);
                        IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", operands[1], 52, 11);
                        std::string value;
                        // The addition takes the fraction width and the largest exponent field,
                        // 2047 for 11 exponent bits; its last argument makes it a subtraction. The
                        // final branch is the remainder, since the table sends only the five
                        // listed opcodes here.
                        if (opcode == "fadd" || opcode == "fsub")
                          value = emitIntegerFloatAdd(emitter, a, b, 52, 2047, opcode == "fsub");
                        else if (opcode == "fmul")
                          value = emitWideFloatProduct(emitter, a, b, nullptr, kSoftFloatBinary64);
                        else if (opcode == "fdiv")
                          value = emitWideFloatDivision(emitter, a, b, kSoftFloatBinary64);
                        else
                          value = emitDoubleRemainder(emitter, a, b);
                        return value;
                      });
}

bool DoublePass::genericConversion(std::string_view code) {
  ValueDefinition definition;
  // For a line that defines a value the instruction begins after the equals sign; for a store or
  // ret the whole line is the instruction.
  std::string_view instruction = readDefinition(code, definition) ? definition.text : code;
  // Lines that merely state types may be converted: function headers, metadata, globals, type
  // definitions and declarations outside dx.op. A dx.op call or declaration is excluded, since its
  // function name carries the overload and a changed type alone would leave the two in
  // disagreement.
  bool eligible = startsWith(code, "define ") || startsWith(code, "!") || startsWith(code, "@") ||
                  (startsWith(code, "declare ") && !contains(code, "@dx.op.")) ||
                  (startsWith(code, "%") && startsWith(instruction, "type "));
  if (!eligible && !contains(instruction, "@dx.op."))
    for (std::string_view word : kMovingInstructions)
      if (startsWith(instruction, word)) eligible = true;
  std::string converted;
  // False also when the line has no whole word "double", or holds a constant that does not read.
  // The walk then applies its final check to the untouched line.
  if (!eligible || !convertDoubleTypes(code, converted)) return false;
  replaceLine(std::move(converted));
  return true;
}

// The declarations of dx.op functions on doubles and the double-typed
// result types: dropped, or retyped to the i64 and i32 forms the rewritten
// calls use (once: the module may have those already). True when the line
// was one of them.
bool DoublePass::retypedDeclaration(std::string_view code) {
  if (startsWith(code, "declare ")) {
    // An empty text removes the line. This comes first, so the tests below see just the
    // declarations that live on in another form.
    if (droppedDeclarations().contains(detail::definedName(code))) {
      retypeLine("");
      return true;
    }
    // The parameter list is taken from the opening parenthesis to the end of the line, attributes
    // included. The min keeps substr in range if a line has no parenthesis.
    std::string_view params = code.substr(std::min(code.find('('), code.size()));
    auto retarget = [&](std::string_view type, DxilOp op, std::string_view overload, bool needed,
                        std::string_view newType, std::string_view newOverload) {
      // The parenthesis in the pattern makes the function name match in full. When the module
      // already declares the integer form, the line is emptied, as a second declaration of one
      // function would be invalid.
      if (!startsWith(code, concat({"declare ", type, " ", dxilCallee(op, overload), "("}))) return false;
      retypeLine(needed ? concat({"declare ", newType, " ", dxilCallee(op, newOverload), params}) : "");
      return true;
    };
    if (retarget("%dx.types.ResRet.f64", DxilOp::RawBufferLoad, kF64, needRawLoad_, "%dx.types.ResRet.i64",
                 "i64") ||
        retarget("%dx.types.CBufRet.f64", DxilOp::CBufferLoadLegacy, kF64, needRowLoad_,
                 "%dx.types.CBufRet.i32", kI32))
      return true;
    if (startsWith(code, concat({"declare void ", dxilCallee(DxilOp::RawBufferStore, kF64), "("}))) {
      std::string store;
      if (needRawStore_) {
        store = concat({"declare void ", dxilCallee(DxilOp::RawBufferStore, "i64"), params});
        constexpr std::string_view kDouble = "double";
        // The store takes its values as parameters, so their types change too, unlike the loads,
        // whose parameters hold no doubles. Each round removes one occurrence and the replacement
        // contains none, so the loop ends.
        for (size_t at = 0; (at = store.find(kDouble, at)) != std::string::npos;)
          store.replace(at, kDouble.size(), "i64");
      }
      retypeLine(std::move(store));
      return true;
    }
    return false;
  }
  if (code == "%dx.types.ResRet.f64 = type { double, double, double, double, i32 }") {
    retypeLine(resRetLine_);
    return true;
  }
  if (code == "%dx.types.CBufRet.f64 = type { double, double }") {
    retypeLine(cbufRetLine_);
    return true;
  }
  if (code == "%dx.types.splitdouble = type { i32, i32 }") {
    // Once splitDouble() binds plain patterns and extractValue() reads them, nothing needs the
    // pair type.
    retypeLine("");
    return true;
  }
  return false;
}

bool DoublePass::walk() {
  for (line_ = 0; line_ < model_.lines.size(); ++line_) {
    std::string_view code = rawCode(model_.lines[line_]);
    if (code.empty()) continue;
    if (startsWith(code, "target ") || startsWith(code, "attributes ")) continue;
    if (startsWith(code, "define ")) {
      // The attribute may stand on the define line or in a group it refers to. The line then goes
      // on through the steps below, because its parameter and return types may be doubles as well.
      flush_ = functionHasAttribute(code, kFtz, ftzGroups_);
    } else if (code == "}") {
      flush_ = false;
    } else if (retypedDeclaration(code)) {
      continue;
    }

    // Each line that gets this far takes a fresh number, and the stem and body start empty. The
    // rules rely on this: a leftover body would be written into the next rewritten line.
    lineNumber_ = names_.next();
    stem_.clear();
    body_.clear();
    Rule outcome = callRule(code);
    // Order matters here: the specific rules come before the general renaming of types. Otherwise
    // an extract or phi would have its type renamed without its constants or indices being
    // translated by its own rule.
    if (outcome == Rule::notApplicable) outcome = instructionRule(code);
    if (outcome == Rule::malformed)
      return decline("an operation on doubles does not read as the pass expects");
    if (outcome == Rule::rewritten) continue;
    if (contains(code, "double") && genericConversion(code)) continue;
    // A last check on lines that no step rewrote. If one still mentions doubles, the pass gives up
    // the module, since its operands may by now be i64 values under the old names.
    if (contains(code, "double ") || contains(code, ".f64") || contains(code, "%dx.types.splitdouble"))
      return decline("the module uses doubles in an instruction the pass does not know");
  }
  return true;
}

bool DoublePass::updateShaderFlags(ModuleEdits& edits) {
  // The double-precision flags (0x44) give way to the 64-bit integer one.
  constexpr std::uint64_t kDoubleFlags =
      shaderFlags({ShaderFlag::doublePrecision, ShaderFlag::doubleExtensions});
  const MetadataIndex metadata(model_);
  std::vector<EntryPoint> entries;
  if (!readEntryPoints(metadata, entries) || entries.empty()) return false;
  // With a single entry the doubles found must belong to it, so its flags change even if they do
  // not name double work.
  const bool single = entries.size() == 1;
  for (EntryPoint& entry : entries) {
    EntryProperties view;
    if (!readEntryProperties(metadata, entry.properties, view) || view.shaderFlags.size() > 1) return false;
    // Of several entries only those whose flags name double work change.
    if (!single && (view.shaderFlags.empty() || (view.shaderFlags[0] & kDoubleFlags) == 0)) continue;
    if (!editEntryShaderFlags(edits, entry.node, entry.elements, shaderFlags({ShaderFlag::int64Operations}),
                              kDoubleFlags | shaderFlags({ShaderFlag::int64Operations})))
      return false;
  }
  return true;
}

// The metadata, the new declarations and the type the wave code needs, then
// the module.
bool DoublePass::finish(ModuleEdits& edits, std::string& out) {
  // The edits come in as a parameter because they are either those of the walk or a new set over
  // the normalised module. The annotations are changed through them, so the field types follow the
  // rewrite of the code.
  if (!retypeDoubleAnnotations(edits)) return decline("the module's type annotations do not read");
  if (!updateShaderFlags(edits)) return decline("the entry points' shader flags do not read");
  // The walk has finished, so the map now holds each function the new code calls. It is ordered by
  // callee, which keeps the output the same from run to run.
  for (const auto& [callee, needed] : needed_)
    declareDxilOp(edits, needed.op, needed.overload, needed.attributes);
  if (fourLanes_) edits.defineType("%dx.types.fouri32", "{ i32, i32, i32, i32 }");
  return edits.render(out) || decline("the edits do not apply");
}

bool DoublePass::run(std::string& out) {
  // The searches of the original text come before the walk, because retypedDeclaration() reads
  // their answers. They prevent a second definition of a type or function that the module already
  // has in its integer form.
  resRetLine_ = contains(input_, "%dx.types.ResRet.i64 = type")
                    ? ""
                    : "%dx.types.ResRet.i64 = type { i64, i64, i64, i64, i32 }";
  cbufRetLine_ = contains(input_, "%dx.types.CBufRet.i32 = type")
                     ? ""
                     : "%dx.types.CBufRet.i32 = type { i32, i32, i32, i32 }";
  needRawLoad_ = !contains(
      input_, concat({"declare %dx.types.ResRet.i64 ", dxilCallee(DxilOp::RawBufferLoad, "i64"), "("}));
  needRawStore_ =
      !contains(input_, concat({"declare void ", dxilCallee(DxilOp::RawBufferStore, "i64"), "("}));
  needRowLoad_ = !contains(
      input_, concat({"declare %dx.types.CBufRet.i32 ", dxilCallee(DxilOp::CBufferLoadLegacy, kI32), "("}));
  // The groups are collected beforehand, since a module may list them after the functions that
  // refer to them, and the walk needs them at each define line.
  for (const std::string& line : model_.lines)
    if (std::string_view group = attributeGroupWith(rawCode(line), kFtz); !group.empty())
      ftzGroups_.emplace(group);
  waveLanes_ = entryWaveLanes(model_);
  if (!walk()) return false;
  // Only replaced lines count. A module that merely declares functions on doubles and has no other
  // use of them ends here, with no output.
  if (!changed_) return decline("the module uses no double");
  if (!convertedFromLegacy(input_)) return finish(edits_, out);
  // The normalization reads every line: it gets the rewritten ones.
  if (!edits_.commit() || !normalizeLegacyModule(model_))
    return decline("the legacy module does not normalise");
  ModuleEdits normalized(model_);
  return finish(normalized, out);
}

}  // namespace

bool convertDoubleOperand(std::string_view text, std::string& out) {
  text = trim(text);
  if (text.empty()) return false;
  // Value names stay as they are, because each rewritten definition keeps its name and now holds
  // the pattern. This is what lets uses be converted without looking at their definitions.
  if (text.front() == '%' || text == "undef") {
    out = std::string(text);
    return true;
  }
  // A constant travels as the i64 of its IEEE pattern.
  std::uint64_t bits = 0;
  if (!readFloatConstant("double", text, bits)) return false;
  // Written as a decimal integer: 1.0 has the pattern 0x3FF0000000000000 and becomes
  // 4607182418800017408.
  out = softfloat_detail::dec(bits);
  return true;
}

bool convertDoubleTypes(std::string_view code, std::string& out) {
  out.clear();
  out.reserve(code.size());
  bool replaced = false;
  size_t i = 0;
  // These two sets of neighbours make the match a whole word: "[4 x double]" becomes "[4 x i64]"
  // and "double*" becomes "i64*", while a name such as "%double.x" is left alone.
  auto before = [](char c) { return std::strchr(" \t([{<,=:", c) != nullptr; };
  auto after = [](char c) { return std::strchr(" \t])}>,*", c) != nullptr; };
  while (i < code.size()) {
    char c = code[i];
    // Quoted text is copied as a unit, so a name or string that contains the word is not altered.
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
      // A number right after the type is a constant of that type and must change with it: "double
      // 1.0" becomes "i64 4607182418800017408". A digit also covers constants in 0x form. A name
      // or undef needs no change and is copied by the main loop.
      if (next < code.size() &&
          (code[next] == '+' || code[next] == '-' || (code[next] >= '0' && code[next] <= '9'))) {
        size_t end = code.find_first_of(" \t,)]}", next);
        if (end == std::string_view::npos) end = code.size();
        std::string literal;
        // A false here leaves the output partly written, so the caller may use it only after a
        // true.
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
  return retypeDoubleAnnotations(text);
}

bool legalizeDoubleArithmeticModule(std::string_view module, std::string& out) {
  out.clear();
  // A module without the word cannot hold a double, so the parse is spared. The pass reports this
  // as a decline and not as an unchanged success.
  if (module.size() < 6 || !contains(module, "double")) return decline("the module uses no double");
  DoublePass pass(module);
  if (pass.run(out)) return true;
  // Output is cleared on failure, so the caller never sees part of a module.
  out.clear();
  return false;
}

}  // namespace orq::ddi
