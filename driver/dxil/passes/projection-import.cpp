// The projection module's symbols, metadata and entry code as they cross into
// the application's geometry shader.
#include "driver/dxil/passes/projection-import.h"

#include <optional>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// Metadata graphs of generated shaders are a few levels deep; a chain far
// deeper is no shader the generator writes, and following it would only
// exhaust the caller's stack.
constexpr std::uint32_t kMaxMetadataDepth = 512;

// Where createHandle's range ID stands among its arguments.
const size_t kHandleRangeArgument = operandPosition(DxilOp::CreateHandle, OperandRole::rangeId);

// Whether the line calls an input load or a handle creation by its
// function's name, whether or not the call reads.
bool namesImportedCall(std::string_view line) {
  RawCall raw;
  // The loadInput name is matched up to the dot before its overload, so all overloads count, while
  // createHandle must match in full. writeProjectionFunction uses this to stop a call it could not
  // read from being copied with the projection's own element or range numbers.
  return rawCall(line, raw) && (startsWith(raw.callee, dxilCallee(DxilOp::LoadInput, "") + ".") ||
                                raw.callee == dxilCallee(DxilOp::CreateHandle, ""));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isMetadataBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "!N" for an operand that is "!", optional blanks, digits fitting 32 bits
// and optional blanks; empty for anything else.
std::string numberedReference(std::string_view operand) {
  // Nodes written inline, strings and typed constants end up empty here, which importOperand takes
  // to mean "not a reference".
  if (operand.empty() || operand[0] != '!') return {};
  size_t at = 1;
  while (at < operand.size() && isMetadataBlank(operand[at])) ++at;
  std::uint64_t value = 0;
  if (detail::readDigits(operand, at, UINT32_MAX, value) != detail::Digits::read) return {};
  while (at < operand.size() && isMetadataBlank(operand[at])) ++at;
  if (at != operand.size()) return {};
  // Blanks are dropped, so "! 12 " and "!12" both give "!12" and find the same entry in the map of
  // copied nodes.
  return "!" + decimal(value);
}

}  // namespace

// The symbol is returned with its "@", from the first "@" on the line to the next "(". It is empty
// when either is missing, and callers compare it with names that also carry the "@".
std::string_view functionName(std::string_view line) {
  size_t at = line.find('@');
  if (at == std::string_view::npos) return {};
  size_t open = line.find('(', at);
  return open == std::string_view::npos ? std::string_view{} : line.substr(at, open - at);
}

// The names end in a bare number, as in %orq.gs.0, which keeps them apart from the parameters such
// as %orq.gs.v0 and %orq.gs.ring.
std::string ProjectionImport::freshValue() {
  return "%orq.gs." + decimal(counter_++);
}

// Fills the map that renameSymbols applies, so it has to run before hoistScratch and
// writeProjectionFunction. Each global gets a new name, while a type gets one only when the
// application defines the same name with different text.
bool ProjectionImport::buildRenameMap() {
  for (const std::string& raw : in_.projection->lines) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '@') {
      const std::string_view global = detail::definedSymbol(rawCode(line));
      if (global.empty()) return decline("a global of the projection does not read");
      std::string name(global);
      // The map's size numbers globals and types alike, so a number is not used twice: after two
      // globals, 0 and 1, a clashing type becomes %orq.gs.type.2.
      std::string renamed = "@orq.gs.global." + decimal(renames_.size());
      if (!renames_.emplace(std::move(name), std::move(renamed)).second)
        return decline("the projection defines a global twice");
      continue;
    }
    TypeDefinition definition;
    if (!readTypeDefinition(rawCode(line), definition)) continue;
    const std::string_view name = definition.name;
    auto known = in_.geometryTypes->find(name);
    // A type the application lacks, or defines with the same line, keeps its name.
    if (known == in_.geometryTypes->end() || known->second == line) continue;
    // The names under %dx.types. belong to DXIL itself, so a differing definition cannot be given
    // another name and the module is declined.
    if (startsWith(name, "%dx.types."))
      return decline("the projection defines a DXIL type differently from the application");
    std::string renamed = "%orq.gs.type." + decimal(renames_.size());
    if (in_.geometryTypes->count(renamed))
      return decline("a renamed projection type is in use in the application");
    // A type defined twice in the projection module keeps its first name.
    renames_.emplace(std::string(name), std::move(renamed));
  }
  return true;
}

// Replaces whole tokens only: the name is read to its last character before the lookup, so an
// entry for %a does not touch %ab. Names without an entry, and a lone "@" or "%", are copied as
// they are.
std::string ProjectionImport::renameSymbols(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '@' && c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && detail::isNameChar(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    auto renamed = token.size() > 1 ? renames_.find(token) : renames_.end();
    if (renamed != renames_.end())
      out.append(renamed->second);
    else
      out.append(token);
    i = end;
  }
  return out;
}

// Moves the projection's attribute groups past the application's: with an offset of 3, "#0"
// becomes "#3". The same shift is applied to declarations, body lines and the attribute lines
// themselves, so references still meet their groups. An empty result for text that was not empty
// means a number did not fit 32 bits.
std::string ProjectionImport::shiftAttributeGroups(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#' || i + 1 >= text.size() || !isDigit(text[i + 1])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t at = i + 1;
    std::uint64_t group = 0;
    if (detail::readDigits(text, at, UINT32_MAX, group) != detail::Digits::read) return {};
    std::uint64_t shifted = group + in_.attributeOffset;
    if (shifted > UINT32_MAX) return {};
    out.push_back('#');
    out.append(decimal(shifted));
    i = at;
  }
  return out;
}

// Rewrites each "!N" on the line to the number of its copy in the application, copying the node
// when it is first met. On failure `out` holds only part of the line and must not be used.
bool ProjectionImport::remapMetadataReferences(std::string_view line, std::string& out) {
  out.clear();
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // A quoted string is copied whole, so an "!1" inside it is not taken for a reference. A
    // backslash skips the character after it, which keeps an escaped quote from ending the string;
    // a string left open fails the line.
    if (c == '"') {
      size_t end = i + 1;
      bool closed = false;
      while (end < line.size()) {
        if (line[end] == '\\') {
          end += 2;
          continue;
        }
        if (line[end++] == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    // The rest of the line is a comment and is copied without a look for references.
    if (c == ';') {
      out.append(line.substr(i));
      return true;
    }
    // Only a digit after the "!" makes a reference; attachment names such as !dbg fall through and
    // are copied character by character.
    if (c == '!' && i + 1 < line.size() && isDigit(line[i + 1])) {
      size_t end = i + 1;
      while (end < line.size() && isDigit(line[end])) ++end;
      std::string copy = importMetadata(line.substr(i, end - i));
      if (copy.empty()) return false;
      out.append(copy);
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return true;
}

std::string ProjectionImport::importMetadata(std::string_view operand) {
  return importOperand(operand, 0);
}

// A reference is followed and becomes the copy's name. Other operands have no node to copy, but
// may name a global or type that was renamed.
std::string ProjectionImport::importOperand(std::string_view operand, std::uint32_t depth) {
  std::string reference = numberedReference(operand);
  if (reference.empty()) return renameSymbols(operand);
  return importNode(reference, depth);
}

std::string ProjectionImport::importNode(std::string_view reference, std::uint32_t depth) {
  // A node reached by several paths is copied once and its copy shared. This lookup also comes
  // before the depth check, so a node already copied is found at whatever depth it is met.
  auto copied = metadata_.find(reference);
  if (copied != metadata_.end()) return copied->second;
  if (depth >= kMaxMetadataDepth) return {};
  MetadataNode node;
  if (!readNode(*in_.projection, reference, node)) return {};
  // The copy is reserved before its elements are visited, so a cycle ends at
  // its name and copies are numbered parent first.
  std::string name = in_.geometry->add({});
  if (name.empty()) return {};
  // The entry must exist before the elements are visited. If !5 refers to itself and its copy is
  // reserved as !40, the inner visit finds !40 here and returns instead of descending again. After
  // a failure the entry remains, with its reserved node unfilled, so a caller must give up on the
  // first empty result.
  metadata_.emplace(std::string(reference), name);
  for (std::string& element : node.elements) {
    element = importOperand(element, depth + 1);
    if (element.empty()) return {};
  }
  // A distinct node has an identity of its own and may not be merged with one of equal content, so
  // the copy has to stay distinct.
  if (node.distinct)
    in_.geometry->setDistinct(name, node.elements);
  else
    in_.geometry->set(name, node.elements);
  return name;
}

// Collects the allocations of the projection's entry into three texts that share one numbering:
// parameters for the function, arguments for its call and storage for the caller. It needs the
// rename map, and must run before writeProjectionFunction, which puts the parameters in the
// function header and looks each allocation up.
bool ProjectionImport::hoistScratch() {
  bool inside = false;
  for (const std::string& raw : in_.projection->lines) {
    std::string_view line = trim(raw);
    if (line.size() >= 7 && startsWith(line, "define ")) {
      inside = functionName(line) == in_.projectionEntry;
      continue;
    }
    if (line == "}") {
      inside = false;
      continue;
    }
    if (!inside) continue;
    std::string_view code = rawCode(line);
    if (definedInstruction(code) != "alloca") continue;
    // Each allocation becomes a parameter of the one type it holds, with
    // its storage in the caller.
    AllocaInstruction alloca;
    // An allocation with an element count is not one object of its type, and one without an
    // alignment gives nothing to write on the storage line, so both are refused.
    if (!readAlloca(code, alloca) || alloca.count.kind != Operand::Kind::invalid || alloca.alignment == 0)
      return false;
    std::uint32_t k = static_cast<std::uint32_t>(scratch_.size());
    std::string renamed = renameSymbols(alloca.type);
    std::string number = decimal(k);
    // If the second allocation holds [4 x float] with alignment 4, the function gains the
    // parameter "[4 x float]* %orq.gs.scratch.1" and the caller "%orq.gs.scratch.storage.1 =
    // alloca [4 x float], align 4". The leading comma lets the lists follow the fixed parameters
    // directly.
    scratchParameters_ += ", " + renamed + "* %orq.gs.scratch." + number;
    scratchArguments_ += ", " + renamed + "* %orq.gs.scratch.storage." + number;
    scratchStorage_ += "  %orq.gs.scratch.storage." + number + " = alloca " + renamed + ", align " +
                       decimal(alloca.alignment) + "\n";
    if (!scratch_.emplace(std::string(alloca.result), Scratch{std::move(renamed), k}).second) return false;
  }
  return true;
}

void ProjectionImport::emit(std::string_view text) {
  function_.append("  ").append(text).push_back('\n');
}

// Replaces an input load by a read of the capture ring. The element and row select a capture row,
// the vertex selects a record, and the value is loaded as 32 bits and then turned into the load's
// type under its old result name.
bool ProjectionImport::translateInputLoad(const DxilCall& call) {
  std::optional<std::uint32_t> element = call.constant(OperandRole::element),
                               row = call.constant(OperandRole::row),
                               column = call.constant(OperandRole::column);
  if (!element || !row || !column || call.raw.result.empty())
    return decline("a projection input load does not read");
  const Elements& inputs = *in_.projectionInputs;
  auto found = inputs.find(*element);
  // Row and column are checked against the element's signature before the row is used as an index
  // into its semantic indices.
  if (found == inputs.end() || *row >= found->second.rows || *column >= found->second.columns)
    return decline("a projection input load reads no capture row");
  std::uint32_t capture = found->second.semanticIndices[*row];
  const std::string dword = decimal((*in_.captureRows)[capture].offset + *column);

  std::string slot;
  const Operand vertexOperand = call.operand(OperandRole::vertex);
  // A constant vertex picks its slot parameter now. A computed one needs selects: with three
  // vertices, 0 gives v0, 1 gives v1 and anything else v2; with another primitive size, 0 gives v0
  // and anything else v1.
  if (std::optional<std::uint32_t> vertex = vertexOperand.u32()) {
    if (*vertex >= in_.primitiveSize)
      return decline("the projection reads more vertices than the primitive has");
    slot = "%orq.gs.v" + decimal(*vertex);
  } else {
    const std::string index(vertexOperand.value);
    std::string first = freshValue();
    emit(first + " = icmp eq i32 " + index + ", 0");
    slot = freshValue();
    std::string other = "%orq.gs.v1";
    if (in_.primitiveSize == 3) {
      std::string second = freshValue();
      other = freshValue();
      emit(second + " = icmp eq i32 " + index + ", 1");
      emit(other + " = select i1 " + second + ", i32 %orq.gs.v1, i32 %orq.gs.v2");
    }
    emit(slot + " = select i1 " + first + ", i32 %orq.gs.v0, i32 " + other);
  }
  const std::string& ring = in_.ringType;
  // The ring is addressed in 32-bit units: slot * recordSize + row offset + column. Slot 3 with
  // records of 16, a row offset of 4 and column 2 reads unit 3 * 16 + 4 + 2 = 54.
  std::string base = freshValue(), at = freshValue(), pointer = freshValue(), bits = freshValue();
  emit(base + " = mul i32 " + slot + ", " + decimal(in_.recordSize));
  emit(at + " = add i32 " + base + ", " + dword);
  emit(pointer + " = getelementptr inbounds " + ring + ", " + ring + "* %orq.gs.ring, i32 0, i32 " + at);
  emit(bits + " = load i32, i32* " + pointer + ", align 4");
  const std::string result(call.raw.result);
  if (call.raw.type == "float") {
    emit(result + " = bitcast i32 " + bits + " to float");
  } else if (call.raw.type == "i32") {
    // LLVM IR has no plain copy instruction, so adding zero gives the loaded bits the old result
    // name.
    emit(result + " = add i32 " + bits + ", 0");
  } else if (call.raw.type == "half") {
    // The capture holds a half input as a full float, so it is narrowed by value; taking the low
    // 16 bits would give a different number.
    std::string wide = freshValue();
    emit(wide + " = bitcast i32 " + bits + " to float");
    emit(result + " = fptrunc float " + wide + " to half");
  } else if (call.raw.type == "i16") {
    emit(result + " = trunc i32 " + bits + " to i16");
  } else {
    return decline("a projection input load reads a type the capture does not hold");
  }
  return true;
}

// A line of the projection entry that crosses as it is, renamed,
// renumbered and with its metadata copied.
bool ProjectionImport::writeBodyLine(std::string_view line) {
  // An empty string signals failure from shiftAttributeGroups, so it is an error only when the
  // line itself had text; blank lines cross unchanged.
  std::string shifted = shiftAttributeGroups(renameSymbols(line));
  if (shifted.empty() && !line.empty()) return false;
  std::string remapped;
  if (!remapMetadataReferences(shifted, remapped)) return false;
  function_.append(remapped).push_back('\n');
  return true;
}

// Sorts the projection module's lines into blocks for the application: types and globals,
// declarations, attribute groups, and the entry as @orq.gs.project. Lines of other kinds outside
// the entry, such as metadata definitions, are dropped; the nodes that the body uses arrive
// through importMetadata.
bool ProjectionImport::writeProjectionFunction() {
  bool inside = false, written = false;
  for (const std::string& raw : in_.projection->lines) {
    std::string_view line = trim(raw);
    if (!inside) {
      if (TypeDefinition definition; readTypeDefinition(rawCode(line), definition)) {
        const std::string_view name = definition.name;
        // The application already has this type with the same text, since a differing one would be
        // in the rename map. Writing it again would define the name twice.
        if (in_.geometryTypes->count(name) && !renames_.count(name)) continue;
        typeBlock_.append(renameSymbols(line)).push_back('\n');
      } else if (line.size() >= 7 && startsWith(line, "define ")) {
        if (functionName(line) != in_.projectionEntry || written)
          return decline("the projection defines a function besides its entry");
        // The entry's own header is replaced: the function receives the ring, three vertex slots
        // and the hoisted allocations. The slots are there whatever the primitive size, so the
        // signature varies only with the ring type and the scratch.
        function_ += "define internal void @orq.gs.project(" + in_.ringType +
                     "* %orq.gs.ring, i32 %orq.gs.v0, i32 %orq.gs.v1, i32 %orq.gs.v2" + scratchParameters_ +
                     ") alwaysinline {\n";
        inside = written = true;
      } else if (line.size() >= 8 && startsWith(line, "declare ")) {
        std::string_view name = functionName(line);
        if (name.empty()) return false;
        // A function is declared once in the composed module. The first declaration of a name is
        // recorded here; for a repeated one, the types are compared after renaming, so a renamed
        // type counts under its new name.
        auto [known, added] = in_.declared->emplace(name, line);
        if (!added) {
          // The projection's calls are written for its own declaration.
          if (functionType(rawCode(known->second)) != functionType(rawCode(renameSymbols(line))))
            return decline("the projection declares a function the application has with another type");
          continue;
        }
        std::string shifted = shiftAttributeGroups(renameSymbols(line));
        if (shifted.empty()) return false;
        declarationBlock_.append(shifted).push_back('\n');
      } else if (line.size() >= 12 && startsWith(line, "attributes #")) {
        std::string shifted = shiftAttributeGroups(line);
        if (shifted.empty()) return false;
        attributeBlock_.append(shifted).push_back('\n');
      } else if (!line.empty() && line[0] == '@') {
        typeBlock_.append(renameSymbols(line)).push_back('\n');
      }
      continue;
    }
    if (line == "}") {
      function_ += "}\n";
      inside = false;
      continue;
    }
    if (ValueDefinition definition; readDefinition(line, definition) && definition.instruction == "alloca") {
      auto scratch = scratch_.find(definition.result);
      if (scratch == scratch_.end()) return false;
      const std::string& type = scratch->second.type;
      // A getelementptr with index 0 yields the parameter's own address, so the allocation's old
      // name now points at the caller's storage and its uses can be copied as they are.
      emit(scratch->first + " = getelementptr inbounds " + type + ", " + type + "* %orq.gs.scratch." +
           decimal(scratch->second.number) + ", i32 0");
      continue;
    }
    DxilCall call;
    if (contains(line, "@dx.op.") && matchDxilCall(line, call)) {
      if (call.op == DxilOp::LoadInput) {
        // Without projection inputs no load can be mapped to the capture, so the first one
        // declines the module.
        if (in_.projectionInputs->empty() || !translateInputLoad(call))
          return decline("the projection reads an input other than the capture");
        continue;
      }
      if (call.op == DxilOp::CreateHandle) {
        std::optional<std::uint32_t> resourceClass = call.constant(OperandRole::resourceClass),
                                     id = call.constant(OperandRole::rangeId);
        // Only the projection's one constant buffer has a range in the composed shader. Its range
        // ID is replaced by the new one, while the other arguments stay as written.
        if (resourceClass != numberOf(ResourceClass::cbuffer) || !id || !hasConstantBuffer_ ||
            *id != projectionCbvId_)
          return decline("the projection creates a handle other than its constant buffer's");
        const std::string range = "i32 " + decimal(newCbvId_);
        call.raw.args[kHandleRangeArgument] = range;
        std::string rendered = rawRender(call.raw, call.raw.args, call.raw.result, true);
        rendered.pop_back();  // the line feed; writeBodyLine adds its own
        if (!writeBodyLine(rendered)) return false;
        continue;
      }
    } else if (namesImportedCall(line)) {
      // Such a call names a function that needs translation but did not parse; copied as it
      // stands, it would use the projection's numbering inside the application's shader.
      return decline("a projection input load or handle creation does not read");
    }
    // The composed shader has one primitive id, the application's: a
    // projection that reads one would see the wrong primitive.
    if (contains(line, dxilCallee(DxilOp::PrimitiveID, "")))
      return decline("the projection reads the primitive id, which composes to the application's");
    // The untrimmed line is passed on, which keeps its indentation. Labels, branches and the
    // return cross here too, so the control flow of the entry is unchanged.
    if (!writeBodyLine(raw)) return false;
  }
  // Both conditions matter: the entry must have been found, and its closing brace must have been
  // reached before the text ended.
  return written && !inside;
}

}  // namespace orq::ddi
