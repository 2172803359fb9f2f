// The Vulkan runner on the loader's CPU device. Every allocation is
// host-visible and coherent (a CPU device's memory is), each run builds its
// objects, submits once, waits and tears them down; only the instance,
// device, queue and command pool live across runs.
#include "oracle/vulkan-runner.h"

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
  return "comp";
}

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
  T value{};
  value.sType = type;
  value.pNext = next;
  return value;
}

std::string failed(const char* call, VkResult result) {
  return std::string(call) + " failed with " + std::to_string(int(result));
}

/// Whether two upper-case semantics name the same element: one without an
/// index is index 0 ("COLOR" is "COLOR0").
bool sameSemantic(std::string_view a, std::string_view b) {
  const auto indexed = [](std::string_view s) {
    std::string out(s);
    if (out.empty() || !std::isdigit(static_cast<unsigned char>(out.back()))) out += '0';
    return out;
  };
  return indexed(a) == indexed(b);
}

}  // namespace

bool compileHlslToSpirv(std::string_view hlsl, VulkanStage stage, SpirvProgram& out, std::string& log) {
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

std::string bufferFedVertexStage(const std::vector<std::string>& members, std::int64_t space) {
  std::string text = "struct VOut {\n";
  std::string body;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::string& m = members[k];
    const std::size_t space1 = m.find(' ');
    const std::string type = m.substr(0, space1);
    const std::string name = m.substr(space1 + 1, m.find(' ', space1 + 1) - space1 - 1);
    text += "  " + m + ";\n";
    body += "  o." + name + " = (" + type + ")" + (type.rfind("uint", 0) == 0 ? "asuint" : "") +
            "(orqTestValues[v * " + std::to_string(members.size()) + " + " + std::to_string(k) + "]);\n";
  }
  return text + "};\nStructuredBuffer<float4> orqTestValues : register(t0, space" + std::to_string(space) +
         ");\nVOut main(uint v : SV_VertexID) {\n  VOut o;\n" + body + "  return o;\n}\n";
}

std::uint32_t Capture::vertices(std::uint32_t stream) const {
  if (stream >= records.size() || stream >= strides.size() || strides[stream] == 0) return 0;
  return std::uint32_t(records[stream].size() / strides[stream]);
}

const CapturedOutput* Capture::output(std::string_view semantic) const {
  for (const auto& o : outputs)
    if (sameSemantic(o.semantic, semantic)) return &o;
  return nullptr;
}

std::uint32_t Capture::word(std::string_view semantic, std::uint32_t vertex, std::uint32_t component) const {
  const CapturedOutput* o = output(semantic);
  if (!o || vertex >= vertices(o->stream) || (component + 1) * 4 > o->bytes) return 0;
  std::uint32_t value = 0;
  std::memcpy(
      &value,
      records[o->stream].data() + std::size_t(vertex) * strides[o->stream] + o->offset + component * 4, 4);
  return value;
}

float Capture::real(std::string_view semantic, std::uint32_t vertex, std::uint32_t component) const {
  const std::uint32_t w = word(semantic, vertex, component);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

struct VulkanRunner::State {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  std::uint32_t memoryType = 0;
  PFN_vkCmdBindTransformFeedbackBuffersEXT bindFeedback = nullptr;
  PFN_vkCmdBeginTransformFeedbackEXT beginFeedback = nullptr;
  PFN_vkCmdEndTransformFeedbackEXT endFeedback = nullptr;
  std::mutex mutex;  // one run at a time on the queue and pool
};

namespace {

/// The objects of one run, destroyed with it.
class Run {
 public:
  explicit Run(VulkanRunner::State& s) : s_(s) {}
  ~Run() {
    VkDevice d = s_.device;
    if (command_) vkFreeCommandBuffers(d, s_.pool, 1, &command_);
    if (pipeline_) vkDestroyPipeline(d, pipeline_, nullptr);
    if (layout_) vkDestroyPipelineLayout(d, layout_, nullptr);
    if (pool_) vkDestroyDescriptorPool(d, pool_, nullptr);
    if (setLayout_) vkDestroyDescriptorSetLayout(d, setLayout_, nullptr);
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
    void* mapped = nullptr;
    VkDeviceSize size = 0;
  };

  /// A mapped buffer of at least 16 bytes holding `data` (zero beyond it).
  Buffer* buffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data, std::string& why) {
    Buffer b;
    b.size = std::max<VkDeviceSize>(size, 16);
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = b.size;
    info.usage = usage;
    VkResult r = vkCreateBuffer(s_.device, &info, nullptr, &b.buffer);
    if (r != VK_SUCCESS) return why = failed("vkCreateBuffer", r), nullptr;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(s_.device, b.buffer, &req);
    auto alloc = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = s_.memoryType;
    r = vkAllocateMemory(s_.device, &alloc, nullptr, &b.memory);
    if (r != VK_SUCCESS) {
      vkDestroyBuffer(s_.device, b.buffer, nullptr);
      return why = failed("vkAllocateMemory", r), nullptr;
    }
    buffers_.push_back(b);
    Buffer& kept = buffers_.back();
    if ((r = vkBindBufferMemory(s_.device, kept.buffer, kept.memory, 0)) != VK_SUCCESS ||
        (r = vkMapMemory(s_.device, kept.memory, 0, VK_WHOLE_SIZE, 0, &kept.mapped)) != VK_SUCCESS)
      return why = failed("binding buffer memory", r), nullptr;
    std::memset(kept.mapped, 0, std::size_t(kept.size));
    if (data && size) std::memcpy(kept.mapped, data, std::size_t(size));
    return &kept;
  }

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
  bool descriptors(std::vector<SpirvModule*>& modules, std::vector<VulkanBuffer>& buffers, std::string& why) {
    struct Slot {
      std::uint32_t binding;
      bool uniform;
      VkShaderStageFlags stages;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Slot> slots;
    for (SpirvModule* m : modules) {
      for (const SpirvDescriptor& d : m->descriptors()) {
        if (!d.buffer) return why = "the runner binds buffers only", false;
        auto [it, added] =
            slots.try_emplace({d.set, d.binding}, Slot{std::uint32_t(slots.size()), d.uniformBuffer, 0});
        (void)added;
        it->second.stages |= VK_SHADER_STAGE_ALL;
      }
    }
    for (SpirvModule* m : modules) {
      const auto list = m->descriptors();
      for (const SpirvDescriptor& d : list) m->setDescriptor(d.id, 0, slots.at({d.set, d.binding}).binding);
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& [key, slot] : slots)
      bindings.push_back(
          {slot.binding, slot.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
           1, slot.stages, nullptr});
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
    if (slots.empty()) return true;

    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, std::uint32_t(slots.size())},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, std::uint32_t(slots.size())}};
    auto poolInfo = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    if ((r = vkCreateDescriptorPool(s_.device, &poolInfo, nullptr, &pool_)) != VK_SUCCESS)
      return why = failed("vkCreateDescriptorPool", r), false;
    auto alloc = make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &setLayout_;
    if ((r = vkAllocateDescriptorSets(s_.device, &alloc, &set_)) != VK_SUCCESS)
      return why = failed("vkAllocateDescriptorSets", r), false;

    std::vector<VkDescriptorBufferInfo> infos(slots.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const auto& [key, slot] : slots) {
      auto given = std::find_if(buffers.begin(), buffers.end(), [&, k = key](const VulkanBuffer& b) {
        return b.set == k.first && b.binding == k.second;
      });
      if (given == buffers.end())
        return why = "no buffer for set " + std::to_string(key.first) + " binding " +
                     std::to_string(key.second),
               false;
      Buffer* b =
          buffer(given->data.size(),
                 slot.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                 given->data.data(), why);
      if (!b) return false;
      bound_.push_back({b, &*given});
      infos[slot.binding] = {b->buffer, 0, VK_WHOLE_SIZE};
      auto w = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      w.dstSet = set_;
      w.dstBinding = slot.binding;
      w.descriptorCount = 1;
      w.descriptorType = slot.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      w.pBufferInfo = &infos[slot.binding];
      writes.push_back(w);
    }
    vkUpdateDescriptorSets(s_.device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
    return true;
  }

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
    return true;
  }

  /// Ends, submits and waits, then copies the bound buffers back.
  bool finish(std::string& why) {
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
    if ((r = vkQueueWaitIdle(s_.queue)) != VK_SUCCESS) return why = failed("vkQueueWaitIdle", r), false;
    for (auto& [b, given] : bound_) std::memcpy(given->data.data(), b->mapped, given->data.size());
    return true;
  }

  VkDevice device() const { return s_.device; }
  VkCommandBuffer command() const { return command_; }
  VkPipelineLayout layout() const { return layout_; }
  VkDescriptorSet set() const { return set_; }
  VkPipeline& pipeline() { return pipeline_; }

 private:
  VulkanRunner::State& s_;
  std::vector<VkShaderModule> modules_;
  std::deque<Buffer> buffers_;
  std::vector<std::pair<Buffer*, VulkanBuffer*>> bound_;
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
  const auto inputs = down.interface();
  for (const auto& in : inputs) {
    if (in.output || in.location < 0) continue;
    auto match =
        std::find_if(up.interface().begin(), up.interface().end(), [&](const SpirvInterfaceVariable& o) {
          return o.output && o.location >= 0 && sameSemantic(o.semantic, in.semantic);
        });
    if (match == up.interface().end()) return why = "input " + in.semantic + " has no output to read", false;
    down.setLocation(in.id, std::uint32_t(match->location));
  }
  return true;
}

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
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= VK_API_VERSION_1_3) s.physical = d;
  }
  if (!s.physical) return "no CPU Vulkan 1.3 device (install mesa-vulkan-drivers)";

  vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(s.physical, &count, families.data());
  const auto family = std::find_if(families.begin(), families.end(), [](const VkQueueFamilyProperties& f) {
    return (f.queueFlags & VK_QUEUE_GRAPHICS_BIT) && (f.queueFlags & VK_QUEUE_COMPUTE_BIT);
  });
  if (family == families.end()) return "the CPU device has no graphics queue";
  s.family = std::uint32_t(family - families.begin());

  VkPhysicalDeviceMemoryProperties memory;
  vkGetPhysicalDeviceMemoryProperties(s.physical, &memory);
  const VkMemoryPropertyFlags wanted =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  s.memoryType = memory.memoryTypeCount;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount && s.memoryType == memory.memoryTypeCount; ++i)
    if ((memory.memoryTypes[i].propertyFlags & wanted) == wanted) s.memoryType = i;
  if (s.memoryType == memory.memoryTypeCount) return "the CPU device has no host-visible memory";

  // Everything the device offers is enabled: the stages under test decide
  // what they use.
  auto feedback = make<VkPhysicalDeviceTransformFeedbackFeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT);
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

  const float priority = 1.0f;
  auto queue = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = s.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  const char* extensions[] = {VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME};
  auto deviceInfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features);
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queue;
  deviceInfo.enabledExtensionCount = 1;
  deviceInfo.ppEnabledExtensionNames = extensions;
  if ((r = vkCreateDevice(s.physical, &deviceInfo, nullptr, &s.device)) != VK_SUCCESS)
    return failed("vkCreateDevice", r);
  vkGetDeviceQueue(s.device, s.family, 0, &s.queue);
  auto poolInfo = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = s.family;
  if ((r = vkCreateCommandPool(s.device, &poolInfo, nullptr, &s.pool)) != VK_SUCCESS)
    return failed("vkCreateCommandPool", r);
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

VulkanRunner::~VulkanRunner() {
  if (state_->pool) vkDestroyCommandPool(state_->device, state_->pool, nullptr);
  if (state_->device) vkDestroyDevice(state_->device, nullptr);
  if (state_->instance) vkDestroyInstance(state_->instance, nullptr);
}

VulkanRunner* VulkanRunner::shared(std::string& why) {
  // Kept for the life of the process: a second device would cost its
  // creation again, and the driver's JIT state outlives nothing else here.
  static std::string reason;
  static VulkanRunner* runner = [] {
    auto state = std::make_unique<State>();
    reason = makeState(*state);
    auto* made = new VulkanRunner(std::move(state));
    if (reason.empty()) return made;
    delete made;
    return static_cast<VulkanRunner*>(nullptr);
  }();
  if (!runner) why = reason;
  return runner;
}

bool VulkanRunner::dispatch(const SpirvProgram& compute, std::uint32_t groupsX, std::uint32_t groupsY,
                            std::uint32_t groupsZ, std::vector<VulkanBuffer>& buffers, std::string& why) {
  if (compute.stage != VulkanStage::Compute) return why = "dispatch needs a compute program", false;
  SpirvModule module;
  if (!module.parse(compute.words, why)) return false;
  std::lock_guard lock(state_->mutex);
  Run run(*state_);
  std::vector<SpirvModule*> modules{&module};
  VkShaderModule shader;
  if (!run.descriptors(modules, buffers, why) || !run.module(module, shader, why)) return false;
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

bool VulkanRunner::draw(const DrawRequest& request, std::vector<VulkanBuffer>& buffers, Capture* capture,
                        std::string& why) {
  std::vector<const SpirvProgram*> programs{request.vertex};
  if (request.geometry) programs.push_back(request.geometry);
  if (request.fragment) programs.push_back(request.fragment);
  if (!request.vertex || request.vertex->stage != VulkanStage::Vertex ||
      (request.geometry && request.geometry->stage != VulkanStage::Geometry) ||
      (request.fragment && request.fragment->stage != VulkanStage::Fragment))
    return why = "a draw needs a vertex program and stages in order", false;
  if (request.capture && !capture) return why = "a capture needs somewhere to go", false;

  std::vector<SpirvModule> modules(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (!modules[i].parse(programs[i]->words, why)) return false;
  for (std::size_t i = 1; i < modules.size(); ++i)
    if (!linkBySemantic(modules[i - 1], modules[i], why)) return false;
  const std::size_t last = request.geometry ? 1 : 0;
  std::vector<std::int32_t> offsets;
  std::vector<std::uint32_t> strides;
  if (request.capture) {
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
  for (const auto& in : modules[0].interface()) {
    if (in.output || in.location < 0) continue;
    auto given =
        std::find_if(request.attributes.begin(), request.attributes.end(),
                     [&](const VertexAttribute& a) { return sameSemantic(a.semantic, in.semantic); });
    if (given == request.attributes.end()) return why = "no vertex attribute for input " + in.semantic, false;
    attributes.push_back({std::uint32_t(in.location), 0, VkFormat(given->format), given->offset});
  }
  const VkVertexInputBindingDescription binding{0, request.vertexStride, VK_VERTEX_INPUT_RATE_VERTEX};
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
    state_->beginFeedback(c, 0, 0, nullptr, nullptr);
  }
  if (vertexBuffer) {
    const VkDeviceSize start = 0;
    vkCmdBindVertexBuffers(c, 0, 1, &vertexBuffer->buffer, &start);
  }
  vkCmdDraw(c, request.vertexCount, request.instanceCount, 0, 0);
  if (streams) state_->endFeedback(c, 0, streams, counterBuffers.data(), zeros.data());
  vkCmdEndRendering(c);
  if (!run.finish(why)) return false;

  if (capture) {
    capture->records.assign(streams, {});
    for (std::uint32_t s = 0; s < streams; ++s) {
      std::uint32_t written = 0;
      std::memcpy(&written, counters[s]->mapped, 4);
      const std::uint32_t whole = strides[s] ? written / strides[s] * strides[s] : 0;
      const auto* bytes = static_cast<const std::uint8_t*>(feedback[s]->mapped);
      capture->records[s].assign(bytes, bytes + std::min<VkDeviceSize>(whole, feedback[s]->size));
    }
  }
  return true;
}

}  // namespace orq::oracle
