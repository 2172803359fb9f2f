// The Vulkan runner on the loader's CPU device. Every allocation is
// host-visible and coherent (a CPU device's memory is), each run builds its
// objects, submits once, waits and tears them down; only the instance,
// device, queue and command pool live across runs.
#include "oracle/vulkan-runner.h"

// The platform's COM basics make `interface` a keyword; the SPIR-V module
// has a member of that name.
#undef interface
#include "oracle/glslang-run.h"
#include "oracle/spirv-interface.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace orq::oracle {

namespace {

// Names the stage as glslang's `-S` option spells it. vulkanStage() is the same mapping for the
// API, so a new VulkanStage needs a case in both.
const char* glslangStage(VulkanStage stage) {
  switch (stage) {
    case VulkanStage::Vertex:
      return "vert";
    case VulkanStage::Geometry:
      return "geom";
    case VulkanStage::Fragment:
      return "frag";
    case VulkanStage::Compute:
      return "comp";
  }
  // Reached by a value outside the enumerators alone; it also gives the function a return on that
  // path.
  return "comp";
}

// The stage bit draw() puts into its pipeline stages; dispatch() names the compute bit directly.
VkShaderStageFlagBits vulkanStage(VulkanStage stage) {
  switch (stage) {
    case VulkanStage::Vertex:
      return VK_SHADER_STAGE_VERTEX_BIT;
    case VulkanStage::Geometry:
      return VK_SHADER_STAGE_GEOMETRY_BIT;
    case VulkanStage::Fragment:
      return VK_SHADER_STAGE_FRAGMENT_BIT;
    case VulkanStage::Compute:
      return VK_SHADER_STAGE_COMPUTE_BIT;
  }
  return VK_SHADER_STAGE_COMPUTE_BIT;
}

/// A Vulkan structure, zeroed, with its type and chain.
template <typename T>
T make(VkStructureType type, void* next = nullptr) {
  // Value-initialisation zeroes the fields the caller does not set. The pipeline states in draw()
  // rely on it: their unset counts, flags and pointers read as 0 or null, which Vulkan takes as
  // absent or off.
  T value{};
  value.sType = type;
  value.pNext = next;
  return value;
}

// The message form the callers put into `why`, with the numeric VkResult: "vkCreateBuffer failed
// with -2".
std::string failed(const char* call, VkResult result) {
  return std::string(call) + " failed with " + std::to_string(int(result));
}

/// Whether two upper-case semantics name the same element: one without an
/// index is index 0 ("COLOR" is "COLOR0").
bool sameSemantic(std::string_view a, std::string_view b) {
  // Appends '0' unless the name already ends in a digit: "COLOR" becomes "COLOR0" and matches
  // "COLOR0", while "TEXCOORD1" stays as it is. The cast matters because isdigit is undefined for
  // negative char values.
  const auto indexed = [](std::string_view s) {
    std::string out(s);
    if (out.empty() || !std::isdigit(static_cast<unsigned char>(out.back()))) out += '0';
    return out;
  };
  return indexed(a) == indexed(b);
}

}  // namespace

// Compiles with glslang, then validates the result. `log` receives glslang's messages on success
// as well, so warnings reach the caller; `out` is written after both steps pass and keeps its old
// contents on failure.
bool compileHlslToSpirv(std::string_view hlsl, VulkanStage stage, SpirvProgram& out, std::string& log) {
  // `-D` selects HLSL input and `-V` Vulkan SPIR-V. `-fhlsl_functionality1` keeps the semantics in
  // the module, which linking, attribute matching and capture look up by name. The entry point
  // `main` must agree with the `pName` of the pipeline stages, and `-Od` turns the optimiser off.
  GlslangRun run = runGlslang(hlsl,
                              {"-D", "-V", "-S", glslangStage(stage), "-e", "main", "-fhlsl_functionality1",
                               "--target-env", "vulkan1.1", "-Od"},
                              true);
  log = std::move(run.messages);
  if (!run.accepted || run.spirv.empty()) return false;
  // What glslang writes is not always valid SPIR-V (an atomic's operand of
  // another signedness, for one); the CPU driver would run it regardless.
  if (!validateSpirv(run.spirv, "vulkan1.1", log)) return false;
  out.stage = stage;
  out.words = std::move(run.spirv);
  return true;
}

// Builds an HLSL vertex shader that needs no vertex buffer: it returns a struct of `members`,
// filled from a structured buffer indexed by the vertex ID. The buffer is t0 in `space` and holds
// one float4 per member per vertex, vertex by vertex.
std::string bufferFedVertexStage(const std::vector<std::string>& members, std::int64_t space) {
  std::string text = "struct VOut {\n";
  std::string body;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::string& m = members[k];
    // A member is written "type name : SEMANTIC", so the type must come first, without a modifier
    // before it. For "float4 color : COLOR" the first space is at 6, giving the type "float4" and
    // the name "color". With no second space the name runs to the end of the string.
    const std::size_t space1 = m.find(' ');
    const std::string type = m.substr(0, space1);
    const std::string name = m.substr(space1 + 1, m.find(' ', space1 + 1) - space1 - 1);
    text += "  " + m + ";\n";
    // Vertex v finds member k at element v * count + k: with two members, vertex 3 reads its
    // second one from element 7. Members of a uint type take the stored bits through asuint; other
    // types go through HLSL's cast from float4, which converts values and drops surplus
    // components.
    body += "  o." + name + " = (" + type + ")" + (type.rfind("uint", 0) == 0 ? "asuint" : "") +
            "(orqTestValues[v * " + std::to_string(members.size()) + " + " + std::to_string(k) + "]);\n";
  }
  return text + "};\nStructuredBuffer<float4> orqTestValues : register(t0, space" + std::to_string(space) +
         ");\nVOut main(uint v : SV_VertexID) {\n  VOut o;\n" + body + "  return o;\n}\n";
}

// The number of whole records captured for a stream: 96 bytes at a stride of 32 make 3. A stream
// outside the capture, or one with stride 0, has none, which also avoids the division by zero.
std::uint32_t Capture::vertices(std::uint32_t stream) const {
  if (stream >= records.size() || stream >= strides.size() || strides[stream] == 0) return 0;
  return std::uint32_t(records[stream].size() / strides[stream]);
}

// The first captured output whose semantic matches, with "COLOR" and "COLOR0" taken as equal, or
// null. The pointer goes into `outputs`, so it is good until that vector changes.
const CapturedOutput* Capture::output(std::string_view semantic) const {
  for (const auto& o : outputs)
    if (sameSemantic(o.semantic, semantic)) return &o;
  return nullptr;
}

// Reads one 32-bit component of one captured vertex. An unknown semantic, a vertex past the end or
// a component beyond the output's size gives 0, which a caller cannot tell from a captured 0;
// output() and vertices() tell them apart.
std::uint32_t Capture::word(std::string_view semantic, std::uint32_t vertex, std::uint32_t component) const {
  const CapturedOutput* o = output(semantic);
  // The order matters: `o` must be known before its stream is looked up, and vertices() also
  // proves that `records` and `strides` have that stream. An output of 12 bytes has components 0
  // to 2, since (3 + 1) * 4 is past 12.
  if (!o || vertex >= vertices(o->stream) || (component + 1) * 4 > o->bytes) return 0;
  std::uint32_t value = 0;
  // With a stride of 32 and an output at offset 16, component 1 of vertex 2 starts at 64 + 16 + 4
  // = 84. The memcpy keeps the read valid whatever the alignment.
  std::memcpy(
      &value,
      records[o->stream].data() + std::size_t(vertex) * strides[o->stream] + o->offset + component * 4, 4);
  return value;
}

// Takes the bits of word() as a float without converting the number, so a missing component reads
// 0.0.
float Capture::real(std::string_view semantic, std::uint32_t vertex, std::uint32_t component) const {
  const std::uint32_t w = word(semantic, vertex, component);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// What outlives a run. makeState() fills it step by step and may stop midway, so the null defaults
// tell ~VulkanRunner which handles there are to destroy.
struct VulkanRunner::State {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  // Index of the one memory type that Run::allocate() uses for buffers and images alike.
  std::uint32_t memoryType = 0;
  // Entry points of the transform feedback extension, fetched from the device by makeState();
  // draw() calls them when it captures.
  PFN_vkCmdBindTransformFeedbackBuffersEXT bindFeedback = nullptr;
  PFN_vkCmdBeginTransformFeedbackEXT beginFeedback = nullptr;
  PFN_vkCmdEndTransformFeedbackEXT endFeedback = nullptr;
  // What the device's samplers can do, settled once in makeState(); samplerInfo() turns down
  // descriptions that go beyond it.
  VulkanSamplerSupport support;
  // Held by dispatch() and draw() from before their Run is made until after it is destroyed.
  // Vulkan wants the queue and the command pool used by one thread at a time, and freeing the
  // command buffer counts as use of the pool.
  std::mutex mutex;  // one run at a time on the queue and pool
};

namespace {

VkSamplerAddressMode addressMode(D3D12_TEXTURE_ADDRESS_MODE mode) {
  switch (mode) {
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE:
      // Vulkan 1.2 ties this mode to its samplerMirrorClampToEdge feature, which makeState()
      // enables where the device offers it by passing the queried features on.
      return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    default:
      // Covers wrap, and also a value that is none of the D3D12 modes.
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

/// D3D12's sampler flag for coordinates in texels (newer than the headers).
constexpr std::uint32_t kNonNormalizedCoordinates = 0x2;

/// One of the three fixed border colours, or none for another colour.
bool fixedBorder(const float (&c)[4], VkBorderColor& out) {
  // The comparison is exact. Black with alpha 0 is the transparent colour and with alpha 1 the
  // opaque one; black with alpha 0.5 is neither and needs a custom border.
  if (c[0] == 0 && c[1] == 0 && c[2] == 0 && (c[3] == 0 || c[3] == 1)) {
    out = c[3] == 0 ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    return true;
  }
  if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) return out = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, true;
  return false;
}

/// The creation chain of a sampler of a D3D12 description; the chained
/// records live in it.
struct SamplerInfo {
  // samplerInfo() points `pNext` here at the two records below, in this same object. Copying or
  // moving a filled SamplerInfo would leave the chain pointing into the old one, so it is filled
  // in place and used there.
  VkSamplerCreateInfo info{};
  VkSamplerReductionModeCreateInfo reduction{};
  VkSamplerCustomBorderColorCreateInfoEXT border{};
};

// Translates a D3D12 sampler into a Vulkan one, or returns false with the reason in `why`. What
// the runner cannot reproduce is refused, not approximated, so a result cannot come from a
// different sampler than the one asked for. After a failure `out` may be half filled.
bool samplerInfo(const D3D12_SAMPLER_DESC2& d, const VulkanSamplerSupport& support, SamplerInfo& out,
                 std::string& why) {
  if (d.Filter & D3D12_ANISOTROPIC_FILTERING_BIT)
    return why = "the runner's samplers do not filter anisotropically", false;
  if (d.Flags & D3D12_SAMPLER_FLAG_UINT_BORDER_COLOR)
    return why = "the runner's samplers take float border colours only", false;
  if (d.Flags & kNonNormalizedCoordinates)
    return why = "the runner's samplers take normalized coordinates only", false;
  out.info = make<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  const auto linear = [](D3D12_FILTER_TYPE t) { return t == D3D12_FILTER_TYPE_LINEAR; };
  out.info.minFilter = linear(D3D12_DECODE_MIN_FILTER(d.Filter)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  out.info.magFilter = linear(D3D12_DECODE_MAG_FILTER(d.Filter)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  out.info.mipmapMode = linear(D3D12_DECODE_MIP_FILTER(d.Filter)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                  : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  out.info.addressModeU = addressMode(d.AddressU);
  out.info.addressModeV = addressMode(d.AddressV);
  out.info.addressModeW = addressMode(d.AddressW);
  out.info.mipLodBias = d.MipLODBias;
  out.info.minLod = d.MinLOD;
  out.info.maxLod = d.MaxLOD;
  const D3D12_FILTER_REDUCTION_TYPE reduction = D3D12_DECODE_FILTER_REDUCTION(d.Filter);
  if (reduction == D3D12_FILTER_REDUCTION_TYPE_COMPARISON) {
    // D3D12 counts from NEVER = 1 and Vulkan from NEVER = 0: LESS_EQUAL is 4 there and 3 here. The
    // max keeps D3D12's NONE, which is 0, from turning into -1; it becomes NEVER.
    out.info.compareEnable = VK_TRUE;
    // Both number the functions in the same order, from one apart.
    out.info.compareOp = VkCompareOp(std::max<int>(int(d.ComparisonFunc) - 1, 0));
  }
  // The reduction mode is a record chained to the sampler. Standard and comparison filters chain
  // nothing, which leaves Vulkan's weighted average in force.
  if (reduction == D3D12_FILTER_REDUCTION_TYPE_MINIMUM || reduction == D3D12_FILTER_REDUCTION_TYPE_MAXIMUM) {
    if (!support.minMaxReduction) return why = "the device has no min/max reduction", false;
    out.reduction =
        make<VkSamplerReductionModeCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO);
    out.reduction.reductionMode = reduction == D3D12_FILTER_REDUCTION_TYPE_MINIMUM
                                      ? VK_SAMPLER_REDUCTION_MODE_MIN
                                      : VK_SAMPLER_REDUCTION_MODE_MAX;
    out.info.pNext = &out.reduction;
  }
  // One of the three fixed colours ends the work here. Another colour needs the custom border
  // extension, and is refused without it even if no address mode samples the border.
  if (fixedBorder(d.FloatBorderColor, out.info.borderColor)) return true;
  if (!support.anyBorderColour) return why = "the device borders with black or white only", false;
  // The new record takes over the current chain as its own `pNext` and then becomes its head: with
  // a min/max filter the chain runs info, border, reduction. Setting `info.pNext` without this
  // would drop the reduction mode.
  out.border = make<VkSamplerCustomBorderColorCreateInfoEXT>(
      VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT, const_cast<void*>(out.info.pNext));
  std::memcpy(out.border.customBorderColor.float32, d.FloatBorderColor, sizeof d.FloatBorderColor);
  // A sampler here does not know which image it will be used with, so the format stays undefined.
  // Vulkan allows that with the customBorderColorWithoutFormat feature, which is why
  // `anyBorderColour` asks for it too.
  out.border.format = VK_FORMAT_UNDEFINED;
  out.info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
  out.info.pNext = &out.border;
  return true;
}

// Decides the image aspect for views, barriers and copies: depth for this format, colour for the
// others.
bool depthFormat(std::uint32_t format) {
  return format == VK_FORMAT_D32_SFLOAT;
}

// Right for the three formats image() lets through: 16 bytes for four floats, 4 for one float or
// one depth float. A new format there needs its size here.
std::uint32_t texelBytes(std::uint32_t format) {
  return format == VK_FORMAT_R32G32B32A32_SFLOAT ? 16 : 4;
}

/// The objects of one run, destroyed with it.
class Run {
 public:
  // The caller must hold the state's mutex for the whole life of the Run.
  explicit Run(VulkanRunner::State& s) : s_(s) {}
  // Destroys whatever the run got as far as making; null handles mark steps that were not reached.
  // Users go before what they use: the pipeline before its layout, views before images, and images
  // and buffers before their memory. Freeing memory also ends its mapping.
  ~Run() {
    VkDevice d = s_.device;
    if (command_) vkFreeCommandBuffers(d, s_.pool, 1, &command_);
    if (pipeline_) vkDestroyPipeline(d, pipeline_, nullptr);
    if (layout_) vkDestroyPipelineLayout(d, layout_, nullptr);
    if (pool_) vkDestroyDescriptorPool(d, pool_, nullptr);
    if (setLayout_) vkDestroyDescriptorSetLayout(d, setLayout_, nullptr);
    for (VkSampler sampler : samplers_) vkDestroySampler(d, sampler, nullptr);
    // An image is in this list once it has both an image and memory, but its view may have failed,
    // so the view alone is tested.
    for (auto& i : images_) {
      if (i.view) vkDestroyImageView(d, i.view, nullptr);
      vkDestroyImage(d, i.image, nullptr);
      vkFreeMemory(d, i.memory, nullptr);
    }
    for (VkShaderModule m : modules_) vkDestroyShaderModule(d, m, nullptr);
    for (auto& b : buffers_) {
      vkDestroyBuffer(d, b.buffer, nullptr);
      vkFreeMemory(d, b.memory, nullptr);
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Stays mapped until the memory is freed, so results can be read straight after finish().
    void* mapped = nullptr;
    VkDeviceSize size = 0;
  };

  /// Memory of the runner's one host-visible type for `req`.
  VkResult allocate(const VkMemoryRequirements& req, VkDeviceMemory& out) {
    // Bit i of `memoryTypeBits` says whether memory type i will do for the resource. A refusal is
    // reported with a Vulkan error code without asking the driver, so the caller's message then
    // shows -8 for a call that was not made.
    if (!(req.memoryTypeBits & (1u << s_.memoryType))) return VK_ERROR_FEATURE_NOT_PRESENT;
    auto alloc = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = s_.memoryType;
    return vkAllocateMemory(s_.device, &alloc, nullptr, &out);
  }

  /// A mapped buffer of at least 16 bytes holding `data` (zero beyond it).
  Buffer* buffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data, std::string& why) {
    Buffer b;
    // Vulkan does not allow a buffer of size 0, so an empty one becomes 16 bytes. `size` here is
    // the rounded size, which can be larger than the caller's data.
    b.size = std::max<VkDeviceSize>(size, 16);
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = b.size;
    info.usage = usage;
    VkResult r = vkCreateBuffer(s_.device, &info, nullptr, &b.buffer);
    if (r != VK_SUCCESS) return why = failed("vkCreateBuffer", r), nullptr;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(s_.device, b.buffer, &req);
    // Until push_back the Run does not own the buffer, so this failure has to destroy it by hand.
    // The failures after it leave that to the destructor.
    if ((r = allocate(req, b.memory)) != VK_SUCCESS) {
      vkDestroyBuffer(s_.device, b.buffer, nullptr);
      return why = failed("vkAllocateMemory", r), nullptr;
    }
    // The list is a deque, so the address of `kept` holds while more buffers are added; `bound_`,
    // the images and draw() keep such pointers.
    buffers_.push_back(b);
    Buffer& kept = buffers_.back();
    if ((r = vkBindBufferMemory(s_.device, kept.buffer, kept.memory, 0)) != VK_SUCCESS ||
        (r = vkMapMemory(s_.device, kept.memory, 0, VK_WHOLE_SIZE, 0, &kept.mapped)) != VK_SUCCESS)
      return why = failed("binding buffer memory", r), nullptr;
    std::memset(kept.mapped, 0, std::size_t(kept.size));
    // Copies the caller's size, not the rounded one, so the source is not read past its end.
    if (data && size) std::memcpy(kept.mapped, data, std::size_t(size));
    return &kept;
  }

  // Call it after the module's bindings, locations and captures have been rewritten, because the
  // driver takes the words as they are now. The size goes over in bytes, hence the 4 per word.
  bool module(const SpirvModule& m, VkShaderModule& out, std::string& why) {
    auto info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = m.words().size() * 4;
    info.pCode = m.words().data();
    const VkResult r = vkCreateShaderModule(s_.device, &info, nullptr, &out);
    if (r != VK_SUCCESS) return why = failed("vkCreateShaderModule", r), false;
    modules_.push_back(out);
    return true;
  }

  /// Moves every descriptor of `modules` to set 0, one binding per
  /// (set, binding) the shaders named, and binds the caller's buffers there.
  bool descriptors(std::vector<SpirvModule*>& modules, std::vector<VulkanBuffer>& buffers, std::string& why,
                   const VulkanTextures& textures = {}) {
    struct Slot {
      std::uint32_t binding;
      VkDescriptorType type;
      VkShaderStageFlags stages;
    };
    // Keyed by the (set, binding) the shaders and the caller use; the Slot holds the new binding
    // in set 0. New numbers follow the order of discovery: (0,0), (1,0) and (1,3), met in that
    // order, become 0, 1 and 2.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Slot> slots;
    for (SpirvModule* m : modules) {
      for (const SpirvDescriptor& d : m->descriptors()) {
        const VkDescriptorType type =
            d.buffer ? d.uniformBuffer ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
            : d.sampler ? VK_DESCRIPTOR_TYPE_SAMPLER
                        : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        // The size is read before the insertion, so the first slot gets 0. A pair met again, for
        // instance in another stage, keeps its first slot with that slot's type, and both stages
        // share one resource.
        auto [it, added] = slots.try_emplace({d.set, d.binding}, Slot{std::uint32_t(slots.size()), type, 0});
        (void)added;
        it->second.stages |= VK_SHADER_STAGE_ALL;
      }
    }
    for (SpirvModule* m : modules) {
      // The list is held apart from the module while setDescriptor() changes it, so each lookup
      // below uses the pair the shader had named and not one already renumbered.
      const auto list = m->descriptors();
      for (const SpirvDescriptor& d : list) m->setDescriptor(d.id, 0, slots.at({d.set, d.binding}).binding);
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& [key, slot] : slots)
      bindings.push_back({slot.binding, slot.type, 1, slot.stages, nullptr});
    auto layoutInfo =
        make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    layoutInfo.bindingCount = std::uint32_t(bindings.size());
    layoutInfo.pBindings = bindings.data();
    VkResult r = vkCreateDescriptorSetLayout(s_.device, &layoutInfo, nullptr, &setLayout_);
    if (r != VK_SUCCESS) return why = failed("vkCreateDescriptorSetLayout", r), false;
    auto pipelineLayout = make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pipelineLayout.setLayoutCount = 1;
    pipelineLayout.pSetLayouts = &setLayout_;
    if ((r = vkCreatePipelineLayout(s_.device, &pipelineLayout, nullptr, &layout_)) != VK_SUCCESS)
      return why = failed("vkCreatePipelineLayout", r), false;
    // A pipeline needs its layout even without resources, so this exit comes after both layouts
    // are made. `set_` stays null, and dispatch() and draw() take that as nothing to bind.
    if (slots.empty()) return true;

    // The mix of types is not counted: n of each kind is enough for any mix of n slots. Leaving
    // early above keeps n from being 0, which a pool size may not be.
    const auto n = std::uint32_t(slots.size());
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, n},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, n},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, n}};
    auto poolInfo = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = std::uint32_t(std::size(sizes));
    poolInfo.pPoolSizes = sizes;
    if ((r = vkCreateDescriptorPool(s_.device, &poolInfo, nullptr, &pool_)) != VK_SUCCESS)
      return why = failed("vkCreateDescriptorPool", r), false;
    auto alloc = make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &setLayout_;
    if ((r = vkAllocateDescriptorSets(s_.device, &alloc, &set_)) != VK_SUCCESS)
      return why = failed("vkAllocateDescriptorSets", r), false;

    // Sized up front and indexed by the new binding, which runs from 0 to n - 1. The writes hold
    // pointers into both vectors until vkUpdateDescriptorSets, so neither may grow in between.
    std::vector<VkDescriptorBufferInfo> infos(slots.size());
    std::vector<VkDescriptorImageInfo> imageInfos(slots.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const auto& [key, slot] : slots) {
      auto w = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      w.dstSet = set_;
      w.dstBinding = slot.binding;
      w.descriptorCount = 1;
      w.descriptorType = slot.type;
      if (slot.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || slot.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
        if (!texture(key, slot.type == VK_DESCRIPTOR_TYPE_SAMPLER, textures, imageInfos[slot.binding], why))
          return false;
        w.pImageInfo = &imageInfos[slot.binding];
        writes.push_back(w);
        continue;
      }
      const bool uniform = slot.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      // The caller's buffers are looked up by the original pair, not by the new binding; with
      // duplicates the first one wins. A buffer the shaders name but the caller lacks fails the
      // run, while a surplus one is ignored.
      auto given = std::find_if(buffers.begin(), buffers.end(), [&, k = key](const VulkanBuffer& b) {
        return b.set == k.first && b.binding == k.second;
      });
      if (given == buffers.end())
        return why = "no buffer for set " + std::to_string(key.first) + " binding " +
                     std::to_string(key.second),
               false;
      Buffer* b = buffer(given->data.size(),
                         uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                         given->data.data(), why);
      if (!b) return false;
      // Remembers where finish() has to copy the contents back to. The pointer goes into the
      // caller's vector, which must not be resized before then.
      bound_.push_back({b, &*given});
      infos[slot.binding] = {b->buffer, 0, VK_WHOLE_SIZE};
      w.pBufferInfo = &infos[slot.binding];
      writes.push_back(w);
    }
    vkUpdateDescriptorSets(s_.device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
    return true;
  }

  /// The image or sampler the caller gives for (set, binding), made and
  /// described for the descriptor write; an image's upload waits for the
  /// command buffer (uploads()).
  bool texture(std::pair<std::uint32_t, std::uint32_t> key, bool sampler, const VulkanTextures& textures,
               VkDescriptorImageInfo& out, std::string& why) {
    const std::string where =
        " for set " + std::to_string(key.first) + " binding " + std::to_string(key.second);
    if (sampler) {
      auto given =
          std::find_if(textures.samplers.begin(), textures.samplers.end(),
                       [&](const VulkanSampler& s) { return s.set == key.first && s.binding == key.second; });
      if (given == textures.samplers.end()) return why = "no sampler" + where, false;
      // Has to live until vkCreateSampler returns, because the create info points into it.
      SamplerInfo info;
      if (!samplerInfo(given->description, s_.support, info, why)) return false;
      VkSampler made;
      const VkResult r = vkCreateSampler(s_.device, &info.info, nullptr, &made);
      if (r != VK_SUCCESS) return why = failed("vkCreateSampler", r), false;
      samplers_.push_back(made);
      out = {made, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
      return true;
    }
    auto given = std::find_if(textures.images.begin(), textures.images.end(), [&](const VulkanImage& i) {
      return i.set == key.first && i.binding == key.second;
    });
    if (given == textures.images.end()) return why = "no image" + where, false;
    Image* image = this->image(*given, why);
    if (!image) return false;
    // The layout is a promise about the time of use: uploads() moves the image there before the
    // shaders run.
    out = {VK_NULL_HANDLE, image->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    return true;
  }

  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // The caller's description, read again by uploads(), so it must outlive begin().
    const VulkanImage* given = nullptr;
    // The buffer with the texels, owned by `buffers_` and kept until the run ends, since the copy
    // happens when the command buffer executes.
    Buffer* staging = nullptr;
  };

  // Makes a sampled 2D image, its view and a staging buffer with its texels. Optimal tiling has no
  // layout the host could write directly, so the texels arrive by a copy that uploads() records.
  // Returns null with the reason in `why`.
  Image* image(const VulkanImage& given, std::string& why) {
    if (given.format != VK_FORMAT_R32G32B32A32_SFLOAT && given.format != VK_FORMAT_R32_SFLOAT &&
        !depthFormat(given.format))
      return why = "the runner's images are four floats, one float or one depth float", nullptr;
    // A plain image has exactly one layer, a cube six square ones and no array, and an array at
    // least one.
    if (given.width == 0 || given.height == 0 || given.layers == 0 || given.mips == 0 ||
        (!given.arrayed && !given.cube && given.layers != 1) ||
        (given.cube && (given.arrayed || given.layers != 6 || given.width != given.height)))
      return why = "an image needs an extent, more than one slice an array and a cube six square ones",
             nullptr;
    // Adds up the tightly packed mips, halving each extent but not below 1. A one-float image of 4
    // by 2 with 3 mips has 8 + 2 + 1 = 11 texels, or 44 bytes. The caller's data must match
    // exactly, since uploads() derives its copy offsets from the same sum.
    VkDeviceSize bytes = 0;
    for (std::uint32_t mip = 0; mip < given.mips; ++mip)
      bytes += VkDeviceSize(std::max(given.width >> mip, 1u)) * std::max(given.height >> mip, 1u) *
               given.layers * texelBytes(given.format);
    if (given.texels.size() != bytes)
      return why = "an image's texels do not fill its mips and slices", nullptr;

    auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VkFormat(given.format);
    info.extent = {given.width, given.height, 1};
    info.mipLevels = given.mips;
    info.arrayLayers = given.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Vulkan makes a cube view of an image created with this flag only.
    if (given.cube) info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    Image made;
    made.given = &given;
    VkResult r = vkCreateImage(s_.device, &info, nullptr, &made.image);
    if (r != VK_SUCCESS) return why = failed("vkCreateImage", r), nullptr;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(s_.device, made.image, &req);
    // As in buffer(), the image is not yet owned by the Run here and must be destroyed by hand.
    if ((r = allocate(req, made.memory)) != VK_SUCCESS) {
      vkDestroyImage(s_.device, made.image, nullptr);
      return why = failed("allocating image memory", r), nullptr;
    }
    images_.push_back(made);
    Image& kept = images_.back();
    if ((r = vkBindImageMemory(s_.device, kept.image, kept.memory, 0)) != VK_SUCCESS)
      return why = failed("vkBindImageMemory", r), nullptr;
    auto viewInfo = make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    viewInfo.image = kept.image;
    viewInfo.viewType = given.cube      ? VK_IMAGE_VIEW_TYPE_CUBE
                        : given.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                        : VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = info.format;
    viewInfo.subresourceRange = {aspect(given), 0, given.mips, 0, given.layers};
    if ((r = vkCreateImageView(s_.device, &viewInfo, nullptr, &kept.view)) != VK_SUCCESS)
      return why = failed("vkCreateImageView", r), nullptr;
    if (!(kept.staging = buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, given.texels.data(), why)))
      return nullptr;
    return &kept;
  }

  static VkImageAspectFlags aspect(const VulkanImage& i) {
    return depthFormat(i.format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  }

  /// Records the copy of every image's texels and its move to the layout
  /// shaders read, ahead of the work.
  void uploads() {
    for (const Image& i : images_) {
      const VulkanImage& g = *i.given;
      auto barrier = make<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = i.image;
      barrier.subresourceRange = {aspect(g), 0, g.mips, 0, g.layers};
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      // The old contents are given up, which suits an image that has none yet. The barrier covers
      // the whole image, so the copies below find each mip and layer in the transfer layout.
      barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      vkCmdPipelineBarrier(command_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
      std::vector<VkBufferImageCopy> copies;
      // The staging data holds mip after mip, and within a mip its layers one after another. For
      // the 4 by 2 one-float image the copies start at bytes 0, 32 and 40. The zeros after the
      // offset mean rows and slices without padding.
      VkDeviceSize at = 0;
      for (std::uint32_t mip = 0; mip < g.mips; ++mip) {
        const std::uint32_t w = std::max(g.width >> mip, 1u), h = std::max(g.height >> mip, 1u);
        copies.push_back({at, 0, 0, {aspect(g), mip, 0, g.layers}, {0, 0, 0}, {w, h, 1}});
        at += VkDeviceSize(w) * h * g.layers * texelBytes(g.format);
      }
      vkCmdCopyBufferToImage(command_, i.staging->buffer, i.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             std::uint32_t(copies.size()), copies.data());
      // The second half reuses the barrier: it makes the copy's writes visible to shader reads and
      // changes the layout. Without it the shaders could read the image before the copy is done,
      // or in the wrong layout.
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      vkCmdPipelineBarrier(command_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
    }
  }

  // Opens the command buffer and records the uploads first. It must come after descriptors(),
  // which makes the images, and before vkCmdBeginRendering, since copies are not allowed inside
  // rendering.
  bool begin(std::string& why) {
    auto alloc = make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = s_.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkResult r = vkAllocateCommandBuffers(s_.device, &alloc, &command_);
    if (r != VK_SUCCESS) return why = failed("vkAllocateCommandBuffers", r), false;
    auto info = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if ((r = vkBeginCommandBuffer(command_, &info)) != VK_SUCCESS)
      return why = failed("vkBeginCommandBuffer", r), false;
    uploads();
    return true;
  }

  /// Ends, submits and waits, then copies the bound buffers back.
  bool finish(std::string& why) {
    // Waiting for the queue does not by itself make shader writes visible to the host, and
    // coherent memory does not replace this barrier either. It covers the bound buffers as well as
    // the feedback and counter buffers that draw() reads.
    auto barrier = make<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    VkResult r = vkEndCommandBuffer(command_);
    if (r != VK_SUCCESS) return why = failed("vkEndCommandBuffer", r), false;
    auto submit = make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_;
    if ((r = vkQueueSubmit(s_.queue, 1, &submit, VK_NULL_HANDLE)) != VK_SUCCESS)
      return why = failed("vkQueueSubmit", r), false;
    // After this nothing of the run is still executing, so the results can be read and the
    // destructor may free the objects.
    if ((r = vkQueueWaitIdle(s_.queue)) != VK_SUCCESS) return why = failed("vkQueueWaitIdle", r), false;
    // Copies back the caller's size, not the rounded one, so the vector keeps its length. Uniform
    // buffers are copied too and return what they held.
    for (auto& [b, given] : bound_) std::memcpy(given->data.data(), b->mapped, given->data.size());
    return true;
  }

  VkDevice device() const { return s_.device; }
  VkCommandBuffer command() const { return command_; }
  VkPipelineLayout layout() const { return layout_; }
  // Null when the shaders use no descriptors.
  VkDescriptorSet set() const { return set_; }
  // A reference, so that the create call writes the handle straight into the Run, which then
  // destroys it.
  VkPipeline& pipeline() { return pipeline_; }

 private:
  VulkanRunner::State& s_;
  std::vector<VkShaderModule> modules_;
  // A deque, as is `images_`, because pointers to the elements must hold while more are added.
  std::deque<Buffer> buffers_;
  std::vector<std::pair<Buffer*, VulkanBuffer*>> bound_;
  std::deque<Image> images_;
  std::vector<VkSampler> samplers_;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkCommandBuffer command_ = VK_NULL_HANDLE;
};

/// Gives each input of `down` the location of the output of `up` with the
/// same semantic: glslang numbers each stage's locations on its own.
bool linkBySemantic(const SpirvModule& up, SpirvModule& down, std::string& why) {
  // A copy, because setLocation() changes the module during the loop.
  const auto inputs = down.interface();
  for (const auto& in : inputs) {
    // Outputs are not linked here, and variables without a location, shown by a negative one, have
    // nothing to renumber.
    if (in.output || in.location < 0) continue;
    auto match =
        std::find_if(up.interface().begin(), up.interface().end(), [&](const SpirvInterfaceVariable& o) {
          return o.output && o.location >= 0 && sameSemantic(o.semantic, in.semantic);
        });
    // An output nobody reads is fine, but an input without a source fails the draw instead of
    // reading undefined values.
    if (match == up.interface().end()) return why = "input " + in.semantic + " has no output to read", false;
    // If `up` writes COLOR at location 1 and `down` reads it at 0, the input moves to 1. The
    // outputs of `down` keep their numbers, so the next stage can be linked against it afterwards.
    down.setLocation(in.id, std::uint32_t(match->location));
  }
  return true;
}

// Sets up what the runs share and returns an empty string, or else the reason it stopped. What was
// made before a failure stays in `s` for ~VulkanRunner to destroy.
std::string makeState(VulkanRunner::State& s) {
  auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "orq-oracle";
  app.apiVersion = VK_API_VERSION_1_3;
  auto instanceInfo = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  instanceInfo.pApplicationInfo = &app;
  VkResult r = vkCreateInstance(&instanceInfo, nullptr, &s.instance);
  if (r != VK_SUCCESS) return failed("vkCreateInstance", r) + " (no Vulkan driver)";
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(s.instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(s.instance, &count, devices.data());
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    // If several devices qualify, the last one is taken.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= VK_API_VERSION_1_3) s.physical = d;
  }
  if (!s.physical) return "no CPU Vulkan 1.3 device (install mesa-vulkan-drivers)";

  vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &count, families.data());
  // One family for both kinds of work, so that dispatch() and draw() can share a queue and a pool.
  const auto family = std::find_if(families.begin(), families.end(), [](const VkQueueFamilyProperties& f) {
    return (f.queueFlags & VK_QUEUE_GRAPHICS_BIT) && (f.queueFlags & VK_QUEUE_COMPUTE_BIT);
  });
  if (family == families.end()) return "the CPU device has no graphics queue";
  s.family = std::uint32_t(family - families.begin());

  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(s.physical, &memory);
  const VkMemoryPropertyFlags wanted =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // The type count, one past the last valid index, marks "not found": it ends the loop at the
  // first match and is tested again after it.
  s.memoryType = memory.memoryTypeCount;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount && s.memoryType == memory.memoryTypeCount; ++i)
    if ((memory.memoryTypes[i].propertyFlags & wanted) == wanted) s.memoryType = i;
  if (s.memoryType == memory.memoryTypeCount) return "the CPU device has no host-visible memory";

  // Everything the device offers is enabled: the stages under test decide
  // what they use.
  vkEnumerateDeviceExtensionProperties(s.physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> offered(count);
  vkEnumerateDeviceExtensionProperties(s.physical, nullptr, &count, offered.data());
  const bool borderOffered = std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME) == 0;
  });
  // The feature records form one chain: features, 1.1, 1.2, 1.3, transform feedback, and the
  // custom border if offered. The query fills it in, and the same chain later goes to
  // vkCreateDevice, which enables what it reports. Without the extension `border` stays zeroed and
  // reads as unsupported.
  auto border = make<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
  auto feedback = make<VkPhysicalDeviceTransformFeedbackFeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT, borderOffered ? &border : nullptr);
  auto v13 = make<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
                                                    &feedback);
  auto v12 =
      make<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13);
  auto v11 =
      make<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &v12);
  auto features = make<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11);
  vkGetPhysicalDeviceFeatures2(s.physical, &features);
  if (!v13.dynamicRendering || !feedback.transformFeedback || !features.features.geometryShader)
    return "the CPU device lacks dynamic rendering, transform feedback or geometry shaders";

  // Both are needed: custom colours at all, and custom colours on a sampler that does not name a
  // format.
  s.support.anyBorderColour = border.customBorderColors && border.customBorderColorWithoutFormat;
  s.support.minMaxReduction = v12.samplerFilterMinmax;
  // Vulkan promises the reduction on one-channel formats only.
  VkFormatProperties single;
  // The feature bit alone does not settle the min/max filter, so the one-float format is asked for
  // it as well and can take the support back.
  vkGetPhysicalDeviceFormatProperties(s.physical, VK_FORMAT_R32_SFLOAT, &single);
  if (!(single.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_MINMAX_BIT))
    s.support.minMaxReduction = false;

  const float priority = 1.0f;
  auto queue = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = s.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  // The count below cuts this list to its first entry when custom borders are not offered, so
  // transform feedback has to stay in front.
  const char* extensions[] = {VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME,
                              VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME};
  auto deviceInfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features);
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queue;
  deviceInfo.enabledExtensionCount = borderOffered ? 2 : 1;
  deviceInfo.ppEnabledExtensionNames = extensions;
  if ((r = vkCreateDevice(s.physical, &deviceInfo, nullptr, &s.device)) != VK_SUCCESS)
    return failed("vkCreateDevice", r);
  vkGetDeviceQueue(s.device, s.family, 0, &s.queue);
  auto poolInfo = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = s.family;
  if ((r = vkCreateCommandPool(s.device, &poolInfo, nullptr, &s.pool)) != VK_SUCCESS)
    return failed("vkCreateCommandPool", r);
  // These commands belong to an extension, so their addresses are asked of the device rather than
  // linked. A null one ends the setup, which lets draw() call them unchecked.
  s.bindFeedback = reinterpret_cast<PFN_vkCmdBindTransformFeedbackBuffersEXT>(
      vkGetDeviceProcAddr(s.device, "vkCmdBindTransformFeedbackBuffersEXT"));
  s.beginFeedback = reinterpret_cast<PFN_vkCmdBeginTransformFeedbackEXT>(
      vkGetDeviceProcAddr(s.device, "vkCmdBeginTransformFeedbackEXT"));
  s.endFeedback = reinterpret_cast<PFN_vkCmdEndTransformFeedbackEXT>(
      vkGetDeviceProcAddr(s.device, "vkCmdEndTransformFeedbackEXT"));
  if (!s.bindFeedback || !s.beginFeedback || !s.endFeedback) return "transform feedback entry points missing";
  return {};
}

}  // namespace

VulkanRunner::VulkanRunner(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Also cleans up after a makeState() that stopped midway, hence the tests. The pool belongs to the
// device and the device to the instance, so they go in that order; destroying the device takes its
// queue along.
VulkanRunner::~VulkanRunner() {
  if (state_->pool) vkDestroyCommandPool(state_->device, state_->pool, nullptr);
  if (state_->device) vkDestroyDevice(state_->device, nullptr);
  if (state_->instance) vkDestroyInstance(state_->instance, nullptr);
}

// The one runner of the process, or null with the reason in `why`. The first call does the setup,
// and concurrent first calls wait for it, as the language promises for a function's static. A
// failure is kept as well: later calls return the same reason without trying again.
VulkanRunner* VulkanRunner::shared(std::string& why) {
  // Kept for the life of the process: a second device would cost its
  // creation again, and the driver's JIT state outlives nothing else here.
  static std::string reason;
  static VulkanRunner* runner = [] {
    auto state = std::make_unique<State>();
    reason = makeState(*state);
    // The runner takes the state before the result is known, so that on failure deleting it
    // destroys whatever makeState() had made.
    auto* made = new VulkanRunner(std::move(state));
    if (reason.empty()) return made;
    delete made;
    return static_cast<VulkanRunner*>(nullptr);
  }();
  if (!runner) why = reason;
  return runner;
}

VulkanSamplerSupport VulkanRunner::samplerSupport() const {
  return state_->support;
}

// The form without textures; a shader that names an image or a sampler fails in it with "no image"
// or "no sampler".
bool VulkanRunner::dispatch(const SpirvProgram& compute, std::uint32_t groupsX, std::uint32_t groupsY,
                            std::uint32_t groupsZ, std::vector<VulkanBuffer>& buffers, std::string& why) {
  return dispatch(compute, groupsX, groupsY, groupsZ, buffers, {}, why);
}

// Runs a compute program once and returns after the queue is idle, with `buffers` holding what the
// shader left in them. On failure `why` has the reason. Parsing comes before the lock, as it
// touches no shared state.
bool VulkanRunner::dispatch(const SpirvProgram& compute, std::uint32_t groupsX, std::uint32_t groupsY,
                            std::uint32_t groupsZ, std::vector<VulkanBuffer>& buffers,
                            const VulkanTextures& textures, std::string& why) {
  if (compute.stage != VulkanStage::Compute) return why = "dispatch needs a compute program", false;
  SpirvModule module;
  if (!module.parse(compute.words, why)) return false;
  std::lock_guard lock(state_->mutex);
  // Declared after the lock, so it is destroyed before the lock is released.
  Run run(*state_);
  std::vector<SpirvModule*> modules{&module};
  VkShaderModule shader;
  // The order is needed: descriptors() rewrites the bindings in the module, and module() hands the
  // rewritten words to the driver.
  if (!run.descriptors(modules, buffers, why, textures) || !run.module(module, shader, why)) return false;
  auto info = make<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  info.stage = make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = shader;
  info.stage.pName = "main";
  info.layout = run.layout();
  const VkResult r =
      vkCreateComputePipelines(run.device(), VK_NULL_HANDLE, 1, &info, nullptr, &run.pipeline());
  if (r != VK_SUCCESS) return why = failed("vkCreateComputePipelines", r), false;
  if (!run.begin(why)) return false;
  vkCmdBindPipeline(run.command(), VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline());
  if (run.set())
    vkCmdBindDescriptorSets(run.command(), VK_PIPELINE_BIND_POINT_COMPUTE, run.layout(), 0, 1,
                            std::array{run.set()}.data(), 0, nullptr);
  vkCmdDispatch(run.command(), groupsX, groupsY, groupsZ);
  return run.finish(why);
}

// Runs a vertex stage with optional geometry and fragment stages. Results come back through the
// storage buffers and, if asked for, as the vertices captured by transform feedback. No colour or
// depth target is attached, so a fragment stage shows its results through buffers.
bool VulkanRunner::draw(const DrawRequest& request, std::vector<VulkanBuffer>& buffers, Capture* capture,
                        std::string& why) {
  std::vector<const SpirvProgram*> programs{request.vertex};
  if (request.geometry) programs.push_back(request.geometry);
  if (request.fragment) programs.push_back(request.fragment);
  // The vertex program is already in the list at this point, but nothing there is dereferenced
  // before this test.
  if (!request.vertex || request.vertex->stage != VulkanStage::Vertex ||
      (request.geometry && request.geometry->stage != VulkanStage::Geometry) ||
      (request.fragment && request.fragment->stage != VulkanStage::Fragment))
    return why = "a draw needs a vertex program and stages in order", false;
  if (request.capture && !capture) return why = "a capture needs somewhere to go", false;

  std::vector<SpirvModule> modules(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (!modules[i].parse(programs[i]->words, why)) return false;
  // Goes from front to back over neighbouring stages: vertex to geometry to fragment, or vertex to
  // fragment when there is no geometry stage.
  for (std::size_t i = 1; i < modules.size(); ++i)
    if (!linkBySemantic(modules[i - 1], modules[i], why)) return false;
  // Index of the last stage before rasterization, whose outputs are the ones transform feedback
  // records.
  const std::size_t last = request.geometry ? 1 : 0;
  std::vector<std::int32_t> offsets;
  std::vector<std::uint32_t> strides;
  if (request.capture) {
    // Changes the module, so it must come before run.module() below. It fills one offset per
    // interface variable, negative for those not captured, and one stride per stream.
    if (!modules[last].captureOutputs(offsets, strides, why)) return false;
    capture->outputs.clear();
    capture->strides = strides;
    const auto& interface = modules[last].interface();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] < 0) continue;
      const auto& v = interface[i];
      capture->outputs.push_back({v.semantic, v.stream, std::uint32_t(offsets[i]), v.bytes});
    }
  }

  std::lock_guard lock(state_->mutex);
  Run run(*state_);
  std::vector<SpirvModule*> pointers;
  for (auto& m : modules) pointers.push_back(&m);
  if (!run.descriptors(pointers, buffers, why)) return false;
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  // By now linking, capture and descriptors have made their changes; a later one would not reach
  // the shader.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    auto stage = make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    stage.stage = vulkanStage(programs[i]->stage);
    if (!run.module(modules[i], stage.module, why)) return false;
    stage.pName = "main";
    stages.push_back(stage);
  }

  auto vertexInput =
      make<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  std::vector<VkVertexInputAttributeDescription> attributes;
  // Attributes are matched to the vertex inputs by semantic and take the location the shader gave
  // them. An input without an attribute fails the draw, while attributes the shader does not read
  // are left out.
  for (const auto& in : modules[0].interface()) {
    if (in.output || in.location < 0) continue;
    auto given =
        std::find_if(request.attributes.begin(), request.attributes.end(),
                     [&](const VertexAttribute& a) { return sameSemantic(a.semantic, in.semantic); });
    if (given == request.attributes.end()) return why = "no vertex attribute for input " + in.semantic, false;
    attributes.push_back({std::uint32_t(in.location), 0, VkFormat(given->format), given->offset});
  }
  const VkVertexInputBindingDescription binding{0, request.vertexStride, VK_VERTEX_INPUT_RATE_VERTEX};
  // A vertex shader without such inputs, for instance one from bufferFedVertexStage(), needs
  // neither a binding nor vertex data.
  if (!attributes.empty()) {
    if (!request.vertexData || request.vertexStride == 0)
      return why = "vertex attributes need vertex data", false;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = std::uint32_t(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.data();
  }
  auto assembly = make<VkPipelineInputAssemblyStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VkPrimitiveTopology(request.topology);
  // Vulkan wants a viewport width above 0, so a request without a size, as for a pure capture,
  // gets 1 by 1.
  const VkViewport viewport{0, 0, float(std::max(1u, request.width)), float(std::max(1u, request.height)),
                            0, 1};
  const VkRect2D area{{0, 0}, {std::max(1u, request.width), std::max(1u, request.height)}};
  auto viewportState =
      make<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewportState.viewportCount = 1;
  viewportState.pViewports = &viewport;
  viewportState.scissorCount = 1;
  viewportState.pScissors = &area;
  auto raster = make<VkPipelineRasterizationStateCreateInfo>(
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  // Without a fragment stage primitives are dropped before rasterization. Transform feedback
  // happens earlier and still records them.
  raster.rasterizerDiscardEnable = request.fragment ? VK_FALSE : VK_TRUE;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  auto multisample =
      make<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  auto blend =
      make<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  auto depth =
      make<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  // Left zeroed it declares no attachments, which must agree with the VkRenderingInfo below.
  auto rendering = make<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
  auto info = make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering);
  info.stageCount = std::uint32_t(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewportState;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.layout = run.layout();
  VkResult r = vkCreateGraphicsPipelines(run.device(), VK_NULL_HANDLE, 1, &info, nullptr, &run.pipeline());
  if (r != VK_SUCCESS) return why = failed("vkCreateGraphicsPipelines", r), false;

  std::vector<Run::Buffer*> feedback;
  std::vector<Run::Buffer*> counters;
  // Each stream gets a buffer for `captureVertices` records and a counter. They are made before
  // recording starts, and `feedback` and `counters` stay parallel to `strides`.
  for (std::uint32_t stride : strides) {
    feedback.push_back(run.buffer(VkDeviceSize(stride) * request.captureVertices,
                                  VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT, nullptr, why));
    counters.push_back(
        run.buffer(4, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT, nullptr, why));
    if (!feedback.back() || !counters.back()) return false;
  }

  Run::Buffer* vertexBuffer = nullptr;
  if (!attributes.empty() &&
      !(vertexBuffer = run.buffer(request.vertexData->size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                  request.vertexData->data(), why)))
    return false;

  if (!run.begin(why)) return false;
  VkCommandBuffer c = run.command();
  // The render area and one layer, without attachments. The draw and the feedback commands have to
  // be recorded between the begin and end of this rendering.
  auto renderingInfo = make<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
  renderingInfo.renderArea = area;
  renderingInfo.layerCount = 1;
  vkCmdBeginRendering(c, &renderingInfo);
  vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_GRAPHICS, run.pipeline());
  if (run.set())
    vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_GRAPHICS, run.layout(), 0, 1,
                            std::array{run.set()}.data(), 0, nullptr);
  std::vector<VkBuffer> feedbackBuffers;
  std::vector<VkBuffer> counterBuffers;
  std::vector<VkDeviceSize> zeros(strides.size(), 0);
  std::vector<VkDeviceSize> sizes;
  for (std::size_t i = 0; i < strides.size(); ++i) {
    feedbackBuffers.push_back(feedback[i]->buffer);
    counterBuffers.push_back(counters[i]->buffer);
    sizes.push_back(feedback[i]->size);
  }
  const auto streams = std::uint32_t(strides.size());
  if (streams) {
    state_->bindFeedback(c, 0, streams, feedbackBuffers.data(), zeros.data(), sizes.data());
    // No counter buffers are given, so recording starts at the beginning of each buffer.
    state_->beginFeedback(c, 0, 0, nullptr, nullptr);
  }
  if (vertexBuffer) {
    const VkDeviceSize start = 0;
    vkCmdBindVertexBuffers(c, 0, 1, &vertexBuffer->buffer, &start);
  }
  vkCmdDraw(c, request.vertexCount, request.instanceCount, 0, 0);
  // Stores the number of bytes written per stream in the counters, which are read after finish().
  if (streams) state_->endFeedback(c, 0, streams, counterBuffers.data(), zeros.data());
  vkCmdEndRendering(c);
  if (!run.finish(why)) return false;

  if (capture) {
    // Replaces earlier records, so a Capture can be used again for another draw.
    capture->records.assign(streams, {});
    for (std::uint32_t s = 0; s < streams; ++s) {
      std::uint32_t written = 0;
      std::memcpy(&written, counters[s]->mapped, 4);
      // Rounds down to whole records: 100 bytes at a stride of 32 count as 96, or 3 vertices. A
      // stream with stride 0 gives none, and the min below keeps the copy inside the buffer.
      const std::uint32_t whole = strides[s] ? written / strides[s] * strides[s] : 0;
      const auto* bytes = static_cast<const std::uint8_t*>(feedback[s]->mapped);
      capture->records[s].assign(bytes, bytes + std::min<VkDeviceSize>(whole, feedback[s]->size));
    }
  }
  return true;
}

}  // namespace orq::oracle
