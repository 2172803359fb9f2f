// Pipeline state: root signatures, input layouts and fixed-function states,
// shader objects, pipelines with the captured description they share with
// pipeline libraries, their hull-shader patch variants, and the publishers
// that turn a description into a host pipeline.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/shader/shader-container.h"
#include "platform/ddi/ddi-pipeline-records.h"
#include "protocol/device-records.h"

namespace orq::ddi {

// ---- Root signatures --------------------------------------------------------

/// A root signature: its blob, the host object made from it, and the
/// host's feature word for it.
struct RootSignature {
  Device* device = nullptr;
  std::uint64_t hostHandle = 0;
  Bytes blob;
  std::uint32_t hostFeatures = 0;  // the host's feature bits for this root signature
};

// ---- Input layouts and fixed-function states ---------------------------------

/// The blocks of the pipeline description that the state objects fill, in
/// the description's own layout.
struct BlendBlock {
  std::uint32_t alphaToCoverage;
  std::uint32_t independentBlend;
  BlendTargetWire targets[8];
};
static_assert(sizeof(BlendBlock) == 328);

struct DepthStencilBlock {
  std::uint32_t depthEnable;
  std::uint32_t depthWriteMask;
  std::uint32_t depthFunction;
  std::uint32_t stencilEnable;
  std::uint32_t frontStencilEnable;
  std::uint32_t backStencilEnable;
  std::uint32_t stencilReadMask;
  std::uint32_t stencilWriteMask;
  std::uint32_t depthBoundsTest;
  std::uint32_t frontStencilOps[4];
  std::uint32_t backStencilOps[4];
};
static_assert(sizeof(DepthStencilBlock) == 68);

struct RasterizerBlock {
  std::uint32_t fillMode;
  std::uint32_t cullMode;
  std::uint32_t frontCounterClockwise;
  std::uint32_t depthBias;
  float depthBiasClamp;
  float slopeScaledDepthBias;
  std::uint32_t depthClip;
  std::uint32_t carried;
  std::uint32_t lineMode;
  std::uint32_t antialiasedLines;
  std::uint32_t forcedSampleCount;
  std::uint32_t conservativeMode;
};
static_assert(sizeof(RasterizerBlock) == 48);

inline constexpr std::uint32_t kMaxInputElements = 32;

struct InputLayout {
  Device* device = nullptr;
  std::uint32_t count = 0;
  InputElementWire elements[kMaxInputElements] = {};
};

struct BlendState {
  Device* device = nullptr;
  BlendBlock block = {};
};

struct DepthStencilState {
  Device* device = nullptr;
  DepthStencilBlock block = {};
};

struct RasterizerState {
  Device* device = nullptr;
  RasterizerBlock block = {};
  std::uint8_t depthBiasIsFloat = 0;
};

/// Encodes the two stencil masks of a face pair the way the description
/// stores them: the front mask alone when both agree, else front | back << 8
/// | 0x10000.
constexpr std::uint32_t encodeStencilMask(std::uint32_t front, std::uint32_t back) {
  return front == back ? front : front | back << 8 | 0x10000;
}

/// Fills an input layout from elements; false when there are too many.
bool fillInputLayout(InputLayout& layout, const InputElementWire* elements, std::uint32_t count);
void fillBlendState(BlendState& state, const BlendDescription& description);

// ---- Shaders ----------------------------------------------------------------

inline constexpr std::uint32_t kMaxSignatureEntries = 128;
inline constexpr std::uint32_t kMaxStreamOutputEntries = 31;
inline constexpr std::uint32_t kMaxStreamOutputStrides = 4;
inline constexpr std::uint32_t kNoRasterizedStream = 0xFFFFFFFF;

/// The driver's shader object: the container shader ingress kept, the
/// output signature and, for stream-output geometry shaders, the
/// declaration.
struct Shader {
  Device* device = nullptr;
  ShaderStage stage = ShaderStage::Vertex;
  std::uint32_t signatureCount = 0;
  ShaderOutputWire signature[kMaxSignatureEntries] = {};
  StreamOutputWire streamOutput = {};
  std::uint8_t streamOutputOnly = 0;  // a stream-output shader created without code
  Bytes dxil;
};
inline constexpr SIZE_T kShaderBytes = 4672;
static_assert(fillsRuntimeSize<Shader>(kShaderBytes));

/// Checks a stream-output declaration and packs it; false for any entry,
/// stride or stream out of range.
bool packStreamOutput(const StreamOutputDeclarationEntry* entries, std::uint32_t entryCount,
                      const UINT* strides, std::uint32_t strideCount, std::uint32_t rasterizedStream,
                      StreamOutputWire& out);

// ---- Pipelines --------------------------------------------------------------

inline constexpr std::uint32_t kStageSlots = kShaderStageCount;

/// A shader as a pipeline captured it.
struct CachedShader {
  std::uint8_t present = 0;
  std::uint8_t streamOutputOnly = 0;
  std::uint32_t signatureCount = 0;
  ShaderOutputWire signature[kMaxSignatureEntries] = {};
  StreamOutputWire streamOutput = {};
  Bytes dxil;
};

enum class PipelineKind : std::uint8_t {
  kGraphics = 0,
  kCompute = 1,
};

/// Everything that rebuilds a pipeline without its handles: immutable once
/// complete, shared by the pipeline, its patch state and libraries.
struct CachedPipeline {
  PipelineKind kind = PipelineKind::kGraphics;
  GraphicsPipelineDescription description = {};  // its eight handles zero
  ViewInstancingWire viewInstancing = {};
  Bytes rootSignature;
  CachedShader shaders[kStageSlots];

  const CachedShader& shader(ShaderStage stage) const { return shaders[std::size_t(stage)]; }
};

struct PatchPipelineState;

/// The pipeline object the runtime holds and lists bind.
struct Pipeline {
  Device* device = nullptr;
  std::uint64_t hostHandle = 0;
  std::shared_ptr<const CachedPipeline> cached;
  std::shared_ptr<PatchPipelineState> patch;  // owns the host handle when present

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();
};
inline constexpr SIZE_T kPipelineBytes = 48;
static_assert(fillsRuntimeSize<Pipeline>(kPipelineBytes));

/// The hull-shader variants of a pipeline drawn with other control-point
/// counts than its hull shader declares, built once per count.
struct PatchPipelineState {
  Device* device = nullptr;
  std::uint64_t hostPipeline = 0;  // owned: released with the state
  std::shared_ptr<const CachedPipeline> cached;
  std::uint32_t hullInputCount = 0;
  std::uint32_t rootFeatures = 0;
  const PipelineVariants* variants = nullptr;
  std::mutex mutex;  // serialises the builds
  // Bit n: the n-point variant was attempted and needs no further attempt.
  // Read without the lock on every draw.
  std::atomic<std::uint64_t> doneMask{0};

  PatchPipelineState() = default;
  PatchPipelineState(const PatchPipelineState&) = delete;
  PatchPipelineState& operator=(const PatchPipelineState&) = delete;
  ~PatchPipelineState();
};

/// The captured form of a shader object; absent for null.
CachedShader captureShader(const Shader* shader);

/// Fills the runtime's pipeline object; makes its patch state when the
/// pipeline has a hull shader that declares its control points.
HRESULT ownPipeline(Device& device, std::uint64_t hostHandle, std::shared_ptr<const CachedPipeline> cached,
                    std::uint32_t rootFeatures, const PipelineVariants& variants, Pipeline* pipeline);

/// Pipeline creation for both argument versions; flags are the DDI
/// pipeline flags.
HRESULT createPipelineImpl(Device* device, const CreatePipelineArgs0075* args, void* pipeline,
                           std::uint32_t flags, const PipelineVariants& variants);

// ---- Publication ------------------------------------------------------------

/// What every publisher works with.
struct Publisher {
  Device& device;
  const PipelineVariants& variants;
  GpuPvTransport& transport() const { return device.transport; }
};

/// Host shader objects made during one publication step, released when the
/// step ends: the host pipeline keeps what it references.
class HostShaders {
 public:
  explicit HostShaders(const Publisher& publisher) : publisher_(publisher) {}
  HostShaders(const HostShaders&) = delete;
  HostShaders& operator=(const HostShaders&) = delete;
  ~HostShaders();

  /// Publishes bytes of a stage; E_INVALIDARG for no bytes or 4 GiB and
  /// more. The handle is released with the others.
  HRESULT publish(ShaderStage stage, const Bytes& bytes, std::uint64_t& handle, bool firstQueryOption = false,
                  bool secondQueryOption = true, const std::vector<std::uint32_t>* coverageList = nullptr);
  /// Releases one handle now (a stage replaced by its variant).
  void release(std::uint64_t handle);

 private:
  const Publisher& publisher_;
  std::vector<std::uint64_t> handles_;
};

HRESULT publishGraphicsPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                const RootSignature& rootSignature,
                                const CachedShader (&shaders)[kStageSlots], std::uint64_t& hostHandle);

/// The last step of every rung: the variants that depend on the final
/// description, then the host pipeline.
struct CoreStages {
  const Bytes* hull = nullptr;
  const Bytes* domain = nullptr;
  const Bytes* pixel = nullptr;
  const Bytes* geometry = nullptr;
  const Bytes* vertex = nullptr;
  std::uint64_t extraVertexShader = 0;
  std::uint32_t rootFeatures = 0;
  const RasterReplayWire* replay = nullptr;
};
HRESULT publishGraphicsPipelineCore(const Publisher& publisher, GraphicsPipelineDescription& description,
                                    const CoreStages& stages, std::uint64_t& hostHandle);

HRESULT publishComputePipeline(const Publisher& publisher, const Bytes& dxil,
                               const RootSignature& rootSignature, std::uint64_t& hostHandle);
HRESULT publishViewInstancedPipeline(const Publisher& publisher, GraphicsPipelineDescription description,
                                     const RootSignature& rootSignature, const CachedPipeline& pipeline,
                                     std::uint64_t& hostHandle);

/// A semantic name for linking the stages of per-view pipelines that none
/// of the pipeline's containers holds.
std::string viewLinkSemantic(const CachedPipeline& pipeline);

/// The primitive a geometry shader emits: 0 unknown, 1 point, 2 line,
/// 3 triangle.
std::uint32_t geometryOutputVertices(const std::uint8_t* container, std::size_t size);

// ---- Pipeline libraries -----------------------------------------------------

/// A pipeline library: captured pipelines by the runtime's index, kept
/// sorted by index.
struct PipelineLibrary {
  using Entry = std::pair<std::uint32_t, std::shared_ptr<const CachedPipeline>>;

  Device* device = nullptr;
  std::mutex mutex;  // guards everything below
  std::vector<Entry> entries;
  // The blob size last reported to the runtime, which sized its buffer by
  // it: serializing never writes more.
  std::uint64_t reportedSize = 0;
  // The runtime's answer is that of a library keeping a tree map; the
  // sorted vector leaves these bytes of it unused.
  std::uint8_t unused[16] = {};
};
inline constexpr SIZE_T kPipelineLibraryBytes = 104;
static_assert(fillsRuntimeSize<PipelineLibrary>(kPipelineLibraryBytes));

/// The entry a library reference names, or null (no library, a library of
/// another device, or no such index).
std::shared_ptr<const CachedPipeline> lookupCachedPipeline(Device* device, const LibraryReference& reference);

/// Two captured pipelines describe the same pipeline.
bool samePipeline(const CachedPipeline& a, const CachedPipeline& b);

/// The value every library blob of this driver build carries: it changes
/// with the blob layout and with the code that decides shader variants.
const std::array<std::uint8_t, 32>& libraryBuildCompatibility();

// ---- Patch-topology replay --------------------------------------------------

/// Stores the topology set on the list for hull-shader replay.
void bindPatchTopology(CommandList& list, std::uint32_t topology);
/// Before a draw or indirect execution of a list with a patch-pipeline
/// state: builds and registers, once per control-point count, the hull
/// variant the list's patch topology needs.
void preparePatchDraw(CommandList& list);
/// Makes a pipeline's patch state (or none) the list's, keeping it alive
/// with the recording.
void bindPatchPipeline(CommandList& list, const std::shared_ptr<PatchPipelineState>& state);
/// Carries a bundle's pipelines and topologies over to the executing list,
/// preparing its draws as they come. A malformed bundle stream throws
/// std::length_error, which the executing list's recording rule latches.
void replayPatchTopology(CommandList& list, const CommandList& bundle);

// ---- Shader comments --------------------------------------------------------

/// Appends disassembly to a comment's CDATA section: characters XML cannot
/// hold become U+FFFD, and a "]]>" closes the section and reopens it around
/// its ">".
void appendCommentText(std::wstring& out, const std::wstring& text);

// ---- Generic programs -------------------------------------------------------

/// One shader of a generic program as the state-object code extracts it.
struct ProgramShader {
  std::uint32_t stage = 0;
  Bytes dxil;
  std::vector<ShaderOutputWire> outputs;
};

struct ProgramSubobject {
  std::uint32_t type;
  const void* description;
};

struct GenericProgramDescription {
  std::uint32_t subobjectCount;
  const ProgramSubobject* const* subobjects;
};

HRESULT createGenericProgramPipeline(Device* device, const GenericProgramDescription& program,
                                     const ProgramShader* const (&shaders)[kStageSlots],
                                     RootSignature* rootSignature, std::uint32_t nodeMask,
                                     std::shared_ptr<Pipeline>& out);

}  // namespace orq::ddi
