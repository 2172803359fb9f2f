// Video through the fault sweep: the decode probe on first use, decoders,
// decoder heaps, processors, encoders and encoder heaps, the first decode
// and encode against a heap (which open its codec session) and the release
// of a heap's session, each run once per host call and driver allocation it
// makes, with that one failing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver/ddi/ddi-entry.h"
#include "platform/ddi/dxva-records.h"
#include "tests/ddi/failing-allocator.h"
#include "tests/ddi/fault-sweep.h"
#include "tests/ddi/video-fixture.h"

namespace orq::ddi::test {
namespace {

using orq::test::Fault;
using orq::test::FaultForm;
using orq::test::UncountedAllocations;

class VideoSweepTest : public VideoTest {
 protected:
  orq::test::SweepCounts sweep(std::function<void()> prepare, std::function<HRESULT()> act,
                               std::function<HRESULT(const Fault&)> answer = nullptr, bool releases = false,
                               std::function<std::uint64_t()> heapSession = nullptr) {
    orq::test::SweepScenario scenario;
    scenario.begin = [this, prepare, heapSession] {
      freshWorld();
      prepare();
      orq::test::SweepWorld world{host.get(), harness.get()};
      // A session a heap opened stays the heap's, released with it, even
      // when the frame that opened it fails afterwards.
      if (heapSession)
        world.hostObjects = [this, heapSession] {
          std::vector<std::string> objects = host->leakedObjects();
          const std::uint64_t session = heapSession();
          std::erase_if(objects,
                        [&](const std::string& o) { return session && o.starts_with(sessionName(session)); });
          return objects;
        };
      return world;
    };
    scenario.act = std::move(act);
    scenario.end = [this](bool) { destroyTracked(); };
    scenario.answer = std::move(answer);
    scenario.releases = releases;
    return orq::test::runFaultSweep(scenario);
  }

  // A fresh host serving every codec and a device on it; the last run's
  // world stays readable until here.
  void freshWorld() {
    stop();
    host = std::make_shared<sim::HostService>();
    sim.reset();
    sim.setHostModel(host);
    startVideo(fullHost());
  }

  static std::string sessionName(std::uint64_t handle) {
    char name[64];
    std::snprintf(name, sizeof name, "object 0x%llx of ", static_cast<unsigned long long>(handle));
    return name;
  }

  // The once-per-device probe, outside the entry under test.
  void probe() {
    D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT count = {};
    ASSERT_EQ(caps(10, count), S_OK);
    ASSERT_GT(count.ProfileCount, 0u);
  }

  // A creation through the installed entry, the object's memory the
  // runtime's; what it made is destroyed at the end of the run.
  template <auto Create, auto Destroy, class Object>
  HRESULT made(SIZE_T size, const void* args, Object** out = nullptr) {
    void* memory = nullptr;
    {
      const UncountedAllocations runtime;
      memory = harness->allocateObject(size);
    }
    const HRESULT hr = entry<Create>(&device(), args, memory);
    const UncountedAllocations runtime;
    if (SUCCEEDED(hr)) {
      auto* object = track<Object>(memory, [this](Object* o) { entry<Destroy>(&device(), o); });
      if (out) *out = object;
    }
    return hr;
  }

  // A list open for recording, made outside the entry.
  CommandList* openList() {
    const UncountedAllocations runtime;
    return list();
  }

  HRESULT latched(CommandList* l) {
    const UncountedAllocations runtime;
    return l->latchedResult;
  }

  const CreateVideoDecoderArgs decoderArgs = {0, configuration(0), nullptr};
  const CreateVideoDecoderHeapArgs decoderHeapArgs = {
      {0, configuration(0), kSide, kSide, DXGI_FORMAT_NV12, {0, 0}, 0, 0}, nullptr};
  const EncoderDescriptions encoding{};

  HRESULT makeDecoder(VideoDecoderObject** out = nullptr) {
    return made<&createDecoder, &destroyDecoder>(decoderSize(&device(), &decoderArgs), &decoderArgs, out);
  }
  HRESULT makeDecoderHeap(VideoDecodeHeapObject** out = nullptr) {
    return made<&createDecoderHeap, &destroyDecoderHeap>(decoderHeapSize(&device(), &decoderHeapArgs),
                                                         &decoderHeapArgs, out);
  }
  HRESULT makeEncoder(VideoEncoder** out = nullptr) {
    return made<&createEncoder, &destroyEncoder>(encoderSize(&device(), &encoding.encoder), &encoding.encoder,
                                                 out);
  }
  HRESULT makeEncoderHeap(EncoderHeapObject** out = nullptr) {
    return made<&createEncoderHeap, &destroyEncoderHeap>(encoderHeapSize(&device(), &encoding.heap),
                                                         &encoding.heap, out);
  }

  // One H.264 frame decoded into a texture of the heap's size.
  struct DecodeInputs {
    DxvaPicParamsH264 pp = {};
    DxvaQmatrixH264 qm = {};
    DxvaSliceShort slice = {0, 64, 0};
    VideoDecodeInputArgs in = {};
    VideoDecodeOutputArgs out = {};
  };
  void decodeInputs(DecodeInputs& d, VideoDecodeHeapObject* heap) {
    d.pp.wFrameWidthInMbsMinus1 = d.pp.wFrameHeightInMbsMinus1 = kSide / 16 - 1;
    d.pp.wBitFields = std::uint16_t((1 << kH264ChromaFormatShift) | kH264FrameMbsOnly);
    d.in.numFrameArguments = 3;
    d.in.frameArguments[0] = {kDecodePictureParameters, sizeof d.pp, &d.pp};
    d.in.frameArguments[1] = {kDecodeInverseQuantizationMatrix, sizeof d.qm, &d.qm};
    d.in.frameArguments[2] = {kDecodeSliceControl, sizeof d.slice, &d.slice};
    d.in.compressedBitstream = {buffer(0x1000), 0, 0x100};
    d.in.decoderHeap = heap;
    d.out = {surface(103, kSide, kSide), 0, {}, {}};
  }
};

// A refused host query or a lost device leaves the profile unserved.
HRESULT unsupportedByTheHost(const Fault& fault) {
  if (fault.form == FaultForm::kHostStatus || fault.form == FaultForm::kDeviceLoss)
    return DXGI_ERROR_UNSUPPORTED;
  return orq::test::defaultFaultAnswer(fault);
}

// The probe asks for every profile in turn: a refusal past the first
// query (H.264's) leaves another profile unserved.
HRESULT probedH264(const Fault& fault) {
  if ((fault.form == FaultForm::kHostStatus || fault.form == FaultForm::kDeviceLoss) && fault.index > 0)
    return S_OK;
  return unsupportedByTheHost(fault);
}

// The encoder asks nothing of the host itself; a refusal in its caps probe
// only narrows what the host is asked later, and a device lost at its
// first query serves no encoding.
HRESULT probedEncoder(const Fault& fault) {
  if (fault.form == FaultForm::kHostStatus || (fault.form == FaultForm::kDeviceLoss && fault.index > 0))
    return S_OK;
  return unsupportedByTheHost(fault);
}

TEST_F(VideoSweepTest, DecodersHeapsAndProcessors) {
  {
    SCOPED_TRACE("decoder with the probe");
    const auto counts = sweep([] {}, [this] { return makeDecoder(); }, probedH264);
    EXPECT_GT(counts.hostCalls, 0u) << "the probe";
  }
  {
    SCOPED_TRACE("decoder");
    sweep([this] { probe(); }, [this] { return makeDecoder(); }, unsupportedByTheHost);
  }
  {
    SCOPED_TRACE("decoder heap");
    const auto counts =
        sweep([this] { probe(); }, [this] { return makeDecoderHeap(); }, unsupportedByTheHost);
    EXPECT_GT(counts.hostCalls, 0u) << "the support query";
  }
  SCOPED_TRACE("processor");
  // A conversion to RGB, which the host's capability word allows.
  const ProcessorDescription processor(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  sweep([this] { probe(); },
        [&] {
          return made<&createProcessor, &destroyProcessor, VideoProcessor>(
              processorSize(&device(), &processor.args), &processor.args);
        },
        unsupportedByTheHost);
}

// Running out of memory in the probe fails the entry with it and leaves
// the probe to run again, rather than the device serving no profile.
TEST_F(VideoSweepTest, AProbeThatRunsOutOfMemoryRunsAgain) {
  for (std::uint64_t at = 0;; ++at) {
    SCOPED_TRACE(at);
    freshWorld();
    orq::test::failAllocationAfter(at);
    const HRESULT hr = makeDecoder();
    orq::test::failAllocationAfter(orq::test::kNeverFail);
    if (hr == S_OK) break;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(makeDecoder(), S_OK) << "the probe runs again";
  }
}

TEST_F(VideoSweepTest, EncodersAndEncoderHeaps) {
  {
    SCOPED_TRACE("encoder");
    sweep([this] { probe(); }, [this] { return makeEncoder(); }, probedEncoder);
  }
  SCOPED_TRACE("encoder heap");
  // A refused support query answers its own status.
  const auto counts = sweep([] {}, [this] { return makeEncoderHeap(); });
  EXPECT_GT(counts.hostCalls, 0u);
}

// The first frame recorded against a heap opens its session; a refusal
// latches on the list and records nothing.
TEST_F(VideoSweepTest, TheFirstFrameOpensTheHeapsSession) {
  VideoDecoderObject* decoder = nullptr;
  VideoDecodeHeapObject* heap = nullptr;
  std::uint64_t session = 0;
  CommandList* l = nullptr;
  DecodeInputs d;
  {
    SCOPED_TRACE("decode");
    const auto counts = sweep(
        [&] {
          ASSERT_EQ(makeDecoder(&decoder), S_OK);
          ASSERT_EQ(makeDecoderHeap(&heap), S_OK);
          decodeInputs(d, heap);
          l = openList();
        },
        [&] {
          entry<&decodeFrame>(l, decoder, &d.out, &d.in);
          // Read while the heap lives: the ledger is checked after it goes.
          session = (*heap)->session;
          return latched(l);
        },
        nullptr, false, [&] { return session; });
    EXPECT_GT(counts.hostCalls, 0u) << "the session";
  }

  VideoEncoder* encoder = nullptr;
  EncoderHeapObject* encoderHeap = nullptr;
  EncodeInputs e;
  SCOPED_TRACE("encode");
  const auto counts = sweep(
      [&] {
        ASSERT_EQ(makeEncoder(&encoder), S_OK);
        ASSERT_EQ(makeEncoderHeap(&encoderHeap), S_OK);
        e.frame(surface(103, kSide, kSide), nullptr);
        e.output = {{buffer(0x10000), 0}, {surface(103, kSide, kSide), 0}, {buffer(0x1000), 0x100}};
        l = openList();
      },
      [&] {
        entry<&encodeFrame>(l, encoder, encoderHeap, &e.input, &e.output);
        session = (*encoderHeap)->session;
        return latched(l);
      },
      nullptr, false, [&] { return session; });
  EXPECT_GT(counts.hostCalls, 0u) << "the session";
}

// Releasing the last reference of a heap with a session releases the
// session; the heap goes all the same when the host refuses, and nothing
// is reported.
TEST_F(VideoSweepTest, TheLastReferenceOfAHeapReleasesItsSession) {
  VideoDecoderObject* decoder = nullptr;
  VideoDecodeHeapObject* heap = nullptr;
  DecodeInputs d;
  sweep(
      [&] {
        ASSERT_EQ(makeDecoder(&decoder), S_OK);
        ASSERT_EQ(makeDecoderHeap(&heap), S_OK);
        decodeInputs(d, heap);
        CommandList* l = list();
        decodeFrame(l, decoder, &d.out, &d.in);
        ASSERT_EQ(l->latchedResult, S_OK);
        ASSERT_NE((*heap)->session, 0u);
        destroyNow(l);
      },
      [&] {
        std::size_t before = 0;
        {
          const UncountedAllocations runtime;
          before = harness->records().size();
        }
        destroyNow(heap);
        const UncountedAllocations runtime;
        const auto records = harness->records();
        for (std::size_t i = before; i < records.size(); ++i)
          if (records[i].callback == Callback::kSetError) return records[i].result;
        return S_OK;
      },
      [](const Fault& fault) {
        return fault.form == FaultForm::kAllocation ? orq::test::defaultFaultAnswer(fault) : S_OK;
      },
      true);
}

}  // namespace
}  // namespace orq::ddi::test
