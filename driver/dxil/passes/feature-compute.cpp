// Derivatives and level of detail in compute shaders: a thread layout that
// quads can take derivatives over, and LOD queries computed from those
// derivatives where the host's sampler hardware cannot answer them.
#include <iterator>
#include <map>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/feature-internal.h"
#include "driver/dxil/passes/feature-passes.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

using feature::decimal;
using feature::namedNode;

// Names the values of one rewritten call base + 0, base + 1, ... and appends
// their lines to the call's replacement.
class LocalEmitter {
 public:
  LocalEmitter(std::string base, std::string& body) : base_(std::move(base)), body_(body) {}
  std::string operator()(std::string_view expression) {
    std::string name = base_ + decimal(local_++);
    body_.append("  ").append(name).append(" = ").append(expression).push_back('\n');
    return name;
  }

 private:
  std::string base_;
  std::string& body_;
  uint32_t local_ = 0;
};

// Rebuilds one thread-position read from the flattened index of the new
// (x*y, 1, 1) group. False for a call the rebuild cannot keep the suffix of.
bool rebuildThreadRead(std::string& line, const RawCall& call, bool groupRelative, uint32_t component,
                       const uint32_t (&size)[3], const std::string& prefix, unsigned long& counter,
                       bool& usesFlattenedIndex, bool& usesGroupId) {
  if (!call.suffix.empty() && call.suffix[0] != ',') return false;
  std::string body;
  LocalEmitter emit("%" + prefix + "thread." + decimal(counter++) + ".", body);
  const uint32_t n = size[component];
  std::string local = "0";
  if (n > 1) {
    local = emit("call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)");
    usesFlattenedIndex = true;
    if (component == 1) local = emit(binary("udiv", "i32", local, decimal(size[0])));
    local = emit(binary("urem", "i32", local, decimal(n)));
  }
  std::string group = "0";
  if (!groupRelative) {
    group = emit(concat({"call i32 @dx.op.groupId.i32(i32 94, i32 ", decimal(component), ")"}));
    usesGroupId = true;
    if (n > 1) group = emit(binary("mul", "i32", group, decimal(n)));
  }
  body += concat({"  ", call.result, " = ", binary("add", "i32", group, local), call.suffix});
  line = std::move(body);
  return true;
}

// ---------------------------------------------------------------------------
// LOD emulation.

bool parseTypedTuple(std::string_view argument, std::string_view type, std::vector<std::string>& elements) {
  if (!startsWith(argument, type)) return false;
  return tuple(concat({"!", trim(argument.substr(type.size()))}), elements);
}

std::string handleOperandName(std::string_view argument) {
  if (!startsWith(argument, "%dx.types.Handle ")) return {};
  return std::string(trim(argument.substr(17)));
}

// The operations a LOD rewrite may leave unused, with their declarations.
struct DroppedOperation {
  const char* text;
  const char* declaration;
};
constexpr DroppedOperation kDropped[] = {
    {"@dx.op.calculateLOD.f32(", "declare float @dx.op.calculateLOD.f32("},
    {"@dx.op.threadId.i32(", "declare i32 @dx.op.threadId.i32("},
    {"@dx.op.threadIdInGroup.i32(", "declare i32 @dx.op.threadIdInGroup.i32("}};
constexpr size_t kDroppedCount = std::size(kDropped);

// Removes the declaration of each operation of kDropped that no line but a
// declaration uses any more.
void dropUnusedDeclarations(const ModuleText& model, ModuleEdits& edits) {
  bool used[kDroppedCount] = {};
  for (const std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (startsWith(code, "declare ")) continue;
    for (size_t k = 0; k < kDroppedCount; ++k) used[k] = used[k] || contains(code, kDropped[k].text);
  }
  for (size_t line = 0; line < model.lines.size(); ++line) {
    std::string_view code = rawCode(model.lines[line]);
    for (size_t k = 0; k < kDroppedCount; ++k)
      if (!used[k] && startsWith(code, kDropped[k].declaration)) edits.remove(line);
  }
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

// The arithmetic that replaces one LOD query: see the formula in
// legalizeComputeLodModule.
std::string lodRewrite(const RawCall& call, size_t coordinates, const std::string& base) {
  std::string body;
  LocalEmitter emit(base, body);
  auto unary = [&](uint32_t opcode, std::string_view x) {
    return emit(concat({"call float @dx.op.unary.f32(i32 ", decimal(opcode), ", float ", x, ")"}));
  };
  auto fmax = [&](std::string_view a, std::string_view b) {
    return emit(concat({"call float @dx.op.binary.f32(i32 35, float ", a, ", float ", b, ")"}));
  };
  auto op = [&](std::string_view name, std::string_view a, std::string_view b) {
    return emit(concat({name, " float ", a, ", ", b}));
  };
  std::string dimensions =
      emit(concat({"call %dx.types.Dimensions @dx.op.getDimensions(i32 72, ", call.args[1], ", i32 0)"}));
  std::string valid = "true", accumulated = kZero, unordered = "false";
  std::string sizes[3], dx[3], dy[3];
  for (size_t i = 0; i < coordinates; ++i) {
    std::string_view c = feature::operandOf(call.args[3 + i]);
    std::string d = emit(concat({"extractvalue %dx.types.Dimensions ", dimensions, ", ", decimal(i)}));
    std::string test = emit(compare("ne", "i32", d, "0"));
    valid = emit(binary("and", "i1", valid, test));
    sizes[i] = emit(cast("uitofp", "i32", d, "float"));
    dx[i] = unary(83, c);
    dy[i] = unary(84, c);
    // FMax drops a NaN operand: note NaN derivatives apart.
    std::string nan = emit(concat({"fcmp uno float ", dx[i], ", ", dy[i]}));
    unordered = emit(binary("or", "i1", unordered, nan));
    std::string larger = fmax(unary(6, dx[i]), unary(6, dy[i]));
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
  std::string t = op("fadd", op("fmul", difference, difference), op("fmul", twoY, twoY));
  std::string u = op("fmul", x, z);
  std::string w = op("fsub", u, op("fmul", y, y));
  std::string g = op("fcmp ogt", w, op("fmul", u, kDegenerate));
  std::string n = op("fmul", kHalf, op("fadd", op("fadd", x, z), unary(24, t)));
  std::string o = emit(select(g, "float", n, m));
  std::string positive = op("fcmp ogt", o, kZero);
  std::string lambda = emit(select(positive, "float", o, kOne));
  std::string lod = op("fadd", unary(23, s), op("fmul", kHalf, unary(23, lambda)));
  std::string footprint = emit(binary("and", "i1", positive, p));
  std::string finite = emit(select(footprint, "float", lod, kNegativeInfinity));
  std::string level = emit(select(q, "float", finite, accumulated));
  level = emit(select(unordered, "float", kNaN, level));
  body += concat({"  ", call.result, " = ", select(valid, "float", level, kZero), call.suffix});
  return body;
}

}  // namespace

bool projectComputeDerivativeLayout(ModuleText& module, const std::string& prefix, unsigned long& counter,
                                    bool& usesFlattenedIndex, bool& usesGroupId) {
  std::vector<std::string> version;
  uint32_t major = 0, minor = 0;
  if (!namedNode(module, "!dx.valver", version) || version.size() != 2 || !value32(version[0], major) ||
      !value32(version[1], minor) || major != 1)
    return false;
  if (minor <= 7) module.set("!dx.valver", {module.add({"i32 1", "i32 8"})});
  std::vector<std::string> entries, entry, properties, shaderModel;
  if (!module.get("!dx.entryPoints", entries) || entries.size() != 1 || !module.get(entries[0], entry) ||
      entry.size() != 5 || !module.get(entry[4], properties) || properties.size() % 2 != 0 ||
      !namedNode(module, "!dx.shaderModel", shaderModel) || shaderModel.size() != 3)
    return false;
  uint32_t stageTag = 0;
  if (shaderModel[0] == "!\"cs\"")
    stageTag = 4;
  else if (shaderModel[0] == "!\"ms\"")
    stageTag = 9;
  else if (shaderModel[0] == "!\"as\"")
    stageTag = 10;
  else
    return false;
  size_t tagAt = properties.size();
  for (size_t n = 0; n < properties.size(); n += 2) {
    uint32_t tag = 0;
    if (!value32(properties[n], tag)) return false;
    if (tag != stageTag) continue;
    if (tagAt != properties.size()) return false;
    tagAt = n;
  }
  if (tagAt == properties.size()) return false;
  std::vector<std::string> state, threads;
  std::string threadsName = properties[tagAt + 1];
  if (stageTag != 4) {
    if (!module.get(properties[tagAt + 1], state) || state.size() != (stageTag == 9 ? 5u : 2u)) return false;
    threadsName = state[0];
  }
  uint32_t size[3] = {};
  if (!module.get(threadsName, threads) || threads.size() != 3) return false;
  for (int k = 0; k < 3; ++k)
    if (!value32(threads[k], size[k]) || size[k] == 0) return false;
  usesFlattenedIndex = usesGroupId = false;
  if (size[1] == 1 || size[2] != 1 || (size[0] % 2 == 0 && size[1] % 2 == 0)) return true;
  uint64_t flat = uint64_t{size[0]} * size[1];
  if (flat % 4 != 0 || flat > 0xFFFFFFFFull) return false;
  std::string flatNode = module.add({"i32 " + decimal(flat), "i32 1", "i32 1"});
  if (flatNode.empty()) return false;
  if (stageTag == 4) {
    properties[tagAt + 1] = flatNode;
  } else {
    state[0] = flatNode;
    properties[tagAt + 1] = module.add(state);
  }
  entry[4] = module.add(properties);
  if (entry[4].empty() || properties[tagAt + 1].empty()) return false;
  module.set(entries[0], entry);
  const size_t count = module.lines.size();
  for (size_t line = 0; line < count; ++line) {
    RawCall call;
    uint32_t opcode = 0, component = 0;
    if (!rawCall(module.lines[line], call) || call.result.empty() || call.type != "i32" ||
        call.args.size() != 2 || !value32(call.args[0], opcode) || !value32(call.args[1], component) ||
        component >= 3)
      continue;
    bool inGroup = call.callee == "@dx.op.threadIdInGroup.i32" && opcode == 95;
    if (!inGroup && !(call.callee == "@dx.op.threadId.i32" && opcode == 93)) continue;
    if (!rebuildThreadRead(module.lines[line], call, inGroup, component, size, prefix, counter,
                           usesFlattenedIndex, usesGroupId))
      return false;
  }
  return true;
}

bool legalizeComputeLodModule(std::string_view module, const std::vector<uint64_t>& samplers,
                              std::string& out) {
  out.clear();
  if (samplers.empty() || module.size() <= 22 || !contains(module, "@dx.op.calculateLOD.f32")) return false;
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.lod.");
  unsigned long counter = 0;
  // The rewritten calls, kept aside until the edits are rendered: the layout
  // and the use scans below need nothing of them, and they are most of the
  // text.
  std::vector<std::pair<size_t, std::string>> rewrites;
  std::map<std::string, uint64_t, std::less<>> bindings, samplerHandles;
  std::map<std::string, unsigned, std::less<>> textures;
  for (size_t index = 0; index < model.lines.size(); ++index) {
    std::string& line = model.lines[index];
    if (feature::opensFunction(line) || feature::closesFunction(line)) {
      bindings.clear();
      samplerHandles.clear();
      textures.clear();
      continue;
    }
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(line, call) || call.result.empty() || call.args.empty() ||
        !startsWith(call.args[0], "i32 ") || !value32(call.args[0], opcode))
      continue;
    if (opcode == 217 && call.callee == "@dx.op.createHandleFromBinding" && call.args.size() == 4 &&
        call.args[3] == "i1 false") {
      std::vector<std::string> bind;
      uint32_t lower = 0, upper = 0, space = 0, resourceClass = 0, index = 0;
      if (!parseTypedTuple(call.args[1], "%dx.types.ResBind ", bind) || bind.size() != 4 ||
          !value32(bind[0], lower) || !value32(bind[1], upper) || !value32(bind[2], space) ||
          !value8(bind[3], resourceClass) || resourceClass != 3 || !value32(call.args[2], index) ||
          index < lower || index > upper)
        continue;
      uint64_t key = uint64_t{space} << 32 | index;
      for (uint64_t listed : samplers)
        if (listed == key) bindings.emplace(call.result, key);
    } else if (opcode == 216 && call.callee == "@dx.op.annotateHandle" && call.args.size() == 3) {
      std::vector<std::string> words;
      uint32_t w0 = 0, w1 = 0;
      if (!parseTypedTuple(call.args[2], "%dx.types.ResourceProperties ", words) || words.size() != 2 ||
          !value32(words[0], w0) || !value32(words[1], w1))
        continue;
      auto binding = bindings.find(handleOperandName(call.args[1]));
      if (w0 == 14 && w1 == 0 && binding != bindings.end()) {
        samplerHandles.emplace(call.result, binding->second);
      } else if (!(w0 & 0x1000)) {
        // Texture1D, Texture2D, Texture3D, Texture1DArray, Texture2DArray.
        static constexpr unsigned kCoordinates[8] = {0, 1, 2, 0, 3, 0, 1, 2};
        unsigned kind = w0 & 0xFF;
        if (kind < 8 && kCoordinates[kind] != 0) textures.emplace(call.result, kCoordinates[kind]);
      }
    } else if (opcode == 81 && call.callee == "@dx.op.calculateLOD.f32" && call.type == "float" &&
               call.args.size() == 7 && call.args[6] == "i1 false" &&
               (call.suffix.empty() || call.suffix[0] == ',')) {
      auto texture = textures.find(handleOperandName(call.args[1]));
      if (texture == textures.end() || !samplerHandles.count(handleOperandName(call.args[2]))) continue;
      bool usable = true;
      for (unsigned i = 0; i < texture->second; ++i)
        usable = usable && startsWith(call.args[3 + i], "float ") && call.args[3 + i] != "float undef";
      if (!usable) continue;
      rewrites.emplace_back(index,
                            lodRewrite(call, texture->second, "%" + prefix + decimal(counter++) + "."));
      line.clear();
    }
  }
  if (rewrites.empty()) return false;
  bool flattened = false, groupId = false;
  if (!projectComputeDerivativeLayout(model, prefix, counter, flattened, groupId)) return false;
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.functions.empty() || layout.firstMetadata == model.lines.size())
    return false;
  ModuleEdits edits(model);
  dropUnusedDeclarations(model, edits);
  for (auto& [line, text] : rewrites) edits.replace(line, std::move(text));
  edits.defineType("%dx.types.Dimensions", "{ i32, i32, i32, i32 }");
  edits.declare(
      "@dx.op.getDimensions",
      "declare %dx.types.Dimensions @dx.op.getDimensions(i32, %dx.types.Handle, i32) nounwind readonly");
  edits.declare("@dx.op.unary.f32", "declare float @dx.op.unary.f32(i32, float) nounwind readnone");
  edits.declare("@dx.op.binary.f32", "declare float @dx.op.binary.f32(i32, float, float) nounwind readnone");
  if (flattened)
    edits.declare("@dx.op.flattenedThreadIdInGroup.i32",
                  "declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32) nounwind readnone");
  if (groupId)
    edits.declare("@dx.op.groupId.i32", "declare i32 @dx.op.groupId.i32(i32, i32) nounwind readnone");
  return edits.render(out);
}

}  // namespace orq::ddi
