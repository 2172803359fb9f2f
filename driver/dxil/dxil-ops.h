// The DXIL operations and numbered kinds as named values, expanded from
// dxil-ops.def and dxil-kinds.def: a pass names an operation, never its
// number, and declares or calls it through the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orq::ddi {

/// A dx.op operation; the value is its opcode.
enum class DxilOp : std::uint32_t {
#define ORQ_DXIL_OP(name, opcode, function, overloads, result, operands) name = opcode,
#include "driver/dxil/dxil-ops.def"
};

/// One row of the operation table.
struct DxilOpInfo {
  DxilOp op;
  std::string_view name;       // "LoadInput"
  std::string_view function;   // "loadInput": @dx.op.loadInput.f32
  std::string_view overloads;  // "f16 f32 i16 i32"; "" none; "*" any (user-defined types)
  std::string_view result;     // "$o" the overload's type, "$r" its suffix in a named type
  std::string_view operands;   // after the opcode; "..." unchecked
};

/// The row of an operation the table lists.
const DxilOpInfo& dxilOpInfo(DxilOp op);
/// The row of `opcode`, or nullptr when the table does not list it.
const DxilOpInfo* findDxilOp(std::uint32_t opcode);
/// The opcode as the call's first operand: "i32 13".
std::string opcodeOperand(DxilOp op);
/// Whether the operation takes the overload suffix ("f32", "" for an
/// operation without one; vectors "v4f32" of a listed scalar count too).
bool takesOverload(DxilOp op, std::string_view overload);
/// The LLVM type of an overload suffix: "f32" is "float", "v4f16" is
/// "<4 x half>"; empty when the suffix names no such type.
std::string overloadType(std::string_view overload);
/// "@dx.op.function.overload" (no suffix for an operation without one).
std::string dxilCallee(DxilOp op, std::string_view overload);
/// "@dx.op.function.": what every callee of an operation that takes
/// overloads begins with, whichever overload it is.
std::string dxilOverloadPrefix(DxilOp op);
/// The declaration of the operation's function for the overload:
/// "declare float @dx.op.unary.f32(i32, float)". Empty when the overload is
/// not one the operation takes or its operands are unchecked.
std::string dxilDeclaration(DxilOp op, std::string_view overload, std::string_view attributes = {});
/// The result and operand types (after the opcode) for the overload, each
/// with "$o" and "$r" replaced; false as for dxilDeclaration.
bool dxilSignature(DxilOp op, std::string_view overload, std::string& result, std::string& operands);

/// The operands after the opcode the operation's calls take; 0 for an
/// operation whose operands are unchecked ("...").
std::size_t dxilOperandCount(DxilOp op);
/// The arguments of such a call, the opcode among them (RawCall::args).
inline std::size_t dxilArgumentCount(DxilOp op) {
  return 1 + dxilOperandCount(op);
}

/// What an operand of a resource operation means (dxil-operand-roles.def).
enum class OperandRole : std::uint8_t {
  coordinate,  // the first float coordinate
  offset,      // the first texel offset
  bias,
  lod,
  clamp,  // the minimum-LOD clamp
  compare,
  ddx,  // the first gradient along x
  ddy,  // the first gradient along y
  mip,
  resource,        // the handle of the resource read or written
  sampler,         // the sampler's handle
  feedbackMap,     // the handle of the feedback map written
  clamped,         // whether a LOD query answers the clamped LOD
  texel,           // the first integer coordinate
  sampleIndex,     // the sample of a multisample texture, or that an evaluation or position names
  index,           // a buffer's element; a handle's index in its range
  elementOffset,   // the byte offset in a structured buffer's element or a constant buffer
  mask,            // the components a buffer load reads or a store writes
  value,           // what a store or an atomic writes; the lane's value a wave or quad operation reads
  alignment,       // a raw buffer or constant-buffer access's alignment
  status,          // the status a residency test reads
  resourceClass,   // a handle's resource class
  rangeId,         // a handle's range in its class
  binding,         // a handle's binding record
  samplerHeap,     // whether a heap handle indexes the sampler heap
  nonUniform,      // whether a handle's index may differ between lanes
  element,         // a signature element's id
  row,             // the row within the element
  column,          // the component within the row
  vertex,          // the (first) vertex an input, output or primitive names
  primitive,       // the primitive a mesh output or its indices name
  vertexCount,     // the vertices a mesh shader writes
  primitiveCount,  // the primitives it writes
  properties,      // an annotated handle's properties
  stream,          // a geometry shader's output stream
  condition,       // the i1 a discard tests
  // Operands of the arithmetic, conversion, wave, atomic, work-graph and
  // library-handle operations.
  x,               // the (first) operand of a float or integer operation: fma(x, y, z) is x * y + z
  y,               // its second operand
  z,               // its third operand
  low,             // the low word makeDouble joins
  high,            // the high word
  lane,            // the lane (or quad lane) a cross-lane read takes
  waveOp,          // the reduction or quad exchange a wave or quad operation applies
  sign,            // whether a wave reduction reads its operands signed
  laneMask,        // the first of the four words of a multi-prefix's lane mask
  atomicOp,        // the operation an atomic applies
  expected,        // the value a compare-exchange compares with
  nodeHandle,      // the node or node-record handle a work-graph operation takes
  nodeIndex,       // the entry's input or output a node handle is made for
  nodeInfo,        // a node or node-record handle's properties
  semantics,       // a barrier's semantics
  loadedResource,  // the resource a library loads and makes a handle of
  component,       // the component of a vector system value a read takes
  groupCount,      // the first of the three group counts a dispatch launches
};
inline constexpr std::size_t kOperandRoleCount = static_cast<std::size_t>(OperandRole::groupCount) + 1;
namespace role_table {

struct RoleRow {
  DxilOp op;
  OperandRole role;
  std::uint8_t position;
};

inline constexpr RoleRow kRows[] = {
#define ORQ_DXIL_OPERAND_ROLE(op, role, position) {DxilOp::op, OperandRole::role, position},
#include "driver/dxil/dxil-operand-roles.def"
};

// The roles by opcode, built at compile time and read in line: passes look
// a role up for every call they read.
using RolePositions = std::array<std::uint8_t, kOperandRoleCount>;
inline constexpr std::size_t kSize = [] {
  std::size_t size = 0;
  for (const RoleRow& row : kRows)
    if (static_cast<std::size_t>(row.op) + 1 > size) size = static_cast<std::size_t>(row.op) + 1;
  return size;
}();
inline constexpr std::array<RolePositions, kSize> kByOpcode = [] {
  std::array<RolePositions, kSize> table{};
  for (const RoleRow& row : kRows)
    // at(): a role past kOperandRoleCount stops the build.
    table[static_cast<std::size_t>(row.op)].at(static_cast<std::size_t>(row.role)) = row.position;
  return table;
}();

}  // namespace role_table

/// The argument index (the opcode being 0) of the operation's operand in
/// that role; 0 when the operation has none. A table lookup, in line: cheap
/// enough for every call of a pass's walk.
inline std::size_t operandPosition(DxilOp op, OperandRole role) {
  const auto opcode = static_cast<std::size_t>(op);
  if (opcode >= role_table::kByOpcode.size()) return 0;
  return role_table::kByOpcode[opcode][static_cast<std::size_t>(role)];
}

/// The first argument after the opcode, where every operation that takes a
/// handle takes its first: the resource's (OperandRole::resource), or a
/// feedback write's map's (OperandRole::feedbackMap). For reading the handle
/// of a call before its operation is known.
inline constexpr std::size_t kHandleArgument = 1;
/// The argument after it, where every sampling, gather and LOD operation
/// takes its sampler (a feedback write takes it one later, after the map):
/// for a call known by its callee's family rather than its operation.
inline constexpr std::size_t kSamplerArgument = 2;

/// Component types of signature elements and typed resources.
enum class ComponentType : std::uint32_t {
#define ORQ_DXIL_COMPONENT_TYPE(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The four resource classes in the order of "!dx.resources".
enum class ResourceClass : std::uint8_t {
#define ORQ_DXIL_RESOURCE_CLASS(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};
inline constexpr size_t kResourceClassCount = 4;

/// Resource kinds: the shape field of views, the kind of annotated handles.
enum class ResourceKind : std::uint32_t {
#define ORQ_DXIL_RESOURCE_KIND(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Interpolation modes of signature elements.
enum class Interpolation : std::uint32_t {
#define ORQ_DXIL_INTERPOLATION(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The operation operand of atomicBinOp.
enum class AtomicOp : std::uint32_t {
#define ORQ_DXIL_ATOMIC_OP(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The shader kinds a library entry's properties name (EntryTag::shaderKind).
enum class ShaderKind : std::uint32_t {
#define ORQ_DXIL_SHADER_KIND(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The mode bits of barrier, combined by OR.
enum class BarrierMode : std::uint32_t {
#define ORQ_DXIL_BARRIER_MODE(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of an entry's properties.
enum class EntryTag : std::uint32_t {
#define ORQ_DXIL_ENTRY_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of a signature element's extended properties.
enum class ElementTag : std::uint32_t {
#define ORQ_DXIL_ELEMENT_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of a resource record's extended properties.
enum class ResourceTag : std::uint32_t {
#define ORQ_DXIL_RESOURCE_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of a node input's or output's properties.
enum class NodeTag : std::uint32_t {
#define ORQ_DXIL_NODE_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of a node record type's properties.
enum class RecordTag : std::uint32_t {
#define ORQ_DXIL_RECORD_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Bits of a node input's or output's flags.
enum class NodeIoFlag : std::uint32_t {
#define ORQ_DXIL_NODE_IO_FLAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The kinds of "!dx.typeAnnotations" entries.
enum class TypeAnnotation : std::uint32_t {
#define ORQ_DXIL_TYPE_ANNOTATION(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Tags of a structure field's annotation.
enum class FieldTag : std::uint32_t {
#define ORQ_DXIL_FIELD_TAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The semantics bits of the node-record barrier.
enum class BarrierSemantic : std::uint32_t {
#define ORQ_DXIL_BARRIER_SEMANTIC(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The operation operand of waveActiveOp and wavePrefixOp.
enum class WaveOp : std::uint32_t {
#define ORQ_DXIL_WAVE_OP(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The signedness operand of the wave operations.
enum class WaveSign : std::uint32_t {
#define ORQ_DXIL_WAVE_SIGN(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The operation operand of waveMultiPrefixOp.
enum class MultiPrefixOp : std::uint32_t {
#define ORQ_DXIL_MULTI_PREFIX_OP(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// What a sampler-feedback map records (its resource's feedback-kind tag).
enum class FeedbackKind : std::uint32_t {
#define ORQ_DXIL_FEEDBACK_KIND(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Primitive topologies of a geometry shader's output.
enum class Topology : std::uint32_t {
#define ORQ_DXIL_TOPOLOGY(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Primitive topologies of a mesh shader's output.
enum class MeshTopology : std::uint32_t {
#define ORQ_DXIL_MESH_TOPOLOGY(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// Bits of an entry's shader-flags word; the value is the bit's index.
enum class ShaderFlag : std::uint32_t {
#define ORQ_DXIL_SHADER_FLAG(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};

/// The flags as one shader-flags word.
constexpr std::uint64_t shaderFlags(std::initializer_list<ShaderFlag> flags) {
  std::uint64_t word = 0;
  for (ShaderFlag flag : flags) word |= std::uint64_t{1} << static_cast<std::uint32_t>(flag);
  return word;
}

/// The semantic kinds of signature elements (SignatureElement::semanticKind,
/// the element's kind field): semantic::position.
namespace semantic {
enum Kind : std::uint32_t {
#define ORQ_DXIL_SEMANTIC_KIND(name, value) name = value,
#include "driver/dxil/dxil-kinds.def"
};
}  // namespace semantic

/// The number of a kind, for comparisons with fields read as numbers.
template <typename E>
constexpr std::uint32_t numberOf(E value) {
  return static_cast<std::uint32_t>(value);
}

/// The barrier at which a whole group waits, its shared memory written.
inline constexpr std::uint32_t kGroupSyncWithSharedMemory =
    numberOf(BarrierMode::syncThreadGroup) | numberOf(BarrierMode::groupSharedFence);

/// The element of a resource operation's result record (`%dx.types.ResRet.*`)
/// that holds its residency status, after the four values.
inline constexpr std::uint32_t kStatusComponent = 4;

/// Whether the operation is one of the sample operations (sample, its bias,
/// level and gradient forms, and their comparison forms): the calls that
/// filter through a sampler and may take texel offsets.
constexpr bool isSampleOperation(DxilOp op) {
  switch (op) {
    case DxilOp::Sample:
    case DxilOp::SampleBias:
    case DxilOp::SampleLevel:
    case DxilOp::SampleGrad:
    case DxilOp::SampleCmp:
    case DxilOp::SampleCmpLevelZero:
    case DxilOp::SampleCmpLevel:
    case DxilOp::SampleCmpGrad:
    case DxilOp::SampleCmpBias:
      return true;
    default:
      return false;
  }
}

}  // namespace orq::ddi
