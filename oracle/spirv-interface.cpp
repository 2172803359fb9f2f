// SPIR-V words read as instructions: the entry point's interface, the
// decorations of its variables and the sizes of their types. Edits rewrite
// the words and read the module again, which keeps the tables true.
#include "oracle/spirv-interface.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace orq::oracle {
namespace {

// Splits a SPIR-V word stream into instructions and builds from them the tables of stage variables
// and descriptors that callers query. parse is the one place that fills those tables: it walks the
// words once to collect types, constants, decorations and variables by id, then resolves each
// variable against them. Edits go the other way: they change or insert words and run parse again
// through reindex, so references into the tables and instruction indices do not survive an edit,
// while ids do. A module has to be parsed before it is edited, since edits find their place
// through the instruction list.
constexpr std::uint32_t kMagic = 0x07230203;
constexpr std::size_t kHeaderWords = 5;

enum Op : std::uint16_t {
  kOpExecutionMode = 16,
  kOpCapability = 17,
  kOpEntryPoint = 15,
  kOpTypeBool = 20,
  kOpTypeInt = 21,
  kOpTypeFloat = 22,
  kOpTypeVector = 23,
  kOpTypeMatrix = 24,
  kOpTypeImage = 25,
  kOpTypeSampler = 26,
  kOpTypeArray = 28,
  kOpTypeStruct = 30,
  kOpTypePointer = 32,
  kOpConstant = 43,
  kOpVariable = 59,
  kOpDecorate = 71,
  kOpMemberDecorate = 72,
  kOpDecorationGroup = 73,
  kOpGroupDecorate = 74,
  kOpGroupMemberDecorate = 75,
  kOpDecorateId = 332,
  kOpDecorateString = 5632,
  kOpMemberDecorateString = 5633,
};

enum Decoration : std::uint32_t {
  kBlock = 2,
  kBufferBlock = 3,
  kBuiltIn = 11,
  kStream = 29,
  kLocation = 30,
  kBinding = 33,
  kDescriptorSet = 34,
  kOffset = 35,
  kXfbBuffer = 36,
  kXfbStride = 37,
  kUserSemantic = 5635,
};

enum StorageClass : std::uint32_t {
  kUniformConstant = 0,
  kInput = 1,
  kUniform = 2,
  kOutput = 3,
  kStorageBuffer = 12,
};

constexpr std::uint32_t kCapabilityTransformFeedback = 53;
constexpr std::uint32_t kExecutionModeXfb = 11;

// Characters are packed four to a word with the first in the low byte, so 0x43584554 reads as
// TEXC. Reading stops at the first zero byte or after count words, so a string without a
// terminator cannot run into the next instruction. Upper-casing lets semantics that differ just in
// case compare equal.
std::string literalString(const std::uint32_t* words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count * 4; ++i) {
    const char c = char(words[i / 4] >> (8 * (i % 4)) & 0xFF);
    if (c == '\0') break;
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Also carries a variable until it is resolved; there a is the id of its pointer type and b its
// storage class.
struct Type {
  std::uint16_t opcode = 0;
  std::uint32_t a = 0;  // width, component type, element type or pointee
  std::uint32_t b = 0;  // component count, length id or storage class
};

}  // namespace

bool SpirvModule::parse(std::vector<std::uint32_t> words, std::string& why) {
  // The old tables are dropped before any check, so a failed parse leaves nothing of the previous
  // module in them.
  words_ = std::move(words);
  instructions_.clear();
  interface_.clear();
  descriptors_.clear();
  entryPoint_ = 0;
  if (words_.size() < kHeaderWords || words_[0] != kMagic) return why = "not a SPIR-V module", false;
  for (std::size_t at = kHeaderWords; at < words_.size();) {
    // The first word of an instruction holds its length in the high half and its opcode in the low
    // half. The length includes this word, so zero is malformed and would also keep the loop from
    // advancing.
    const auto count = std::uint16_t(words_[at] >> 16);
    if (count == 0 || at + count > words_.size()) return why = "truncated SPIR-V instruction", false;
    instructions_.push_back({at, std::uint16_t(words_[at] & 0xFFFF), count});
    at += count;
  }

  std::map<std::uint32_t, Type> types;
  std::map<std::uint32_t, std::uint32_t> constants;
  std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> decorations;
  std::map<std::uint32_t, std::string> semantics;
  std::vector<std::uint32_t> interfaceIds;
  std::vector<std::pair<std::uint32_t, Type>> variables;
  for (const auto& in : instructions_) {
    const std::uint32_t* w = &words_[in.at];
    // Every instruction read below has at least four words; shorter ones of
    // those kinds are malformed and read as nothing.
    if (in.count < 4 && in.opcode != kOpTypeBool && in.opcode != kOpTypeStruct && in.opcode != kOpTypeInt &&
        in.opcode != kOpTypeFloat && in.opcode != kOpDecorate && in.opcode != kOpTypeSampler)
      continue;
    // Integers, floats and decorations read w[2] and so need three words; the three exempted kinds
    // read just their result id in w[1].
    if (in.count < 3 && in.opcode != kOpTypeBool && in.opcode != kOpTypeStruct && in.opcode != kOpTypeSampler)
      continue;
    if (in.count < 2) continue;
    switch (in.opcode) {
      case kOpEntryPoint: {
        // There is one entryPoint_ and one interface list, so the variables of a second entry
        // point could not be told apart.
        if (entryPoint_ != 0) return why = "more than one entry point", false;
        entryPoint_ = w[2];
        std::size_t i = 3;
        while (i < in.count && (w[i] >> 24) != 0) ++i;  // the name ends in a word with a zero top byte
        // Steps over the word that ends the name. For "main" the characters fill word 3, word 4 is
        // the zero terminator and the ids start at word 5.
        for (++i; i < in.count; ++i) interfaceIds.push_back(w[i]);
        break;
      }
      case kOpTypeBool:
      case kOpTypeStruct:
      case kOpTypeSampler:
      case kOpTypeImage:
        types[w[1]] = {in.opcode, 0, 0};
        break;
      case kOpTypeInt:
      case kOpTypeFloat:
        types[w[1]] = {in.opcode, w[2], 0};
        break;
      case kOpTypeVector:
      case kOpTypeMatrix:
      case kOpTypeArray:
        types[w[1]] = {in.opcode, w[2], w[3]};
        break;
      case kOpTypePointer:
        // The operands are swapped on storing, because SPIR-V puts the storage class before the
        // pointee and Type keeps the pointee in a.
        types[w[1]] = {in.opcode, w[3], w[2]};
        break;
      case kOpConstant:
        // Keyed by result id, which is how an array type names its length; just the first value
        // word is kept.
        constants[w[2]] = w[3];
        break;
      case kOpDecorate:
        // A decoration without an operand, such as Block, is stored as 0, so that its presence
        // still differs from the -1 given for an absent one.
        decorations[w[1]][w[2]] = in.count > 3 ? w[3] : 0;
        break;
      case kOpDecorateString:
        if (w[2] == kUserSemantic) semantics[w[1]] = literalString(w + 3, in.count - 3u);
        break;
      case kOpVariable:
        // Resolved after the loop, when the types, decorations and interface ids are all known.
        variables.push_back({w[2], {in.opcode, w[1], w[3]}});
        break;
      default:
        break;
    }
  }
  if (entryPoint_ == 0) return why = "no entry point", false;

  // Bytes of one value and of its components; 0 for what cannot be stage I/O.
  auto sizeOf = [&](std::uint32_t id, std::uint32_t& component, auto&& self) -> std::uint32_t {
    auto it = types.find(id);
    if (it == types.end()) return 0;
    const Type& t = it->second;
    switch (t.opcode) {
      case kOpTypeInt:
      case kOpTypeFloat:
        component = t.a / 8;
        return t.a / 8;
      case kOpTypeVector:
      case kOpTypeMatrix:
        // A vector's count is a literal, so four 32-bit floats give 4 * 4 = 16 bytes. The
        // recursion ends at a scalar, which also sets the component size. The lambda is handed to
        // itself as self because it cannot name itself.
        return self(t.a, component, self) * t.b;
      case kOpTypeArray: {
        // An array's length is the id of a constant, not a number. One that is not an OpConstant
        // gives size 0, which captureOutputs later refuses.
        auto n = constants.find(t.b);
        return n == constants.end() ? 0 : self(t.a, component, self) * n->second;
      }
      default:
        return 0;
    }
  };
  // The result is 64 bits wide so that -1 for "not decorated" cannot be confused with any 32-bit
  // operand; location 0 and no location stay distinct.
  auto decoration = [&](std::uint32_t id, std::uint32_t which) -> std::int64_t {
    auto d = decorations.find(id);
    if (d == decorations.end()) return -1;
    auto v = d->second.find(which);
    return v == d->second.end() ? -1 : std::int64_t(v->second);
  };

  for (const auto& [id, v] : variables) {
    auto pointer = types.find(v.a);
    if (pointer == types.end()) return why = "variable without a pointer type", false;
    const std::uint32_t storage = v.b;
    const std::uint32_t pointee = pointer->second.a;
    // Storage classes that match neither branch, such as that of function-local variables, enter
    // no table.
    if (storage == kInput || storage == kOutput) {
      // A variable that the entry point does not list is not part of the stage's interface.
      if (std::find(interfaceIds.begin(), interfaceIds.end(), id) == interfaceIds.end()) continue;
      SpirvInterfaceVariable var;
      var.id = id;
      var.output = storage == kOutput;
      var.semantic = semantics.count(id) ? semantics[id] : std::string();
      var.location = std::int32_t(decoration(id, kLocation));
      var.builtIn = std::int32_t(decoration(id, kBuiltIn));
      // An undecorated output belongs to stream 0, so the -1 is raised to 0; set and binding
      // default the same way below.
      var.stream = std::uint32_t(std::max<std::int64_t>(0, decoration(id, kStream)));
      var.bytes = sizeOf(pointee, var.componentBytes, sizeOf);
      interface_.push_back(std::move(var));
    } else if (storage == kUniform || storage == kStorageBuffer || storage == kUniformConstant) {
      SpirvDescriptor d;
      d.id = id;
      d.set = std::uint32_t(std::max<std::int64_t>(0, decoration(id, kDescriptorSet)));
      d.binding = std::uint32_t(std::max<std::int64_t>(0, decoration(id, kBinding)));
      d.buffer = storage != kUniformConstant;
      // Block is looked up on the struct type, not on the variable. In the Uniform class it marks
      // a constant buffer, while a BufferBlock struct there is a storage buffer.
      d.uniformBuffer = storage == kUniform && decoration(pointee, kBlock) >= 0;
      const auto pointeeType = types.find(pointee);
      d.sampler = !d.buffer && pointeeType != types.end() && pointeeType->second.opcode == kOpTypeSampler;
      descriptors_.push_back(d);
    }
  }
  // Interface order is the entry point's list, which is declaration order.
  std::stable_sort(interface_.begin(), interface_.end(), [&](const auto& x, const auto& y) {
    return std::find(interfaceIds.begin(), interfaceIds.end(), x.id) <
           std::find(interfaceIds.begin(), interfaceIds.end(), y.id);
  });
  return true;
}

// Gives an instruction index, not a word offset. When nothing matches it gives the instruction
// count, which insertBefore takes as the end of the module.
std::size_t SpirvModule::firstOf(std::initializer_list<std::uint16_t> opcodes) const {
  for (std::size_t i = 0; i < instructions_.size(); ++i)
    if (std::find(opcodes.begin(), opcodes.end(), instructions_[i].opcode) != opcodes.end()) return i;
  return instructions_.size();
}

void SpirvModule::insertBefore(std::size_t instruction, const std::vector<std::uint32_t>& words) {
  const std::size_t at = instruction < instructions_.size() ? instructions_[instruction].at : words_.size();
  words_.insert(words_.begin() + std::ptrdiff_t(at), words.begin(), words.end());
  reindex();
}

void SpirvModule::reindex() {
  std::string why;
  // The words are moved out first because parse takes them by value and assigns them back to
  // words_.
  std::vector<std::uint32_t> words = std::move(words_);
  parse(std::move(words), why);
}

// True means the operand was changed in place: no word moved, but the tables are stale until the
// caller reindexes. False means a new instruction was inserted, and insertBefore has already
// reindexed.
bool SpirvModule::rewriteDecoration(std::uint32_t id, std::uint32_t decoration, std::uint32_t value) {
  for (const auto& in : instructions_) {
    std::uint32_t* w = &words_[in.at];
    if (in.opcode == kOpDecorate && in.count == 4 && w[1] == id && w[2] == decoration) {
      w[3] = value;
      return true;
    }
  }
  const std::size_t annotations =
      firstOf({kOpDecorate, kOpMemberDecorate, kOpDecorationGroup, kOpGroupDecorate, kOpGroupMemberDecorate,
               kOpDecorateId, kOpDecorateString, kOpMemberDecorateString});
  // The length 4 goes in the high half, making the first word 0x00040047. Placing it before the
  // first annotation keeps it in the section that SPIR-V sets aside for them, ahead of the types.
  insertBefore(annotations, {4u << 16 | kOpDecorate, id, decoration, value});
  return false;
}

void SpirvModule::setLocation(std::uint32_t id, std::uint32_t location) {
  rewriteDecoration(id, kLocation, location);
  // Needed for the in-place case, where the words have changed but interface() would still report
  // the old location.
  reindex();
}

void SpirvModule::setDescriptor(std::uint32_t id, std::uint32_t set, std::uint32_t binding) {
  rewriteDecoration(id, kDescriptorSet, set);
  rewriteDecoration(id, kBinding, binding);
  reindex();
}

bool SpirvModule::captureOutputs(std::vector<std::int32_t>& offsets, std::vector<std::uint32_t>& strides,
                                 std::string& why) {
  offsets.assign(interface_.size(), -1);
  strides.clear();
  std::vector<std::uint32_t> alignment;
  for (std::size_t i = 0; i < interface_.size(); ++i) {
    const auto& v = interface_[i];
    if (!v.output) continue;
    // Fails before any word is edited, so the module stays as it was. A nonzero size also
    // guarantees a nonzero componentBytes for the divisions below.
    if (v.bytes == 0) return why = "output " + v.semantic + " has a type that cannot be captured", false;
    // Streams below the highest one used get an entry too, with stride 0 if they have no outputs.
    // The resize has to come before the reference below is taken, since it may move the elements.
    if (v.stream >= strides.size()) {
      strides.resize(v.stream + 1, 0);
      alignment.resize(v.stream + 1, 4);
    }
    std::uint32_t& end = strides[v.stream];
    // Rounds up to the component size: a double after three floats moves from byte 12 to (12 + 7)
    // / 8 * 8 = 16.
    end = (end + v.componentBytes - 1) / v.componentBytes * v.componentBytes;
    offsets[i] = std::int32_t(end);
    end += v.bytes;
    alignment[v.stream] = std::max(alignment[v.stream], v.componentBytes);
  }
  // The stride is rounded to the widest component, and to at least 4, so that the next vertex is
  // aligned as well. A stream ending at byte 28 that holds a double gets stride 32.
  for (std::size_t s = 0; s < strides.size(); ++s)
    strides[s] = (strides[s] + alignment[s] - 1) / alignment[s] * alignment[s];

  // A copy, because rewriteDecoration may insert words and so rebuild interface_ during the loop.
  const auto captured = interface_;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    if (offsets[i] < 0) continue;
    rewriteDecoration(captured[i].id, kXfbBuffer, captured[i].stream);
    rewriteDecoration(captured[i].id, kXfbStride, strides[captured[i].stream]);
    rewriteDecoration(captured[i].id, kOffset, std::uint32_t(offsets[i]));
  }
  insertBefore(firstOf({kOpCapability}), {2u << 16 | kOpCapability, kCapabilityTransformFeedback});
  // Looked up after the capability went in, since that insertion shifted the instruction indices
  // behind it by one.
  const std::size_t modes = firstOf({kOpExecutionMode});
  insertBefore(modes, {3u << 16 | kOpExecutionMode, entryPoint_, kExecutionModeXfb});
  return true;
}

}  // namespace orq::oracle
