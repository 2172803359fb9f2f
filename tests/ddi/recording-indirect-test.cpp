// Command signatures accepted and refused, indirect argument buffers at the
// size boundary, and what recording does by the host's capabilities.
#include "driver/ddi/ddi-shaders-root.h"
#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

// Checks command signatures, the indirect calls that use them, and how recording changes with the
// host's capability words. The signature tests compare a created signature's byte count and wire
// entries with a table. The recording tests read the result latched on a list together with the
// bytes in its stream. Each test works on the device of the latest start(), so lists, signatures
// and buffers have to be made after that call.
class IndirectTest : public RecordingTest {};

// ORed into the first capability word. Without these bits the same signature is refused with
// E_NOTIMPL.
constexpr std::uint64_t kIncrementingConstantA = 0x2FB8000000ull;
constexpr std::uint64_t kDispatchRaysA = 1ull << 13;

// Argument descriptions: type, slot or root index, destination offset, values.
constexpr IndirectArgumentDesc kDrawArg = {0, 0, 0, 0};
constexpr IndirectArgumentDesc kDrawIndexedArg = {1, 0, 0, 0};
constexpr IndirectArgumentDesc kDispatchArg = {2, 0, 0, 0};
constexpr IndirectArgumentDesc kIndexBufferArg = {4, 0, 0, 0};
constexpr IndirectArgumentDesc vertexBuffer(UINT slot) {
  return {3, slot, 0, 0};
}
// The count is in 32-bit values, so each adds 4 bytes to the stride a signature needs.
constexpr IndirectArgumentDesc constants(UINT root, UINT offset, UINT count) {
  return {5, root, offset, count};
}

// One signature and its expected outcome. extraA is added to the default capability word;
// argumentBytes and entries are compared only when creation succeeds, so refused cases leave them
// 0 and empty.
struct SignatureCase {
  const char* name;
  std::vector<IndirectArgumentDesc> arguments;
  UINT stride;
  bool rootSignature;
  std::uint64_t extraA;
  HRESULT result;
  std::uint32_t argumentBytes;
  std::vector<IndirectArgumentWire> entries;
};

TEST_F(IndirectTest, SignatureLayouts) {
  // Accepted strides equal the sum of their arguments: 3 constants (12), three views (8 each) and
  // a dispatch (12) make 48, while an incrementing constant adds nothing to its dispatch's 12.
  // Most refused cases have a stride large enough for their arguments, so that only the named rule
  // can refuse them. In the wrapping case, 0x40000000 * 4 is 0 in 32 bits, which would leave just
  // the draw's 16 bytes and match the stride.
  const SignatureCase cases[] = {
      {"a draw in its own 16 bytes", {kDrawArg}, 16, false, 0, S_OK, 16, {{0, 0, 0, 0}}},
      {"a draw in 12 bytes", {kDrawArg}, 12, false, 0, E_INVALIDARG, 0, {}},
      {"a stride not divisible by 4", {kDrawArg}, 18, false, 0, E_INVALIDARG, 0, {}},
      {"vertex buffer slot 31",
       {vertexBuffer(31), kDrawArg},
       32,
       false,
       0,
       S_OK,
       32,
       {{3, 31, 0, 0}, {0, 0, 0, 0}}},
      {"vertex buffer slot 32", {vertexBuffer(32), kDrawArg}, 48, false, 0, E_INVALIDARG, 0, {}},
      {"a draw that is not last", {kDrawArg, constants(0, 0, 1)}, 32, true, 0, E_INVALIDARG, 0, {}},
      {"an index buffer before a draw", {kIndexBufferArg, kDrawArg}, 32, false, 0, E_INVALIDARG, 0, {}},
      {"an index buffer before an indexed draw",
       {kIndexBufferArg, kDrawIndexedArg},
       36,
       false,
       0,
       S_OK,
       36,
       {{4, 0, 0, 0}, {1, 0, 0, 0}}},
      {"two index buffers",
       {kIndexBufferArg, kIndexBufferArg, kDrawIndexedArg},
       52,
       false,
       0,
       E_INVALIDARG,
       0,
       {}},
      {"constants without a root signature",
       {constants(0, 0, 1), kDrawArg},
       32,
       false,
       0,
       E_INVALIDARG,
       0,
       {}},
      {"constants of no values", {constants(0, 0, 0), kDrawArg}, 32, true, 0, E_INVALIDARG, 0, {}},
      {"constants and views before a dispatch",
       {constants(1, 2, 3), {6, 4, 0, 0}, {7, 5, 0, 0}, {8, 6, 0, 0}, kDispatchArg},
       48,
       true,
       0,
       S_OK,
       48,
       {{5, 1, 2, 3}, {6, 4, 0, 0}, {7, 5, 0, 0}, {8, 6, 0, 0}, {2, 0, 0, 0}}},
      {"a count of constants whose bytes wrap 32 bits",
       {constants(0, 0, 0x40000000), kDrawArg},
       16,
       true,
       0,
       E_INVALIDARG,
       0,
       {}},
      {"no draw or dispatch at the end", {vertexBuffer(0)}, 16, false, 0, E_INVALIDARG, 0, {}},
      {"an incrementing constant before a dispatch",
       {{11, 3, 7, 0}, kDispatchArg},
       12,
       true,
       kIncrementingConstantA,
       S_OK,
       12,
       {{11, 3, 7, 1}, {2, 0, 0, 0}}},
      {"an incrementing constant the host cannot carry",
       {{11, 3, 7, 0}, kDispatchArg},
       12,
       true,
       0,
       E_NOTIMPL,
       0,
       {}},
      {"two incrementing constants",
       {{11, 3, 7, 0}, {11, 3, 8, 0}, kDispatchArg},
       12,
       true,
       kIncrementingConstantA,
       E_INVALIDARG,
       0,
       {}},
      {"dispatch rays", {{9, 0, 0, 0}}, 104, false, kDispatchRaysA, S_OK, 104, {{9, 0, 0, 0}}},
      {"dispatch rays the host cannot carry", {{9, 0, 0, 0}}, 104, false, 0, E_NOTIMPL, 0, {}},
      {"an unknown argument type", {{12, 0, 0, 0}}, 16, false, 0, E_NOTIMPL, 0, {}},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(kA | c.extraA, kB);
    // Built after start(), because device() is replaced there. 0x5151 is a made-up host id that
    // should reappear in the signature.
    RootSignature root{&device(), 0x5151, {}, 0};
    HRESULT result = S_OK;
    // The local variable hides the fixture method of the same name, hence this->.
    CommandSignature* signature =
        this->signature(c.arguments, c.stride, c.rootSignature ? &root : nullptr, &result);
    EXPECT_EQ(result, c.result);
    // Null means creation was refused; the result check above has already failed if that was not
    // expected.
    if (!signature) continue;
    EXPECT_EQ(signature->argumentBytes, c.argumentBytes);
    EXPECT_EQ(signature->rootSignature, c.rootSignature ? 0x5151u : 0u);
    ASSERT_EQ(signature->arguments.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ(std::memcmp(&signature->arguments[i], &c.entries[i], sizeof c.entries[i]), 0) << i;
  }

  // These calls go around the fixture's signature(), which always passes node mask 0 and tracks
  // what it creates. Nothing is created here, so one block of memory serves all the attempts and
  // needs no destroy.
  const IndirectArgumentDesc draw = kDrawArg;
  CreateCommandSignatureArgs args = {16, 1, &draw, nullptr, 2};
  void* memory = harness->allocateObject(commandSignatureSize(&device(), &args));
  EXPECT_EQ(createCommandSignature(&device(), &args, memory), E_INVALIDARG);  // node mask 2
  // Back to a valid mask, so that the missing arguments are the only reason left to refuse.
  args.nodeMask = 0;
  args.argumentCount = 0;
  EXPECT_EQ(createCommandSignature(&device(), &args, memory), E_INVALIDARG);
  // A root signature whose device is not the one creating the command signature.
  RootSignature foreign{nullptr, 1, {}, 0};
  args = {16, 1, &draw, &foreign, 0};
  EXPECT_EQ(createCommandSignature(&device(), &args, memory), E_INVALIDARG);
  EXPECT_EQ(commandSignatureSize(&device(), nullptr), 0u);
}

TEST_F(IndirectTest, ArgumentBuffersAtTheSizeBoundary) {
  // Three indexed draws of stride 32, the last holding its 20 argument bytes
  // only: 84 bytes behind the offset.
  struct Case {
    std::uint64_t bufferBytes;
    std::uint64_t offset;
    HRESULT latched;
  } cases[] = {
      {84, 0, S_OK}, {83, 0, E_INVALIDARG}, {88, 4, S_OK}, {88, 8, E_INVALIDARG}, {84, 88, E_INVALIDARG},
  };
  // The need is offset + 2 * 32 + 20. At offset 4 that is exactly 88 and fits; at offset 8 it is
  // 92 and does not. Offset 88 in an 84-byte buffer starts past the end, where an unsigned size
  // minus offset would wrap to a huge value.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bufferBytes << " bytes at " << c.offset);
    start(kA, kB);
    CommandSignature* signature = this->signature({kDrawIndexedArg}, 32);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->argumentBytes, 20u);
    CommandList* l = list();
    // A command count of 0 is no call at all, even without a buffer.
    executeIndirect(l, signature, 0, nullptr, 0, nullptr, 0);
    ASSERT_EQ(l->latchedResult, S_OK);
    executeIndirect(l, signature, 3, buffer(c.bufferBytes), c.offset, nullptr, 0);
    EXPECT_EQ(l->latchedResult, c.latched);
    // A refused call leaves the stream empty, which also shows that the call with count 0 recorded
    // nothing.
    EXPECT_EQ(l->stream.usedBytes(), c.latched < 0 ? 0u : 64u + 16);
  }
}

TEST_F(IndirectTest, RecordingFollowsTheHostsCapabilities) {
  start(kA, kB);
  // Without view instancing the mask is ignored outright, even on a closed
  // list; a bundle's execution sets no mask either.
  CommandList* closed = createdList();
  setViewInstanceMask(closed, 1);
  EXPECT_EQ(closed->latchedResult, S_OK);
  CommandList* l = list();
  CommandList* bundle = list(kBundleList);
  dispatch(bundle, 1, 1, 1);
  closeCommandList(bundle);
  executeBundle(l, bundle);
  // The list was empty before, so equal streams mean that executing the bundle added its dispatch
  // and no record of its own.
  EXPECT_EQ(streamBytes(l->stream), streamBytes(bundle->stream));
  // Without split barriers a split barrier carries no split flags, and an
  // atomic copy cannot be recorded.
  const ResourceBarrierDesc split = {3, 0, nullptr, 0, 0, 0, {}};
  resourceBarriers(l, 1, &split);
  // Starts nonzero so that the 0 expected below must come from the stream.
  std::uint32_t splitFlags = 1;
  // 24 bytes of the bundle's dispatch, then 48 of the barrier. This must hold before the read
  // below, which takes the last 4 of these 72 bytes.
  ASSERT_EQ(l->stream.usedBytes(), 24u + 48u);
  std::memcpy(&splitFlags, l->stream.chunks()[0].data + 24 + 44, 4);
  EXPECT_EQ(splitFlags, 0u);
  // Comes last because it latches an error on the list.
  atomicCopyBuffer(l, buffer(), 0, buffer(), 0, 4);
  EXPECT_EQ(l->latchedResult, E_NOTIMPL);
}

TEST_F(IndirectTest, CallsWithNothingToRecordReportNothing) {
  // Never reset, so it is still closed, and a call that tried to record would latch an error.
  CommandList* closed = createdList();
  const D3D12_TILED_RESOURCE_COORDINATE start = {};
  const D3D12_TILE_REGION_SIZE none = {0, FALSE, 0, 0, 0};
  setVertexBuffers(closed, 0, 0, nullptr);
  writeBufferImmediate(closed, 0, nullptr, nullptr);
  executeIndirect(closed, nullptr, 0, nullptr, 0, nullptr, 0);
  copyTiles(closed, texture(), &start, &none, buffer(), 0, 0);
  EXPECT_EQ(closed->latchedResult, S_OK);
  EXPECT_TRUE(listErrors().empty());
  // Anything else on a closed list latches.
  setMarker(closed, 0, nullptr, 0);
  // Shows that this list does latch errors, without which the S_OK above would prove little.
  EXPECT_EQ(closed->latchedResult, E_INVALIDARG);
}

}  // namespace
}  // namespace orq::ddi::test
