// Input layouts and fixed-function state objects: each runtime description
// becomes the exact block pipeline creation copies into the description.
// Nothing reaches the host here.
#include <bit>
#include <cstring>
#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-state.h"

namespace orq::ddi {
namespace {

// Turns runtime descriptions of input layouts, blend, depth-stencil and rasterizer state into
// fixed blocks, normalising BOOLs so that any nonzero value becomes 1. A size entry tells how much
// memory an object needs, and the matching create entry constructs the object there with placement
// new. Create entries return nothing, so failures go to the device's error through the shared
// createState frame. Different description versions end in the same object type, with shared
// helpers filling the common fields and each entry adding what its version expresses differently.
constexpr std::uint32_t flag(BOOL value) {
  return value != 0 ? 1 : 0;
}

// Returns 0 when the device or the description is null; the description's contents never affect
// the size.
template <class Object>
SIZE_T objectSize(Device* device, const void* description) {
  return device && description ? sizeof(Object) : 0;
}

// The common frame of every create entry: a null device does nothing, a
// missing description or handle is reported, and fill runs otherwise; a
// failing fill reports its HRESULT.
template <class Description, class Fill>
void createState(Device* device, const void* description, void* handle, Fill&& fill) {
  if (!device) return;
  if (!description || !handle) {
    device->setError(E_INVALIDARG);
    return;
  }
  // A fill that can fail does so before its placement new, so a failed create leaves the handle's
  // memory unconstructed.
  if (HRESULT hr = fill(*static_cast<const Description*>(description)); FAILED(hr)) device->setError(hr);
}

// Fills only the fields both description versions share. The masks and stencil operations are left
// to the caller, because the versions lay them out differently.
template <class Description>
void fillDepthCommon(DepthStencilBlock& block, const Description& d) {
  block.depthEnable = flag(d.depthEnable);
  block.depthWriteMask = d.depthWriteMask;
  block.depthFunction = d.depthFunction;
  block.stencilEnable = flag(d.stencilEnable);
  block.frontStencilEnable = flag(d.frontStencilEnable);
  block.backStencilEnable = flag(d.backStencilEnable);
  block.depthBoundsTest = flag(d.depthBoundsTest);
}

void fillOperations(std::uint32_t (&words)[4], const StencilOperations& operations) {
  words[0] = operations.failOp;
  words[1] = operations.depthFailOp;
  words[2] = operations.passOp;
  words[3] = operations.function;
}

// Leaves lineMode and antialiasedLines at zero; each caller must set them, since the versions
// describe lines differently.
template <class Description>
RasterizerBlock rasterizerCommon(const Description& d) {
  RasterizerBlock block{};
  block.fillMode = d.fillMode;
  block.cullMode = d.cullMode;
  block.frontCounterClockwise = flag(d.frontCounterClockwise);
  // Keeps the bits instead of converting the value: an integer -1 is stored as 0xFFFFFFFF, a float
  // 1.0 as 0x3F800000. The block alone cannot tell these apart, so isFloat is stored beside it.
  block.depthBias = std::bit_cast<std::uint32_t>(d.depthBias);
  block.depthBiasClamp = d.depthBiasClamp;
  block.slopeScaledDepthBias = d.slopeScaledDepthBias;
  block.depthClip = flag(d.depthClipEnable);
  // Despite its name, this field holds the scissor enable.
  block.carried = flag(d.scissorEnable);
  block.forcedSampleCount = d.forcedSampleCount;
  block.conservativeMode = d.conservativeMode;
  return block;
}

// Serves the versions that describe lines with two BOOLs, so lineMode can only be 0 or 1 here; the
// value 2 comes only from createRasterizerState102.
template <class Description>
void createRasterizerWithLines(Device* device, const void* description, void* handle, std::uint8_t isFloat) {
  createState<Description>(device, description, handle, [&](const Description& d) {
    RasterizerBlock block = rasterizerCommon(d);
    block.lineMode = flag(d.multisampleEnable);
    block.antialiasedLines = flag(d.antialiasedLineEnable);
    new (handle) RasterizerState{device, block, isFloat};
    return S_OK;
  });
}

// The two line words of a line rasterization mode: aliased, alpha,
// wide quadrilateral, narrow quadrilateral.
constexpr std::uint32_t kLineWords[4][2] = {{0, 0}, {0, 1}, {1, 0}, {2, 0}};

}  // namespace

// Returns false and leaves the layout unchanged when count is too large. Otherwise unused elements
// are zeroed, and a count of 0 never reads elements, which may then be null. The device field is
// not touched.
bool fillInputLayout(InputLayout& layout, const InputElementWire* elements, std::uint32_t count) {
  if (count > kMaxInputElements) return false;
  layout.count = count;
  std::memset(layout.elements, 0, sizeof layout.elements);
  if (count) std::memcpy(layout.elements, elements, count * sizeof(InputElementWire));
  return true;
}

void fillBlendState(BlendState& state, const BlendDescription& d) {
  state.block = {};
  state.block.alphaToCoverage = flag(d.alphaToCoverage);
  state.block.independentBlend = flag(d.independentBlend);
  // All eight targets are copied, even when independentBlend is 0. The initialiser is positional,
  // so its order must follow the fields of the block's target type.
  for (std::uint32_t i = 0; i < 8; ++i) {
    const RenderTargetBlend& in = d.targets[i];
    state.block.targets[i] = {
        flag(in.blendEnable), flag(in.logicOpEnable),   in.sourceBlend,  in.destinationBlend, in.blendOp,
        in.sourceAlphaBlend,  in.destinationAlphaBlend, in.alphaBlendOp, in.logicOp,          in.writeMask};
  }
}

SIZE_T elementLayoutSize(Device* device, const void* args) {
  return objectSize<InputLayout>(device, args);
}

void createElementLayout(Device* device, const void* args, void* handle) {
  createState<CreateElementLayoutArgs>(
      device, args, handle, [&](const CreateElementLayoutArgs& a) -> HRESULT {
        static_assert(sizeof(InputElement) == sizeof(InputElementWire));
        // With no elements but a library, the layout comes from a cached pipeline. When elements
        // are given, the library is ignored.
        if (!a.elements && a.library.library) {
          const auto entry = lookupCachedPipeline(device, a.library);
          if (!entry || entry->kind != PipelineKind::kGraphics) return E_INVALIDARG;
          const std::uint32_t count = entry->description.inputElementCount;
          // A count of 0 accepts whatever the cached pipeline holds; any other count must match
          // it. For a cached count of 5, 0 and 5 pass and 3 is refused. The maximum is checked
          // here too, which is why the result of fillInputLayout can be ignored.
          if (count > kMaxInputElements || (a.count != 0 && a.count != count)) return E_INVALIDARG;
          auto* layout = new (handle) InputLayout{device};
          fillInputLayout(*layout, entry->description.inputElements, count);
          return S_OK;
        }
        // A count of 0 with null elements is valid and gives an empty layout.
        if (a.count > kMaxInputElements || (a.count && !a.elements)) return E_INVALIDARG;
        auto* layout = new (handle) InputLayout{device};
        fillInputLayout(*layout, reinterpret_cast<const InputElementWire*>(a.elements), a.count);
        return S_OK;
      });
}

// Creation takes nothing from the host and the memory is the caller's, so there is nothing to give
// back; the other destroy entries here are empty for the same reason.
void destroyElementLayout(Device*, void*) {}

SIZE_T blendStateSize(Device* device, const void* description) {
  return objectSize<BlendState>(device, description);
}

void createBlendState(Device* device, const void* description, void* handle) {
  createState<BlendDescription>(device, description, handle, [&](const BlendDescription& d) {
    fillBlendState(*new (handle) BlendState{device}, d);
    return S_OK;
  });
}

void destroyBlendState(Device*, void*) {}

SIZE_T depthStateSize(Device* device, const void* description) {
  return objectSize<DepthStencilState>(device, description);
}

SIZE_T depthStateSize95(Device* device, const void* description) {
  return objectSize<DepthStencilState>(device, description);
}

void createDepthState(Device* device, const void* description, void* handle) {
  createState<DepthStencilDescription0025>(device, description, handle,
                                           [&](const DepthStencilDescription0025& d) {
                                             DepthStencilBlock block{};
                                             fillDepthCommon(block, d);
                                             // This version has one read mask and one write mask
                                             // for both faces, stored as they are.
                                             block.stencilReadMask = d.stencilReadMask;
                                             block.stencilWriteMask = d.stencilWriteMask;
                                             fillOperations(block.frontStencilOps, d.front);
                                             fillOperations(block.backStencilOps, d.back);
                                             new (handle) DepthStencilState{device, block};
                                             return S_OK;
                                           });
}

void createDepthState95(Device* device, const void* description, void* handle) {
  createState<DepthStencilDescription0095>(
      device, description, handle, [&](const DepthStencilDescription0095& d) {
        DepthStencilBlock block{};
        fillDepthCommon(block, d);
        // Here each face has its own masks, but the block has one word for reads and one for
        // writes, so the front and back values are encoded together, front first.
        block.stencilReadMask = encodeStencilMask(d.front.readMask, d.back.readMask);
        block.stencilWriteMask = encodeStencilMask(d.front.writeMask, d.back.writeMask);
        fillOperations(block.frontStencilOps, d.front.operations);
        fillOperations(block.backStencilOps, d.back.operations);
        new (handle) DepthStencilState{device, block};
        return S_OK;
      });
}

void destroyDepthState(Device*, void*) {}

SIZE_T rasterizerStateSize(Device* device, const void* description) {
  return objectSize<RasterizerState>(device, description);
}
SIZE_T rasterizerStateSize99(Device* device, const void* description) {
  return objectSize<RasterizerState>(device, description);
}
SIZE_T rasterizerStateSize102(Device* device, const void* description) {
  return objectSize<RasterizerState>(device, description);
}

void createRasterizerState(Device* device, const void* description, void* handle) {
  createRasterizerWithLines<RasterizerDescription0010>(device, description, handle, 0);
}

void createRasterizerState99(Device* device, const void* description, void* handle) {
  createRasterizerWithLines<RasterizerDescription0099>(device, description, handle, 1);
}

void createRasterizerState102(Device* device, const void* description, void* handle) {
  createState<RasterizerDescription0102>(device, description, handle,
                                         [&](const RasterizerDescription0102& d) {
                                           // Must come before the table lookups below, as
                                           // kLineWords has only four rows.
                                           if (d.lineRasterizationMode >= 4) return E_INVALIDARG;
                                           RasterizerBlock block = rasterizerCommon(d);
                                           // Mode 1 gives lineMode 0 with antialiasedLines 1, and
                                           // mode 3 gives 2 and 0. Modes 0 to 2 yield pairs the
                                           // two-BOOL versions can also produce.
                                           block.lineMode = kLineWords[d.lineRasterizationMode][0];
                                           block.antialiasedLines = kLineWords[d.lineRasterizationMode][1];
                                           new (handle) RasterizerState{device, block, 1};
                                           return S_OK;
                                         });
}

void destroyRasterizerState(Device*, void*) {}

}  // namespace orq::ddi
