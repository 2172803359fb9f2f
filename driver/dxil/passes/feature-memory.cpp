// Memory access the host lacks: raw gathers, texel offsets outside the
// classic range and vector accesses to raw and structured buffers.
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
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// ---------------------------------------------------------------------------
// Raw gathers.

// The first texel-offset operand of a sampling or load call (operands after
// the opcode), or 0 for calls without offsets.
size_t offsetOperand(DxilOp op) {
  // The table position counts the opcode as argument 0, so one is taken off here and callers add
  // it back to index raw arguments. Zero can stand for "no offsets" because a resource handle
  // comes before the offsets in these calls.
  if (!isSampleOperation(op) && op != DxilOp::TextureLoad) return 0;
  return operandPosition(op, OperandRole::offset) - 1;
}
// The offset slots are present whatever the texture's dimension; dimensions it lacks hold undef.
constexpr size_t kOffsetCount = 3;

// The sampling and load calls that still need the advanced texture
// operations bit: sampleCmpLevel, textureStoreSample, and offsets computed
// at run time.
bool needsAdvancedTextureOperations(const ModuleText& model) {
  // This walks the lines as they stood on entry, so edits still being collected have no influence
  // on the answer. Lines that are no recognised operation are passed over.
  for (const std::string& line : model.lines) {
    RawCall call;
    if (!rawCall(line, call)) continue;
    std::optional<DxilOp> op = namedDxilOp(call);
    if (!op) continue;
    if (*op == DxilOp::SampleCmpLevel || *op == DxilOp::TextureStoreSample) return true;
    size_t first = offsetOperand(*op);
    // With first = 5, as for a texture load, the offsets are arguments 6 to 8 and the call needs
    // at least 9 arguments. A shorter call is skipped here, not reported.
    if (first == 0 || call.args.size() < first + 1 + kOffsetCount) continue;
    // Constants and undef contain no "%", so a "%" in the argument means the offset is a run-time
    // value.
    for (size_t n = first + 1; n < first + 1 + kOffsetCount; ++n)
      if (contains(call.args[n], "%")) return true;
  }
  return false;
}

// Clears the advanced-texture bit of the entry's shader flags. False when
// the entry or its flags do not read as expected.
bool clearAdvancedTextureBit(const ModuleText& model, ModuleEdits& edits) {
  // The flags must read as a single word that has the bit set. An entry without properties, or one
  // whose bit is already clear, gives false, and the caller then declines the whole module.
  MetadataIndex metadata(model);
  EntryPoint entry;
  EntryProperties properties;
  if (!readEntryPoint(metadata, entry) || entry.properties == "null" ||
      !readEntryProperties(metadata, entry.properties, properties) || properties.shaderFlags.size() != 1 ||
      !(properties.shaderFlags[0] & shaderFlags({ShaderFlag::advancedTextureOperations})))
    return false;
  return editEntryShaderFlags(edits, entry.node, entry.elements, 0,
                              shaderFlags({ShaderFlag::advancedTextureOperations}));
}

// The channel operands of textureGather: the low and high words of a
// 64-bit texel.
constexpr std::string_view kChannel0 = "i32 0";
constexpr std::string_view kChannel1 = "i32 1";

// The reads of a 64-bit raw gather's result, each joined from the low and
// high gathers. False when a read is no extractvalue.
bool joinWideGatherReads(const ModuleText& model, const std::vector<size_t>& reads, const RawCall& call,
                         const std::string& base, std::uint64_t& counter,
                         std::map<size_t, std::string>& replacements) {
  // For element 2 of a wide result, the low word comes from element 2 of the gather that keeps the
  // old name and the high word from element 2 of the one named base + ".high". A false return can
  // leave some replacements filled in, so the caller must give up rather than carry on.
  for (size_t line : reads) {
    std::string value;
    std::uint32_t index = 0;
    if (!rawExtract(model.lines[line], call, value, index)) return false;
    const std::string element = decimal(index);
    const std::string extract = concat({"extractvalue %dx.types.ResRet.i32 ", call.result, ", ", element});
    // Elements 0 to 3 are texels and element 4 is the 32-bit status. The status has no halves to
    // join, so it is taken from the low gather alone.
    if (index == 4) {
      replacements[line] = concat({"  ", value, " = ", extract, "\n"});
      continue;
    }
    std::string body;
    // The counter is shared with the caller's numbering of gathers, so two reads of the same
    // element still get distinct names.
    const std::string name = base + ".value." + decimal(counter++);
    BaseEmitter emit(name, body);
    std::string lo = emit(".lo", extract);
    // The ".high" suffix must agree with the name the caller gives the second gather.
    std::string hi = emit(".hi", concat({"extractvalue %dx.types.ResRet.i32 ", base, ".high, ", element}));
    // Both words are zero-extended, not sign-extended: set upper bits in the low word would spoil
    // the high half when the two are joined.
    std::string lo64 = emit(".lo64", cast("zext", "i32", lo, "i64"));
    std::string hi64 = emit(".hi64", cast("zext", "i32", hi, "i64"));
    // Low word 1 and high word 2 give 1 | (2 << 32) = 0x200000001. The halves do not overlap, so a
    // plain or joins them.
    std::string shift = emit(".shift", binary("shl", "i64", hi64, "32"));
    // The last instruction defines the name the old extractvalue defined, so the code that uses
    // the 64-bit value needs no change.
    body.append("  ").append(value).append(" = ").append(binary("or", "i64", lo64, shift)).push_back('\n');
    replacements[line] = std::move(body);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Raw-buffer scalarization.

enum class BufferAddressKind {
  byteAddressed,
  structured
};

// Every buffer load and store takes its handle, element and offset in the
// same places; a store's values and mask follow them.
const std::size_t kBufferHandle = operandPosition(DxilOp::BufferLoad, OperandRole::resource);
const std::size_t kBufferIndex = operandPosition(DxilOp::BufferLoad, OperandRole::index);
const std::size_t kBufferOffset = operandPosition(DxilOp::BufferLoad, OperandRole::elementOffset);
const std::size_t kStoreValue = operandPosition(DxilOp::BufferStore, OperandRole::value);
const std::size_t kStoreMask = operandPosition(DxilOp::BufferStore, OperandRole::mask);
const std::size_t kRawLoadMask = operandPosition(DxilOp::RawBufferLoad, OperandRole::mask);

using HandleKinds = std::map<std::string, BufferAddressKind, std::less<>>;

// What describeRawOperation learns about one access, and what the lane helpers rely on. The mask
// stays 15 for a plain BufferLoad, since no mask is read from that call. Alignment is filled in
// for the raw operations only.
struct RawOperation {
  bool store = false;
  bool rawCall = false;
  std::uint32_t elementSize = 0;
  std::uint32_t mask = 15;
  std::uint32_t alignment = 0;
  // The argument that advances from lane to lane: the index for a byte-addressed buffer, the
  // element offset for a structured one.
  std::size_t address = kBufferIndex;
  std::string elementType;
};

// Accepts only accesses whose four lanes can be addressed by adding to one operand. False means
// the call is left as it is, not that the pass declines, and the operation may then be partly
// filled in, so it must not be used.
bool describeRawOperation(const RawCall& call, const HandleKinds& handles, RawOperation& operation) {
  if (call.args.size() <= kBufferOffset) return false;
  Operand handleOperand = readOperand(call.args[kBufferHandle]);
  if (handleOperand.type != "%dx.types.Handle") return false;
  auto handle = handles.find(handleOperand.value);
  if (handle == handles.end()) return false;
  std::uint32_t constant = 0;
  // In a structured buffer the index selects the element and stays fixed while the offset within
  // it moves, and that offset must be a constant. A byte-addressed buffer has no element offset,
  // so its slot has to be undef.
  if (handle->second == BufferAddressKind::structured) {
    operation.address = kBufferOffset;
    if (!value32(call.args[kBufferOffset], constant)) return false;
  } else if (call.args[kBufferOffset] != "i32 undef") {
    return false;
  }
  std::string_view overload;
  std::optional<DxilOp> op = namedDxilOp(call, &overload);
  if (!op) return false;
  const size_t count = call.args.size();
  if (*op == DxilOp::BufferStore && count == dxilArgumentCount(*op)) {
    operation.store = true;
  } else if (*op == DxilOp::RawBufferStore && count == dxilArgumentCount(*op)) {
    operation.store = operation.rawCall = true;
  } else if (*op == DxilOp::BufferLoad && count == dxilArgumentCount(*op)) {
  } else if (*op == DxilOp::RawBufferLoad && count == dxilArgumentCount(*op)) {
    operation.rawCall = true;
  } else {
    return false;
  }
  // A store must return nothing, and a load must have a named result, because the rewrite finds
  // the readers by that name.
  if (operation.store ? call.type != "void" : (call.type == "void" || call.result.empty())) return false;
  static constexpr std::pair<std::string_view, std::pair<const char*, std::uint32_t>> kOverloads[] = {
      {"i16", {"i16", 2}},  {"i32", {"i32", 4}},   {"i64", {"i64", 8}},
      {"f16", {"half", 2}}, {"f32", {"float", 4}}, {"f64", {"double", 8}}};
  for (const auto& [name, element] : kOverloads)
    if (overload == name) {
      operation.elementType = element.first;
      operation.elementSize = element.second;
    }
  if (operation.elementSize == 0) return false;
  // Without a raw call, only the 32-bit overloads are split.
  if (!operation.rawCall && operation.elementSize != 4) return false;
  if (operation.store) {
    if (!value8(call.args[kStoreMask], operation.mask)) return false;
  } else if (operation.rawCall) {
    if (!value8(call.args[kRawLoadMask], operation.mask)) return false;
  }
  // Only masks that run from x without gaps pass. Component 0 is therefore part of each accepted
  // access, which lets the callers reuse the original address for the first lane.
  if (operation.mask != 1 && operation.mask != 3 && operation.mask != 7 && operation.mask != 15) return false;
  if (operation.rawCall) {
    // The alignment must be a nonzero power of two, because rawScalarArgs halves it until it
    // divides a lane's distance.
    if (!value32(call.args.back(), operation.alignment) || operation.alignment == 0 ||
        (operation.alignment & (operation.alignment - 1)) != 0)
      return false;
  }
  const std::string_view address = call.args[operation.address];
  if (!startsWith(address, "i32 ")) return false;
  std::string_view operand = readOperand(address).value;
  if (operand.empty()) return false;
  // A constant structured offset must leave room for the fourth lane, whatever the mask: with
  // 4-byte elements the largest accepted is 0xFFFFFFF3, as adding 12 gives 0xFFFFFFFF. A byte
  // address gets no such check and wraps in 32 bits.
  if (operand[0] != '%') {
    if (!value32(address, constant)) return false;
    if (handle->second == BufferAddressKind::structured &&
        std::uint64_t{constant} + 3ull * operation.elementSize > 0xFFFFFFFFull)
      return false;
  }
  return true;
}

// Builds the arguments of a one-component access from the original vector call. The address is
// passed in already advanced. A plain BufferLoad changes in its address alone, having no mask or
// alignment to adjust.
std::vector<std::string> rawScalarArgs(const RawCall& call, const RawOperation& operation, unsigned component,
                                       std::string_view address) {
  std::vector<std::string> args(call.args.begin(), call.args.end());
  args[operation.address] = concat({"i32 ", address});
  if (operation.store) {
    // The lane's value moves into the first slot, the other slots become undef and the mask
    // selects x only. For component 2, the third value of the original call is thus stored as the
    // x of the new one.
    args[kStoreValue] = call.args[kStoreValue + component];
    for (size_t n = kStoreValue + 1; n < kStoreMask; ++n) args[n] = operation.elementType + " undef";
    args[kStoreMask] = "i8 1";
  } else if (operation.rawCall) {
    args[kRawLoadMask] = "i8 1";
  }
  if (operation.rawCall && component > 0) {
    // A lane is only as aligned as its distance from the first allows. With alignment 16 and
    // 4-byte elements, component 1 (distance 4) gets 4, component 2 (distance 8) gets 8 and
    // component 3 (distance 12) gets 4. The loop ends at 1 at the latest.
    std::uint32_t alignment = operation.alignment;
    while ((component * operation.elementSize) % alignment != 0) alignment /= 2;
    args.back() = "i32 " + decimal(alignment);
  }
  return args;
}

// Appends the code of one lane after the first: the address, the access and, for a load, the
// extraction of its value. For a store, value is left untouched. The base must be unique in the
// function, since the names ending in ".offset", ".load" and ".value" are built from it.
void rawEmitLane(const RawCall& call, const RawOperation& operation, unsigned component,
                 const std::string& base, std::string& code, std::string& value) {
  std::string_view operand = readOperand(call.args[operation.address]).value;
  const std::uint32_t step = component * operation.elementSize;
  std::string address;
  std::uint32_t constant = 0;
  // A constant address is folded: 16 with component 2 of a float access becomes 24. A run-time
  // address gets an add instruction, and both forms wrap alike at 32 bits.
  if (value32(call.args[operation.address], constant)) {
    address = decimal(static_cast<std::uint32_t>(constant + step));
  } else {
    address = "%" + base + ".offset";
    code.append("  ").append(address).append(" = ").append(binary("add", "i32", operand, decimal(step)));
    code.push_back('\n');
  }
  std::string load = operation.store ? std::string() : "%" + base + ".load";
  code.append(rawRender(call, rawScalarArgs(call, operation, component, address), load, false));
  if (operation.store) return;
  value = "%" + base + ".value";
  // The lane was loaded as a single component, so its value is element 0 of the result, whichever
  // component it was in the vector.
  code.append("  ").append(value).append(" = extractvalue ").append(call.type).append(" ").append(load);
  code.append(", 0\n");
}

// Raw and structured buffers of "!dx.resources", by class << 32 | range ID.
std::map<std::uint64_t, BufferAddressKind> bufferResources(const ModuleText& model) {
  // If the resource records do not read, the map comes back empty and the pass goes on; handles
  // can then be classified only through their annotations.
  std::map<std::uint64_t, BufferAddressKind> resources;
  ModuleResources records;
  if (!readResources(MetadataIndex(model), records)) return resources;
  for (const ResourceRecord& record : records.records) {
    if (record.resourceClass != ResourceClass::srv && record.resourceClass != ResourceClass::uav) continue;
    // Range IDs are counted separately for each class, so the class must be part of the key. UAV 3
    // has the key 0x100000003, apart from SRV 3 with the key 3.
    const std::uint64_t key = std::uint64_t{numberOf(record.resourceClass)} << 32 | record.id;
    if (record.shape == numberOf(ResourceKind::rawBuffer))
      resources.emplace(key, BufferAddressKind::byteAddressed);
    else if (record.shape == numberOf(ResourceKind::structuredBuffer))
      resources.emplace(key, BufferAddressKind::structured);
  }
  return resources;
}

// A handle's kind comes from its annotation, or from the resource record that a createHandle names
// by class and range ID. Handles of other kinds, and those whose class or range ID is no constant,
// stay out of the map, and accesses through them are not split.
HandleKinds bufferHandles(const ModuleText& model, const FunctionRange& function,
                          const std::map<std::uint64_t, BufferAddressKind>& resources) {
  HandleKinds handles;
  for (size_t line = function.define + 1; line < function.close; ++line) {
    // A cheap text test that spares the full match on lines that return no handle.
    if (!contains(model.lines[line], "%dx.types.Handle @dx.op.")) continue;
    DxilCall call;
    if (!matchDxilCall(model.lines[line], call) || call.raw.result.empty()) continue;
    if (call.op == DxilOp::AnnotateHandle) {
      HandleProperties properties;
      if (!readHandleProperties(call.operand(OperandRole::properties), properties)) continue;
      if (properties.isKind(ResourceKind::rawBuffer))
        handles.emplace(call.raw.result, BufferAddressKind::byteAddressed);
      if (properties.isKind(ResourceKind::structuredBuffer))
        handles.emplace(call.raw.result, BufferAddressKind::structured);
    } else if (call.op == DxilOp::CreateHandle) {
      std::optional<std::uint32_t> resourceClass = call.constant(OperandRole::resourceClass),
                                   id = call.constant(OperandRole::rangeId);
      // Classes above UAV have no entry in the resource map.
      if (!resourceClass || *resourceClass > numberOf(ResourceClass::uav) || !id) continue;
      auto found = resources.find(std::uint64_t{*resourceClass} << 32 | *id);
      if (found != resources.end()) handles.emplace(call.raw.result, found->second);
    }
  }
  return handles;
}

// One extraction from a vector load: its line, the component it takes and the name it defines.
struct Use {
  size_t line;
  std::uint32_t component;
  std::string name;
};

}  // namespace

// Replaces each raw gather with ordinary gathers. The 16- and 32-bit forms become one gather of
// channel 0; the 64-bit form becomes two 32-bit gathers, of channels 0 and 1, whose words are
// joined at each read. The new text is collected by line first and handed to the edits only once
// the whole module has proved convertible.
bool legalizeRawGatherModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, dxilCallee(DxilOp::TextureGatherRaw, "") + "."))
    return decline("the module has no raw gather");
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.gather.raw.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return decline("the module's functions do not read");
  std::map<size_t, std::string> replacements;
  std::set<std::string> rewritten, overloads;
  std::uint64_t counter = 0;
  for (const FunctionRange& function : layout.functions) {
    // Kept per function, because value names are local to a function and may recur in the next
    // one.
    std::map<std::string, std::pair<RawCall, size_t>> wide;
    for (size_t line = function.define + 1; line < function.close; ++line) {
      DxilCall matched;
      if (!matchDxilCall(model.lines[line], DxilOp::TextureGatherRaw, matched)) {
        // A raw gather that does not match declines the module: leaving it in place would keep a
        // use of the operation while its declaration and the shader flag are taken away.
        if (callsDxilFunction(model.lines[line], DxilOp::TextureGatherRaw))
          return decline("a raw gather is not a call of the operation's form");
        continue;
      }
      if (matched.raw.result.empty()) return decline("a raw gather's result is unused");
      RawCall& call = matched.raw;
      const std::string& overload = matched.overload;
      rewritten.emplace(call.callee);
      if (overload == "i64") {
        // Wide gathers wait until the function has been walked, as their readers must be rewritten
        // along with them.
        wide.emplace(call.result, std::make_pair(call, line));
        continue;
      }
      // The result keeps its name and type here, so its readers stay as they are; only the callee,
      // the opcode and the added channel operand differ.
      RawCall gather = call;
      const std::string callee = dxilCallee(DxilOp::TextureGather, overload);
      gather.callee = callee;
      std::vector<std::string> args(call.args.begin(), call.args.end());
      args[0] = opcodeOperand(DxilOp::TextureGather);
      args.emplace_back(kChannel0);
      replacements[line] = rawRender(gather, args, call.result, true);
      overloads.insert(overload);
    }
    // The lines that read each wide result, found in one walk over the body.
    std::map<std::string_view, std::vector<size_t>, std::less<>> reads;
    // The keys are views of the strings held in the wide map, which must therefore outlive this
    // one and keep its entries.
    for (const auto& [result, record] : wide) reads.emplace(result, std::vector<size_t>());
    if (!wide.empty())
      for (size_t line = function.define + 1; line < function.close; ++line)
        rawReferences(model.lines[line], [&](std::string_view name) {
          // The defining line is no reader. Lines are visited in ascending order, so comparing
          // with the last entry is enough to list a line once even if it names the value twice.
          auto found = reads.find(name);
          if (found == reads.end() || wide.find(std::string(name))->second.second == line) return;
          if (found->second.empty() || found->second.back() != line) found->second.push_back(line);
        });
    for (auto& [result, record] : wide) {
      auto& [call, line] = record;
      RawCall gather = call;
      const std::string callee = dxilCallee(DxilOp::TextureGather, "i32");
      gather.callee = callee;
      gather.type = "%dx.types.ResRet.i32";
      std::vector<std::string> args(call.args.begin(), call.args.end());
      args[0] = opcodeOperand(DxilOp::TextureGather);
      args.emplace_back(kChannel0);
      overloads.insert("i32");
      const std::string base = "%" + prefix + decimal(counter++);
      // The low gather takes over the old result name, but with the 32-bit result type. Any reader
      // left unchanged would then have the wrong type, which is why a read other than an
      // extractvalue declines the module.
      std::string text = rawRender(gather, args, result, true);
      // Only the channel, the last argument, differs between the two gathers; both sample the same
      // place.
      args.back() = kChannel1;
      text += rawRender(gather, args, base + ".high", true);
      replacements[line] = std::move(text);
      if (!joinWideGatherReads(model, reads[result], call, base, counter, replacements))
        return decline("a 64-bit raw gather's result is read other than by extracting an element");
    }
  }
  // The text test at the start is also met by a bare declaration, in which case there is no call
  // to replace.
  if (replacements.empty()) return decline("the module has no raw gather");
  ModuleEdits edits(model);
  // Without raw gathers the bit may go, unless other calls still need it.
  if (!needsAdvancedTextureOperations(model) && !clearAdvancedTextureBit(model, edits))
    return decline("the entry's shader flags do not carry the advanced texture operations");
  for (const std::string& overload : overloads) {
    std::string type = "%dx.types.ResRet." + overload;
    edits.defineType(type,
                     concat({"{ ", overload, ", ", overload, ", ", overload, ", ", overload, ", i32 }"}));
    declareDxilOp(edits, DxilOp::TextureGather, overload, "nounwind readonly");
  }
  for (size_t line = 0; line < model.lines.size(); ++line) {
    if (auto found = replacements.find(line); found != replacements.end()) {
      std::string text = std::move(found->second);
      text.pop_back();
      edits.replace(line, std::move(text));
      continue;
    }
    // Once their calls are replaced, the declarations of the raw gathers go too. The "(" after the
    // callee keeps a longer name that begins the same way from matching.
    std::string_view code = rawCode(model.lines[line]);
    if (!startsWith(code, "declare ")) continue;
    for (const std::string& callee : rewritten)
      if (contains(code, callee + "(")) {
        edits.remove(line);
        break;
      }
  }
  if (layout.firstGlobal == model.lines.size() || layout.firstMetadata == model.lines.size())
    return decline("the module has no global or metadata lines to declare the gathers at");
  return edits.render(out) || decline("the edits do not apply");
}

// Brings each texel offset into the range -8 to 7 by keeping its low four bits as a signed number.
// Constants are folded in place, while run-time values get a pair of shifts ahead of the call.
bool legalizeTextureOffsetsModule(std::string_view module, std::string& out) {
  out.clear();
  // The sample name is searched without a trailing ".", so that longer operation names beginning
  // with it match as well.
  if (!contains(module, dxilCallee(DxilOp::Sample, "")) &&
      !contains(module, dxilCallee(DxilOp::TextureLoad, "") + "."))
    return decline("the module neither samples nor loads a texture");
  ModuleText model(module);
  ShaderModel shaderModel;
  // Shader model 6.7 reads offsets as four-bit signed numbers.
  if (!readShaderModel(MetadataIndex(model), shaderModel) || shaderModel.major != 6 ||
      shaderModel.minor <= 6 || shaderModel.minor >= 0x80000000u)
    return decline("not a shader model 6.7 or later module");
  const std::string prefix = uniquePrefix(module, "orq.texture.offset.");
  ModuleEdits edits(model);
  std::uint64_t counter = 0;
  RawCall call;  // reused line after line, keeping its operand list's storage
  for (size_t line = 0; line < model.lines.size(); ++line) {
    if (!rawCall(model.lines[line], call) || call.result.empty()) continue;
    std::optional<DxilOp> op = namedDxilOp(call);
    if (!op || offsetOperand(*op) == 0) continue;
    const size_t first = offsetOperand(*op) + 1;  // raw arguments count the opcode
    // A load ends with its offsets; a sampling call has more after them.
    const size_t end = first + kOffsetCount;
    if (*op == DxilOp::TextureLoad ? call.args.size() != end : call.args.size() <= end) continue;
    std::string shifts;
    bool changed = false;
    std::vector<std::string> args(call.args.begin(), call.args.end());
    for (size_t c = 0; c < kOffsetCount; ++c) {
      std::string& offset = args[first + c];
      Operand value = readOperand(offset);
      // Undef marks a dimension without an offset and is passed through unchanged.
      if (value.kind == Operand::Kind::undef && value.type == "i32") continue;
      // The constant 9 gives (9 & 7) - (9 & 8) = 1 - 8 = -7 and is rewritten. The constant -3
      // gives 5 - 8 = -3, equals its input and stays.
      if (std::optional<std::uint32_t> v = value.type == "i32" ? value.u32() : std::nullopt) {
        // The low four bits, read as signed.
        std::int32_t w = static_cast<std::int32_t>(*v & 7) - static_cast<std::int32_t>(*v & 8);
        if (static_cast<std::uint32_t>(w) == *v) continue;
        offset = "i32 " + std::to_string(w);
        changed = true;
        continue;
      }
      if (value.type != "i32" || !value.isName())
        return decline("a texel offset is no i32 constant or value");
      // The call's number and the component together make the name unique. The counter moves on
      // only after a changed call, so it also tells at the end whether anything was rewritten.
      const std::string name = "%" + prefix + decimal(counter) + "." + decimal(c);
      // Shifting left by 28 brings bit 3 to the sign position, and the arithmetic shift back
      // copies it into the upper bits: 9 becomes 0x90000000 and then -7. Run-time offsets always
      // get the shifts, since their range is not known here.
      shifts += concat({"  ", name, ".shift = ", binary("shl", "i32", value.value, "28"), "\n"});
      shifts += concat({"  ", name, " = ", binary("ashr", "i32", name + ".shift", "28"), "\n"});
      offset = "i32 " + name;
      changed = true;
    }
    if (!changed) continue;
    edits.replace(line, shifts + rawRender(call, args, call.result, true));
    ++counter;
  }
  if (counter == 0) return decline("no texel offset lies outside the four-bit range");
  return edits.render(out) || decline("the edits do not apply");
}

// Splits vector loads and stores into one access per component. Each function is handled in three
// steps: classify its handles, collect the accepted accesses with the lines that name each load's
// result, then write the lanes. An access that does not qualify stays as it is, and the module is
// declined only if nothing changed.
bool scalarizeRawBufferModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, dxilCallee(DxilOp::BufferStore, "") + ".") &&
      !contains(module, dxilCallee(DxilOp::BufferLoad, "") + ".") &&
      !contains(module, dxilCallee(DxilOp::RawBufferStore, "") + ".") &&
      !contains(module, dxilCallee(DxilOp::RawBufferLoad, "") + "."))
    return decline("the module accesses no buffer");
  ModuleText model(module);
  const std::map<std::uint64_t, BufferAddressKind> resources = bufferResources(model);
  const std::string prefix = uniquePrefix(module, "orq.raw.lane.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return decline("the module's functions do not read");
  // Counts lanes across the whole module, so generated names do not clash within a function.
  std::uint64_t lane = 0;
  bool changed = false;
  std::map<size_t, std::string> replacements;
  for (const FunctionRange& function : layout.functions) {
    const HandleKinds handles = bufferHandles(model, function, resources);
    if (handles.empty()) continue;
    // Every accepted call of the body, and the lines that name each load.
    std::vector<std::tuple<size_t, RawCall, RawOperation>> accesses;
    // Loads are entered before the second walk, which then notes only lines naming one of them.
    std::map<std::string, std::vector<size_t>, std::less<>> references;
    for (size_t line = function.define + 1; line < function.close; ++line) {
      RawCall call;
      RawOperation operation;
      if (!rawCall(model.lines[line], call) || !describeRawOperation(call, handles, operation)) continue;
      if (!operation.store) references.emplace(call.result, std::vector<size_t>());
      accesses.emplace_back(line, std::move(call), std::move(operation));
    }
    if (accesses.empty()) continue;
    if (!references.empty())
      for (size_t line = function.define + 1; line < function.close; ++line)
        rawReferences(model.lines[line], [&](std::string_view name) {
          auto found = references.find(name);
          if (found != references.end() && (found->second.empty() || found->second.back() != line))
            found->second.push_back(line);
        });
    for (auto& [line, call, operation] : accesses) {
      if (operation.store) {
        // A store of x alone is already scalar.
        if (operation.mask == 1) continue;
        // The first store keeps the original address and the others follow it in component order.
        // A float store with mask 7 at byte address 16 becomes stores at 16, 20 and 24.
        std::string code = rawRender(
            call, rawScalarArgs(call, operation, 0, readOperand(call.args[operation.address]).value), "",
            true);
        for (unsigned k = 1; k < 4; ++k) {
          if (!(operation.mask & (1u << k))) continue;
          std::string value;
          rawEmitLane(call, operation, k, prefix + decimal(lane++), code, value);
        }
        replacements[line] = std::move(code);
        changed = true;
        continue;
      }
      std::vector<Use> uses;
      std::uint32_t used = 0;
      bool simple = true;
      // A load is split only if each reader extracts a component that its mask covers. A reader of
      // the status (element 4), or one that uses the result whole, needs the single vector load,
      // so the load is left alone.
      for (size_t reader : references[std::string(call.result)]) {
        if (reader == line) continue;
        std::string value;
        std::uint32_t index = 0;
        if (!rawExtract(model.lines[reader], call, value, index) || index == 4 ||
            !(operation.mask & (1u << index))) {
          simple = false;
          break;
        }
        uses.push_back({reader, index, std::move(value)});
        used |= 1u << index;
      }
      // With only x read there is nothing to split, but a raw load with a wider mask is still
      // narrowed: mask 15 becomes 1. A plain BufferLoad has no mask to narrow and is skipped.
      if (!simple || uses.empty() || (used <= 1 && !(operation.rawCall && operation.mask != 1))) continue;
      // The first lane keeps the result's name, so extractions of element 0 remain valid without
      // an edit. It is emitted even when x is not read.
      std::string code =
          rawRender(call, rawScalarArgs(call, operation, 0, readOperand(call.args[operation.address]).value),
                    call.result, true);
      // Each component read gets one load, shared by its readers. The lanes stand where the vector
      // load stood, so they come before the readers and keep their order relative to other memory
      // accesses.
      std::string values[4];
      for (unsigned k = 1; k < 4; ++k)
        if (used & (1u << k)) rawEmitLane(call, operation, k, prefix + decimal(lane++), code, values[k]);
      replacements[line] = std::move(code);
      // The old extraction becomes a select with both arms equal, which gives the lane's value the
      // name later code uses; LLVM's text form has no plain copy instruction. Reads of component 0
      // are not touched.
      for (const Use& use : uses)
        if (use.component > 0)
          replacements[use.line] = concat(
              {"  ", use.name, " = ",
               select("true", operation.elementType, values[use.component], values[use.component]), "\n"});
      changed = true;
    }
  }
  if (!changed) return decline("no vector access of a raw or structured buffer the pass splits");
  ModuleEdits edits(model);
  for (auto& [line, text] : replacements) edits.replace(line, std::move(text));
  return renderNormalized(edits, module, out);
}

}  // namespace orq::ddi
