// The host's reading of root-signature blobs, shader objects and pipeline
// requests. A request that breaks a wire rule is answered E_INVALIDARG and
// noted as a violation for the tests.
#include "sim/host/host-pipelines.h"

#include <algorithm>
#include <cstring>

#include "protocol/pipeline-validity.h"
#include "sim/host/host-text.h"

namespace orq::sim {
namespace {

using Op = DeviceOperation;

// A root signature blob may be at most 4 MiB; anything longer is refused before its counts are
// read.
constexpr std::uint32_t kMaxBlob = 0x400000;
// The blob is four header words (parameter, range and sampler counts, then flags) followed by the
// parameter, range and sampler records in that order.
constexpr std::uint32_t kHeaderBytes = 16, kParameterBytes = 32, kRangeBytes = 24, kSamplerBytes = 52;
constexpr std::uint32_t kLastStage = 7;
// This length alone selects the view-instanced form, so it has to match the size of
// ViewInstancedPipelineWire and differ from each length of the ordinary form.
constexpr std::uint32_t kViewInstancedRequest = 72;
constexpr std::uint32_t kReplayBytes = 784;
constexpr std::uint32_t kContainerMagic = 0x43425844;  // "DXBC"

// Copying through memcpy lets the offset be unaligned. Nothing is bounds-checked here, so the
// caller must first prove that the four bytes lie inside the buffer.
std::uint32_t u32At(const std::uint8_t* bytes, std::uint64_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes + at, 4);
  return value;
}

std::uint64_t u64At(const std::uint8_t* bytes, std::uint64_t at) {
  std::uint64_t value;
  std::memcpy(&value, bytes + at, 8);
  return value;
}

// A shader the host can take: a container whose size field and part table
// fit the bytes sent.
bool readableContainer(const std::uint8_t* bytes, std::uint32_t length) {
  // The length test comes first because the reads at 24 and 28 rely on it, as do the subtractions
  // below, which would wrap for a smaller length.
  if (length < 32 || u32At(bytes, 0) != kContainerMagic || u32At(bytes, 24) != length) return false;
  const std::uint64_t parts = u32At(bytes, 28);
  // Dividing the space after the header bounds the table before it is walked: 100 bytes leave room
  // for at most (100 - 32) / 4 = 17 offsets.
  if (parts == 0 || parts > (length - 32) / 4) return false;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t offset = u32At(bytes, 32 + 4 * i);
    // Each part needs its own 8-byte header, whose second word is the size of its data. In a
    // 100-byte container a part at offset 80 may claim up to 12 bytes.
    if (offset > length - 8 || u32At(bytes, offset + 4) > length - offset - 8) return false;
  }
  return true;
}

}  // namespace

// Clears the result first and fills it as it reads, so after a failure it may hold some of the
// parameters and must not be used.
bool readHostRootSignature(const std::uint8_t* blob, std::uint32_t length, HostRootSignature& out,
                           std::string& why) {
  out = {};
  if (!blob || length < kHeaderBytes || length > kMaxBlob) {
    why = "root signature blob of " + std::to_string(length) + " bytes";
    return false;
  }
  const std::uint64_t parameters = u32At(blob, 0), ranges = u32At(blob, 4), samplers = u32At(blob, 8);
  // The sum is done in 64 bits so that huge counts cannot wrap round to a matching length. One
  // parameter, two ranges and one sampler give 16 + 32 + 48 + 52 = 148 bytes, or 152 with the
  // optional trailing word per sampler.
  const std::uint64_t records =
      kHeaderBytes + parameters * kParameterBytes + ranges * kRangeBytes + samplers * kSamplerBytes;
  if (length != records && length != records + 4 * samplers) {
    why = "root signature blob whose counts do not match its length";
    return false;
  }
  out.flags = u32At(blob, 12);
  std::uint64_t at = kHeaderBytes;
  for (std::uint64_t i = 0; i < parameters; ++i, at += kParameterBytes) {
    HostRootSignature::Parameter p;
    std::memcpy(&p, blob + at, sizeof p);
    // Type 0 is a table and must name at least one range. Widening firstRange keeps a value near
    // the 32-bit limit from wrapping back into bounds.
    if (p.type == 0 && (p.rangeCount == 0 || std::uint64_t(p.firstRange) + p.rangeCount > ranges)) {
      why = "root signature table outside the range records";
      return false;
    }
    out.parameters.push_back(p);
  }
  for (std::uint64_t i = 0; i < ranges; ++i, at += kRangeBytes) {
    HostRootSignature::Range r;
    std::memcpy(&r, blob + at, sizeof r);
    out.ranges.push_back(r);
  }
  for (std::uint64_t i = 0; i < samplers; ++i, at += kSamplerBytes) {
    std::vector<std::uint32_t> words(13);
    std::memcpy(words.data(), blob + at, kSamplerBytes);
    out.samplers.push_back(std::move(words));
  }
  // The offset now stands just past the sampler records, so this reads one word per sampler in the
  // longer form and nothing in the shorter one.
  for (; at < length; at += 4) out.samplerFlags.push_back(u32At(blob, at));
  return true;
}

// Must list the same operations as the switch in serve, which answers the rest with E_NOTIMPL.
bool PipelineModel::serves(Op op) {
  switch (op) {
    case Op::kCreateRootSignature:
    case Op::kPublishShaderObject:
    case Op::kPublishShaderQueryVariant:
    case Op::kPublishShaderAttachment:
    case Op::kCreateComputePipeline:
    case Op::kCreateGraphicsPipeline:
    case Op::kSetGraphicsPatchVariant:
      return true;
    default:
      return false;
  }
}

// Checks the request first and makes a handle only once it passes, so a refusal leaves the reply
// words untouched.
HRESULT PipelineModel::serve(HostObjects& objects, Op op, const std::uint64_t* args,
                             const std::uint8_t* request, std::uint32_t length, std::uint64_t (&words)[8]) {
  const std::uint64_t device = args[0];
  auto refuse = [&](std::string why) {
    objects.violation(std::move(why));
    return E_INVALIDARG;
  };
  auto shader = [&](std::uint64_t handle) { return objects.owns(handle, Op::kPublishShaderObject); };
  switch (op) {
    case Op::kCreateRootSignature: {
      HostRootSignature read;
      std::string why;
      if (!readHostRootSignature(request, length, read, why)) return refuse(why);
      words[0] = objects.make(op, device);
      // The caller gets back just those requested feature bits that are also granted: asking for 6
      // when 2 is granted returns 2.
      words[1] = args[1] & grantedRootFeatures;
      rootSignatures[words[0]] = std::move(read);
      return S_OK;
    }
    case Op::kPublishShaderObject:
      if (args[1] > kLastStage || args[2] > 1) return refuse("shader object of an unknown stage");
      if (!readableContainer(request, length)) return refuse("shader object that is no container");
      words[0] = objects.make(op, device);
      return S_OK;
    case Op::kPublishShaderQueryVariant:
    case Op::kPublishShaderAttachment:
      // Variants and attachments are only checked against their shader object; no handle is made
      // for them.
      if (!shader(args[1]) || length == 0) return refuse("shader variant of no shader object");
      return S_OK;
    case Op::kCreateComputePipeline:
      if (!objects.owns(args[1], Op::kCreateRootSignature) || !shader(args[2]))
        return refuse("compute pipeline naming no root signature or shader");
      words[0] = objects.make(op, device);
      return S_OK;
    case Op::kCreateGraphicsPipeline:
      return graphicsPipeline(objects, args, request, length, words);
    case Op::kSetGraphicsPatchVariant: {
      // The request is a packed array of 8-byte shader handles, so 24 bytes carry three and an
      // empty one passes. A zero args[2] means no shader, but entries in the array get no such
      // exemption.
      if (!objects.owns(args[1], Op::kCreateGraphicsPipeline) || (args[2] && !shader(args[2])) ||
          length % 8 != 0)
        return refuse("patch variant of no pipeline or shader");
      for (std::uint32_t i = 0; i < length / 8; ++i)
        if (!shader(u64At(request, 8 * i))) return refuse("patch variant naming no shader");
      return S_OK;
    }
    default:
      return E_NOTIMPL;
  }
}

HRESULT PipelineModel::graphicsPipeline(HostObjects& objects, const std::uint64_t* args,
                                        const std::uint8_t* request, std::uint32_t length,
                                        std::uint64_t (&words)[8]) {
  auto refuse = [&](std::string why) {
    objects.violation(std::move(why));
    return E_INVALIDARG;
  };
  auto shader = [&](std::uint64_t handle) { return objects.owns(handle, Op::kPublishShaderObject); };
  if (length == kViewInstancedRequest) {
    ViewInstancedPipelineWire wire;
    std::memcpy(&wire, request, sizeof wire);
    if (!validViewInstancing(wire.viewInstancing) || wire.viewInstancing.viewCount == 0)
      return refuse("view-instanced pipeline with an illegal view layout");
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Used slots must come first and the rest must be zero: with a view count of 2, slots 0 and
      // 1 name graphics pipelines and slots 2 and 3 are empty.
      const bool used = i < wire.viewInstancing.viewCount;
      if (used != (wire.pipelines[i] != 0) ||
          (used && !objects.owns(wire.pipelines[i], Op::kCreateGraphicsPipeline)))
        return refuse("view-instanced pipeline naming no per-view pipeline");
    }
    // The handle is made as an ordinary graphics pipeline, but no description is added to
    // graphicsPipelines.
    words[0] = objects.make(Op::kCreateGraphicsPipeline, args[0]);
    return S_OK;
  }

  const std::uint32_t full = sizeof(GraphicsPipelineDescription);
  if (length != kShortGraphicsPipelineBytes && length != full && length != full + 8 &&
      length != full + kReplayBytes)
    return refuse("graphics pipeline request of " + std::to_string(length) + " bytes");
  // Starting from zero gives the fields a short request omits a defined value, and the min keeps
  // any trailing extension out of the description.
  GraphicsPipelineDescription d{};
  std::memcpy(&d, request, std::min(length, full));
  const bool lastWordsZero = d.flags == 0 && d.depthBiasIsFloat == 0;
  // A full-length description whose last two words are both zero is refused, since it belongs in
  // the short form. The two extended lengths are exempt because their extra bytes follow a
  // complete description.
  if (lastWordsZero != (length == kShortGraphicsPipelineBytes) && length == full)
    return refuse("graphics pipeline description of the wrong length for its last words");
  if ((length == full + kReplayBytes) != ((d.flags & kPipelineRasterReplay) != 0))
    return refuse("raster replay record without its flag, or the flag without it");
  if (!validGraphicsPipelineFlags(d))
    return refuse("graphics pipeline flags " + hex(d.flags) + " the host does not carry");
  if (!objects.owns(d.rootSignature, Op::kCreateRootSignature))
    return refuse("graphics pipeline naming no root signature");
  // Zero marks an absent stage or argument and is skipped; any other value must be a published
  // shader object.
  for (std::uint64_t handle :
       {d.vertexShader, d.pixelShader, d.geometryShader, d.hullShader, d.domainShader, d.meshShader,
        d.amplificationShader, args[1], args[3], args[4], args[6], args[7]})
    if (handle && !shader(handle)) return refuse("graphics pipeline naming no shader object");
  // The eight extra bytes are one more shader handle, placed directly after the description.
  if (length == full + 8 && !shader(u64At(request, full)))
    return refuse("graphics pipeline extension naming no shader");
  if (!d.vertexShader && !d.meshShader) return refuse("graphics pipeline without a vertex or mesh shader");
  // Recorded only after every check has passed, and without the extension handle or replay record.
  graphicsPipelines.push_back(d);
  words[0] = objects.make(Op::kCreateGraphicsPipeline, args[0]);
  return S_OK;
}

}  // namespace orq::sim
