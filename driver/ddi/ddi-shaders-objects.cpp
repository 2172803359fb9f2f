// Shader objects: the container shader ingress keeps for each shader the
// runtime creates, its output signature and its stream-output declaration.
// Nothing reaches the host until a pipeline names the shader.
#include <algorithm>
#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/shader/shader-ingress.h"

namespace orq::ddi {
namespace {

// Each create function constructs a Shader in the storage the runtime passes, then fills it from
// the given code or from a shader captured in a pipeline library. Failures are reported through
// the device's setError, since these functions return nothing, and the object stays constructed so
// that destroyShader can still run on it. Stream-output shaders follow the same path, with a
// declaration that packStreamOutput has checked or that the library entry already holds. Pipeline
// creation reads the filled fields later and refuses an empty program, except in a stream-output
// shader made without code.
constexpr std::uint32_t kLastStream = 3;
constexpr std::uint32_t kLastOutputSlot = 3;

// These are the stages whose signature pipeline creation reads: the pixel shader's for the written
// render targets, the other three as the source of stream output. For the remaining stages
// signatureCount stays 0 and the signature arguments are not even checked.
bool keepsOutputSignature(ShaderStage stage) {
  return stage == ShaderStage::Vertex || stage == ShaderStage::Pixel || stage == ShaderStage::Geometry ||
         stage == ShaderStage::Domain;
}

// Placement new into the runtime's memory, which must hold the kShaderBytes that shaderSize
// answers. The device stored here is what destroyShader and pipeline creation compare to refuse
// another device's shader.
Shader& initialise(Device* device, void* handle, ShaderStage stage) {
  auto* shader = new (handle) Shader;
  shader->device = device;
  shader->stage = stage;
  return *shader;
}

// The reverse of captureShader. Device and stage are not taken over; they stay as initialise set
// them.
void takeCaptured(Shader& shader, const CachedShader& captured) {
  shader.dxil = captured.dxil;
  shader.signatureCount = captured.signatureCount;
  std::copy(std::begin(captured.signature), std::end(captured.signature), shader.signature);
  shader.streamOutput = captured.streamOutput;
  shader.streamOutputOnly = captured.streamOutputOnly;
}

HRESULT fillShader(Device* device, const CreateShaderArgs& args, Shader& shader) {
  // Code given directly wins: the library is consulted only when there is no code and a library is
  // named.
  if (!args.shaderCode && args.library.library) {
    const auto entry = lookupCachedPipeline(device, args.library);
    if (!entry) return E_INVALIDARG;
    const CachedShader& captured = entry->shader(shader.stage);
    // A capture marked streamOutputOnly was created without code, so it cannot stand in for an
    // ordinary shader; streamOutputFromLibrary does accept it.
    if (!captured.present || captured.streamOutputOnly) return E_INVALIDARG;
    takeCaptured(shader, captured);
    return S_OK;
  }
  if (keepsOutputSignature(shader.stage)) {
    const StageIoSignatures& signatures = args.signatures;
    // The count must be checked before the loop, which writes into a fixed array of 128 entries. A
    // null array passes only with a count of 0.
    if (signatures.outputCount > kMaxSignatureEntries || (signatures.outputCount && !signatures.output))
      return E_INVALIDARG;
    shader.signatureCount = signatures.outputCount;
    for (std::uint32_t i = 0; i < signatures.outputCount; ++i) {
      const SignatureEntry& entry = signatures.output[i];
      shader.signature[i] = {entry.systemValue, entry.registerIndex, entry.mask, entry.stream};
    }
  }
  return shaderDxil(args, shader.stage, shader.dxil);
}

void createShaderStage(Device* device, const void* argument, void* handle, ShaderStage stage) {
  if (!device || !handle) return;
  // Constructed before the arguments are looked at, so that a rejected call still leaves an object
  // whose destructor can run.
  Shader& shader = initialise(device, handle, stage);
  const auto* args = static_cast<const CreateShaderArgs*>(argument);
  if (!args) {
    device->setError(E_INVALIDARG);
    return;
  }
  // A failed shader keeps no program, whether the failure was answered or
  // thrown.
  HRESULT hr = guardedEntry([&] { return fillShader(device, *args, shader); });
  if (FAILED(hr)) {
    shader.dxil = {};
    device->setError(hr);
  }
}

// The stored declaration of a library entry equals the one the arguments
// declare.
bool sameDeclaration(const StreamOutputWire& stored, const CreateStreamOutputShaderArgs& a) {
  // Comparing the counts first keeps both loops within the stored arrays. Entries are compared by
  // position, so the same entries in another order do not match.
  if (a.entryCount != stored.entryCount || !a.entries || a.strideCount != stored.strideCount ||
      (a.strideCount && !a.strides) || a.rasterizedStream != stored.rasterizedStream)
    return false;
  for (std::uint32_t i = 0; i < a.entryCount; ++i) {
    const StreamOutputEntryWire& s = stored.entries[i];
    const StreamOutputDeclarationEntry& e = a.entries[i];
    if (e.stream != s.stream || e.outputSlot != s.outputSlot || e.registerIndex != s.registerIndex ||
        e.registerMask != s.componentMask)
      return false;
  }
  for (std::uint32_t i = 0; i < a.strideCount; ++i)
    if (a.strides[i] != stored.strides[i]) return false;
  return true;
}

HRESULT streamOutputFromLibrary(Device* device, const CreateStreamOutputShaderArgs& a, Shader& shader) {
  const auto entry = lookupCachedPipeline(device, a.shader.library);
  if (!entry) return E_INVALIDARG;
  const CachedShader& captured = entry->shader(ShaderStage::Geometry);
  // A captured geometry shader without declaration entries is not a stream-output shader.
  if (!captured.present || captured.streamOutput.entryCount == 0) return E_INVALIDARG;
  // With an entry count of 0 the caller declares nothing and takes the library's declaration as it
  // is; its strides and rasterized stream are then not compared.
  if (a.entryCount && !sameDeclaration(captured.streamOutput, a)) return E_INVALIDARG;
  takeCaptured(shader, captured);
  return S_OK;
}

}  // namespace

// On failure the output is all zero, never half filled, and the counts are written only once every
// entry has passed. A rasterized stream of 0 to 3 or kNoRasterizedStream is accepted, so 4 fails.
bool packStreamOutput(const StreamOutputDeclarationEntry* entries, std::uint32_t entryCount,
                      const UINT* strides, std::uint32_t strideCount, std::uint32_t rasterizedStream,
                      StreamOutputWire& out) {
  out = {};
  if (entryCount == 0 || entryCount > kMaxStreamOutputEntries || !entries) return false;
  if (strideCount > kMaxStreamOutputStrides || (strideCount && !strides)) return false;
  if (rasterizedStream > kLastStream && rasterizedStream != kNoRasterizedStream) return false;
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    const StreamOutputDeclarationEntry& e = entries[i];
    // Streams and slots run from 0 to 3 and the mask needs at least one of its four low bits: 1 to
    // 15 pass, 0 and 16 do not. The register index is copied unchecked.
    if (e.stream > kLastStream || e.outputSlot > kLastOutputSlot || e.registerMask == 0 ||
        e.registerMask > 15) {
      out = {};
      return false;
    }
    out.entries[i] = {e.stream, e.outputSlot, e.registerIndex, e.registerMask};
  }
  for (std::uint32_t i = 0; i < strideCount; ++i) out.strides[i] = strides[i];
  out.entryCount = entryCount;
  out.strideCount = strideCount;
  out.rasterizedStream = rasterizedStream;
  return true;
}

SIZE_T shaderSize(Device* device, const void* args) {
  return device && args ? kShaderBytes : 0;
}

// The same size as for any other shader, because the declaration has its place in every Shader.
SIZE_T streamOutputShaderSize(Device* device, const void* args) {
  return device && args ? kShaderBytes : 0;
}

void createVertexShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Vertex);
}
void createFragmentShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Pixel);
}
void createComputeShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Compute);
}
void createGeometryShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Geometry);
}
void createHullShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Hull);
}
void createDomainShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Domain);
}
void createMeshShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Mesh);
}
void createAmplificationShader(Device* device, const void* args, void* shader) {
  createShaderStage(device, args, shader, ShaderStage::Amplification);
}

void createStreamOutputShader(Device* device, const void* argument, void* handle) {
  if (!device || !handle) return;
  const auto* args = static_cast<const CreateStreamOutputShaderArgs*>(argument);
  if (!args) {
    initialise(device, handle, ShaderStage::Geometry);
    device->setError(E_INVALIDARG);
    return;
  }
  // A library reference without code takes the declaration from the entry, so this route must come
  // before packStreamOutput, which would refuse an empty declaration.
  if (!args->shader.shaderCode && args->shader.library.library) {
    Shader& shader = initialise(device, handle, ShaderStage::Geometry);
    // As above: a failed shader keeps no program.
    const HRESULT hr = guardedEntry([&] { return streamOutputFromLibrary(device, *args, shader); });
    if (FAILED(hr)) {
      shader.dxil = {};
      device->setError(hr);
    }
    return;
  }
  // Packed into a local because the Shader that will hold it is constructed only further down.
  StreamOutputWire declaration;
  if (!packStreamOutput(args->entries, args->entryCount, args->strides, args->strideCount,
                        args->rasterizedStream, declaration)) {
    initialise(device, handle, ShaderStage::Geometry);
    device->setError(E_INVALIDARG);
    return;
  }
  Shader* shader = nullptr;
  if (args->shader.shaderCode) {
    // createShaderStage constructs the object itself, so initialise must not have run on this
    // handle before.
    createShaderStage(device, &args->shader, handle, ShaderStage::Geometry);
    shader = static_cast<Shader*>(handle);
    // An empty program means that creation failed and the error has been reported. Returning here
    // leaves the declaration empty as well.
    if (shader->dxil.empty()) return;
  } else {
    // Without code the shader only carries the declaration; fillDescription then takes the output
    // signature from the domain or vertex shader.
    shader = &initialise(device, handle, ShaderStage::Geometry);
    shader->streamOutputOnly = 1;
  }
  shader->streamOutput = declaration;
}

// Runs the destructor only, as the memory belongs to the runtime. The device check reads the
// object, so the handle must be null or point to a constructed Shader.
void destroyShader(Device* device, void* handle) {
  auto* shader = static_cast<Shader*>(handle);
  if (!device || !shader || shader->device != device) return;
  shader->~Shader();
}

}  // namespace orq::ddi
