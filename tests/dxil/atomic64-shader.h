// Compute shaders whose threads all run one 64-bit atomic on the same
// location: of a raw, structured or typed UAV, or of groupshared memory.
// Each thread writes the value it got back (and, for a groupshared
// compare-exchange, its success flag) to the raw UAV u3 at 16 * thread.
#pragma once

#include <cstdint>
#include <string>

namespace orq::test {

enum class Atomic64Storage {
  raw,
  structured,
  typed,
  groupShared
};

// The location every thread updates: byte 8 of u0 (raw), element 1 of u1
// (structured, 16-byte elements, byte 16) or element 1 of u2 (typed, two
// channels of a 16-byte texel, byte 16). A groupshared location starts as
// kAtomic64GroupInitial (0 for a compare-exchange), and thread 0 writes
// what it ends as to u3 at 128.
inline constexpr std::uint64_t kAtomic64GroupInitial = 0x8000000000000064ull;

// Thread t's operand: 1 << t for add and the bitwise operations, else
// (t + 1) * 0x9E3779B97F4A7C15 (signs and magnitudes mixed); a
// compare-exchange compares with t * 0x100000001 and stores (t + 1) *
// 0x100000001. `constant`: the coordinates are literals (a uniform access);
// otherwise the shader computes them from the thread id.
inline std::string atomic64Shader(Atomic64Storage storage, std::uint32_t operation, bool constant = true,
                                  std::uint32_t threads = 8) {
  static const char* const kWords[] = {"add", "and", "or", "xor", "min", "max", "umin", "umax", "xchg"};
  const bool exchange = operation == 9;
  const bool group = storage == Atomic64Storage::groupShared;
  const bool bits = operation < 4;
  std::string s =
      "%dx.types.Handle = type { i8* }\n"
      "%dx.types.ResBind = type { i32, i32, i32, i8 }\n"
      "%dx.types.ResourceProperties = type { i32, i32 }\n"
      "%struct.RWByteAddressBuffer = type { i32 }\n";
  if (group) s += "@g = internal addrspace(3) global i64 undef, align 8\n";
  s += "\ndefine void @main() {\nentry:\n";
  auto handle = [&](const char* name, std::uint32_t reg, const char* properties) {
    s += std::string("  %") + name +
         "b = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, "
         "%dx.types.ResBind { i32 " +
         std::to_string(reg) + ", i32 " + std::to_string(reg) + ", i32 0, i8 1 }, i32 " +
         std::to_string(reg) + ", i1 false)\n";
    s += std::string("  %") + name +
         " = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %" + name +
         "b, %dx.types.ResourceProperties " + properties + ")\n";
  };
  handle("out", 3, "{ i32 4107, i32 0 }");
  s += "  %t = call i32 @dx.op.threadIdInGroup.i32(i32 95, i32 0)\n"
       "  %t64 = zext i32 %t to i64\n"
       "  %t1 = add i64 %t64, 1\n";
  if (exchange)
    s += "  %compare = mul i64 %t64, 4294967297\n"
         "  %value = mul i64 %t1, 4294967297\n";
  else if (bits)
    s += "  %value = shl i64 1, %t64\n";
  else
    s += "  %value = mul i64 %t1, -7046029254386353131\n";
  s += "  %zero = and i32 %t, 0\n";
  std::string old = "%old";
  if (group) {
    s += "  %first = icmp eq i32 %t, 0\n"
         "  br i1 %first, label %init, label %go\n"
         "init:\n"
         "  store i64 " +
         std::to_string(exchange ? 0 : static_cast<std::int64_t>(kAtomic64GroupInitial)) +
         ", i64 addrspace(3)* @g, align 8\n"
         "  br label %go\n"
         "go:\n"
         "  call void @dx.op.barrier(i32 80, i32 9)\n";
    if (exchange)
      s += "  %pair = cmpxchg i64 addrspace(3)* @g, i64 %compare, i64 %value seq_cst seq_cst\n"
           "  %old = extractvalue { i64, i1 } %pair, 0\n"
           "  %ok = extractvalue { i64, i1 } %pair, 1\n"
           "  %flag = zext i1 %ok to i64\n";
    else
      s += std::string("  %old = atomicrmw ") + kWords[operation] +
           " i64 addrspace(3)* @g, i64 %value seq_cst\n";
  } else {
    const char* name = storage == Atomic64Storage::raw          ? "raw"
                       : storage == Atomic64Storage::structured ? "st"
                                                                : "ty";
    handle(name, static_cast<std::uint32_t>(storage),
           storage == Atomic64Storage::raw          ? "{ i32 4107, i32 0 }"
           : storage == Atomic64Storage::structured ? "{ i32 4108, i32 16 }"
                                                    : "{ i32 4106, i32 261 }");
    const std::string first = storage == Atomic64Storage::raw ? "8" : "1";
    const std::string second = storage == Atomic64Storage::structured ? "0" : "undef";
    if (!constant) s += "  %x = or i32 %zero, " + first + "\n";
    const std::string x = constant ? first : "%x";
    const std::string h = std::string("%dx.types.Handle %") + name;
    if (exchange)
      s += "  %old = call i64 @dx.op.atomicCompareExchange.i64(i32 79, " + h + ", i32 " + x + ", i32 " +
           second + ", i32 undef, i64 %compare, i64 %value)\n";
    else
      s += "  %old = call i64 @dx.op.atomicBinOp.i64(i32 78, " + h + ", i32 " + std::to_string(operation) +
           ", i32 " + x + ", i32 " + second + ", i32 undef, i64 %value)\n";
  }
  s += "  %at = shl i32 %t, 4\n"
       "  call void @dx.op.rawBufferStore.i64(i32 140, %dx.types.Handle %out, i32 %at, i32 undef, i64 %old, "
       "i64 " +
       std::string(group && exchange ? "%flag" : "0") + ", i64 undef, i64 undef, i8 3, i32 8)\n";
  if (group)
    s += "  call void @dx.op.barrier(i32 80, i32 9)\n"
         "  br i1 %first, label %final, label %done\n"
         "final:\n"
         "  %last = load i64, i64 addrspace(3)* @g, align 8\n"
         "  call void @dx.op.rawBufferStore.i64(i32 140, %dx.types.Handle %out, i32 128, i32 undef, i64 "
         "%last, "
         "i64 undef, i64 undef, i64 undef, i8 1, i32 8)\n"
         "  br label %done\n"
         "done:\n";
  s += "  ret void\n}\n\n"
       "declare i32 @dx.op.threadIdInGroup.i32(i32, i32) nounwind readnone\n"
       "declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) nounwind "
       "readnone\n"
       "declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) "
       "nounwind readnone\n"
       "declare void @dx.op.rawBufferStore.i64(i32, %dx.types.Handle, i32, i32, i64, i64, i64, i64, i8, i32) "
       "nounwind\n";
  if (group)
    s += "declare void @dx.op.barrier(i32, i32) noduplicate nounwind\n";
  else if (exchange)
    s += "declare i64 @dx.op.atomicCompareExchange.i64(i32, %dx.types.Handle, i32, i32, i32, i64, i64) "
         "nounwind\n";
  else
    s += "declare i64 @dx.op.atomicBinOp.i64(i32, %dx.types.Handle, i32, i32, i32, i32, i64) nounwind\n";
  // u0 carries the 64-bit atomic mark in its extended properties.
  s += "\n!dx.valver = !{!0}\n"
       "!dx.shaderModel = !{!1}\n"
       "!dx.resources = !{!2}\n"
       "!dx.entryPoints = !{!9}\n"
       "!0 = !{i32 1, i32 8}\n"
       "!1 = !{!\"cs\", i32 6, i32 6}\n"
       "!2 = !{null, !3, null, null}\n"
       "!3 = !{!4, !5, !6, !7}\n"
       "!4 = !{i32 0, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 0, i32 1, i32 11, i1 false, i1 "
       "false, "
       "i1 false, !8}\n"
       "!5 = !{i32 1, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 1, i32 1, i32 12, i1 false, i1 "
       "false, "
       "i1 false, !10}\n"
       "!6 = !{i32 2, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 2, i32 1, i32 10, i1 false, i1 "
       "false, "
       "i1 false, !11}\n"
       "!7 = !{i32 3, %struct.RWByteAddressBuffer* undef, !\"\", i32 0, i32 3, i32 1, i32 11, i1 false, i1 "
       "false, "
       "i1 false, null}\n"
       "!8 = !{i32 3, i32 1}\n"
       "!9 = !{void ()* @main, !\"main\", null, !2, !12}\n"
       "!10 = !{i32 1, i32 16, i32 3, i32 1}\n"
       "!11 = !{i32 0, i32 5}\n"
       "!12 = !{i32 0, i64 403701760, i32 4, !13}\n"
       "!13 = !{i32 " +
       std::to_string(threads) + ", i32 1, i32 1}\n";
  return s;
}

}  // namespace orq::test
