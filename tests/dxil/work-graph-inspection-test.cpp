// The classification of work-graph libraries.
#include <gtest/gtest.h>

#include <string>

#include "driver/dxil/passes/dxil-work-graph.h"

namespace orq::ddi {
namespace {

// A library with the library entry and one entry whose properties are
// `properties` ("null" or a node's elements), and `body` in its function.
std::string library(const std::string& properties, const std::string& body, const std::string& extra = "") {
  // A node's properties go in their own metadata node, !4, whose definition is appended last;
  // "null" is written straight into the entry, so !4 is then neither referenced nor defined.
  std::string node = properties == "null" ? "null" : "!4";
  return "@g = internal addrspace(3) global i32 undef\n"
         "define void @node(i32 addrspace(6)* %r) {\n" +
         body + "  ret void\n}\n" + extra +
         "\n!dx.shaderModel = !{!1}\n"
         "!dx.entryPoints = !{!2, !3}\n"
         "!1 = !{!\"lib\", i32 6, i32 8}\n"
         "!2 = !{null, !\"\", null, null, null}\n"
         "!3 = !{void (i32 addrspace(6)*)* @node, !\"node\", null, null, " +
         node + "}\n" + (properties == "null" ? "" : "!4 = !{" + properties + "}\n");
}

TEST(WorkGraphInspection, FindsNodeShadersAndWhatTheyShare) {
  // Properties are flat pairs of tag and value: tag 8 holds the shader kind, where 15 makes the
  // entry a node and 5 a compute shader.
  const std::string kNode = "i32 8, i32 15";
  struct Case {
    const char* what;
    std::string module;
    bool result, nodes, sharing;
  };
  // Sharing counts only beside a node: the compute row has the same record atomic as the fourth
  // row, yet expects false. Address space 3 is groupshared memory and does not count, while a
  // 64-bit UAV atomic counts once declared, even if never called.
  const Case kCases[] = {
      {"library entry only", library("null", ""), true, false, false},
      {"a compute entry",
       library("i32 8, i32 5", "  %a = atomicrmw add i32 addrspace(6)* %r, i32 1 seq_cst\n"), true, false,
       false},
      {"node, no sharing", library(kNode, "  %a = atomicrmw add i32 addrspace(3)* @g, i32 1 seq_cst\n"), true,
       true, false},
      {"node, 32-bit atomic on record memory",
       library(kNode, "  %a = atomicrmw add i32 addrspace(6)* %r, i32 1 seq_cst\n"), true, true, true},
      {"node, declares a 64-bit UAV atomic",
       library(kNode, "",
               "declare i64 @dx.op.atomicBinOp.i64(i32, %dx.types.Handle, i32, i32, i32, i32, i64)\n"),
       true, true, true},
      {"node kind after other pairs, second kind pair wins",
       library("i32 4, i32 1, i32 8, i32 5, i32 8, i32 15", ""), true, true, false},
      {"odd properties", library("i32 8", ""), false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Both start true, so a call that returns without writing them fails the rows that expect
    // false, the odd-length one included.
    bool nodes = true, sharing = true;
    EXPECT_EQ(inspectWorkGraphLibraryModule(c.module, nodes, sharing), c.result);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(sharing, c.sharing);
  }
  // Without any entry-point metadata the call must fail, unlike the library-entry-only row, and
  // still clear both flags.
  bool nodes = true, sharing = true;
  EXPECT_FALSE(inspectWorkGraphLibraryModule("define void @f() {\n  ret void\n}\n", nodes, sharing));
  EXPECT_FALSE(nodes || sharing);
}

}  // namespace
}  // namespace orq::ddi
