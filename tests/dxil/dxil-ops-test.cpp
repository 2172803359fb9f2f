// The operation table against what others wrote: the declarations of the
// corpus's real modules and the functions the shader interpreter defines;
// and the typed operand reader on the forms LLVM prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/raw-call.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/test-corpus.h"

namespace orq::oracle::detail {
// Holds the operation table to three outside sources, the corpus modules, the shared fixtures and
// the interpreter's runtime text, and holds the operand readers and writers to tables of literal
// LLVM text. For the modules, checkModuleAgainstTable gathers the declared signatures and the
// opcodes seen at the calls, then compares both with the table's rows; the runtime's definitions
// are matched by function name, as they carry no opcode. The reader tests mostly share one
// pattern: a row gives a text, whether it must read, and the expected parts, which are compared
// only when it reads.
extern const std::string_view kShaderRuntime;
}

namespace orq::ddi {
namespace {

// "declare R @dx.op.F(P)" or "define R @dx.op.F(P) {" read into its result
// type, callee and parameter list (parameter names dropped).
struct Signature {
  std::string result;
  // Keeps the leading "@", which the runtime test strips together with "dx.op.".
  std::string callee;
  // Types joined by ", ", starting with the opcode's i32. The table's rows leave that one out, so
  // comparisons put it in front.
  std::string parameters;
};

// Turns "declare float @dx.op.unary.f32(i32, float)" into "float", "@dx.op.unary.f32" and "i32,
// float". The keyword is passed with its trailing blank, so the result type starts right after it.
// Returns false for a line that is not such a declaration or definition.
bool readSignature(std::string_view line, std::string_view keyword, Signature& signature) {
  if (line.substr(0, keyword.size()) != keyword) return false;
  // The three searches can be chained unchecked: a search that starts from npos finds nothing, so
  // one test afterwards catches a failure at whichever step it occurred.
  const size_t at = line.find(" @dx.op.");
  const size_t open = line.find('(', at);
  const size_t close = line.find(')', open);
  if (at == std::string_view::npos || open == std::string_view::npos || close == std::string_view::npos)
    return false;
  signature.result = line.substr(keyword.size(), at - keyword.size());
  signature.callee = line.substr(at + 1, open - at - 1);
  signature.parameters.clear();
  std::string_view list = line.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const size_t comma = list.find(", ");
    // A definition's "i32 %op" reads as an operand, and taking its type drops the name. A
    // declaration's bare "i32" has no value and does not read, so its whole text is the type.
    Operand parameter = readOperand(list.substr(0, comma));
    std::string_view type =
        parameter.kind == Operand::Kind::invalid ? trim(list.substr(0, comma)) : parameter.type;
    if (!signature.parameters.empty()) signature.parameters += ", ";
    signature.parameters += type;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return true;
}

TEST(DxilOps, NamesKeepTheirNumbers) {
  struct Row {
    DxilOp op;
    std::uint32_t opcode;
    std::string_view function;
  };
  // One function may serve several operations, as Sin and DerivCoarseX both use "unary", so the
  // opcode and not the function name identifies an operation.
  const Row rows[] = {
      {DxilOp::LoadInput, 4, "loadInput"},
      {DxilOp::StoreOutput, 5, "storeOutput"},
      {DxilOp::Sin, 13, "unary"},
      {DxilOp::UMax, 39, "binary"},
      {DxilOp::CreateHandle, 57, "createHandle"},
      {DxilOp::Sample, 60, "sample"},
      {DxilOp::TextureLoad, 66, "textureLoad"},
      {DxilOp::AtomicBinOp, 78, "atomicBinOp"},
      {DxilOp::DerivCoarseX, 83, "unary"},
      {DxilOp::EmitStream, 97, "emitStream"},
      {DxilOp::WaveReadLaneAt, 117, "waveReadLaneAt"},
      {DxilOp::LegacyF32ToF16, 130, "legacyF32ToF16"},
      {DxilOp::WaveAllBitCount, 135, "waveAllOp"},
      {DxilOp::RawBufferLoad, 139, "rawBufferLoad"},
      {DxilOp::SetMeshOutputCounts, 168, "setMeshOutputCounts"},
      {DxilOp::AnnotateHandle, 216, "annotateHandle"},
      {DxilOp::CreateHandleFromHeap, 218, "createHandleFromHeap"},
      {DxilOp::TextureStoreSample, 225, "textureStoreSample"},
      {DxilOp::FinishedCrossGroupSharing, 243, "finishedCrossGroupSharing"},
      {DxilOp::SampleCmpBias, 255, "sampleCmpBias"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<std::uint32_t>(row.op), row.opcode);
    // Goes round in a circle, from enumerator to number to row and back to the enumerator, so a
    // row filed under the wrong opcode shows.
    const DxilOpInfo* info = findDxilOp(row.opcode);
    ASSERT_NE(info, nullptr) << row.opcode;
    EXPECT_EQ(info->op, row.op);
    EXPECT_EQ(info->function, row.function);
  }
  // An unlisted number between listed ones and a number far beyond them must both give null, not a
  // neighbouring row.
  EXPECT_EQ(findDxilOp(179), nullptr);
  EXPECT_EQ(findDxilOp(100000), nullptr);
  // These enumerations are checked for the same reason as the opcodes: DXIL stores their numbers.
  EXPECT_EQ(numberOf(ComponentType::f32), 9u);
  EXPECT_EQ(numberOf(ResourceKind::structuredBuffer), 12u);
  EXPECT_EQ(numberOf(Interpolation::noPerspectiveSample), 7u);
  EXPECT_EQ(numberOf(semantic::cullPrimitive), 30u);
}

TEST(DxilOps, DeclarationsFromTheTable) {
  // The overload suffix fills in the types the row leaves open, here both the result and the
  // operand.
  EXPECT_EQ(dxilDeclaration(DxilOp::Sin, "f32"), "declare float @dx.op.unary.f32(i32, float)");
  EXPECT_EQ(dxilDeclaration(DxilOp::LoadInput, "f16", "#0"),
            "declare half @dx.op.loadInput.f16(i32, i32, i32, i8, i32) #0");
  // The overload may also be part of a named result type, while the integer operands stay as they
  // are.
  EXPECT_EQ(dxilDeclaration(DxilOp::BufferLoad, "i32"),
            "declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32)");
  // A vector overload changes the operand to <2 x half>, but the result remains a scalar i1.
  EXPECT_EQ(dxilDeclaration(DxilOp::IsNaN, "v2f16"),
            "declare i1 @dx.op.isSpecialFloat.v2f16(i32, <2 x half>)");
  EXPECT_EQ(dxilDeclaration(DxilOp::ViewID, "i32"), "declare i32 @dx.op.viewID.i32(i32)");
  EXPECT_EQ(dxilDeclaration(DxilOp::Barrier, ""), "declare void @dx.op.barrier(i32, i32)");
  EXPECT_EQ(dxilDeclaration(DxilOp::Sin, "f64"), "");      // not an overload of sin
  EXPECT_EQ(dxilDeclaration(DxilOp::Barrier, "i32"), "");  // barrier has none
  EXPECT_EQ(dxilCallee(DxilOp::StoreOutput, "f32"), "@dx.op.storeOutput.f32");
  EXPECT_EQ(opcodeOperand(DxilOp::StoreOutput), "i32 5");
}

// The operand roles against the operation table: every role's operand (and
// the components that follow it) exists and has the type the role reads, so
// a position off by one, or given for the wrong operation, fails here.
TEST(DxilOps, OperandRolesSitOnOperandsOfTheirType) {
  struct Row {
    DxilOp op;
    OperandRole role;
    std::size_t position;
    std::string_view name;
  };
  // The .def file is expanded into rows through this macro. The last field joins operation and
  // role as text, so a failure names the entry that caused it.
  const Row rows[] = {
#define ORQ_DXIL_OPERAND_ROLE(op, role, position) {DxilOp::op, OperandRole::role, position, #op "." #role},
#include "driver/dxil/dxil-operand-roles.def"
  };
  // The types each role reads and how many operands of it follow at least
  // (a 1D sample has fewer coordinates, none has fewer than this). A role
  // of two types takes either; the operands of arithmetic take the
  // overload's type or, in the operations without overloads, a scalar.
  auto shape = [](OperandRole role, std::vector<std::string_view>& types, std::size_t& width) {
    using R = OperandRole;
    // Stays empty for roles that take several types. Those fill `types` directly, and the
    // assignment after the switch must not overwrite them.
    std::string_view type;
    switch (role) {
      case R::resource:
      case R::sampler:
      case R::feedbackMap:
        type = "%dx.types.Handle";
        break;
      case R::clamped:
      case R::condition:
      case R::samplerHeap:
      case R::nonUniform:
        type = "i1";
        break;
      case R::mask:
      case R::resourceClass:
      case R::column:
      case R::stream:
        type = "i8";
        break;
      case R::binding:
        type = "%dx.types.ResBind";
        break;
      case R::properties:
        type = "%dx.types.ResourceProperties";
        break;
      case R::value:
      case R::expected:
        type = "$o";
        break;
      case R::waveOp:
      case R::sign:
        type = "i8";
        break;
      case R::nodeHandle:
        types = {"%dx.types.NodeHandle", "%dx.types.NodeRecordHandle"};
        break;
      case R::nodeInfo:
        types = {"%dx.types.NodeInfo", "%dx.types.NodeRecordInfo"};
        break;
      case R::x:
      case R::y:
      case R::z:
        types = {"$o", "half", "float", "double", "i16", "i32", "i64"};
        break;
      case R::coordinate:
      case R::bias:
      case R::lod:
      case R::clamp:
      case R::compare:
      case R::ddx:
      case R::ddy:
        type = "float";
        break;
      default:
        type = "i32";
    }
    if (!type.empty()) types = {type};
    // The width is the number of consecutive operands a role starts: three for a coordinate, four
    // for a lane mask, and one unless listed here.
    width =
        role == R::coordinate || role == R::ddx || role == R::ddy || role == R::texel || role == R::groupCount
            ? 3
        : role == R::laneMask ? 4
        : role == R::offset   ? 2
                              : 1;
  };
  std::uint32_t previous = 0;
  for (const Row& row : rows) {
    // Equal opcodes are allowed, since an operation with several roles has several rows in
    // succession.
    EXPECT_GE(numberOf(row.op), previous) << row.name << ": rows in opcode order";
    previous = numberOf(row.op);
    EXPECT_EQ(operandPosition(row.op, row.role), row.position) << row.name;
    // Position 0 is also the answer for "no such operand", and the index below subtracts 1, so a
    // row with 0 has to stop the test here.
    ASSERT_GE(row.position, 1u) << row.name << ": argument 0 is the opcode";
    std::vector<std::string_view> types;
    // The table's operand list starts after the opcode, so argument n of a call is entry n - 1 of
    // `types`.
    std::string_view list = dxilOpInfo(row.op).operands;
    // Operands of user-defined types, which the table does not list.
    if (list == "...") continue;
    while (!list.empty()) {
      const size_t comma = list.find(", ");
      types.push_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 2);
    }
    // The table's own operand count must agree with what its text splits into.
    ASSERT_EQ(types.size(), dxilOperandCount(row.op)) << row.name;
    std::vector<std::string_view> accepted;
    std::size_t width = 0;
    shape(row.role, accepted, width);
    // An attribute is read at one of the triangle's three vertices, named by an i8.
    if (row.op == DxilOp::AttributeAtVertex && row.role == OperandRole::vertex) accepted = {"i8"};
    // Checked before indexing. For CalculateLOD, whose seven arguments leave six types, the
    // coordinate is argument 3 with width 3, so 3 - 1 + 3 = 5 entries are needed and they fit.
    ASSERT_LE(row.position - 1 + width, types.size()) << row.name;
    for (std::size_t k = 0; k < width; ++k)
      EXPECT_NE(std::find(accepted.begin(), accepted.end(), types[row.position - 1 + k]), accepted.end())
          << row.name << " " << k << ": " << types[row.position - 1 + k];
  }
  // SampleLevel gives the level explicitly and has no clamp operand, which the lookup reports as
  // 0.
  EXPECT_EQ(operandPosition(DxilOp::SampleLevel, OperandRole::clamp), 0u);
  // A handle read before the operation is known is the resource's or the
  // feedback map's, and a sampler sits after it but where a map comes first.
  for (const Row& row : rows) {
    // When the feedback map takes the first handle argument, the sampler moves one place back; the
    // check below adds that 1.
    const bool mapFirst = operandPosition(row.op, OperandRole::feedbackMap) == kHandleArgument;
    if (row.role == OperandRole::resource) {
      EXPECT_TRUE(row.position == kHandleArgument || mapFirst) << row.name;
    }
    if (row.role == OperandRole::sampler) {
      EXPECT_EQ(row.position, kSamplerArgument + (mapFirst ? 1 : 0)) << row.name;
    }
  }
  // Past the last row's opcode.
  EXPECT_EQ(operandPosition(DxilOp::StartInstanceLocation, OperandRole::resource), 0u);

  // These counts include the opcode, so ViewID, which takes nothing else, has 1.
  const std::pair<DxilOp, std::size_t> counts[] = {
      {DxilOp::Sample, 11},          {DxilOp::SampleGrad, 17},  {DxilOp::SampleCmpGrad, 18},
      {DxilOp::TextureGatherRaw, 9}, {DxilOp::CalculateLOD, 7}, {DxilOp::WriteSamplerFeedbackGrad, 15},
      {DxilOp::ViewID, 1},           {DxilOp::TraceRay, 1},
  };
  for (const auto& [op, arguments] : counts)
    EXPECT_EQ(dxilArgumentCount(op), arguments) << dxilOpInfo(op).name;
}

// Each declaration of a dx.op function in a module, against the rows of the
// opcodes the module calls it with: same function, an overload the row takes,
// and the row's types; every call of a listed operation reads as one, typed.
// Counts what it checked into `checked` (declarations) and `calls`.
void checkModuleAgainstTable(const std::string& name, const std::string& module, size_t& checked,
                             size_t& calls) {
  std::map<std::string, std::pair<std::string, std::string>> declared;  // callee -> result, parameters
  std::map<std::string, std::set<std::uint32_t>> opcodes;               // callee -> opcodes called with
  // One pass over the lines collects both maps and the comparison follows in a second loop,
  // because a module may print its declarations after the calls that use them.
  ModuleText text(module);
  for (const std::string& line : text.lines) {
    Signature signature;
    if (readSignature(line, "declare ", signature)) {
      declared[signature.callee] = {signature.result, signature.parameters};
      continue;
    }
    RawCall call;
    if (!rawCall(line, call) || call.args.empty()) continue;
    // The first argument of a dx.op call is its opcode. If it is not an integer constant there is
    // no row to compare with, and the call is passed over.
    std::optional<std::uint32_t> opcode = readOperand(call.args[0]).u32();
    if (!opcode) continue;
    opcodes[std::string(call.callee)].insert(*opcode);
    // Long vectors change result shapes the rows keep scalar.
    const DxilOpInfo* info = findDxilOp(*opcode);
    // Left out of the typed match alone: the opcode has been recorded already, so the declaration
    // is still compared below.
    if (!info || call.callee.find(".v") != std::string::npos) continue;
    DxilCall typed;
    EXPECT_TRUE(matchDxilCall(line, info->op, typed)) << name << ": " << line;
    ++calls;
  }
  for (const auto& [callee, used] : opcodes) {
    auto found = declared.find(callee);
    // Without a declaration there is no signature to hold against the row.
    if (found == declared.end()) continue;
    for (std::uint32_t opcode : used) {
      const DxilOpInfo* info = findDxilOp(opcode);
      if (!info) continue;  // operations the passes never name
      std::string prefix = "@dx.op." + std::string(info->function);
      // An ASSERT leaves this function but not the calling test, so the rest of this module goes
      // unchecked and the caller moves on to the next one. It is also why the function returns
      // void and hands its counts back through references.
      ASSERT_EQ(callee.substr(0, prefix.size()), prefix) << name << ": opcode " << opcode;
      // Skips the dot after the function name: "@dx.op.unary.f32" with prefix "@dx.op.unary"
      // leaves "f32". A callee equal to the prefix has no overload.
      std::string overload = callee.size() > prefix.size() ? callee.substr(prefix.size() + 1) : "";
      if (info->operands == "...") continue;
      std::string result, operands;
      ASSERT_TRUE(dxilSignature(info->op, overload, result, operands))
          << name << ": " << callee << " opcode " << opcode;
      // Named result types come in variants of their own: 16-bit constant
      // rows are "%dx.types.CBufRet.i16.8" under native low precision.
      const std::string& declaredResult = found->second.first;
      // Accepts a declared name that continues the row's name after a dot:
      // "%dx.types.CBufRet.i16.8" for "%dx.types.CBufRet.i16". The size comparison comes first and
      // keeps the index in range. Scalar results, which do not start with '%', must match exactly.
      bool variant = declaredResult.size() > result.size() &&
                     declaredResult.compare(0, result.size(), result) == 0 &&
                     declaredResult[result.size()] == '.' && result[0] == '%';
      if (!variant) {
        EXPECT_EQ(result, declaredResult) << name << ": " << callee;
      }
      // The opcode's i32 is put in front here, and stands alone for an operation without further
      // operands.
      EXPECT_EQ(operands.empty() ? "i32" : "i32, " + operands, found->second.second)
          << name << ": " << callee;
      // Counts pairs of callee and opcode, so a declaration called with three opcodes counts three
      // times.
      ++checked;
    }
  }
}

TEST(DxilOps, CorpusDeclarationsMatchTheTable) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus the test passes unchecked, so that the minimum counts below do not fail on a
  // machine that lacks it.
  if (modules.empty()) return;
  size_t checked = 0;
  size_t calls = 0;
  for (const oracle::CorpusModule& module : modules) {
    // The validator's own tests break their modules on purpose.
    if (module.text.find("%dxv") != std::string::npos) continue;
    checkModuleAgainstTable(module.name, module.text, checked, calls);
  }
  // The minimum counts keep the test from passing on nothing: if the line reader stopped
  // recognizing declarations or calls, the loops above would find no mismatch either.
  EXPECT_GT(checked, 100u);
  EXPECT_GT(calls, 1000u);
}

// The tree's own fixtures, which tests and benchmarks share, are held to the
// table as the corpus is: a fixture with a wrong opcode or signature would
// test a pass against a module no compiler writes.
TEST(DxilOps, FixtureDeclarationsMatchTheTable) {
  size_t checked = 0;
  size_t calls = 0;
  for (const std::string& name : oracle::dxilFixtureNames())
    checkModuleAgainstTable(name, oracle::dxilFixture(name), checked, calls);
  // Same guard as for the corpus, with lower floors. There is no early return for an empty list,
  // so losing the fixtures fails the test.
  EXPECT_GT(checked, 50u);
  EXPECT_GT(calls, 100u);
}

// The interpreter's runtime defines the functions a shader calls: each
// definition must be a function of the table with a signature it gives.
TEST(DxilOps, InterpreterRuntimeMatchesTheTable) {
  // A multimap, because one function name leads to a row for each operation that uses it.
  std::multimap<std::string_view, const DxilOpInfo*> byFunction;
  // The table is reached only by opcode lookup, so the numbers are scanned. An operation numbered
  // 512 or more would need this bound raised.
  for (std::uint32_t opcode = 0; opcode < 512; ++opcode)
    if (const DxilOpInfo* info = findDxilOp(opcode)) byFunction.emplace(info->function, info);
  ModuleText runtime(oracle::detail::kShaderRuntime);
  size_t checked = 0;
  for (const std::string& line : runtime.lines) {
    Signature signature;
    if (!readSignature(line, "define ", signature)) continue;
    const std::string& callee = signature.callee;
    const std::string& parameters = signature.parameters;
    // Seven characters are "@dx.op.".
    std::string stem = callee.substr(7);
    std::string overload;
    // The first dot separates function and overload, so "unary.f32" gives "unary" and "f32".
    // Without a dot the overload stays empty, as for barrier.
    if (size_t dot = stem.find('.'); dot != std::string::npos) {
      overload = stem.substr(dot + 1);
      stem.resize(dot);
    }
    auto [first, last] = byFunction.equal_range(stem);
    // An empty range means that no row has this function name at all; a wrong signature is
    // reported separately below.
    ASSERT_NE(first, last) << callee << " is no function of the table";
    bool matched = false;
    // A definition carries no opcode, so it passes if one of its function's rows gives exactly its
    // signature. A row that does not take the overload is skipped and is no failure, since
    // operations sharing a function may differ in the overloads they take.
    for (auto it = first; it != last && !matched; ++it) {
      std::string result, operands;
      if (!dxilSignature(it->second->op, overload, result, operands)) continue;
      matched = result == signature.result && (operands.empty() ? "i32" : "i32, " + operands) == parameters;
    }
    EXPECT_TRUE(matched) << line;
    ++checked;
  }
  EXPECT_GT(checked, 50u);
}

TEST(DxilOperands, ReadsTheFormsLlvmPrints) {
  struct Row {
    std::string_view text;
    Operand::Kind kind;
    std::string_view type;
    std::string_view value;
    std::uint64_t bits;
  };
  // The expected bits are those of the type's own width: 300 as an i8 is 300 - 256 = 44, and i32
  // -1 is 0xFFFFFFFF without sign extension. LLVM writes a float's hexadecimal form as a double,
  // so 0x3FB99999A0000000 must come back as the float pattern 0x3DCCCCCD. An integer that
  // overflows its type but fits 64 bits is cut, while one of twenty nines does not fit and is
  // invalid.
  const Row rows[] = {
      {"i32 7", Operand::Kind::integer, "i32", "7", 7},
      {"i32 -1", Operand::Kind::integer, "i32", "-1", 0xFFFFFFFF},
      {"i8 300", Operand::Kind::integer, "i8", "300", 44},  // truncated to the type's width
      {"i64 18446744073709551615", Operand::Kind::integer, "i64", "18446744073709551615", ~std::uint64_t{0}},
      {"i32 9999999999999999999", Operand::Kind::integer, "i32", "9999999999999999999", 0x89E7FFFF},
      {"i8 -128", Operand::Kind::integer, "i8", "-128", 0x80},
      {"i64 -2", Operand::Kind::integer, "i64", "-2", 0xFFFFFFFFFFFFFFFE},
      {"i1 true", Operand::Kind::integer, "i1", "true", 1},
      {"i1 false", Operand::Kind::integer, "i1", "false", 0},
      {"float 1.000000e+00", Operand::Kind::floating, "float", "1.000000e+00", 0x3F800000},
      {"float 0x3FB99999A0000000", Operand::Kind::floating, "float", "0x3FB99999A0000000", 0x3DCCCCCD},
      {"double 0x3FF0000000000000", Operand::Kind::floating, "double", "0x3FF0000000000000",
       0x3FF0000000000000},
      {"half 0xH3C00", Operand::Kind::floating, "half", "0xH3C00", 0x3C00},
      {"  %dx.types.Handle %h  ", Operand::Kind::name, "%dx.types.Handle", "%h", 0},
      {"float %\"a b\"", Operand::Kind::name, "float", "%\"a b\"", 0},
      {"<4 x float> %v", Operand::Kind::name, "<4 x float>", "%v", 0},
      {"%dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }", Operand::Kind::other, "%dx.types.ResBind",
       "{ i32 0, i32 0, i32 0, i8 1 }", 0},
      {"float undef", Operand::Kind::undef, "float", "undef", 0},
      {"i32 poison", Operand::Kind::undef, "i32", "poison", 0},
      {"<2 x i32> zeroinitializer", Operand::Kind::zero, "<2 x i32>", "zeroinitializer", 0},
      {"i8 addrspace(3)* @g", Operand::Kind::global, "i8 addrspace(3)*", "@g", 0},
      {"i32", Operand::Kind::invalid, "", "", 0},
      {"i32 12x", Operand::Kind::invalid, "i32", "12x", 0},
      {"i32 99999999999999999999", Operand::Kind::invalid, "i32", "99999999999999999999", 0},
      {"i8 true", Operand::Kind::invalid, "i8", "true", 0},
  };
  for (const Row& row : rows) {
    Operand operand = readOperand(row.text);
    EXPECT_EQ(operand.kind, row.kind) << row.text;
    // For an invalid operand the kind is the whole result; the type and value such rows list are
    // not compared.
    if (operand.kind == Operand::Kind::invalid) continue;
    EXPECT_EQ(operand.type, row.type) << row.text;
    EXPECT_EQ(operand.value, row.value) << row.text;
    EXPECT_EQ(operand.bits, row.bits) << row.text;
  }
  // The stored bits are 0xFF; the signed accessor extends them from the operand's own width,
  // giving -1 and not 255.
  EXPECT_EQ(readOperand("i8 -1").i64(), -1);
  EXPECT_EQ(readOperand("i64 5").u32(), std::nullopt);  // wider than 32 bits
  EXPECT_EQ(readOperand("i64 5").u64(), 5u);
  // The value is cut to the type's width and printed unsigned, so forty set bits become
  // 4294967295.
  EXPECT_EQ(integerOperand("i32", 0xFFFFFFFFFFull), "i32 4294967295");
  // LLVM prints an i1 constant as a word, and the writer follows.
  EXPECT_EQ(integerOperand("i1", 1), "i1 true");
  EXPECT_EQ(boolOperand(" i1  true "), true);
  EXPECT_EQ(boolOperand("i1 false"), false);
  // "Not a constant" has to stay distinct from false. A caller that took i1 %c for false would
  // fold a condition that is not known yet.
  for (std::string_view other : {"i1 %c", "i32 1", "i1 undef", "true"})
    EXPECT_EQ(boolOperand(other), std::nullopt) << other;
  // Both the type and the value must match, while extra blanks between them do not matter.
  EXPECT_TRUE(isUndefOperand("i32  undef", "i32"));
  EXPECT_FALSE(isUndefOperand("i32 0", "i32"));
  EXPECT_FALSE(isUndefOperand("float undef", "i32"));
}

TEST(DxilOperands, ReadsCasts) {
  struct Row {
    std::string_view text;
    bool reads;
    std::string_view operation, sourceType, sourceValue, target;
  };
  // The refused rows at the end spoil one part each: an operation that is no cast, a missing
  // target, a source without a type, nothing after "to", and text left over behind the target
  // type.
  const Row rows[] = {
      {"zext i1 %h to i32", true, "zext", "i1", "%h", "i32"},
      {"  fptosi double %x to i64  ", true, "fptosi", "double", "%x", "i64"},
      // The target type stops before the attachments.
      {"uitofp i1 %h to float, !dbg !7", true, "uitofp", "i1", "%h", "float"},
      {"bitcast <2 x i32> %v to <2 x float>", true, "bitcast", "<2 x i32>", "%v", "<2 x float>"},
      {"bitcast %R addrspace(6)* %p to i8 addrspace(6)*", true, "bitcast", "%R addrspace(6)*", "%p",
       "i8 addrspace(6)*"},
      // The " to " of a constant expression or a quoted name is not the cast's.
      {"ptrtoint i8* bitcast (i32* @g to i8*) to i64", true, "ptrtoint", "i8*", "bitcast (i32* @g to i8*)",
       "i64"},
      {"zext i1 %\"a to b\" to i32", true, "zext", "i1", "%\"a to b\"", "i32"},
      {"add i32 %a to i32", false, {}, {}, {}, {}},
      {"zext i1 %h", false, {}, {}, {}, {}},
      {"zext %h to i32", false, {}, {}, {}, {}},
      {"zext i1 %h to", false, {}, {}, {}, {}},
      {"zext i1 %h to i32 %junk", false, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    CastInstruction cast;
    // Asserted because the parts below have meaning only after a successful read.
    ASSERT_EQ(readCast(row.text, cast), row.reads) << row.text;
    if (!row.reads) continue;
    EXPECT_EQ(cast.operation, row.operation) << row.text;
    EXPECT_EQ(cast.source.type, row.sourceType) << row.text;
    EXPECT_EQ(cast.source.value, row.sourceValue) << row.text;
    EXPECT_EQ(cast.target, row.target) << row.text;
  }
}

TEST(DxilOperands, ReadsAllocas) {
  struct Row {
    std::string_view code;
    bool reads;
    std::string_view result, type, count;
    // 0 stands for an alloca that states no alignment.
    std::uint32_t alignment;
  };
  // Commas inside a quoted name or a braced type do not end a part. Forms the reader has no field
  // for, such as an address space or inalloca, are refused as a whole instead of being read with
  // that part lost, and so is a second alignment.
  const Row rows[] = {
      {"%p = alloca [4 x float], align 4", true, "%p", "[4 x float]", "", 4},
      {"  %\"a, b\" = alloca %struct.S, align 16, !dbg !3", true, "%\"a, b\"", "%struct.S", "", 16},
      {"%p = alloca i32", true, "%p", "i32", "", 0},
      {"%p = alloca { i32, float }, i32 %n, align 8", true, "%p", "{ i32, float }", "i32 %n", 8},
      {"%p = alloca i32, addrspace(5)", false, {}, {}, {}, 0},
      {"%p = alloca i32, align 4, align 8", false, {}, {}, {}, 0},
      {"%p = alloca i32, align four", false, {}, {}, {}, 0},
      {"%p = alloca inalloca i32, align 4", false, {}, {}, {}, 0},
      {"%p = load i32, i32* %q, align 4", false, {}, {}, {}, 0},
      {"store i32 0, i32* %p, align 4", false, {}, {}, {}, 0},
  };
  for (const Row& row : rows) {
    AllocaInstruction alloca;
    ASSERT_EQ(readAlloca(row.code, alloca), row.reads) << row.code;
    if (!row.reads) continue;
    EXPECT_EQ(alloca.result, row.result) << row.code;
    EXPECT_EQ(alloca.type, row.type) << row.code;
    // A missing element count is reported as an invalid operand, so it can be told from a written
    // one.
    EXPECT_EQ(alloca.count.kind == Operand::Kind::invalid, row.count.empty()) << row.code;
    if (!row.count.empty()) {
      EXPECT_EQ(std::string(alloca.count.type) + " " + std::string(alloca.count.value), row.count)
          << row.code;
    }
    EXPECT_EQ(alloca.alignment, row.alignment) << row.code;
  }
}

TEST(DxilOperands, ReadsExtractValueOperands) {
  struct Row {
    std::string_view operands;
    bool reads;
    std::string_view type, value;
    // The first index only. The depth beside it tells how many were written, so a caller that
    // handles one level can turn away the "0, 1" row, which has depth 2.
    std::uint32_t index;
    std::size_t depth;
  };
  // 4294967296 is 2^32, one more than the index type holds. It must be refused, since wrapping
  // would turn it into a valid-looking index 0. A metadata attachment after the aggregate is not
  // an index either.
  const Row rows[] = {
      {"%dx.types.Dimensions %d, 0", true, "%dx.types.Dimensions", "%d", 0, 1},
      {"%dx.types.ResRet.f32 %\"a, b\", 3, !dbg !7", true, "%dx.types.ResRet.f32", "%\"a, b\"", 3, 1},
      {"{ [2 x i32], i1 } %pair, 0, 1", true, "{ [2 x i32], i1 }", "%pair", 0, 2},
      {"%dx.types.Dimensions %d", false, {}, {}, 0, 0},
      {"%dx.types.Dimensions %d, x", false, {}, {}, 0, 0},
      {"%dx.types.Dimensions %d, 4294967296", false, {}, {}, 0, 0},
      {"%dx.types.Dimensions %d, !dbg !7", false, {}, {}, 0, 0},
  };
  for (const Row& row : rows) {
    ExtractValueOperands extract;
    ASSERT_EQ(readExtractValue(row.operands, extract), row.reads) << row.operands;
    if (!row.reads) continue;
    EXPECT_EQ(extract.aggregate.type, row.type) << row.operands;
    EXPECT_EQ(extract.aggregate.value, row.value) << row.operands;
    EXPECT_EQ(extract.index, row.index) << row.operands;
    EXPECT_EQ(extract.depth, row.depth) << row.operands;
  }
}

TEST(DxilOperands, ReadsAtomics) {
  struct Row {
    std::string_view text;
    bool reads;
    // An empty operation marks a cmpxchg, and an empty compare an atomicrmw, which has no such
    // operand.
    std::string_view operation, pointer, compare, value, ordering;
    std::uint32_t alignment = 0;
  };
  // The ordering keeps its syncscope text, as in the work-group row, and for cmpxchg it holds both
  // orderings, success and failure. The refused rows lack an ordering, lack an operand, have an
  // alignment that is no number, or carry an extra operand behind the ordering.
  const Row rows[] = {
      {"atomicrmw add i32 addrspace(6)* %p, i32 1 seq_cst", true, "add", "i32 addrspace(6)* %p", "", "i32 1",
       "seq_cst"},
      {"atomicrmw volatile umax i64* %p, i64 %v monotonic, align 8, !dbg !4", true, "umax", "i64* %p", "",
       "i64 %v", "monotonic", 8},
      // Commas and blanks inside a constant expression or a quoted name stay in the operand.
      {"atomicrmw or i64 addrspace(3)* getelementptr inbounds ([4 x i64], [4 x i64] addrspace(3)* @g, i32 0, "
       "i32 2), i64 %\"a, b\" syncscope(\"work group\") acq_rel",
       true, "or",
       "i64 addrspace(3)* getelementptr inbounds ([4 x i64], [4 x i64] addrspace(3)* @g, i32 0, i32 2)", "",
       "i64 %\"a, b\"", "syncscope(\"work group\") acq_rel"},
      {"cmpxchg i32* %p, i32 %old, i32 %new seq_cst seq_cst", true, "", "i32* %p", "i32 %old", "i32 %new",
       "seq_cst seq_cst"},
      {"cmpxchg weak volatile i64 addrspace(6)* %p, i64 0, i64 7 acq_rel monotonic, align 8", true, "",
       "i64 addrspace(6)* %p", "i64 0", "i64 7", "acq_rel monotonic", 8},
      {"atomicrmw add i32* %p, i32 1", false, {}, {}, {}, {}, {}},
      {"atomicrmw add i32* %p, i32 1 seq_cst, align x", false, {}, {}, {}, {}, {}},
      {"atomicrmw add i32* %p seq_cst", false, {}, {}, {}, {}, {}},
      {"cmpxchg i32* %p, i32 %old, i32 %new seq_cst", false, {}, {}, {}, {}, {}},
      {"cmpxchg i32* %p, i32 %new seq_cst seq_cst", false, {}, {}, {}, {}, {}},
      {"atomicrmw add i32* %p, i32 1 seq_cst, i32 2", false, {}, {}, {}, {}, {}},
      {"load i32, i32* %p, align 4", false, {}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    AtomicInstruction atomic;
    ASSERT_EQ(readAtomic(row.text, atomic), row.reads) << row.text;
    if (!row.reads) continue;
    // Joins type and value again for comparison. An operand that was not present becomes "", which
    // is how the rows write it.
    auto typed = [](const Operand& operand) {
      return operand.kind == Operand::Kind::invalid
                 ? std::string()
                 : std::string(operand.type) + " " + std::string(operand.value);
    };
    EXPECT_EQ(atomic.exchange, row.operation.empty()) << row.text;
    EXPECT_EQ(atomic.operation, row.operation) << row.text;
    EXPECT_EQ(typed(atomic.pointer), row.pointer) << row.text;
    EXPECT_EQ(typed(atomic.compare), row.compare) << row.text;
    EXPECT_EQ(typed(atomic.value), row.value) << row.text;
    EXPECT_EQ(atomic.ordering, row.ordering) << row.text;
    EXPECT_EQ(atomic.alignment, row.alignment) << row.text;
  }
  // The rows have no columns for weak and volatile, so these flags are checked on one instruction
  // that has both.
  AtomicInstruction flags;
  ASSERT_TRUE(readAtomic("cmpxchg weak volatile i32* %p, i32 0, i32 1 seq_cst seq_cst", flags));
  EXPECT_TRUE(flags.weak && flags.isVolatile);
}

TEST(DxilOperands, ReadsNamedTypesAndSequences) {
  struct Definition {
    std::string_view code;
    bool reads;
    std::string_view name, body;
  };
  // The quoted name contains " = type " itself, so the split must happen at the one after the
  // closing quote. A definition with nothing behind "type" is refused.
  const Definition definitions[] = {
      {"%dx.types.Handle = type { i8* }", true, "%dx.types.Handle", "{ i8* }"},
      {"%\"class.a = type b\" = type opaque", true, "%\"class.a = type b\"", "opaque"},
      {"%x = add i32 1, 2", false, {}, {}},
      {"@g = external global i32", false, {}, {}},
      {"%T = type", false, {}, {}},
  };
  for (const Definition& row : definitions) {
    TypeDefinition definition;
    ASSERT_EQ(readTypeDefinition(row.code, definition), row.reads) << row.code;
    if (!row.reads) continue;
    EXPECT_EQ(definition.name, row.name) << row.code;
    EXPECT_EQ(definition.body, row.body) << row.code;
  }

  struct Sequence {
    std::string_view type;
    bool reads;
    bool vector;
    // Unsigned 64 bits wide: 2^64 - 1 still reads, and one more must fail instead of wrapping to
    // 0.
    std::uint64_t count;
    std::string_view element;
  };
  // The count belongs to the outermost level and the element is the remaining text, so "[3 x [2 x
  // <4 x half>]]" gives 3 and "[2 x <4 x half>]". A packed structure also opens with '<' but is no
  // vector. A count of 0 is legal.
  const Sequence sequences[] = {
      {"[4 x float]", true, false, 4, "float"},
      {" <2 x i32> ", true, true, 2, "i32"},
      {"[3 x [2 x <4 x half>]]", true, false, 3, "[2 x <4 x half>]"},
      {"[0 x %struct.S]", true, false, 0, "%struct.S"},
      {"[18446744073709551615 x i8]", true, false, ~std::uint64_t{0}, "i8"},
      {"[18446744073709551616 x i8]", false, false, 0, {}},
      {"<{ i32, i8 }>", false, false, 0, {}},
      {"{ i32 }", false, false, 0, {}},
      {"[n x i32]", false, false, 0, {}},
      {"[4 x ]", false, false, 0, {}},
      {"float", false, false, 0, {}},
  };
  for (const Sequence& row : sequences) {
    SequenceType sequence;
    ASSERT_EQ(readSequenceType(row.type, sequence), row.reads) << row.type;
    if (!row.reads) continue;
    EXPECT_EQ(sequence.vector, row.vector) << row.type;
    EXPECT_EQ(sequence.count, row.count) << row.type;
    EXPECT_EQ(sequence.element, row.element) << row.type;
  }
}

// Decimal constants read as from_chars reads them, bit for bit, for the
// forms LLVM prints and for those at the edges of the short reading: 15 and
// 16 digits, powers of ten a double does and does not hold, negative zero.
TEST(DxilOperands, DecimalConstantsReadAsFromChars) {
  std::vector<std::string> texts = {"1.234567890123456e+07",
                                    "1.23456789012345e+07",
                                    "9.999999e+22",
                                    "1.000000e-22",
                                    "1.000000e-16",
                                    "-0.000000e+00",
                                    "3.402823e+38",
                                    "1.0",
                                    "5",
                                    ".5",
                                    "5.",
                                    "1e22",
                                    "1e23",
                                    "123456789012345e-22",
                                    "7.000000e-300",
                                    "1.797693e+308",
                                    "-2.500000e-01"};
  // LLVM's own form over a spread of mantissas and exponents.
  for (std::uint32_t m = 0; m < 2000000; m += 7919)
    for (int e = -40; e <= 40; e += 3) {
      // The leading digit is m / 1000000, at most 1, plus m % 9, at most 8, so it stays a single
      // digit as LLVM prints it. The exponent gets a sign and at least two digits, and odd values
      // of m are negative.
      char text[40];
      std::snprintf(text, sizeof text, "%s%u.%06ue%+03d", m % 2 ? "-" : "", m / 1000000 + m % 9, m % 1000000,
                    e);
      texts.push_back(text);
    }
  for (const std::string& text : texts) {
    double wide = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    // Checks the test's own text first: the library must consume it to the end, or there would be
    // no expected value to compare with.
    ASSERT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
    std::uint64_t bits = 0, expected = 0;
    // Patterns are compared, because -0.0 and 0.0 would be equal as values.
    std::memcpy(&expected, &wide, sizeof wide);
    EXPECT_TRUE(readFloatConstant("double", text, bits)) << text;
    EXPECT_EQ(bits, expected) << text;
    // The float is expected to be the double narrowed, two roundings in a row. A reader that
    // rounded the decimal text straight to float could differ in the last bit.
    const float narrow = static_cast<float>(wide);
    std::uint32_t narrowBits = 0;
    std::memcpy(&narrowBits, &narrow, sizeof narrow);
    EXPECT_TRUE(readFloatConstant("float", text, bits)) << text;
    EXPECT_EQ(bits, narrowBits) << text;
  }
  // Neither a leading plus nor an exponent without digits is accepted. "1.0e+1234" is well formed
  // but beyond a double, and must fail instead of reading as infinity.
  for (std::string_view text : {"+1.0", "1.0e", "1.0e+", "--1", "-", ".", "1.0e+1234", "1.0.0"}) {
    std::uint64_t bits = 0;
    EXPECT_FALSE(readFloatConstant("double", text, bits)) << text;
  }
}

TEST(DxilOperands, MatchesCallsByOperation) {
  DxilCall call;
  ASSERT_TRUE(
      matchDxilCall("  %x = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 2, i32 undef)", call));
  EXPECT_EQ(call.op, DxilOp::LoadInput);
  EXPECT_EQ(call.overload, "f32");
  // Indexes and count leave out the opcode, so operand 0 is the "i32 1" after "i32 4".
  ASSERT_EQ(call.operandCount(), 4u);
  EXPECT_EQ(call.constant(0), 1u);
  EXPECT_EQ(call.constant(2), 2u);
  EXPECT_EQ(call.operand(3).kind, Operand::Kind::undef);
  // An index past the end gives an invalid operand, so callers can test the kind without checking
  // the count first.
  EXPECT_EQ(call.operand(4).kind, Operand::Kind::invalid);
  // By role: the operand the role names, counting the opcode; none where
  // the operation has no such operand.
  ASSERT_TRUE(
      matchDxilCall("  %l = call float @dx.op.calculateLOD.f32(i32 81, %dx.types.Handle %t, "
                    "%dx.types.Handle %s, float %u, float %v, float undef, i1 true)",
                    call));
  EXPECT_EQ(call.operand(OperandRole::sampler).value, "%s");
  EXPECT_EQ(call.operand(OperandRole::coordinate).value, "%u");
  EXPECT_EQ(call.constant(OperandRole::clamped), 1u);
  EXPECT_EQ(call.operand(OperandRole::bias).kind, Operand::Kind::invalid);
  // The shape of a role's operand: its type and text, a float's bits left
  // undecoded; nothing where the operation has no such operand.
  EXPECT_EQ(call.operandShape(OperandRole::coordinate).type, "float");
  EXPECT_EQ(call.operandShape(OperandRole::coordinate).value, "%u");
  EXPECT_EQ(call.operandShape(OperandRole::bias).kind, Operand::Kind::invalid);
  ASSERT_TRUE(matchDxilCall(
      "  call void @dx.op.storePatchConstant.f32(i32 106, i32 2, i32 1, i8 0, float 1.500000e+00)",
      DxilOp::StorePatchConstant, call));
  EXPECT_EQ(call.constant(OperandRole::element), 2u);
  EXPECT_EQ(call.constant(OperandRole::row), 1u);
  // The shape does not tell that the operand is a float constant: its kind is `other` until
  // operand() decodes it, which then yields 0x3FC00000 for 1.5.
  EXPECT_EQ(call.operandShape(OperandRole::value).kind, Operand::Kind::other);
  EXPECT_EQ(call.operandText(OperandRole::value), "float 1.500000e+00");
  EXPECT_EQ(call.operand(OperandRole::value).bits, 0x3FC00000u);
  // Given an expected operation, the match also requires the call to be that one; the next check
  // asks the same line for LoadInput and must fail.
  EXPECT_TRUE(matchDxilCall("  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)",
                            DxilOp::StoreOutput, call));
  EXPECT_FALSE(matchDxilCall("  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)",
                             DxilOp::LoadInput, call));
  // An opcode that is not the function's, an overload it does not take, and
  // an operand count that is not the operation's are no match.
  EXPECT_FALSE(
      matchDxilCall("  %x = call float @dx.op.loadInput.f32(i32 5, i32 1, i32 0, i8 2, i32 undef)", call));
  EXPECT_FALSE(
      matchDxilCall("  %x = call double @dx.op.loadInput.f64(i32 4, i32 1, i32 0, i8 2, i32 undef)", call));
  EXPECT_FALSE(matchDxilCall("  %x = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 2)", call));
  // The opcode must be a constant; with %op the operation is not known, even though the function
  // name and the types fit.
  EXPECT_FALSE(
      matchDxilCall("  %x = call float @dx.op.loadInput.f32(i32 %op, i32 1, i32 0, i8 2, i32 undef)", call));
  EXPECT_FALSE(matchDxilCall("  %x = fadd float %a, %b", call));
  // Types are the row's: the return type and each operand's.
  EXPECT_FALSE(
      matchDxilCall("  %x = call i32 @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 2, i32 undef)", call));
  EXPECT_FALSE(
      matchDxilCall("  %x = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i32 2, i32 undef)", call));
  // A named result may be a variant of the row's type, here the 16-bit row with the ".8" suffix,
  // although result types otherwise have to match.
  EXPECT_TRUE(matchDxilCall(
      "  %r = call %dx.types.CBufRet.i16.8 @dx.op.cbufferLoadLegacy.i16(i32 59, %dx.types.Handle %h, i32 0)",
      DxilOp::CBufferLoadLegacy, call));
  EXPECT_TRUE(matchDxilCall("  %s = call i1 @dx.op.isSpecialFloat.v4f32(i32 8, <4 x float> %v)",
                            DxilOp::IsNaN, call));
  // This function has no overload suffix, and the call has to match without one.
  EXPECT_TRUE(
      matchDxilCall("  %c = call i32 @dx.op.waveAllOp(i32 135, i1 %b)", DxilOp::WaveAllBitCount, call));
}

// One operand read or replaced where it stands: separators inside
// aggregates and quoted text are no separators, and everything around the
// operand (tail, attachments, comments, spacing) stays as written.
TEST(DxilOperands, PeeksAndReplacesOneOperandInPlace) {
  // Index 0 is the operand after the opcode, so it names "i32 3" here.
  constexpr std::string_view kStore =
      "  call void @dx.op.storeOutput.f32(i32 5, i32 3, i32 0, i8 0, float %x)";
  // Uneven blanks must survive a replacement, and the second argument list inside the comment must
  // not be taken for the call's.
  constexpr std::string_view kTailStore =
      "  tail call void @dx.op.storeOutput.f32(i32 5,  i32 3 , i32 0, i8 0, float %x), !dbg !7 ; (i32 9, i32 "
      "9)";
  // The commas within the braces belong to operand 0, so operand 1 is "i32 1" and operand 2 is "i1
  // false".
  constexpr std::string_view kBinding =
      "  %h = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
      "3, "
      "i32 0, i8 3 }, i32 1, i1 false)";
  struct Case {
    std::string_view line;
    size_t index;
    std::string_view peeked;    // the operand's text; "" for none
    std::string_view replaced;  // the line with the operand replaced by "i32 1"; "" for none
  };
  // The replacement text is inserted as given, without regard to the old operand's type: "float
  // %x" becomes "i32 1". An index past the end, or a line that is no such call, gives an empty
  // string, so a caller has to check for that before using the result as the new line.
  const Case kCases[] = {
      {kStore, 0, "i32 3", "  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %x)"},
      {kStore, 3, "float %x", "  call void @dx.op.storeOutput.f32(i32 5, i32 3, i32 0, i8 0, i32 1)"},
      {kStore, 4, "", ""},
      {kTailStore, 0, "i32 3",
       "  tail call void @dx.op.storeOutput.f32(i32 5,  i32 1 , i32 0, i8 0, float %x), !dbg !7 ; (i32 9, "
       "i32 9)"},
      {kBinding, 1, "i32 1",
       "  %h = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
       "3, "
       "i32 0, i8 3 }, i32 1, i1 false)"},
      {kBinding, 2, "i1 false",
       "  %h = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
       "3, "
       "i32 0, i8 3 }, i32 1, i32 1)"},
      {"  %x = fadd float %a, %b", 0, "", ""},
      // A comment opening inside the operand's text ends the call there.
      {"  call void @dx.op.storeOutput.f32(i32 5, i32 3 ; i32 9, i8 0)", 0, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.line) + " operand " + std::to_string(c.index));
    Operand operand = peekCallOperand(c.line, c.index);
    if (c.peeked.empty()) {
      EXPECT_EQ(operand.kind, Operand::Kind::invalid);
    } else {
      EXPECT_EQ(std::string(operand.type) + " " + std::string(operand.value), c.peeked);
    }
    EXPECT_EQ(replaceCallOperand(c.line, c.index, "i32 1"), c.replaced);
  }
  HandleBinding binding;
  // The peeked aggregate feeds straight into the binding reader. Its fields are 0, 3, 0 and 3, so
  // the upper bound is 3 and class 3 is the sampler.
  ASSERT_TRUE(readHandleBinding(peekCallOperand(kBinding, 0), binding));
  EXPECT_EQ(binding.upperBound, 3u);
  EXPECT_TRUE(binding.isClass(ResourceClass::sampler));
  // Operand 1 is a plain i32, and the reader refuses it by its type.
  EXPECT_FALSE(readHandleBinding(peekCallOperand(kBinding, 1), binding));
  HandleProperties properties;
  // 4098 is 4096 + 2: the low part 2 is the kind, texture2D, and the 4096 bit marks a UAV.
  ASSERT_TRUE(
      readHandleProperties(readOperand("%dx.types.ResourceProperties { i32 4098, i32 0 }"), properties));
  EXPECT_TRUE(properties.isUav());
  EXPECT_TRUE(properties.isKind(ResourceKind::texture2D));
  // A word that is not a constant makes the whole read fail, so no half-known properties come out.
  EXPECT_FALSE(
      readHandleProperties(readOperand("%dx.types.ResourceProperties { i32 %w, i32 0 }"), properties));
}

// The handle operands a pass writes read back as what was written, at the
// widest values: driver spaces are negative and written signed, an
// unbounded range's upper bound takes all ten digits, and a class outside
// i8 keeps only its low byte.
TEST(DxilOperands, WritesHandleOperandsThatReadBack) {
  struct Case {
    HandleBinding binding;
    std::string_view text;
  };
  // The fields are lower bound, upper bound, space and class. The bounds are written unsigned and
  // the space signed, so 0x80000000 appears as -2147483648 in the third place, while an upper
  // bound of 4294967295 keeps its digits. Class 0x102 is written as 2.
  const Case cases[] = {
      {{0, 0, 0, 0}, "%dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }"},
      {{7, 4294967295u, static_cast<std::uint32_t>(-3), 1},
       "%dx.types.ResBind { i32 7, i32 4294967295, i32 -3, i8 1 }"},
      {{4294967295u, 4294967295u, 0x80000000u, 3},
       "%dx.types.ResBind { i32 4294967295, i32 4294967295, i32 -2147483648, i8 3 }"},
      {{1000000, 1999999, 2147483647u, 0x102},
       "%dx.types.ResBind { i32 1000000, i32 1999999, i32 2147483647, i8 2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string written = handleBindingOperand(c.binding);
    EXPECT_EQ(written, c.text);
    // The second form writes into a caller's buffer and must give the same text.
    // kHandleOperandRoom has to hold ten-digit bounds together with an eleven-character space.
    char room[kHandleOperandRoom];
    EXPECT_EQ(writeHandleBindingOperand(c.binding, room), c.text);
    HandleBinding read;
    ASSERT_TRUE(readHandleBinding(readOperand(written), read));
    EXPECT_EQ(read.lowerBound, c.binding.lowerBound);
    EXPECT_EQ(read.upperBound, c.binding.upperBound);
    EXPECT_EQ(read.space, c.binding.space);
    // The class is compared after cutting it to a byte, the one field that need not come back as
    // it went in.
    EXPECT_EQ(read.resourceClass, c.binding.resourceClass & 0xFF);
  }
  for (const HandleProperties properties : {HandleProperties{0, 0}, HandleProperties{4098, 1u << 16},
                                            HandleProperties{4294967295u, 4294967295u}}) {
    const std::string written = handlePropertiesOperand(properties);
    char room[kHandleOperandRoom];
    EXPECT_EQ(writeHandlePropertiesOperand(properties, room), written);
    // The expected text is put together separately from the writers, so an error shared by both of
    // them still shows. Both words are unsigned, unlike the space of a binding.
    EXPECT_EQ(written, "%dx.types.ResourceProperties { i32 " + std::to_string(properties.word0) + ", i32 " +
                           std::to_string(properties.word1) + " }");
    HandleProperties read;
    ASSERT_TRUE(readHandleProperties(readOperand(written), read)) << written;
    EXPECT_EQ(read.word0, properties.word0);
    EXPECT_EQ(read.word1, properties.word1);
  }
}
// A structure's fields read as views agree with the fields read as strings,
// and a structure of more fields than asked for fails in both, not just
// past the room the views have.
TEST(DxilOperands, StructFieldsReadAsViewsOrStrings) {
  struct Case {
    std::string_view operand;
    std::vector<std::string> fields;  // empty: not a structure of three fields
  };
  // Commas inside the vector constant and the nested structure type do not separate fields. Two
  // fields, four and six are all refused, as are an unclosed bracket and a structure of another
  // type name.
  const Case kCases[] = {
      {"%T { i32 1, i32 2, i8 3 }", {"i32 1", "i32 2", "i8 3"}},
      {"%T { <2 x i32> <i32 1, i32 2>, { i32, i32 } zeroinitializer, i32 %x }",
       {"<2 x i32> <i32 1, i32 2>", "{ i32, i32 } zeroinitializer", "i32 %x"}},
      {"%T { i32 1, i32 2 }", {}},
      {"%T { i32 1, i32 2, i32 3, i32 4 }", {}},
      {"%T { i32 1, i32 2, i32 3, i32 4, i32 5, i32 6 }", {}},
      {"%T { i32 1, [i32 2, i32 3 }", {}},
      {"%U { i32 1, i32 2, i8 3 }", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operand);
    const Operand operand = readOperand(c.operand);
    std::vector<std::string> strings;
    std::string_view views[3];
    const bool asStrings = structFields(operand, "%T", 3, strings);
    // This overload takes its field count from the array, three, instead of from an argument.
    ASSERT_EQ(structFields(operand, "%T", views), asStrings);
    ASSERT_EQ(asStrings, !c.fields.empty());
    if (!asStrings) continue;
    EXPECT_EQ(strings, c.fields);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(views[i], c.fields[i]);
  }
}

// The operation a call names by opcode and function, before its types are
// checked; a function that only starts like the row's is another one.
TEST(DxilOperands, NamesTheOperationOfACall) {
  struct Case {
    std::string_view line;
    std::optional<DxilOp> op;
    std::string_view overload;
  };
  // The third and second rows swap opcode and function: 33 belongs to unaryBits and 13 to unary,
  // so neither combination names an operation. The UAddc call lacks an operand and is named all
  // the same, because operand counts and types are not looked at here.
  const Case kCases[] = {
      {"  %b = call i32 @dx.op.unaryBits.i16(i32 33, i16 %v)", DxilOp::FirstbitHi, "i16"},
      {"  %b = call i32 @dx.op.unaryBits.i16(i32 13, i16 %v)", std::nullopt, ""},  // Sin is unary's
      {"  %b = call float @dx.op.unary.f32(i32 33, float %v)", std::nullopt, ""},
      {"  %r = call i32 @dx.op.binaryWithCarryOrBorrow.i32(i32 44, i32 %a)", DxilOp::UAddc, "i32"},
      {"  %c = call i32 @dx.op.coverage.i32(i32 %op)", std::nullopt, ""},
      {"  %h = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %a)",
       DxilOp::AnnotateHandle, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    RawCall raw;
    ASSERT_TRUE(rawCall(c.line, raw));
    // Starts with a text no row expects, so a successful lookup that forgot to write an empty
    // overload would fail the check.
    std::string_view overload = "unset";
    EXPECT_EQ(namedDxilOp(raw, &overload), c.op);
    if (c.op) {
      EXPECT_EQ(overload, c.overload);
    }
    // Works from the line without a parsed call and must reach the same answer.
    EXPECT_EQ(peekDxilOp(c.line), c.op);
  }
  // A library quotes an overload on a structure type.
  RawCall quoted;
  // The last argument admits a quoted callee. The quotes are not part of the result: the overload
  // is "struct.S", dot included, since it starts after the first dot behind the function name.
  ASSERT_TRUE(
      rawCall("  %h = call %dx.types.Handle @\"dx.op.createHandleForLib.struct.S\"(i32 160, %struct.S %s)",
              quoted, true));
  std::string_view overload;
  EXPECT_EQ(namedDxilOp(quoted, &overload), DxilOp::CreateHandleForLib);
  EXPECT_EQ(overload, "struct.S");
  // Leading blanks, a tab and the "tail" marker are accepted; a call that assigns its result is
  // not a void call.
  EXPECT_TRUE(opensVoidCall("  call void @dx.op.discard(i32 82, i1 %d)"));
  EXPECT_TRUE(opensVoidCall("\ttail call void @dx.op.discard(i32 82, i1 %d)"));
  EXPECT_FALSE(opensVoidCall("  %x = call i32 @dx.op.coverage.i32(i32 91)"));
  // The second argument narrows the test to callees that begin with it, and a doubled blank before
  // "void" does not disturb it. In the last of these checks the callee fits, but the result type
  // is i1, so it fails.
  EXPECT_TRUE(opensVoidCall("  tail call  void @dx.op.discard(i32 82, i1 %d)", "@dx.op.discard"));
  EXPECT_FALSE(opensVoidCall("  call void @dx.op.discard(i32 82, i1 %d)", "@dx.op.storeOutput."));
  EXPECT_FALSE(opensVoidCall("  call i1 @dx.op.discard(i32 82, i1 %d)", "@dx.op.discard"));
  // Goes by the function name and not by the opcode: the line carries 4, LoadInput's number, and
  // still counts as a storeOutput call.
  EXPECT_TRUE(callsDxilFunction("  call void @dx.op.storeOutput.f32(i32 4, i32 0)", DxilOp::StoreOutput));
  // The name must end where the function's name ends, so "storeOutputs" is a different function. A
  // declaration mentions the function without calling it and must not count either.
  EXPECT_FALSE(callsDxilFunction("  call void @dx.op.storeOutputs.f32(i32 5, i32 0)", DxilOp::StoreOutput));
  EXPECT_FALSE(callsDxilFunction("declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)",
                                 DxilOp::StoreOutput));
}

}  // namespace
}  // namespace orq::ddi
