// Recordings reach the host byte for byte, published or inline; completion
// is read from the shared record; mapped buffers wait for the host's word.
#include <cstring>

#include "tests/transport/transport-fixture.h"

namespace {

using orq::CommandStream;
using orq::test::TransportTest;

constexpr std::uint64_t MiB = 1024 * 1024;

// Joins the chunks in recording order and takes just the used part of each, so spare chunk
// capacity doesn't reach the comparison with the host's bytes.
std::vector<std::uint8_t> bytesOf(const CommandStream& stream) {
  std::vector<std::uint8_t> out;
  for (const CommandStream::Chunk& chunk : stream.chunks())
    out.insert(out.end(), chunk.data, chunk.data + chunk.used);
  return out;
}

// A self-written record of the given size, payload patterned; the opcode is
// one whose writer sizes its records, so the host takes any size.
void record(CommandStream& stream, std::uint64_t size, std::uint8_t seed = 1) {
  std::uint8_t* p = stream.reserveBytes(size);
  // The first eight bytes belong to the header, so the pattern starts at index 8. A size of 8
  // gives a bare header with no payload; anything smaller would let the header copy run past the
  // reservation.
  for (std::uint64_t i = 8; i < size; ++i) p[i] = std::uint8_t(seed + i);
  const std::uint64_t header = orq::commandHeader(0x7B, size);
  std::memcpy(p, &header, 8);
}

// The publication table expects 960 bytes for ten draws, so these four commands take 96 bytes per
// draw. Adding or dropping a command here changes that number.
void typicalDraws(CommandStream& stream, int draws) {
  for (int i = 0; i < draws; ++i) {
    stream.SetPipelineState(0x100 + i);
    stream.SetGraphicsRoot32BitConstant(0, std::uint32_t(i), 0);
    stream.SetGraphicsRootDescriptorTable(1, 0x8000 + 64 * i);
    stream.DrawIndexedInstanced(36, 1, 0, 0, 0);
  }
}

class RecordingTest : public TransportTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on an open
  // transport and a live queue with its completion buffer.
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(open(), S_OK);
    ASSERT_EQ(transport->createQueue(queue, completion), S_OK);
  }
  void TearDown() override {
    // The queue is zero if set-up stopped before creating it, or if a test cleared it after losing
    // the device. Both releases are skipped then, but the base tear-down still runs.
    if (queue) {
      EXPECT_EQ(transport->release(queue), S_OK);
      EXPECT_EQ(transport->releaseMappedBuffer(completion), S_OK);
    }
    TransportTest::TearDown();
  }
  // Publishes, checks the host holds exactly the recorded bytes, executes and releases.
  void publishAndRun(const CommandStream& stream) {
    std::uint64_t recording = 0, fence = 0;
    // A fatal assertion in a helper leaves the helper, not the calling test, so the test carries
    // on after a failed publication.
    ASSERT_EQ(transport->publishRecording(stream, recording), S_OK);
    EXPECT_EQ(host->recordingBytes(recording), bytesOf(stream));
    ASSERT_EQ(transport->execute(queue, &recording, 1, fence), S_OK);
    EXPECT_EQ(host->executedStreams().back(), bytesOf(stream));
    EXPECT_EQ(transport->release(recording), S_OK);
  }
  // Keeps the publication calls in log order and drops the rest, so a test can compare counts and
  // positions. The log must be cleared beforehand, or calls from earlier publications are counted
  // too.
  std::vector<orq::sim::HostService::LoggedCall> publication() {
    std::vector<orq::sim::HostService::LoggedCall> out;
    for (const auto& call : host->log())
      if (call.control == kOrqControlCall && call.operation >= 0x10003 && call.operation <= 0x10005)
        out.push_back(call);
    return out;
  }

  std::uint64_t queue = 0;
  orq::MappedBuffer completion{};
};

TEST_F(RecordingTest, QueueCompletionRecordIsAZeroedSlice) {
  EXPECT_NE(completion.handle, 0u);
  // The handle given to the caller must match the one in the logged call, so that both sides mean
  // the same buffer.
  EXPECT_EQ(last(0x10001).args[1], completion.handle);
  EXPECT_EQ(completion.shared.sliceSize, 64u * 1024);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(completion.shared.cpu) % 8, 0u);
  std::uint64_t words[2];
  std::memcpy(words, completion.shared.cpu, 16);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
}

TEST_F(RecordingTest, PublicationFormsAndTheirBytes) {
  struct Case {
    const char* name;
    std::function<void(CommandStream&)> build;
    bool mappedUnavailable;
    std::vector<std::uint32_t> operations;  // the publication calls, in order
    // Runs parallel to operations. Zero means the call carried no recording bytes in its request:
    // the stream was empty, the bytes went through a mapped buffer, or the call just opens or
    // closes a record sent in pieces.
    std::vector<std::uint32_t> requestBytes;
  };
  const Case cases[] = {
      {"empty", [](CommandStream&) {}, false, {0x10003}, {0}},
      {"one small chunk", [](CommandStream& s) { typicalDraws(s, 10); }, false, {0x10003}, {960}},
      {"exactly 4 MiB", [](CommandStream& s) { record(s, 4 * MiB); }, false, {0x10003}, {4 * MiB}},
      {"above 4 MiB through a mapped buffer",
       [](CommandStream& s) {
         // The two records add up to 4 MiB - 8 + 16 = 4 MiB + 8, just over what one request takes.
         record(s, 4 * MiB - 8);
         record(s, 16);
       },
       false,
       {0x10003},
       {0}},
      {"above 4 MiB without mapped buffers",
       [](CommandStream& s) {
         // The same two records as above, but they now have to travel in requests. The second
         // doesn't fit in the 8 bytes left below 4 MiB, so it goes in a call of its own.
         record(s, 4 * MiB - 8);
         record(s, 16);
       },
       true,
       {0x10003, 0x10005},
       {4 * MiB - 8, 16}},
      {"three chunks without mapped buffers",
       [](CommandStream& s) {
         // Two 3 MiB records don't fit in one 4 MiB request, so there is one call per record,
         // which gives an opening, a middle and a closing call.
         record(s, 3 * MiB);
         record(s, 3 * MiB);
         record(s, 3 * MiB);
       },
       true,
       {0x10003, 0x10004, 0x10005},
       {3 * MiB, 3 * MiB, 3 * MiB}},
      {"one 5 MiB record in pieces",
       [](CommandStream& s) { record(s, 5 * MiB); },
       true,
       {0x10003, 0x10004, 0x10004, 0x10005},
       {0, 4 * MiB, 1 * MiB, 0}},
  };
  for (const Case& c : cases) {
    CommandStream stream;
    c.build(stream);
    // Cleared for each case, since publication() reads the whole log and the indices below start
    // at this case's first call.
    host->clearLog();
    // With the allocation registration failing there is no mapped buffer to use, and a large
    // stream falls back to request bytes.
    if (c.mappedUnavailable)
      host->failOperation(kOrqFrameRegisterAllocation, {DXGI_ERROR_UNSUPPORTED, {}, 1});
    std::uint64_t recording = 0;
    ASSERT_EQ(transport->publishRecording(stream, recording), S_OK) << c.name;
    EXPECT_EQ(host->recordingBytes(recording), bytesOf(stream)) << c.name;
    const auto calls = publication();
    ASSERT_EQ(calls.size(), c.operations.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].operation, c.operations[i]) << c.name << " call " << i;
      EXPECT_EQ(calls[i].request.size(), c.requestBytes[i]) << c.name << " call " << i;
    }
    // Argument 1 is 1 when the opening call is also the last one, and 0 when more calls follow.
    EXPECT_EQ(calls[0].args[1], c.operations.size() == 1 ? 1u : 0u) << c.name << ": single";
    if (std::string(c.name) == "one 5 MiB record in pieces") {
      // A record above 4 MiB is cut up: argument 5 holds its full size and argument 6 the offset
      // of the piece. The 5 MiB record goes as 4 MiB at offset 0 and 1 MiB at offset 4 MiB.
      EXPECT_EQ(calls[1].args[5], 5 * MiB);
      EXPECT_EQ(calls[1].args[6], 0u);
      EXPECT_EQ(calls[2].args[6], 4 * MiB);
    }
    if (std::string(c.name) == "above 4 MiB through a mapped buffer") {
      // The request is empty in this form; the call names a buffer in argument 2 and the byte
      // count in argument 4.
      EXPECT_NE(calls[0].args[2], 0u);
      EXPECT_EQ(calls[0].args[4], 4 * MiB + 8);
    }
    EXPECT_EQ(transport->release(recording), S_OK) << c.name;
  }
}

TEST_F(RecordingTest, FailedPublicationReleasesTheRecording) {
  CommandStream stream;
  record(stream, 3 * MiB);
  record(stream, 3 * MiB);
  // The first failure forces the two 3 MiB records into separate requests, and the second hits the
  // closing call. By then the host already holds the first part, which has to be given back.
  host->failOperation(kOrqFrameRegisterAllocation, {DXGI_ERROR_UNSUPPORTED});
  host->failOperation(0x10005, {E_OUTOFMEMORY});
  // Starts non-zero so that the check for zero below proves the failed call cleared it.
  std::uint64_t recording = 5;
  EXPECT_EQ(transport->publishRecording(stream, recording), E_OUTOFMEMORY);
  EXPECT_EQ(recording, 0u);
  EXPECT_EQ(host->calls(0x10008).size(), 1u) << "the partly published recording is released";
  // A malformed stream is refused by the host's walk.
  CommandStream broken;
  // The header claims 24 bytes but the stream holds 16, so the record would end 8 bytes past the
  // data.
  std::uint8_t* p = broken.reserveBytes(16);
  const std::uint64_t header = orq::commandHeader(0x6C, 24);
  std::memcpy(p, &header, 8);
  EXPECT_EQ(transport->publishRecording(broken, recording), E_INVALIDARG);
  orq::GpuPvTransport::InlineRecording list{0, &broken};
  std::uint64_t fence = 0;
  EXPECT_EQ(transport->executeInline(queue, &list, 1, fence), E_INVALIDARG);
  // An encoder record with the wrong size for its opcode is refused too.
  CommandStream wrong;
  // Here the header and the stream agree on 24 bytes, so the refusal comes from the opcode's
  // expected size and not from running off the end.
  std::uint8_t* q = wrong.reserveBytes(24);
  std::memset(q, 0, 24);
  const std::uint64_t pipelineHeader = orq::commandHeader(0x6C, 24);
  std::memcpy(q, &pipelineHeader, 8);
  EXPECT_EQ(transport->publishRecording(wrong, recording), E_INVALIDARG);
}

TEST_F(RecordingTest, PublishedAndInlineExecutionCarryTheRecordedBytes) {
  CommandStream draws, more;
  typicalDraws(draws, 100);
  typicalDraws(more, 3);
  publishAndRun(draws);

  std::uint64_t published = 0, fence = 0;
  ASSERT_EQ(transport->publishRecording(more, published), S_OK);
  CommandStream empty;
  // An entry has either a stream and handle zero, or a published handle and no stream. An empty
  // stream still counts as an entry and shows up as an empty execution.
  const orq::GpuPvTransport::InlineRecording lists[3] = {{0, &draws}, {published, nullptr}, {0, &empty}};
  ASSERT_EQ(transport->executeInline(queue, lists, 3, fence), S_OK);
  const auto call = last(0x10006);
  EXPECT_EQ(call.args[0], queue);
  EXPECT_EQ(call.args[1], 3u);
  EXPECT_EQ(call.args[2], 1u);
  // Three 16-byte entry headers make 48 bytes, followed by the bytes of the inline streams. The
  // published recording adds nothing beyond its header.
  EXPECT_EQ(call.request.size(), 48 + draws.usedBytes());
  const auto executed = host->executedStreams();
  ASSERT_GE(executed.size(), 3u);
  // Counted from the back, because the run in publishAndRun already left a stream in the list.
  EXPECT_EQ(executed[executed.size() - 3], bytesOf(draws));
  EXPECT_EQ(executed[executed.size() - 2], bytesOf(more));
  EXPECT_TRUE(executed.back().empty());
  EXPECT_EQ(transport->release(published), S_OK);
}

TEST_F(RecordingTest, InlineLimit) {
  CommandStream a, b;
  record(a, 2 * MiB);
  record(b, 2 * MiB - 32);  // two 16-byte headers fill 4 MiB exactly
  orq::GpuPvTransport::InlineRecording lists[2] = {{0, &a}, {0, &b}};
  std::uint64_t fence = 0;
  EXPECT_EQ(transport->executeInline(queue, lists, 2, fence), S_OK);
  EXPECT_EQ(last(0x10006).request.size(), 4 * MiB);
  // The entries point at the streams, so the same list now comes to 4 MiB + 8. The answer is
  // S_FALSE, which is a success code: a caller testing just for failure would miss that nothing
  // was executed.
  record(b, 8);
  host->clearLog();
  EXPECT_EQ(transport->executeInline(queue, lists, 2, fence), S_FALSE);
  EXPECT_EQ(fence, 0u);
  EXPECT_TRUE(host->calls(0x10006).empty());
}

TEST_F(RecordingTest, CompletionFromTheSharedRecord) {
  CommandStream draws;
  typicalDraws(draws, 1);
  orq::GpuPvTransport::InlineRecording list{0, &draws};
  std::uint64_t fence = 0, done = 0;
  ASSERT_EQ(transport->executeInline(queue, &list, 1, fence), S_OK);
  ASSERT_EQ(transport->executeInline(queue, &list, 1, fence), S_OK);
  EXPECT_EQ(fence, 2u);
  host->clearLog();
  EXPECT_EQ(transport->queryCompletion(queue, done, completion, 2), S_OK);
  EXPECT_EQ(done, 2u);
  EXPECT_TRUE(host->calls(0x10007).empty()) << "a reached target needs no host call";
  // Fence 3 was not submitted, so the shared record can't satisfy the target and the host is asked
  // once. The query still succeeds.
  EXPECT_EQ(transport->queryCompletion(queue, done, completion, 3), S_OK);
  EXPECT_EQ(host->calls(0x10007).size(), 1u);
  // An empty buffer offers no shared record to read, yet the completed value is still reported.
  EXPECT_EQ(transport->queryCompletion(queue, done, orq::MappedBuffer{}, 1), S_OK);
  EXPECT_EQ(done, 2u);

  host->loseDeviceAtCall(0);
  EXPECT_EQ(transport->executeInline(queue, &list, 1, fence), DXGI_ERROR_DEVICE_REMOVED);
  // Target 1 was reached long before, but a lost device takes precedence over the completed value.
  EXPECT_EQ(transport->queryCompletion(queue, done, completion, 1), DXGI_ERROR_DEVICE_REMOVED);
  queue = 0;  // the lost connection's objects went with its client
}

TEST_F(RecordingTest, MappedBuffersWaitForTheHost) {
  orq::GpuPvTransport& t = *transport;
  orq::MappedBuffer held{};
  ASSERT_EQ(t.createMappedBuffer(4096, held, true), S_OK);
  EXPECT_EQ(held.gpuAddress % 0x10000, 0u);
  // While the host holds its buffers, a release succeeds but the buffer stays in the pending list
  // until a later collection.
  host->holdMappedBuffers(true);
  EXPECT_EQ(t.releaseMappedBuffer(held), S_OK);
  EXPECT_EQ(held.handle, 0u) << "the caller's record is cleared either way";
  EXPECT_EQ(t.pendingRetirements(), 1u);
  host->holdMappedBuffers(false);
  bool anyFreed = false;
  EXPECT_EQ(t.collectMappedRetirements(anyFreed, nullptr), S_OK);
  EXPECT_TRUE(anyFreed);
  EXPECT_EQ(t.pendingRetirements(), 0u);

  // 500 pending buffers retire in batches of 448 and 52.
  std::vector<orq::MappedBuffer> buffers(500);
  for (auto& buffer : buffers) ASSERT_EQ(t.createMappedBuffer(64, buffer), S_OK);
  host->holdMappedBuffers(true);
  for (auto& buffer : buffers) ASSERT_EQ(t.releaseMappedBuffer(buffer), S_OK);
  EXPECT_EQ(t.pendingRetirements(), 500u);
  host->holdMappedBuffers(false);
  host->clearLog();
  EXPECT_EQ(t.collectMappedRetirements(anyFreed, nullptr), S_OK);
  const auto batches = host->calls(0x10023);
  ASSERT_EQ(batches.size(), 2u);
  // Each retired buffer takes 8 bytes in the request: 448 make 3584 bytes and the remaining 52
  // make 416.
  EXPECT_EQ(batches[0].request.size(), 448u * 8);
  EXPECT_EQ(batches[1].request.size(), 52u * 8);
  EXPECT_EQ(batches[0].args[1], 1u);
  EXPECT_EQ(t.pendingRetirements(), 0u);

  // A dedicated buffer carries its own host resource, released separately.
  orq::MappedBuffer dedicated{};
  ASSERT_EQ(t.createMappedBuffer(100000, dedicated, true, true), S_OK);
  EXPECT_NE(dedicated.resource, 0u);
  // A dedicated buffer is not cut from a shared arena, so its arena pointer is null.
  EXPECT_EQ(dedicated.shared.arena, nullptr);
  EXPECT_EQ(t.releaseMappedBuffer(dedicated), S_OK);
}

TEST_F(RecordingTest, LargeStateObjectsTravelInAMappedBuffer) {
  // One byte above 4 MiB, the smallest size that no longer travels in the request. The blob of
  // exactly 0x400000 bytes below still does.
  const std::vector<std::uint8_t> blob = orq::test::stateDescription(0x400001);
  std::uint64_t stateObject = 0;
  ASSERT_EQ(transport->createStateObject(blob.data(), std::uint32_t(blob.size()), stateObject, 0), S_OK);
  const auto call = last(0x10029);
  EXPECT_TRUE(call.request.empty());
  EXPECT_NE(call.args[2], 0u);
  EXPECT_EQ(call.args[4], blob.size());
  EXPECT_EQ(transport->release(stateObject), S_OK);
  const std::vector<std::uint8_t> inlineBlob = orq::test::stateDescription(0x400000);
  ASSERT_EQ(transport->createStateObject(inlineBlob.data(), 0x400000, stateObject, 0), S_OK);
  EXPECT_EQ(last(0x10029).request.size(), 0x400000u);
  EXPECT_EQ(transport->release(stateObject), S_OK);
}

}  // namespace
