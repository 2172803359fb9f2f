// The host's side of root signatures, shader objects and pipelines: every
// request is read as the host would read it, checked against the wire rules,
// and answered with handles from the host's object table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/device-records.h"

namespace orq::sim {

// The host's object table, as the pipeline model uses it on behalf of the
// calling client.
class HostObjects {
 public:
  virtual std::uint64_t make(DeviceOperation maker, std::uint64_t device) = 0;
  virtual bool owns(std::uint64_t handle, DeviceOperation maker) const = 0;
  virtual void violation(std::string what) = 0;

 protected:
  ~HostObjects() = default;
};

// A root signature as the host read its blob.
struct HostRootSignature {
  struct Parameter {
    std::uint32_t type, visibility, firstRange, rangeCount, shaderRegister, registerSpace, valueCount,
        descriptorFlags;
  };
  struct Range {
    std::uint32_t type, count, baseRegister, registerSpace, flags, offset;
  };
  std::uint32_t flags = 0;
  std::vector<Parameter> parameters;
  std::vector<Range> ranges;
  std::vector<std::vector<std::uint32_t>> samplers;  // thirteen words each
  std::vector<std::uint32_t> samplerFlags;           // empty when the blob has none
};

// Reads a root-signature blob; false with the reason for one the host
// refuses.
bool readHostRootSignature(const std::uint8_t* blob, std::uint32_t length, HostRootSignature& out,
                           std::string& why);

class PipelineModel {
 public:
  // True for the operations this model answers.
  static bool serves(DeviceOperation op);
  HRESULT serve(HostObjects& objects, DeviceOperation op, const std::uint64_t* args,
                const std::uint8_t* request, std::uint32_t length, std::uint64_t (&words)[8]);

  // Root-signature features the host grants of those asked for.
  std::uint32_t grantedRootFeatures = 0xFFFFFFFF;
  // Every root signature and graphics-pipeline description accepted, by
  // handle and in order.
  std::map<std::uint64_t, HostRootSignature> rootSignatures;
  std::vector<GraphicsPipelineDescription> graphicsPipelines;

 private:
  HRESULT graphicsPipeline(HostObjects& objects, const std::uint64_t* args, const std::uint8_t* request,
                           std::uint32_t length, std::uint64_t (&words)[8]);
};

}  // namespace orq::sim
