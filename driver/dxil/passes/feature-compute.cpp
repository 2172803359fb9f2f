// Derivatives and level of detail in compute shaders: a thread layout that
// quads can take derivatives over, and LOD queries computed from those
// derivatives where the host's sampler hardware cannot answer them.
#include <iterator>
#include <map>

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The builder's emitter naming the values of one rewritten call base + 0,
// base + 1, ... in turn.
class LocalEmitter {
 public:
  LocalEmitter(std::string base, std::string& body) : emit_(std::move(base), body) {}
  std::string operator()(const std::string& expression) { return emit_(decimal(local_++), expression); }

 private:
  BaseEmitter emit_;
  std::uint32_t local_ = 0;
};

// Rebuilds one thread-position read from the flattened index of the new
// (x*y, 1, 1) group. False for a call the rebuild cannot keep the suffix of.
bool rebuildThreadRead(std::string& line, const RawCall& call, bool groupRelative, std::uint32_t component,
                       const std::uint32_t (&size)[3], const std::string& prefix, unsigned long& counter,
                       bool& usesFlattenedIndex, bool& usesGroupId) {
  if (!call.suffix.empty() && call.suffix[0] != ',') return false;
  std::string body;
  LocalEmitter emit("%" + prefix + "thread." + decimal(counter++) + ".", body);
  const std::uint32_t n = size[component];
  std::string local = "0";
  if (n > 1) {
    local = emit(dxilCallText(DxilOp::FlattenedThreadIdInGroup, "i32", "i32", "", {}));
    usesFlattenedIndex = true;
    if (component == 1) local = emit(binary("udiv", "i32", local, decimal(size[0])));
    local = emit(binary("urem", "i32", local, decimal(n)));
  }
  std::string group = "0";
  if (!groupRelative) {
    group = emit(dxilCallText(DxilOp::GroupId, "i32", "i32", "", {integerOperand("i32", component)}));
    usesGroupId = true;
    if (n > 1) group = emit(binary("mul", "i32", group, decimal(n)));
  }
  body += concat({"  ", call.result, " = ", binary("add", "i32", group, local), call.suffix});
  line = std::move(body);
  return true;
}

// ---------------------------------------------------------------------------
// LOD emulation.

// The operations a LOD rewrite may leave unused.
constexpr DxilOp kDropped[] = {DxilOp::CalculateLOD, DxilOp::ThreadId, DxilOp::ThreadIdInGroup};
constexpr size_t kDroppedCount = std::size(kDropped);

// Removes the declaration of each operation of kDropped that no line but a
// declaration uses any more. The lines of `rebuilt` (in order) are the
// edits' rebuilt thread reads, which call none of them.
void dropUnusedDeclarations(const ModuleText& model, const std::vector<size_t>& rebuilt, ModuleEdits& edits) {
  std::string calls[kDroppedCount];
  for (size_t k = 0; k < kDroppedCount; ++k)
    calls[k] = dxilCallee(kDropped[k], kDropped[k] == DxilOp::CalculateLOD ? "f32" : "i32") + "(";
  bool used[kDroppedCount] = {};
  size_t next = 0;  // the first entry of rebuilt at or past the scan
  for (size_t line = 0; line < model.lines.size(); ++line) {
    if (next < rebuilt.size() && rebuilt[next] == line) {
      ++next;
      continue;
    }
    std::string_view code = rawCode(model.lines[line]);
    if (startsWith(code, "declare ")) continue;
    for (size_t k = 0; k < kDroppedCount; ++k) used[k] = used[k] || contains(code, calls[k]);
  }
  for (size_t line = 0; line < model.lines.size(); ++line) {
    std::string_view code = rawCode(model.lines[line]);
    if (!startsWith(code, "declare ")) continue;
    for (size_t k = 0; k < kDroppedCount; ++k)
      if (!used[k] && contains(code, calls[k])) edits.remove(line);
  }
}

// The coordinates a LOD query of a texture of the kind takes; 0 for kinds
// the rewrite does not take (multisampled, cubes, buffers).
unsigned lodCoordinates(std::uint32_t kind) {
  switch (static_cast<ResourceKind>(kind)) {
    case ResourceKind::texture1D:
    case ResourceKind::texture1DArray:
      return 1;
    case ResourceKind::texture2D:
    case ResourceKind::texture2DArray:
      return 2;
    case ResourceKind::texture3D:
      return 3;
    default:
      return 0;
  }
}

// Whether the operand is the constant false.
bool isFalse(const Operand& operand) {
  return operand.isInteger() && operand.bits == 0;
}

constexpr const char* kZero = "0.000000e+00";
constexpr const char* kHalf = "5.000000e-01";
constexpr const char* kOne = "1.000000e+00";
constexpr const char* kInfinity = "0x7FF0000000000000";
constexpr const char* kNegativeInfinity = "0xFFF0000000000000";
constexpr const char* kNaN = "0x7FF8000000000000";
// 2^-16: how far below X*Z the determinant X*Z - Y*Y may round and still be
// taken as zero. Rounding of the three dot products of parallel derivatives
// leaves it within a few units of 2^-24 of X*Z; a true ellipse that thin
// differs from its degenerate form by far less than the filter can show.
constexpr const char* kDegenerate = "0x3EF0000000000000";

// A LOD query's texture (an argument) and first coordinate (an operand
// after the opcode).
const std::size_t kLodTexture = operandPosition(DxilOp::CalculateLOD, OperandRole::resource);
const std::size_t kLodFirstCoordinate = operandPosition(DxilOp::CalculateLOD, OperandRole::coordinate) - 1;

// The arithmetic that replaces one LOD query: see the formula in
// legalizeComputeLodModule.
std::string lodRewrite(const DxilCall& call, size_t coordinates, const std::string& base) {
  std::string body;
  LocalEmitter emit(base, body);
  auto unary = [&](DxilOp op, std::string_view x) {
    return emit(dxilCallText(op, "f32", "float", "", {concat({"float ", x})}));
  };
  auto fmax = [&](std::string_view a, std::string_view b) {
    return emit(
        dxilCallText(DxilOp::FMax, "f32", "float", "", {concat({"float ", a}), concat({"float ", b})}));
  };
  auto op = [&](std::string_view name, std::string_view a, std::string_view b) {
    return emit(concat({name, " float ", a, ", ", b}));
  };
  std::string dimensions = emit(dxilCallText(DxilOp::GetDimensions, "", "%dx.types.Dimensions", "",
                                             {call.raw.args[kLodTexture], "i32 0"}));
  std::string valid = "true", accumulated = kZero, unordered = "false";
  std::string sizes[3], dx[3], dy[3];
  for (size_t i = 0; i < coordinates; ++i) {
    std::string_view c = call.operand(kLodFirstCoordinate + i).value;
    std::string d = emit(concat({"extractvalue %dx.types.Dimensions ", dimensions, ", ", decimal(i)}));
    std::string test = emit(compare("ne", "i32", d, "0"));
    valid = emit(binary("and", "i1", valid, test));
    sizes[i] = emit(cast("uitofp", "i32", d, "float"));
    dx[i] = unary(DxilOp::DerivCoarseX, c);
    dy[i] = unary(DxilOp::DerivCoarseY, c);
    // FMax drops a NaN operand: note NaN derivatives apart.
    std::string nan = emit(concat({"fcmp uno float ", dx[i], ", ", dy[i]}));
    unordered = emit(binary("or", "i1", unordered, nan));
    const std::string absX = unary(DxilOp::FAbs, dx[i]);
    const std::string absY = unary(DxilOp::FAbs, dy[i]);
    std::string larger = fmax(absX, absY);
    accumulated = fmax(accumulated, larger);
  }
  std::string p = op("fcmp ogt", accumulated, kZero);
  std::string q = op("fcmp olt", accumulated, kInfinity);
  std::string r = emit(binary("and", "i1", p, q));
  std::string s = emit(select(r, "float", accumulated, kOne));
  std::string x = kZero, y = kZero, z = kZero;
  for (size_t i = 0; i < coordinates; ++i) {
    std::string a = op("fmul", op("fdiv", dx[i], s), sizes[i]);
    std::string b = op("fmul", op("fdiv", dy[i], s), sizes[i]);
    x = op("fadd", x, op("fmul", a, a));
    y = op("fadd", y, op("fmul", a, b));
    z = op("fadd", z, op("fmul", b, b));
  }
  std::string m = fmax(x, z);
  std::string twoY = op("fadd", y, y);
  std::string difference = op("fsub", x, z);
  const std::string differenceSquared = op("fmul", difference, difference);
  std::string t = op("fadd", differenceSquared, op("fmul", twoY, twoY));
  std::string u = op("fmul", x, z);
  std::string w = op("fsub", u, op("fmul", y, y));
  std::string g = op("fcmp ogt", w, op("fmul", u, kDegenerate));
  const std::string trace = op("fadd", x, z);
  std::string n = op("fmul", kHalf, op("fadd", trace, unary(DxilOp::Sqrt, t)));
  std::string o = emit(select(g, "float", n, m));
  std::string positive = op("fcmp ogt", o, kZero);
  std::string lambda = emit(select(positive, "float", o, kOne));
  const std::string logScale = unary(DxilOp::Log, s);
  std::string lod = op("fadd", logScale, op("fmul", kHalf, unary(DxilOp::Log, lambda)));
  std::string footprint = emit(binary("and", "i1", positive, p));
  std::string finite = emit(select(footprint, "float", lod, kNegativeInfinity));
  std::string level = emit(select(q, "float", finite, accumulated));
  level = emit(select(unordered, "float", kNaN, level));
  body += concat({"  ", call.raw.result, " = ", select(valid, "float", level, kZero), call.raw.suffix});
  return body;
}

}  // namespace

namespace {

// The state an entry's properties give the thread group of a stage: the
// thread counts themselves for compute, a state node that starts with them
// for mesh and amplification shaders.
struct GroupState {
  std::uint32_t tag = 0;
  size_t stateFields = 0;  // 0: the value is the thread-count node
};
bool groupStateOf(std::string_view kind, GroupState& state) {
  if (kind == "cs")
    state = {numberOf(EntryTag::numThreads), 0};
  else if (kind == "ms")
    state = {numberOf(EntryTag::meshState), kMeshStateFieldCount};
  else if (kind == "as")
    state = {numberOf(EntryTag::amplificationState), kAmplificationStateFieldCount};
  else
    return false;
  return true;
}

// The value of the one pair of `tag`; nullptr when there is none or more.
std::string* uniqueProperty(EntryProperties& properties, std::uint32_t tag) {
  std::string* found = nullptr;
  for (EntryProperty& pair : properties.pairs) {
    if (pair.tag != tag) continue;
    if (found) return nullptr;
    found = &pair.value;
  }
  return found;
}

}  // namespace

bool projectComputeDerivativeLayout(ModuleEdits& edits, const ModuleText& model, const std::string& prefix,
                                    unsigned long& counter, bool& usesFlattenedIndex, bool& usesGroupId,
                                    std::vector<size_t>* rebuiltLines) {
  const std::vector<std::string>& lines = model.lines;
  MetadataIndex metadata(edits);
  ValidatorVersion version;
  if (!readValidatorVersion(metadata, version) || version.major != 1)
    return decline("the validator version is not 1.x");
  // Quad derivatives in compute shaders need validator 1.8.
  if (version.minor <= 7) edits.set("!dx.valver", {edits.add({"i32 1", "i32 8"})});
  ShaderModel shaderModel;
  EntryPoint entry;
  EntryProperties properties;
  GroupState group;
  if (!readEntryPoint(metadata, entry) || !readEntryProperties(metadata, entry.properties, properties) ||
      entry.properties == "null" || !readShaderModel(metadata, shaderModel))
    return decline("the entry or its properties do not read");
  if (!groupStateOf(shaderModel.kind, group)) return decline("not a compute, mesh or amplification shader");
  std::string* threadsValue = uniqueProperty(properties, group.tag);
  if (!threadsValue) return decline("the entry has no single thread-group state");
  std::vector<std::string> state, threads;
  std::string threadsName = *threadsValue;
  if (group.stateFields != 0) {
    if (!edits.get(*threadsValue, state) || state.size() != group.stateFields)
      return decline("the stage's state node does not read");
    threadsName = state[kStateNumThreads];
  }
  std::uint32_t size[3] = {};
  if (!edits.get(threadsName, threads) || threads.size() != 3)
    return decline("the thread counts do not read");
  for (int k = 0; k < 3; ++k)
    if (!value32(threads[k], size[k]) || size[k] == 0)
      return decline("a thread count is no positive constant");
  usesFlattenedIndex = usesGroupId = false;
  // Groups whose quads already lie in 2x2 squares, or in rows of one
  // dimension, keep their layout.
  if (size[1] == 1 || size[2] != 1 || (size[0] % 2 == 0 && size[1] % 2 == 0)) return true;
  std::uint64_t flat = std::uint64_t{size[0]} * size[1];
  if (flat % 4 != 0 || flat > 0xFFFFFFFFull) return decline("the flattened group does not form whole quads");
  std::string flatNode = edits.add({integerOperand("i32", flat), "i32 1", "i32 1"});
  if (flatNode.empty()) return decline("no metadata node number is left");
  if (group.stateFields == 0) {
    *threadsValue = flatNode;
  } else {
    state[kStateNumThreads] = flatNode;
    *threadsValue = edits.add(state);
  }
  entry.elements[kEntryProperties] = edits.add(properties.elements());
  if (entry.elements[kEntryProperties].empty() || threadsValue->empty())
    return decline("no metadata node number is left");
  edits.set(entry.node, entry.elements);
  const size_t count = lines.size();
  DxilCall call;  // reused line after line, keeping its operand list's storage
  std::string text;
  for (size_t line = 0; line < count; ++line) {
    if (!rawCall(lines[line], call.raw) || call.raw.result.empty()) continue;
    std::optional<DxilOp> op = namedDxilOp(call.raw);
    bool inGroup = op == DxilOp::ThreadIdInGroup;
    if ((!inGroup && op != DxilOp::ThreadId) || !matchParsedCall(call)) continue;
    std::optional<std::uint32_t> component = call.constant(OperandRole::component);
    if (!component || *component >= 3) continue;
    text = lines[line];
    if (!rebuildThreadRead(text, call.raw, inGroup, *component, size, prefix, counter, usesFlattenedIndex,
                           usesGroupId))
      return decline("a thread-position read carries more than attachments after its operands");
    edits.replace(line, std::move(text));
    if (rebuiltLines) rebuiltLines->push_back(line);
  }
  return true;
}

bool legalizeComputeLodModule(std::string_view module, const std::vector<std::uint64_t>& samplers,
                              std::string& out) {
  out.clear();
  if (samplers.empty()) return decline("no static sampler is listed");
  if (!contains(module, dxilCallee(DxilOp::CalculateLOD, "f32"))) return decline("the module queries no LOD");
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.lod.");
  unsigned long counter = 0;
  // The rewritten calls, kept aside until the edits are rendered: the layout
  // and the use scans below need nothing of them, and they are most of the
  // text.
  std::vector<std::pair<size_t, std::string>> rewrites;
  std::map<std::string, std::uint64_t, std::less<>> bindings, samplerHandles;
  std::map<std::string, unsigned, std::less<>> textures;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t index = 0; index < model.lines.size(); ++index) {
    std::string& line = model.lines[index];
    std::string_view code = rawCode(line);
    if (startsWith(code, "define ") || code == "}") {
      bindings.clear();
      samplerHandles.clear();
      textures.clear();
      continue;
    }
    // Only the three operations are matched in full.
    if (!rawCall(line, call.raw) || call.raw.result.empty()) continue;
    std::optional<DxilOp> op = namedDxilOp(call.raw);
    if (op != DxilOp::CreateHandleFromBinding && op != DxilOp::AnnotateHandle && op != DxilOp::CalculateLOD)
      continue;
    if (!matchParsedCall(call)) continue;
    if (call.op == DxilOp::CreateHandleFromBinding && isFalse(call.operand(OperandRole::nonUniform))) {
      HandleBinding bind;
      std::optional<std::uint32_t> at = call.constant(OperandRole::index);
      if (!readHandleBinding(call.operand(OperandRole::binding), bind) ||
          !bind.isClass(ResourceClass::sampler) || !at || *at < bind.lowerBound || *at > bind.upperBound)
        continue;
      std::uint64_t key = std::uint64_t{bind.space} << 32 | *at;
      for (std::uint64_t listed : samplers)
        if (listed == key) bindings.emplace(call.raw.result, key);
    } else if (call.op == DxilOp::AnnotateHandle) {
      HandleProperties properties;
      if (!readHandleProperties(call.operand(OperandRole::properties), properties)) continue;
      auto binding = bindings.find(call.operand(OperandRole::resource).value);
      if (properties.isKind(ResourceKind::sampler) && properties.word1 == 0 && binding != bindings.end()) {
        samplerHandles.emplace(call.raw.result, binding->second);
      } else if (!properties.isUav()) {
        if (unsigned coordinates = lodCoordinates(properties.kind()))
          textures.emplace(call.raw.result, coordinates);
      }
    } else if (call.op == DxilOp::CalculateLOD && isFalse(call.operand(OperandRole::clamped)) &&
               (call.raw.suffix.empty() || call.raw.suffix[0] == ',')) {
      auto texture = textures.find(call.operand(OperandRole::resource).value);
      if (texture == textures.end() || !samplerHandles.count(call.operand(OperandRole::sampler).value))
        continue;
      bool usable = true;
      for (unsigned i = 0; i < texture->second; ++i)
        usable = usable && call.operand(kLodFirstCoordinate + i).kind != Operand::Kind::undef;
      if (!usable) continue;
      rewrites.emplace_back(index,
                            lodRewrite(call, texture->second, "%" + prefix + decimal(counter++) + "."));
      line.clear();
    }
  }
  if (rewrites.empty()) return decline("no unclamped LOD query of a texture on a listed static sampler");
  ModuleEdits edits(model);
  bool flattened = false, groupId = false;
  std::vector<size_t> rebuilt;
  if (!projectComputeDerivativeLayout(edits, model, prefix, counter, flattened, groupId, &rebuilt))
    return false;
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.functions.empty() || layout.firstMetadata == model.lines.size())
    return decline("the module's functions or metadata do not read");
  dropUnusedDeclarations(model, rebuilt, edits);
  for (auto& [line, text] : rewrites) edits.replace(line, std::move(text));
  edits.defineType("%dx.types.Dimensions", "{ i32, i32, i32, i32 }");
  declareDxilOp(edits, DxilOp::GetDimensions, "", "nounwind readonly");
  declareDxilOp(edits, DxilOp::FAbs, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::FMax, "f32", "nounwind readnone");
  if (flattened) declareDxilOp(edits, DxilOp::FlattenedThreadIdInGroup, "i32", "nounwind readnone");
  if (groupId) declareDxilOp(edits, DxilOp::GroupId, "i32", "nounwind readnone");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
