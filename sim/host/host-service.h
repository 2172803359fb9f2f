// The simulated host GPU service behind the simulated kernel's escape: binds
// channels, serves calls in shared slices, admits and registers shared
// memory, answers every device operation with handles it tracks, reassembles
// and walks recordings, and keeps queue completion records. Switches script
// capabilities, limits, failures, device loss and broken answers; a call log
// and a live-object query let tests check wire bytes and leaks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "oracle/host-sampler-profile.h"
#include "protocol/capability-words.h"
#include "protocol/device-records.h"
#include "protocol/rpc-records.h"
#include "sim/host/host-pipelines.h"
#include "sim/host/host-resources.h"
#include "sim/host/host-state-objects.h"
#include "sim/host/host-video.h"
#include "sim/kernel/fake-kernel.h"

namespace orq::sim {

class HostService : public HostModel {
 public:
  // Capability words every transport open accepts.
  static constexpr std::uint64_t kDefaultCapabilitiesA = kRequiredCapabilitiesA;
  static constexpr std::uint64_t kDefaultCapabilitiesB = kRequiredCapabilitiesB;

  // One escape the host served.
  struct LoggedCall {
    std::uint32_t control = 0;    // control operation (20 bind, 21 call, 17, 18, 39)
    std::uint32_t operation = 0;  // frame operation of a call
    std::uint64_t channel = 0;
    std::uint64_t nonce = 0;
    std::uint64_t args[8] = {};
    std::vector<std::uint8_t> request;  // the call's request, or the surface of a surface escape
    std::int32_t result = 0;            // the HRESULT answered
  };

  // How a scripted failure is reported.
  enum class FailureChannel {
    kReply,         // HRESULT in the reply record; the call completes
    kControlClean,  // status in the control record, slice words {0, 1}
    kControlDirty,  // status in the control record, slice words {0, 0}
  };
  struct ScriptedFailure {
    HRESULT hr = E_FAIL;
    FailureChannel channel = FailureChannel::kReply;
    int times = 1;  // < 0: every call
    std::uint64_t words[8] = {};
    int after = 0;  // calls of the operation served normally before the first failure
  };

  // Breaks the next call's answer in one way.
  enum class Tamper {
    kNone,
    kControlMagic,
    kControlSequence,
    kControlChannel,
    kControlNonce,
    kControlSliceWords,
    kFrameMagic,
    kFrameAcknowledge,
    kFrameChannel,
    kFrameNonce,
    kFrameSequence,
    kPayloadOverCapacity,
  };

  HostService();
  ~HostService() override;

  // --- HostModel ---
  NTSTATUS escape(const KernelDevice& device, std::uint8_t (&data)[orq::drm::kEscapeDataBytes],
                  std::uint32_t& size) override;
  NTSTATUS allocationCreated(SharedAllocation& allocation) override;
  void allocationDestroyed(const SharedAllocation& allocation) override;

  // --- switches (safe to set between calls) ---
  void setCapabilities(std::uint64_t a, std::uint64_t b);
  void setHostLimits(std::uint64_t limit, std::uint64_t floor, std::uint64_t option);
  // What the host's sampler does itself (HostSamplerProfile::host() unless
  // set): sampler creation answers the flags word of that profile.
  void setSamplerProfile(const oracle::HostSamplerProfile& profile);
  void setFeatureWord(std::uint64_t features);
  // The channel later binds hand out (a new value models a restarted host).
  void setChannel(std::uint64_t channel);
  void failOperation(std::uint32_t operation, ScriptedFailure failure);
  // Forgets every scripted operation failure not yet used up.
  void clearFailures();
  // Control escapes (17 admit, 20 bind, ...) answer this status.
  void failControl(std::uint32_t control, HRESULT hr, int times = 1);
  // The device is lost once this many device calls have been served.
  void loseDeviceAtCall(std::uint64_t n);
  void tamperNextCall(Tamper tamper);
  // While on, every mapped buffer asked back stays in use (answer 0).
  void holdMappedBuffers(bool on);
  void setStartShift(std::uint32_t shift);
  void setLogging(bool on);
  // Root-signature features granted of those a driver asks for.
  void grantRootFeatures(std::uint32_t mask);
  // Answers the next call of `operation` with these result words.
  void answerWords(std::uint32_t operation, const std::uint64_t (&words)[8]);
  // The codecs the host serves from now on: every codec query is answered
  // from this table (a host that has not been scripted accepts every query).
  void scriptVideoCodecs(std::vector<VideoCodecAnswer> codecs);

  // --- inspection ---
  std::vector<LoggedCall> log() const;
  std::vector<LoggedCall> calls(std::uint32_t operation) const;
  void clearLog();
  // Host objects still alive (handles not released, registrations, mapped
  // buffers, admitted surfaces), one line each; empty when nothing leaked.
  std::vector<std::string> liveObjects() const;
  // As liveObjects, without host devices and the registrations of pool
  // arenas: what a test that released everything it made must not see.
  std::vector<std::string> leakedObjects() const;
  // Wire rules the driver broke, one line each.
  std::vector<std::string> violations() const;
  // The violations so far, forgotten: for a test that breaks a rule on purpose.
  std::vector<std::string> takeViolations();
  std::uint64_t deviceCalls() const;
  // One execution the host ran: its queue, the completion value it
  // returned and the bytes of every executed stream in order (decoded with
  // decodeCommandStream).
  struct Submission {
    std::uint64_t queue = 0;
    std::uint64_t completion = 0;
    std::vector<std::vector<std::uint8_t>> streams;
  };

  // The bytes of a finished recording, of every executed stream in order,
  // and the executions (while logging is on).
  std::vector<std::uint8_t> recordingBytes(std::uint64_t recording) const;
  std::vector<std::vector<std::uint8_t>> executedStreams() const;
  std::vector<Submission> submissions() const;
  std::uint64_t clientCount() const;
  // A root signature as the host read its blob, and every graphics-pipeline
  // description the host accepted, in order.
  std::optional<HostRootSignature> rootSignature(std::uint64_t handle) const;
  std::vector<GraphicsPipelineDescription> graphicsPipelines() const;
  // A live state object's description as the host decoded it.
  std::optional<HostStateDescription> stateObject(std::uint64_t handle) const;
  // Executable name and process id of the host device that handle names.
  std::string deviceExecutable(std::uint64_t device) const;
  // The heaps, resources, views, samplers and descriptor heaps the host holds.
  HostResourceState resourceState() const;

 public:
  // The service's state; only its own sources see the definition.
  struct State;

 protected:
  // Answers a call escape that changes nothing on the host, while nothing
  // is scripted or logged, with the caller holding the service's lock
  // shared (or, to measure what the host's work costs without it, none);
  // false when the call needs the exclusive way.
  bool serveQuietCall(std::uint8_t* data, std::uint32_t size);

 private:
  NTSTATUS serveBind(std::uint8_t* data, std::uint32_t& size);
  NTSTATUS serveCall(std::uint8_t* data, std::uint32_t& size);
  NTSTATUS serveSurface(std::uint8_t* data, std::uint32_t& size);
  std::unique_ptr<State> state_;
  mutable std::shared_mutex mutex_;
};

// Installs a fresh host service behind a reset simulated kernel and returns it.
std::shared_ptr<HostService> installHostService();

}  // namespace orq::sim
