// The DDI argument records of root signatures, input layouts, fixed-function
// states, stream-output shaders, pipelines and pipeline libraries, laid out
// as the runtime passes them. Object handles are the driver's objects.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "platform/ddi/ddi-shader-records.h"

namespace orq::ddi {

// ---- Root signatures --------------------------------------------------------

/// Root-signature description versions of the create argument.
inline constexpr UINT kRootSignatureVersion11 = 2;
inline constexpr UINT kRootSignatureVersion12 = 3;

/// Root parameter types.
inline constexpr UINT kRootParameterTable = 0;
inline constexpr UINT kRootParameterConstants = 1;

struct RootDescriptorRange {
  UINT rangeType;  // 0 SRV, 1 UAV, 2 CBV, 3 sampler
  UINT descriptorCount;
  UINT baseShaderRegister;
  UINT registerSpace;
  UINT flags;
  UINT offsetInDescriptors;  // 0xFFFFFFFF appends
};
static_assert(sizeof(RootDescriptorRange) == 24);

struct RootDescriptorTable {
  UINT rangeCount;
  const RootDescriptorRange* ranges;
};

struct RootConstants {
  UINT shaderRegister;
  UINT registerSpace;
  UINT valueCount;
};

struct RootDescriptor {
  UINT shaderRegister;
  UINT registerSpace;
  UINT flags;
};

struct RootParameter {
  UINT type;  // kRootParameterTable, kRootParameterConstants, or 2 CBV, 3 SRV, 4 UAV
  union {
    RootDescriptorTable table;
    RootConstants constants;
    RootDescriptor descriptor;
  };
  UINT visibility;
};

/// A static sampler of the 1.1 description: thirteen words.
struct StaticSampler {
  UINT filter;
  UINT addressU;
  UINT addressV;
  UINT addressW;
  FLOAT mipLodBias;
  UINT maxAnisotropy;
  UINT comparison;
  UINT borderColor;
  FLOAT minLod;
  FLOAT maxLod;
  UINT shaderRegister;
  UINT registerSpace;
  UINT visibility;
};
static_assert(sizeof(StaticSampler) == 52);

/// A static sampler of the 1.2 description: the same words and its flags.
struct StaticSampler12 {
  StaticSampler sampler;
  UINT flags;
};
static_assert(sizeof(StaticSampler12) == 56);

template <class Sampler>
struct RootSignatureDescription {
  UINT parameterCount;
  const RootParameter* parameters;
  UINT samplerCount;
  const Sampler* samplers;
  UINT flags;
};
using RootSignatureDescription11 = RootSignatureDescription<StaticSampler>;
using RootSignatureDescription12 = RootSignatureDescription<StaticSampler12>;

/// Root-signature flag of local root signatures.
inline constexpr UINT kRootSignatureLocal = 0x80;

struct CreateRootSignatureArgs {
  UINT version;
  union {
    const RootSignatureDescription11* description11;
    const RootSignatureDescription12* description12;
  };
  UINT nodeMask;
};

// ---- Pipeline libraries -----------------------------------------------------

struct CreatePipelineLibraryArgs {
  SIZE_T blobSize;
  const void* blob;
};

// ---- Input layouts and fixed-function states --------------------------------

struct InputElement {
  UINT inputSlot;
  UINT alignedByteOffset;
  UINT format;
  UINT inputSlotClass;
  UINT instanceStepRate;
  UINT inputRegister;
};
static_assert(sizeof(InputElement) == 24);

struct CreateElementLayoutArgs {
  const InputElement* elements;
  UINT count;
  LibraryReference library;
};

struct RenderTargetBlend {
  BOOL blendEnable;
  BOOL logicOpEnable;
  UINT sourceBlend;
  UINT destinationBlend;
  UINT blendOp;
  UINT sourceAlphaBlend;
  UINT destinationAlphaBlend;
  UINT alphaBlendOp;
  UINT logicOp;
  UINT8 writeMask;
};

struct BlendDescription {
  BOOL alphaToCoverage;
  BOOL independentBlend;
  RenderTargetBlend targets[8];
};

struct StencilOperations {
  UINT failOp;
  UINT depthFailOp;
  UINT passOp;
  UINT function;
};

/// The older depth-stencil description: one read and one write mask.
struct DepthStencilDescription0025 {
  BOOL depthEnable;
  UINT depthWriteMask;
  UINT depthFunction;
  BOOL stencilEnable;
  BOOL frontStencilEnable;
  BOOL backStencilEnable;
  UINT8 stencilReadMask;
  UINT8 stencilWriteMask;
  StencilOperations front;
  StencilOperations back;
  BOOL depthBoundsTest;
};

/// A face of the newer description, with its own masks.
struct StencilFace0095 {
  StencilOperations operations;
  UINT8 readMask;
  UINT8 writeMask;
};

struct DepthStencilDescription0095 {
  BOOL depthEnable;
  UINT depthWriteMask;
  UINT depthFunction;
  BOOL stencilEnable;
  BOOL frontStencilEnable;
  BOOL backStencilEnable;
  StencilFace0095 front;
  StencilFace0095 back;
  BOOL depthBoundsTest;
};

/// Rasterizer descriptions: 0010 has an integer depth bias, 0099 a float
/// one; both end in the multisample and antialiased-line booleans.
template <class DepthBias>
struct RasterizerDescriptionWithLines {
  UINT fillMode;
  UINT cullMode;
  BOOL frontCounterClockwise;
  DepthBias depthBias;
  FLOAT depthBiasClamp;
  FLOAT slopeScaledDepthBias;
  BOOL depthClipEnable;
  BOOL scissorEnable;
  BOOL multisampleEnable;
  BOOL antialiasedLineEnable;
  UINT forcedSampleCount;
  UINT conservativeMode;
};
using RasterizerDescription0010 = RasterizerDescriptionWithLines<INT>;
using RasterizerDescription0099 = RasterizerDescriptionWithLines<FLOAT>;

/// 0102 carries a line rasterization mode (0..3) in place of the two
/// booleans.
struct RasterizerDescription0102 {
  UINT fillMode;
  UINT cullMode;
  BOOL frontCounterClockwise;
  FLOAT depthBias;
  FLOAT depthBiasClamp;
  FLOAT slopeScaledDepthBias;
  BOOL depthClipEnable;
  BOOL scissorEnable;
  UINT lineRasterizationMode;
  UINT forcedSampleCount;
  UINT conservativeMode;
};

// ---- Shaders ----------------------------------------------------------------

struct StreamOutputDeclarationEntry {
  UINT stream;
  UINT outputSlot;
  UINT registerIndex;
  BYTE registerMask;
};
static_assert(sizeof(StreamOutputDeclarationEntry) == 16);

struct CreateStreamOutputShaderArgs {
  CreateShaderArgs shader;  // the geometry shader's code, signatures and library reference
  const StreamOutputDeclarationEntry* entries;
  UINT entryCount;
  const UINT* strides;
  UINT strideCount;
  UINT rasterizedStream;  // 0..3, or 0xFFFFFFFF for none
};

// ---- Pipelines --------------------------------------------------------------

struct ViewInstanceLocation {
  UINT viewportArrayIndex;
  UINT renderTargetArrayIndex;
};

struct ViewInstancingArgs {
  UINT viewCount;
  const ViewInstanceLocation* locations;
  UINT flags;  // 1 view-instance masking
};

/// Create-pipeline arguments. Shader and state handles are the driver's
/// objects or null.
struct CreatePipelineArgs0075 {
  void* vertexShader;
  void* pixelShader;
  void* geometryShader;
  void* hullShader;
  void* domainShader;
  void* meshShader;
  void* amplificationShader;
  void* computeShader;
  void* rootSignature;
  void* blendState;
  UINT sampleMask;
  void* rasterizerState;
  void* depthStencilState;
  void* inputLayout;
  UINT stripCut;
  UINT topologyType;
  UINT renderTargetCount;
  UINT renderTargetFormats[8];
  UINT depthStencilFormat;
  UINT sampleCount;
  UINT sampleQuality;
  UINT nodeMask;
  LibraryReference library;
  ViewInstancingArgs viewInstancing;
};

/// The 0099 arguments end in the DDI pipeline flags.
struct CreatePipelineArgs0099 : CreatePipelineArgs0075 {
  UINT flags;  // 0x4 dynamic depth bias, 0x8 dynamic strip cut
};

}  // namespace orq::ddi

namespace orq::ddi {

// ---- Subobjects of generic programs -----------------------------------------

/// Subobject types of a generic program that pipeline creation reads.
enum ProgramSubobjectType : UINT {
  kSubobjectGlobalRootSignature = 1,
  kSubobjectStreamOutput = 14,
  kSubobjectBlend = 15,               // BlendDescription
  kSubobjectSampleMask = 16,          // UINT
  kSubobjectRasterizer = 17,          // RasterizerDescription0010
  kSubobjectDepthStencil = 18,        // DepthStencilDescription0095
  kSubobjectInputLayout = 19,         // ProgramInputLayout
  kSubobjectStripCut = 20,            // UINT
  kSubobjectTopologyType = 21,        // UINT
  kSubobjectRenderTargets = 22,       // ProgramRenderTargets
  kSubobjectDepthStencilFormat = 23,  // UINT
  kSubobjectSampleDescription = 24,   // ProgramSampleDescription
  kSubobjectFlags = 26,               // UINT
  kSubobjectViewInstancing = 28,      // ViewInstancingArgs
};
inline constexpr UINT kLastSubobjectType = 31;

struct ProgramRootSignature {
  void* rootSignature;
};

struct ProgramStreamOutput {
  const StreamOutputDeclarationEntry* entries;
  UINT entryCount;
  const UINT* strides;
  UINT strideCount;
  UINT rasterizedStream;
};

struct ProgramInputLayout {
  const InputElement* elements;
  UINT count;
};

struct ProgramRenderTargets {
  UINT formats[8];
  UINT count;
};

struct ProgramSampleDescription {
  UINT count;
  UINT quality;
};

}  // namespace orq::ddi
