// A CPU stand-in for the GPU: a DXIL module linked to a runtime of dx.op
// functions written in IR (oracle/shader-runtime.ll) and run under the JIT
// harness over a grid of threads or a list of invocations, so that a test
// can run a shader before and after a pass and compare what it wrote.
//
// Every thread of a group, or invocation of a wave, runs as a thread of the
// process; waves have a fixed lane count. Lanes 4q to 4q + 3 of a wave are a
// quad for derivatives: a compute group of even width and height deals its
// lanes out in 2x2 quads of thread ids, any other group in flattened order. Wave operations and barriers
// that synchronise the group assume that the lanes reach them together
// (uniform control flow); lanes that have returned take no part. A barrier
// without group synchronisation only fences memory. A scalar groupshared
// word the module declares external gets zeroed storage of its own. Buffers are robust as in D3D12: a load
// outside a binding reads 0 and a store outside it is dropped (an atomic outside a texture UAV fails the run
// on a host profile without robust texture atomics). A geometry
// invocation's primitive id is its index in the run; what a mesh shader
// writes is kept in one table per dispatch. The status word of a load or sample
// is 0 when every texel it read lies in a mapped tile, 1 otherwise. An undef
// operand of a dx.op call reaches the runtime as a value it tells apart, so
// that an operand a call leaves out (a clamp, an offset) reads as absent.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oracle/reference-sampler.h"
#include "oracle/typed-format.h"

namespace orq::oracle {

/// The resource classes of DXIL, in the order of "!dx.resources".
enum class ShaderResourceClass : std::uint32_t {
  srv,
  uav,
  cbuffer,
  sampler
};

/// The register space that stands for the descriptor heaps: a binding there
/// at register i is slot i of the resource heap (the sampler heap for the
/// sampler class), which createHandleFromHeap reads.
inline constexpr std::uint32_t kDescriptorHeapSpace = 0x80000000u;

/// What a feedback map records: the least mip sampled in each region, or a
/// mask of the mips sampled there.
enum class FeedbackKind : std::uint8_t {
  minMip,
  mipRegionUsed,
};

/// Memory bound to one register of a shader, read and written in place.
struct ShaderBinding {
  ShaderResourceClass resourceClass = ShaderResourceClass::uav;
  std::uint32_t space = 0;
  std::uint32_t registerIndex = 0;
  std::vector<std::uint8_t>* bytes = nullptr;
  /// Bytes per element of typed and structured buffers; 0 takes the stride
  /// the shader declares for a structured buffer, and 16 (four 32-bit
  /// components) for a typed one.
  std::uint32_t stride = 0;
  /// A texture without a view (the legacy texel model): its width, height
  /// and depth (or array size) in texels, which its size queries and
  /// unclamped LOD queries read; it has one mip. Loads, level samples and
  /// gathers read its first layer from `bytes`: texels of four 32-bit
  /// channels in rows, point-sampled and wrapped at the edges (loads
  /// outside it read 0), texel offsets added in full.
  std::array<std::uint32_t, 3> extent{};
  /// A texture view: when it names a texture, the reference sampler answers
  /// samples, gathers, LOD queries, loads and stores of it, and `bytes` and
  /// `extent` are not read. A UAV's mip is the view's most detailed mip.
  TextureView view{};
  /// A typed buffer's element format (a DXGI_FORMAT; 0 reads elements of
  /// four 32-bit channels `stride` bytes apart).
  std::uint32_t format = 0;
  /// A tiled buffer: whether each 64 KiB tile is mapped. Loads of bytes in
  /// an unmapped tile read 0 and say so in their status; stores there are
  /// dropped.
  const std::vector<bool>* tiles = nullptr;
  /// A sampler binding's description.
  const D3D12_SAMPLER_DESC2* sampler = nullptr;
  /// A sampler-feedback map (`view` holding one texel per region, channel
  /// 0): the region's size in texels of the paired texture's mip 0.
  FeedbackKind feedback = FeedbackKind::minMip;
  std::array<std::uint32_t, 2> feedbackRegion{};
};

/// A place in a signature: element id, row and column.
struct SignatureSlot {
  std::uint32_t element = 0;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  auto operator<=>(const SignatureSlot&) const = default;
};

/// Where an invocation's view index is read from: its inputs at this slot.
inline constexpr SignatureSlot kViewIdSlot{0xFFFFFFFFu, 0, 0};
/// The host's coverage mask of a pixel invocation.
inline constexpr SignatureSlot kCoverageSlot{0xFFFFFFFEu, 0, 0};
/// The position of sample s, in pixels from the centre: the float bits at
/// row s, columns 0 (x) and 1 (y).
inline constexpr std::uint32_t kSamplePositionElement = 0xFFFFFFFDu;

// Per-sample execution and evaluation at an offset (shader-runtime.ll says
// how an input moves across the pixel).
/// The sample index of a per-sample pixel invocation.
inline constexpr SignatureSlot kSampleIndexSlot{0xFFFFFFFCu, 0, 0};
/// Where an invocation gives the gradient per pixel of interpolated input
/// `input` along x (axis 0) or y (axis 1), as float bits. Without one the
/// input reads its value wherever it is evaluated.
constexpr SignatureSlot gradientSlot(SignatureSlot input, std::uint32_t axis) {
  return {0xFFFFFFFBu - axis, input.element, 4 * input.row + input.column};
}

/// One invocation of a stage other than compute: the 32-bit values of the
/// inputs it may read, and what it wrote.
struct ShaderInvocation {
  std::map<SignatureSlot, std::uint32_t> inputs;
  std::map<SignatureSlot, std::uint32_t> outputs;
  bool discarded = false;
  /// The outputs as they stood at each emit, with the stream (geometry).
  std::vector<std::pair<std::uint32_t, std::map<SignatureSlot, std::uint32_t>>> emitted;
  // Geometry, hull and domain: stages that read a primitive's vertices or
  // a patch's control points.
  /// The inputs of each vertex of the primitive or control point of the
  /// patch; when there are any, an input read takes the vertex or control
  /// point its call names (one past the last reads 0) instead of reading
  /// `inputs`.
  std::vector<std::map<SignatureSlot, std::uint32_t>> vertices;
  /// Each cut of a strip, with the stream, as the number of vertices
  /// emitted before it (on any stream).
  std::vector<std::pair<std::uint32_t, size_t>> cuts;

  // Hull shaders.
  /// The input patch is `vertices`.
  /// The control point a control-point invocation writes.
  std::uint32_t outputControlPoint = 0;
  /// The output patch that the patch-constant phase reads.
  std::vector<std::map<SignatureSlot, std::uint32_t>> outputControlPoints;
  /// What the patch-constant phase wrote.
  std::map<SignatureSlot, std::uint32_t> patchConstants;
};

/// What the mesh shader of the last dispatch wrote, every group into the
/// same table: 32-bit values by slot and vertex or primitive index, the
/// vertex indices of each primitive, and the output counts last set.
struct MeshOutputs {
  std::map<std::pair<SignatureSlot, std::uint32_t>, std::uint32_t> vertices;
  std::map<std::pair<SignatureSlot, std::uint32_t>, std::uint32_t> primitives;
  std::map<std::uint32_t, std::array<std::uint32_t, 3>> indices;
  std::uint32_t vertexCount = 0;
  std::uint32_t primitiveCount = 0;
};

/// The level of detail of an unclamped query on a texture of that extent,
/// from the coarse derivatives of its first `coordinates` coordinates: log2
/// of the major axis of the texel-space derivative ellipse, or of the longer
/// derivative when the two are (nearly) parallel. A zero extent gives 0, no
/// footprint -infinity, an infinite derivative +infinity, a NaN one NaN.
float levelOfDetail(const std::array<std::uint32_t, 3>& extent, std::uint32_t coordinates, const float* dx,
                    const float* dy);

class JitHarness;

/// What a part of the interpreter kept in files of its own (node records)
/// adds to a shader as it loads: its host functions and globals defined in
/// the JIT, the module text rewritten where the runtime cannot define a
/// function once for every module, and runtime IR after the runtime's own.
class InterpreterExtension {
 public:
  virtual ~InterpreterExtension() = default;
  /// `module` and `runtime` hold the texts to compile; "" on success, else
  /// why the shader cannot load.
  virtual std::string prepare(JitHarness& jit, std::string& module, std::string& runtime) = 0;
};

/// Runs one loaded shader at a time.
class ShaderInterpreter {
 public:
  explicit ShaderInterpreter(std::uint32_t waveSize = 4);
  ~ShaderInterpreter();
  ShaderInterpreter(const ShaderInterpreter&) = delete;
  ShaderInterpreter& operator=(const ShaderInterpreter&) = delete;

  /// Links the module text to the runtime under a JIT of its own, replacing
  /// any shader loaded before; bindings stay. "" on success, else why not:
  /// the text does not verify, it has no entry function, or it calls a
  /// dx.op function the runtime does not define.
  std::string load(std::string_view moduleText);
  /// The extension later loads prepare with (null for none); it must
  /// outlive them.
  void extend(InterpreterExtension* extension);
  /// Binds memory to a register; a later binding of the same register wins.
  void bind(const ShaderBinding& binding);
  /// What the sampler and texture units can do: full D3D12 unless set; an
  /// operation the profile lacks fails the run.
  void setHostProfile(const HostSamplerProfile& profile);

  /// Runs every thread of groups x by y by z of a compute shader. "" on
  /// success, else why not (no shader loaded, an operation the runtime does
  /// not model).
  std::string dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z);
  /// Runs each invocation as one lane, waves of invocations in order.
  std::string run(std::vector<ShaderInvocation>& invocations);
  /// The same with a hull shader's patch-constant function, one invocation
  /// per patch (its primitive id being its place in the run). "" on
  /// success, else why not (no hull shader is loaded).
  std::string runPatchConstants(std::vector<ShaderInvocation>& invocations);

  std::uint32_t waveSize() const;
  /// The loaded compute or mesh shader's thread-group size (1, 1, 1 for
  /// others).
  std::array<std::uint32_t, 3> groupSize() const;
  /// What the last dispatch of a mesh shader wrote.
  const MeshOutputs& meshOutputs() const;

  struct State;

 private:
  std::string runInvocations(std::vector<ShaderInvocation>& invocations, void (*function)());

  std::unique_ptr<State> state_;
};

}  // namespace orq::oracle
