// A CPU Vulkan implementation as an execution oracle for HLSL: glslang
// compiles the text to SPIR-V, the runner links the stages by semantic,
// moves every descriptor into one set, runs compute or a draw without a
// window or render pass object, captures the last pre-raster stage's
// outputs with transform feedback and reads every buffer back.
//
// The instance and device are created once per process (about 50 ms) and
// kept; shared() names why when the machine has no CPU device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq::oracle {

enum class VulkanStage : std::uint8_t {
  Vertex,
  Geometry,
  Fragment,
  Compute
};

/// The descriptor set glslang gives an HLSL register space: it keeps only
/// the low seven bits (space -12 arrives as set 116).
constexpr std::uint32_t glslangSet(std::int64_t space) {
  return std::uint32_t(space) & 0x7F;
}

/// A stage's HLSL compiled by glslangValidator, entry point "main", without
/// optimisation (which would fuse a*b+c that HLSL leaves unfused).
struct SpirvProgram {
  VulkanStage stage = VulkanStage::Vertex;
  std::vector<std::uint32_t> words;
};

/// The HLSL of a vertex stage whose outputs are `members` ("type name :
/// SEMANTIC", the types float or uint scalars and vectors), each read from
/// one float4 of its vertex's values (member k of vertex v at v * members +
/// k) in a StructuredBuffer<float4> at register t0 of `space`; uint members
/// take the float4's bits.
std::string bufferFedVertexStage(const std::vector<std::string>& members, std::int64_t space);

/// False with glslang's or spirv-val's messages in `log` when the text does
/// not compile to a module the validator accepts.
bool compileHlslToSpirv(std::string_view hlsl, VulkanStage stage, SpirvProgram& out, std::string& log);

/// A buffer bound where the shader declares (set, binding): its contents
/// before the run, and after it once the run has succeeded. The kind
/// (storage or constant buffer) is the shader's.
struct VulkanBuffer {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  std::vector<std::uint8_t> data;
};

/// A sampled texture bound where the shader declares it (set, binding), 2D
/// or a cube:
/// `layers` slices of `mips` levels, its texels tightly packed mip by mip
/// and, within a mip, slice by slice.
struct VulkanImage {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  std::uint32_t format = 0;  // VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32_SFLOAT or VK_FORMAT_D32_SFLOAT
  std::uint32_t width = 1, height = 1, layers = 1, mips = 1;
  bool arrayed = false;  // the shader declares an array texture
  bool cube = false;     // six square slices, the faces in +X, -X, +Y, -Y, +Z, -Z order
  std::vector<std::uint8_t> texels;
};

/// A sampler bound where the shader declares it, made from a D3D12 sampler
/// description: point and linear filters, the five address modes, float
/// border colours, comparison and min/max reduction. Anisotropy, integer
/// borders and unnormalized coordinates are refused.
struct VulkanSampler {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  D3D12_SAMPLER_DESC2 description{};
};

/// What the shader samples, beside its buffers.
struct VulkanTextures {
  std::vector<VulkanImage> images;
  std::vector<VulkanSampler> samplers;
};

/// What the device's samplers can do beyond the core ones.
struct VulkanSamplerSupport {
  bool anyBorderColour = false;  // otherwise transparent black, opaque black and opaque white only
  bool minMaxReduction = false;  // on VK_FORMAT_R32_SFLOAT images
};

/// One captured output of a vertex: where it sits in its stream's records.
struct CapturedOutput {
  std::string semantic;  // upper case; "SV_POSITION" for the position
  std::uint32_t stream = 0;
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
};

/// What transform feedback wrote: each stream's vertex records.
struct Capture {
  std::vector<CapturedOutput> outputs;
  std::vector<std::uint32_t> strides;                  // by stream
  std::vector<std::vector<std::uint8_t>> records;      // by stream, whole vertices only
  std::uint32_t vertices(std::uint32_t stream) const;  // records in `stream`
  const CapturedOutput* output(std::string_view semantic) const;
  /// Component `component` of `semantic` in vertex `vertex` of its stream,
  /// as 32 bits; 0 for what is not there.
  std::uint32_t word(std::string_view semantic, std::uint32_t vertex, std::uint32_t component = 0) const;
  float real(std::string_view semantic, std::uint32_t vertex, std::uint32_t component = 0) const;
};

/// A vertex input read from the draw's vertex data: the input of the
/// vertex program with `semantic` (upper case) at `offset` in each record.
struct VertexAttribute {
  std::string semantic;
  std::uint32_t format = 0;  // a VkFormat
  std::uint32_t offset = 0;
};

struct DrawRequest {
  const SpirvProgram* vertex = nullptr;    // required
  const SpirvProgram* geometry = nullptr;  // optional
  const SpirvProgram* fragment = nullptr;  // optional; without it nothing is rasterized
  std::uint32_t topology = 3;              // a VkPrimitiveTopology (3: triangle list)
  std::uint32_t vertexCount = 0;
  std::uint32_t instanceCount = 1;
  std::uint32_t width = 1;  // the viewport and render area when rasterizing
  std::uint32_t height = 1;
  std::vector<VertexAttribute> attributes;  // the vertex inputs beyond system values
  const std::vector<std::uint8_t>* vertexData = nullptr;
  std::uint32_t vertexStride = 0;
  bool capture = false;               // capture the last pre-raster stage's outputs
  std::uint32_t captureVertices = 0;  // room in each stream's capture buffer
};

class VulkanRunner {
 public:
  /// The process's runner on its CPU device, or null with `why` when there
  /// is no loader, no CPU device or it lacks what the runner needs.
  static VulkanRunner* shared(std::string& why);

  /// Runs a compute program over `groups`; the buffers are read back.
  bool dispatch(const SpirvProgram& compute, std::uint32_t groupsX, std::uint32_t groupsY,
                std::uint32_t groupsZ, std::vector<VulkanBuffer>& buffers, std::string& why);
  /// The same, with textures and samplers bound too.
  bool dispatch(const SpirvProgram& compute, std::uint32_t groupsX, std::uint32_t groupsY,
                std::uint32_t groupsZ, std::vector<VulkanBuffer>& buffers, const VulkanTextures& textures,
                std::string& why);
  VulkanSamplerSupport samplerSupport() const;
  /// Runs one draw; the buffers are read back and, with `request.capture`,
  /// the capture filled. Strips are captured as the lists of primitives
  /// they make (a strip of four vertices as six).
  bool draw(const DrawRequest& request, std::vector<VulkanBuffer>& buffers, Capture* capture,
            std::string& why);

  struct State;
  explicit VulkanRunner(std::unique_ptr<State> state);
  ~VulkanRunner();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orq::oracle
