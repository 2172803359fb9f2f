// The simulated host's model of heaps, resources, views and samplers: what
// each creating call hands out, where placed objects sit in their heaps, the
// descriptor heaps registered with their published typed views, and the
// residency, offer and tile-mapping state, so that tests can check what the
// driver made and that nothing outlives its release.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "oracle/host-sampler-profile.h"
#include "protocol/device-records.h"
#include "protocol/rpc-records.h"

namespace orq::sim {

// The host's table of handles, as the model uses it.
class ObjectTable {
 public:
  // A mapped buffer's memory as the host registered it.
  struct RegionInfo {
    std::uint64_t size = 0;
    std::uint64_t gpuAddress = 0;
  };

  virtual std::uint64_t make(std::uint32_t kind, std::uint64_t owner, std::uint64_t device) = 0;
  // kind 0: any kind.
  virtual bool owns(std::uint64_t handle, std::uint64_t owner, std::uint32_t kind) const = 0;
  virtual bool exists(std::uint64_t handle, std::uint32_t kind) const = 0;
  virtual std::uint64_t deviceOf(std::uint64_t handle) const = 0;
  virtual bool region(std::uint64_t handle, std::uint64_t owner, RegionInfo& out) const = 0;
  // A texture surface the host admitted and saw allocated, as it was completed.
  virtual bool allocatedSurface(const OrqStandardSurface& surface) const = 0;
  virtual void violation(std::string what) = 0;

 protected:
  ~ObjectTable() = default;
};

// One heap, resource or imported object the model knows.
struct HostResource {
  std::uint32_t operation = 0;  // the creating operation
  std::uint64_t device = 0;
  std::uint64_t container = 0;  // heap, region or buffer it was placed in; 0 when committed
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t gpuAddress = 0;
  std::uint32_t tiles = 0;  // sparse resources
  bool heap = false;        // may hold placed objects
  TextureDescription description = {};
};

struct HostView {
  std::uint64_t device = 0;
  ViewDescription description = {};
};

struct HostSampler {
  std::uint64_t device = 0;
  std::uint32_t kind = 0;
  D3D12_SAMPLER_DESC description = {};
};

// A shader-visible descriptor heap the driver registered, with the typed
// views published into its slots.
struct DescriptorHeapRegistration {
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;
  std::uint32_t metadataStride = 0;
  bool samplerAlternateArea = false;
  bool countsPointReduction = false;
  bool hasUnclampedViews = false;
  bool separateSparseBuffer = false;
  bool shaderVisibleMetadata = false;
  std::uint64_t sparseBuffer = 0;
  std::map<std::uint32_t, ViewDescription> published;
};

// Everything the model keeps, as tests read it.
struct HostResourceState {
  std::map<std::uint64_t, HostResource> resources;
  std::map<std::uint64_t, HostView> views;  // by view serial
  std::map<std::uint64_t, HostSampler> samplers;
  std::map<std::uint64_t, DescriptorHeapRegistration> descriptorHeaps;  // by mapped-buffer handle
  std::set<std::uint64_t> evicted;
  std::set<std::uint64_t> offered;
  std::set<std::uint64_t> released;  // handles let go, never handed out again
  std::uint64_t publications = 0;    // typed-view payloads accepted
};

class ResourceModel {
 public:
  // Serves one device or frame operation about heaps, resources, views,
  // samplers, residency or tiles; false when it is none of those.
  bool serve(ObjectTable& table, std::uint64_t client, std::uint32_t operation, const std::uint64_t* args,
             const std::uint8_t* request, std::uint32_t length, OrqD3DReply& reply, HRESULT& hr);
  // A native heap imported from its surface (control operation 39).
  HRESULT importNativeHeap(ObjectTable& table, std::uint64_t client, const OrqStandardSurface& surface,
                           std::uint64_t& heap);
  // A handle left the host: released by name (direct), or with its device
  // or client.
  void forget(ObjectTable& table, std::uint64_t handle, bool direct);
  // Views and samplers still held, one line each.
  std::vector<std::string> liveObjects() const;
  const HostResourceState& state() const { return state_; }
  // What the host's sampler does itself, which its sampler creation answers
  // as the sampler's flags word.
  void setSamplerProfile(const oracle::HostSamplerProfile& profile) { samplerProfile_ = profile; }

 private:
  bool importSurface(ObjectTable& table, std::uint64_t client, const std::uint64_t* args,
                     const std::uint8_t* request, std::uint32_t length, OrqD3DReply& reply, HRESULT& hr);
  void recordResource(std::uint64_t handle, const HostResource& resource);
  HRESULT placeIn(ObjectTable& table, std::uint64_t client, std::uint64_t container, std::uint64_t offset,
                  std::uint64_t size, std::uint64_t& gpuBase);
  bool liveResource(ObjectTable& table, std::uint64_t client, std::uint64_t id) const;
  HRESULT publish(ObjectTable& table, std::uint64_t client, const std::uint8_t* request,
                  std::uint32_t length);

  HostResourceState state_;
  std::map<std::uint64_t, std::uint32_t> placed_;                   // container -> objects placed in it
  std::map<std::uint64_t, std::vector<std::uint64_t>> viewsOf_;     // resource -> view serials
  std::map<std::uint64_t, std::vector<std::uint64_t>> samplersOf_;  // device -> sampler serials
  std::uint64_t nextView_ = 1;
  std::uint64_t nextSampler_ = 1;
  oracle::HostSamplerProfile samplerProfile_ = oracle::HostSamplerProfile::host();
};

// The bytes a texture of this description occupies, as the model measures
// it for allocation answers and placement checks; false when the size does
// not fit 64 bits.
bool hostTextureBytes(const TextureDescription& description, std::uint64_t& bytes);

}  // namespace orq::sim
