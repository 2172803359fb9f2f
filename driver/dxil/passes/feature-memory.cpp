// Memory access the host lacks: raw gathers, texel offsets outside the
// classic range and vector accesses to raw and structured buffers.
#include <map>
#include <set>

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

using feature::attachments;
using feature::decimal;
using feature::operandOf;

// ---------------------------------------------------------------------------
// Raw gathers.

// The sampling and load calls that still need the advanced texture
// operations bit: sampleCmpLevel, textureStoreSample, and offsets computed
// at run time.
bool needsAdvancedTextureOperations(const ModuleText& model) {
  for (const std::string& line : model.lines) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(line, call) || call.args.empty() || !value32(call.args[0], opcode)) continue;
    if (opcode == 224 || opcode == 225) return true;
    size_t offsets = 0;
    if ((opcode >= 60 && opcode <= 65) || opcode == 254 || opcode == 255)
      offsets = 7;
    else if (opcode == 66)
      offsets = 6;
    else
      continue;
    if (call.args.size() < offsets + 3) continue;
    for (size_t n = offsets; n < offsets + 3; ++n)
      if (contains(call.args[n], "%")) return true;
  }
  return false;
}

// Clears bit 34 of the entry's shader flags. False when the entry or its
// flags do not read as expected.
bool clearAdvancedTextureBit(ModuleText& model) {
  std::vector<std::string> entries, entry, properties;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != 5 || entry[4] == "null" || !model.get(entry[4], properties) ||
      properties.size() % 2 != 0)
    return false;
  bool found = false;
  for (size_t n = 0; n < properties.size(); n += 2) {
    uint32_t tag = 0;
    if (!value32(properties[n], tag)) return false;
    if (tag != 0) continue;
    uint64_t flags = 0;
    if (found || !value64(properties[n + 1], flags) || !(flags & (1ull << 34))) return false;
    properties[n + 1] = "i64 " + decimal(flags & ~(1ull << 34));
    found = true;
  }
  if (!found) return false;
  model.set(entry[4], properties);
  return true;
}

// The reads of a 64-bit raw gather's result, each joined from the low and
// high gathers. False when a read is no extractvalue.
bool joinWideGatherReads(const ModuleText& model, const FunctionRange& function, size_t callLine,
                         const RawCall& call, const std::string& base, uint64_t& counter,
                         std::map<size_t, std::string>& replacements) {
  for (size_t line = function.define + 1; line < function.close; ++line) {
    if (line == callLine || !feature::refersTo(model.lines[line], call.result)) continue;
    std::string value;
    uint32_t index = 0;
    if (!rawExtract(model.lines[line], call, value, index)) return false;
    const std::string element = decimal(index);
    const std::string extract = concat({"extractvalue %dx.types.ResRet.i32 ", call.result, ", ", element});
    if (index == 4) {
      replacements[line] = concat({"  ", value, " = ", extract, "\n"});
      continue;
    }
    std::string body;
    const std::string name = base + ".value." + decimal(counter++);
    BaseEmitter emit(name, body);
    std::string lo = emit(".lo", extract);
    std::string hi = emit(".hi", concat({"extractvalue %dx.types.ResRet.i32 ", base, ".high, ", element}));
    std::string lo64 = emit(".lo64", cast("zext", "i32", lo, "i64"));
    std::string hi64 = emit(".hi64", cast("zext", "i32", hi, "i64"));
    std::string shift = emit(".shift", binary("shl", "i64", hi64, "32"));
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

using HandleKinds = std::map<std::string, BufferAddressKind, std::less<>>;

struct RawOperation {
  bool store = false;
  bool rawCall = false;
  uint32_t elementSize = 0;
  uint32_t mask = 15;
  uint32_t alignment = 0;
  uint32_t address = 2;
  std::string elementType;
};

bool describeRawOperation(const RawCall& call, const HandleKinds& handles, RawOperation& operation) {
  if (call.args.size() < 4 || !startsWith(call.args[1], "%dx.types.Handle ")) return false;
  auto handle = handles.find(trim(std::string_view(call.args[1]).substr(17)));
  if (handle == handles.end()) return false;
  uint32_t constant = 0;
  if (handle->second == BufferAddressKind::structured) {
    operation.address = 3;
    if (!value32(call.args[3], constant)) return false;
  } else if (call.args[3] != "i32 undef") {
    return false;
  }
  uint32_t opcode = 0;
  if (!value32(call.args[0], opcode)) return false;
  const size_t count = call.args.size();
  if (startsWith(call.callee, "@dx.op.bufferStore.") && opcode == 69 && count == 9) {
    operation.store = true;
  } else if (startsWith(call.callee, "@dx.op.rawBufferStore.") && opcode == 140 && count == 10) {
    operation.store = operation.rawCall = true;
  } else if (startsWith(call.callee, "@dx.op.bufferLoad.") && opcode == 68 && count == 4) {
  } else if (startsWith(call.callee, "@dx.op.rawBufferLoad.") && opcode == 139 && count == 6) {
    operation.rawCall = true;
  } else {
    return false;
  }
  if (operation.store ? call.type != "void" : (call.type == "void" || call.result.empty())) return false;
  std::string_view overload = std::string_view(call.callee).substr(call.callee.rfind('.') + 1);
  static constexpr std::pair<std::string_view, std::pair<const char*, uint32_t>> kOverloads[] = {
      {"i16", {"i16", 2}},  {"i32", {"i32", 4}},   {"i64", {"i64", 8}},
      {"f16", {"half", 2}}, {"f32", {"float", 4}}, {"f64", {"double", 8}}};
  for (const auto& [name, element] : kOverloads)
    if (overload == name) {
      operation.elementType = element.first;
      operation.elementSize = element.second;
    }
  if (operation.elementSize == 0) return false;
  if (!operation.rawCall && operation.elementSize != 4) return false;
  if (operation.store) {
    if (!value8(call.args[8], operation.mask)) return false;
  } else if (operation.rawCall) {
    if (!value8(call.args[4], operation.mask)) return false;
  }
  if (operation.mask != 1 && operation.mask != 3 && operation.mask != 7 && operation.mask != 15) return false;
  if (operation.rawCall) {
    if (!value32(call.args.back(), operation.alignment) || operation.alignment == 0 ||
        (operation.alignment & (operation.alignment - 1)) != 0)
      return false;
  }
  const std::string& address = call.args[operation.address];
  if (!startsWith(address, "i32 ")) return false;
  std::string_view operand = trim(std::string_view(address).substr(4));
  if (operand.empty()) return false;
  if (operand[0] != '%') {
    if (!value32(address, constant)) return false;
    if (handle->second == BufferAddressKind::structured &&
        uint64_t{constant} + 3ull * operation.elementSize > 0xFFFFFFFFull)
      return false;
  }
  return true;
}

std::vector<std::string> rawScalarArgs(const RawCall& call, const RawOperation& operation, unsigned component,
                                       std::string_view address) {
  std::vector<std::string> args = call.args;
  args[operation.address] = concat({"i32 ", address});
  if (operation.store) {
    args[4] = call.args[4 + component];
    for (size_t n = 5; n < 8; ++n) args[n] = operation.elementType + " undef";
    args[8] = "i8 1";
  } else if (operation.rawCall) {
    args[4] = "i8 1";
  }
  if (operation.rawCall && component > 0) {
    uint32_t alignment = operation.alignment;
    while ((component * operation.elementSize) % alignment != 0) alignment /= 2;
    args.back() = "i32 " + decimal(alignment);
  }
  return args;
}

void rawEmitLane(const RawCall& call, const RawOperation& operation, unsigned component,
                 const std::string& base, std::string& code, std::string& value) {
  std::string_view operand = operandOf(call.args[operation.address]);
  const uint32_t step = component * operation.elementSize;
  std::string address;
  uint32_t constant = 0;
  if (value32(call.args[operation.address], constant)) {
    address = decimal(static_cast<uint32_t>(constant + step));
  } else {
    address = "%" + base + ".offset";
    code.append("  ").append(address).append(" = ").append(binary("add", "i32", operand, decimal(step)));
    code.push_back('\n');
  }
  std::string load = operation.store ? std::string() : "%" + base + ".load";
  code.append(rawRender(call, rawScalarArgs(call, operation, component, address), load, false));
  if (operation.store) return;
  value = "%" + base + ".value";
  code.append("  ").append(value).append(" = extractvalue ").append(call.type).append(" ").append(load);
  code.append(", 0\n");
}

// Raw (kind 11) and structured (kind 12) buffers of "!dx.resources", by
// class << 32 | range ID.
std::map<uint64_t, BufferAddressKind> bufferResources(const ModuleText& model) {
  std::map<uint64_t, BufferAddressKind> resources;
  std::vector<std::string> lists;
  if (!feature::namedNode(model, "!dx.resources", lists) || lists.size() < 2) return resources;
  for (uint64_t resourceClass = 0; resourceClass < 2; ++resourceClass) {
    std::vector<std::string> records;
    if (!model.get(lists[resourceClass], records)) continue;
    for (const std::string& name : records) {
      std::vector<std::string> record;
      uint32_t id = 0, kind = 0;
      if (!model.get(name, record) || record.size() < 7 || !value32(record[0], id) ||
          !value32(record[6], kind))
        continue;
      if (kind == 11 || kind == 12)
        resources.emplace(resourceClass << 32 | id,
                          kind == 11 ? BufferAddressKind::byteAddressed : BufferAddressKind::structured);
    }
  }
  return resources;
}

HandleKinds bufferHandles(const ModuleText& model, const FunctionRange& function,
                          const std::map<uint64_t, BufferAddressKind>& resources) {
  HandleKinds handles;
  for (size_t line = function.define + 1; line < function.close; ++line) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(model.lines[line], call) || call.type != "%dx.types.Handle" || call.args.empty() ||
        !value32(call.args[0], opcode))
      continue;
    if (call.callee == "@dx.op.annotateHandle" && opcode == 216 && call.args.size() == 3 &&
        startsWith(call.args[2], "%dx.types.ResourceProperties ")) {
      std::vector<std::string> properties;
      uint32_t word = 0;
      if (!tuple(concat({"!", trim(std::string_view(call.args[2]).substr(29))}), properties) ||
          properties.size() != 2 || !value32(properties[0], word))
        continue;
      if ((word & 0xFF) == 11) handles.emplace(call.result, BufferAddressKind::byteAddressed);
      if ((word & 0xFF) == 12) handles.emplace(call.result, BufferAddressKind::structured);
    } else if (call.callee == "@dx.op.createHandle" && opcode == 57 && call.args.size() == 5) {
      uint32_t resourceClass = 0, id = 0;
      if (!value8(call.args[1], resourceClass) || resourceClass > 1 || !value32(call.args[2], id)) continue;
      auto found = resources.find(uint64_t{resourceClass} << 32 | id);
      if (found != resources.end()) handles.emplace(call.result, found->second);
    }
  }
  return handles;
}

struct Use {
  size_t line;
  uint32_t component;
  std::string name;
};

}  // namespace

bool legalizeRawGatherModule(std::string_view module, std::string& out) {
  out.clear();
  if (module.size() < 24 || !contains(module, "@dx.op.textureGatherRaw.")) return false;
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.gather.raw.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return false;
  std::map<size_t, std::string> replacements;
  std::set<std::string> rewritten, overloads;
  uint64_t counter = 0;
  for (const FunctionRange& function : layout.functions) {
    std::map<std::string, std::pair<RawCall, size_t>> wide;
    for (size_t line = function.define + 1; line < function.close; ++line) {
      RawCall call;
      if (!rawCall(model.lines[line], call) || !startsWith(call.callee, "@dx.op.textureGatherRaw.")) continue;
      uint32_t opcode = 0;
      if (call.result.empty() || call.args.size() != 9 || !value32(call.args[0], opcode) || opcode != 223)
        return false;
      std::string overload = call.callee.substr(call.callee.rfind('.') + 1);
      if ((overload != "i16" && overload != "i32" && overload != "i64") ||
          call.type != "%dx.types.ResRet." + overload)
        return false;
      rewritten.insert(call.callee);
      if (overload == "i64") {
        wide.emplace(call.result, std::make_pair(call, line));
        continue;
      }
      RawCall gather = call;
      gather.callee = "@dx.op.textureGather." + overload;
      std::vector<std::string> args = call.args;
      args[0] = "i32 73";
      args.push_back("i32 0");
      replacements[line] = rawRender(gather, args, call.result, true);
      overloads.insert(overload);
    }
    for (auto& [result, record] : wide) {
      auto& [call, line] = record;
      RawCall gather = call;
      gather.callee = "@dx.op.textureGather.i32";
      gather.type = "%dx.types.ResRet.i32";
      std::vector<std::string> args = call.args;
      args[0] = "i32 73";
      args.push_back("i32 0");
      overloads.insert("i32");
      const std::string base = "%" + prefix + decimal(counter++);
      std::string text = rawRender(gather, args, result, true);
      args.back() = "i32 1";
      text += rawRender(gather, args, base + ".high", true);
      replacements[line] = std::move(text);
      if (!joinWideGatherReads(model, function, line, call, base, counter, replacements)) return false;
    }
  }
  if (replacements.empty()) return false;
  if (!needsAdvancedTextureOperations(model) && !clearAdvancedTextureBit(model)) return false;
  ModuleEdits edits(model);
  for (const std::string& overload : overloads) {
    std::string type = "%dx.types.ResRet." + overload;
    if (!contains(module, type + " = type"))
      edits.defineType(type,
                       concat({"{ ", overload, ", ", overload, ", ", overload, ", ", overload, ", i32 }"}));
    std::string gather = "@dx.op.textureGather." + overload;
    edits.declare(gather,
                  concat({"declare ", type, " ", gather,
                          "(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, "
                          "i32, i32) nounwind readonly"}));
  }
  for (size_t line = 0; line < model.lines.size(); ++line) {
    if (auto found = replacements.find(line); found != replacements.end()) {
      std::string text = std::move(found->second);
      text.pop_back();
      edits.replace(line, std::move(text));
      continue;
    }
    std::string_view code = rawCode(model.lines[line]);
    if (!startsWith(code, "declare ")) continue;
    for (const std::string& callee : rewritten)
      if (contains(code, callee + "(")) {
        edits.remove(line);
        break;
      }
  }
  if (layout.firstGlobal == model.lines.size() || layout.firstMetadata == model.lines.size()) return false;
  return edits.render(out);
}

bool legalizeTextureOffsetsModule(std::string_view module, std::string& out) {
  out.clear();
  if (module.size() < 13 || (!contains(module, "@dx.op.sample") && !contains(module, "@dx.op.textureLoad.")))
    return false;
  ModuleText model(module);
  std::vector<std::string> shaderModel;
  uint32_t major = 0, minor = 0;
  if (!feature::namedNode(model, "!dx.shaderModel", shaderModel) || shaderModel.size() != 3 ||
      !value32(shaderModel[1], major) || !value32(shaderModel[2], minor) || major != 6 || minor <= 6 ||
      minor >= 0x80000000u)
    return false;
  const std::string prefix = uniquePrefix(module, "orq.texture.offset.");
  uint64_t counter = 0;
  for (std::string& line : model.lines) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(line, call) || call.result.empty() || call.args.empty() || !value32(call.args[0], opcode))
      continue;
    size_t first = 0;
    bool sampleFamily = (opcode >= 60 && opcode <= 65) || opcode == 224 || opcode == 254 || opcode == 255;
    if (sampleFamily && startsWith(call.callee, "@dx.op.sample") && call.args.size() >= 11)
      first = 7;
    else if (opcode == 66 && startsWith(call.callee, "@dx.op.textureLoad.") && call.args.size() == 9)
      first = 6;
    else
      continue;
    std::string shifts;
    bool changed = false;
    std::vector<std::string> args = call.args;
    for (size_t c = 0; c < 3; ++c) {
      std::string& offset = args[first + c];
      uint32_t v = 0;
      if (offset == "i32 undef") continue;
      if (value32(offset, v)) {
        int32_t w = static_cast<int32_t>(v & 7) - static_cast<int32_t>(v & 8);
        if (static_cast<uint32_t>(w) == v) continue;
        offset = "i32 " + std::to_string(w);
        changed = true;
        continue;
      }
      if (!startsWith(offset, "i32 %")) return false;
      const std::string name = "%" + prefix + decimal(counter) + "." + decimal(c);
      shifts += concat({"  ", name, ".shift = shl ", offset, ", 28\n"});
      shifts += concat({"  ", name, " = ", binary("ashr", "i32", name + ".shift", "28"), "\n"});
      offset = "i32 " + name;
      changed = true;
    }
    if (!changed) continue;
    line = shifts + rawRender(call, args, call.result, true);
    line.pop_back();
    ++counter;
  }
  if (counter == 0) return false;
  out = model.render();
  return true;
}

bool scalarizeRawBufferModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, "@dx.op.bufferStore.") && !contains(module, "@dx.op.bufferLoad.") &&
      !contains(module, "@dx.op.rawBufferStore.") && !contains(module, "@dx.op.rawBufferLoad."))
    return false;
  ModuleText model(module);
  if (model.lines.empty()) return false;
  const std::map<uint64_t, BufferAddressKind> resources = bufferResources(model);
  const std::string prefix = uniquePrefix(module, "orq.raw.lane.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return false;
  uint64_t lane = 0;
  bool changed = false;
  std::map<size_t, std::string> replacements;
  for (const FunctionRange& function : layout.functions) {
    const HandleKinds handles = bufferHandles(model, function, resources);
    if (handles.empty()) continue;
    // Every accepted call of the body, and the lines that name each load.
    std::vector<std::tuple<size_t, RawCall, RawOperation>> accesses;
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
        if (operation.mask == 1) continue;
        std::string code = rawRender(
            call, rawScalarArgs(call, operation, 0, operandOf(call.args[operation.address])), "", true);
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
      uint32_t used = 0;
      bool simple = true;
      for (size_t reader : references[call.result]) {
        if (reader == line) continue;
        std::string value;
        uint32_t index = 0;
        if (!rawExtract(model.lines[reader], call, value, index) || index == 4 ||
            !(operation.mask & (1u << index))) {
          simple = false;
          break;
        }
        uses.push_back({reader, index, std::move(value)});
        used |= 1u << index;
      }
      if (!simple || uses.empty() || (used <= 1 && !(operation.rawCall && operation.mask != 1))) continue;
      std::string code =
          rawRender(call, rawScalarArgs(call, operation, 0, operandOf(call.args[operation.address])),
                    call.result, true);
      std::string values[4];
      for (unsigned k = 1; k < 4; ++k)
        if (used & (1u << k)) rawEmitLane(call, operation, k, prefix + decimal(lane++), code, values[k]);
      replacements[line] = std::move(code);
      for (const Use& use : uses)
        if (use.component > 0)
          replacements[use.line] = concat(
              {"  ", use.name, " = ",
               select("true", operation.elementType, values[use.component], values[use.component]), "\n"});
      changed = true;
    }
  }
  if (!changed) return false;
  for (auto& [line, text] : replacements) {
    text.pop_back();
    model.lines[line] = std::move(text);
  }
  std::string result = model.render();
  if (!normalizeLegacyResult(module, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
