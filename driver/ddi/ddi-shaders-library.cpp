// Pipeline libraries: captured pipelines stored by the runtime's index, and
// the library blob an application keeps between runs. A blob is parsed and
// checked completely, every count, size and record it states, before any of
// it is used.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-state.h"
#include "driver/shader/root-signature-blob.h"
#include "driver/shader/shader-container.h"
#include "driver/shader/shader-runtime-cache.h"
#include "protocol/pipeline-validity.h"

namespace orq::ddi {
namespace {

// Keeps captured pipelines in a vector sorted by index and converts it to and from a byte blob.
// Creation parses a blob into a local vector and moves it into the library only on success;
// adding, lookup and serialization then work on that vector under the library's mutex. Blobs are
// written in the lowest version that can hold their entries, and librarySize, writeEntry and
// parseEntry must agree on the layout byte for byte. Serialization needs two calls:
// serializedLibrarySize remembers the size it reports, and serializeLibrary refuses to exceed it.
constexpr char kLibraryMagic[8] = {'O', 'R', 'Q', 'P', 'L', 'I', 'B', '1'};
constexpr std::uint32_t kFirstVersion = 2;
constexpr std::uint32_t kFlagsVersion = 3;  // descriptions carry their last two words
constexpr std::uint32_t kViewVersion = 4;   // entries carry their view instancing
// 4 MiB for the DXIL of one stage; parseStage refuses a larger stated size before taking the
// bytes.
constexpr std::uint32_t kMaxStoredDxil = 0x400000;
constexpr std::uint32_t kMaxStoredFlags = 0x3FFFFFFF;
constexpr std::uint32_t kMaxRenderTargets = 8;

// Copied to and from the blob as raw bytes, like the other headers here, so field order and size
// are the format itself; the static_assert catches an accidental change.
struct LibraryHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t entryCount;
  std::uint8_t buildCompatibility[32];
};
static_assert(sizeof(LibraryHeader) == 48);

// In the blob this is followed by the description, the view instancing (version 4 only), the root
// signature, and one stage record for each bit set in stageMask, lowest bit first.
struct LibraryEntryHeader {
  std::uint32_t index;
  std::uint32_t kind;
  std::uint32_t rootSize;
  std::uint32_t stageMask;  // bit s: the shader of stage s is stored
};
static_assert(sizeof(LibraryEntryHeader) == 16);

struct LibraryStageHeader {
  std::uint32_t dxilSize;
  std::uint32_t signatureCount;
  std::uint32_t streamOutputOnly;
  // Written as 0, and parseStage refuses any other value.
  std::uint32_t reserved;
};
static_assert(sizeof(LibraryStageHeader) == 16);

// A stage record: its header, the stream-output record, the signature and
// then the DXIL.
constexpr std::uint64_t kStageRecordBytes =
    sizeof(LibraryStageHeader) + sizeof(StreamOutputWire) + sizeof(ShaderOutputWire) * kMaxSignatureEntries;
static_assert(kStageRecordBytes == 4640);

// Version 2 stores only the leading part of the description. The words it leaves out are the flags
// and depthBiasIsFloat that blobVersion looks at, so a library that uses either needs version 3 or
// later.
constexpr std::uint64_t descriptionBytes(std::uint32_t version) {
  return version == kFirstVersion ? kShortGraphicsPipelineBytes : sizeof(GraphicsPipelineDescription);
}

// ---- Sizes and writing --------------------------------------------------------

std::uint32_t blobVersion(const std::vector<PipelineLibrary::Entry>& entries) {
  std::uint32_t version = kFirstVersion;
  for (const auto& [index, pipeline] : entries) {
    // View instancing needs the highest version, so the search can stop here. Flags only raise the
    // version to 3 and the loop goes on, since a later entry may still need 4.
    if (pipeline->viewInstancing.viewCount != 0) return kViewVersion;
    if (pipeline->description.flags != 0 || pipeline->description.depthBiasIsFloat != 0)
      version = kFlagsVersion;
  }
  return version;
}

// Adds b to a unless the sum leaves 64 bits.
bool addSize(std::uint64_t& a, std::uint64_t b) {
  // Compares against the room left instead of adding first, because an unsigned sum would wrap
  // unnoticed. With a at 10 below the maximum, a b of 10 fits and 11 is refused.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return false;
  a += b;
  return true;
}

bool librarySize(const std::vector<PipelineLibrary::Entry>& entries, std::uint32_t version,
                 std::uint64_t& size) {
  // The header stores the entry count in 32 bits.
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::uint64_t perEntry = sizeof(LibraryEntryHeader) + descriptionBytes(version) +
                                 (version == kViewVersion ? sizeof(ViewInstancingWire) : 0);
  size = sizeof(LibraryHeader);
  for (const auto& [index, pipeline] : entries) {
    if (!addSize(size, perEntry) || !addSize(size, pipeline->rootSignature.size())) return false;
    for (const CachedShader& shader : pipeline->shaders)
      if (shader.present && (!addSize(size, kStageRecordBytes) || !addSize(size, shader.dxil.size())))
        return false;
  }
  return true;
}

// Has no end pointer and checks no bounds, so the buffer's size must be settled before the first
// write, as serializeLibrary does. written() lets the caller compare the result with the computed
// size.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : begin_(at), at_(at) {}
  void bytes(const void* data, std::size_t n) {
    // An empty vector may return a null data pointer, which memcpy should not be given even for 0
    // bytes.
    if (n) std::memcpy(at_, data, n);
    at_ += n;
  }
  template <class T>
  void record(const T& value) {
    bytes(&value, sizeof value);
  }
  std::uint64_t written() const { return std::uint64_t(at_ - begin_); }

 private:
  std::uint8_t* begin_;
  std::uint8_t* at_;
};

std::uint32_t stageMask(const CachedPipeline& pipeline) {
  std::uint32_t mask = 0;
  for (std::uint32_t s = 0; s < kStageSlots; ++s)
    if (pipeline.shaders[s].present) mask |= 1u << s;
  return mask;
}

void writeEntry(Writer& out, std::uint32_t index, const CachedPipeline& pipeline, std::uint32_t version) {
  out.record(LibraryEntryHeader{index, std::uint32_t(pipeline.kind),
                                std::uint32_t(pipeline.rootSignature.size()), stageMask(pipeline)});
  // For version 2 this copies only the front of the description, matching what descriptionBytes
  // told librarySize.
  out.bytes(&pipeline.description, descriptionBytes(version));
  if (version == kViewVersion) out.record(pipeline.viewInstancing);
  out.bytes(pipeline.rootSignature.data(), pipeline.rootSignature.size());
  for (const CachedShader& shader : pipeline.shaders) {
    if (!shader.present) continue;
    out.record(LibraryStageHeader{std::uint32_t(shader.dxil.size()), shader.signatureCount,
                                  shader.streamOutputOnly, 0});
    out.record(shader.streamOutput);
    out.record(shader.signature);
    out.bytes(shader.dxil.data(), shader.dxil.size());
  }
}

// ---- Parsing --------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::uint64_t left() const { return rest_.size(); }
  // The next n bytes, or null when fewer are left.
  const std::uint8_t* take(std::uint64_t n) {
    // The comparison is made in 64 bits before the span moves, so a size read from the blob cannot
    // step past its end. A failed take leaves the position unchanged.
    if (n > rest_.size()) return nullptr;
    const std::uint8_t* at = rest_.data();
    rest_ = rest_.subspan(n);
    return at;
  }
  // A smaller n fills only the front of value and leaves the rest as it was, which is how version
  // 2 descriptions are read. n must not exceed sizeof(T), since the copy does not check it.
  template <class T>
  bool record(T& value, std::uint64_t n = sizeof(T)) {
    const std::uint8_t* at = take(n);
    if (!at) return false;
    std::memcpy(&value, at, n);
    return true;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

bool validStreamOutput(const StreamOutputWire& so) {
  return so.entryCount <= kMaxStreamOutputEntries && so.strideCount <= kMaxStreamOutputStrides &&
         so.signatureCount <= kMaxSignatureEntries;
}

// The description of a stored entry: legal flags, and nothing that a later
// reader indexes by beyond its arrays.
bool validStoredDescription(const GraphicsPipelineDescription& d) {
  static_assert(offsetof(GraphicsPipelineDescription, topologyType) == 64);
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&d);
  // The bytes before topologyType must be zero in a stored description. The static_assert ties the
  // 64 to that field, so moving it breaks the build instead of shifting the range checked.
  if (std::any_of(bytes, bytes + 64, [](std::uint8_t b) { return b != 0; })) return false;
  return validGraphicsPipelineFlags(d) && d.flags <= kMaxStoredFlags &&
         d.renderTargetCount <= kMaxRenderTargets && d.inputElementCount <= kMaxInputElements &&
         validStreamOutput(d.streamOutput);
}

bool validStoredDxil(std::span<const std::uint8_t> dxil) {
  bool hasDxil = false;
  // Valid container parts are not enough; a container without a DXIL part is refused as well.
  return containerPartsValid(dxil, hasDxil) && hasDxil;
}

// The stages a pipeline of the kind can have: compute alone, or a graphics
// set that pipeline creation accepts.
bool validStageMask(PipelineKind kind, std::uint32_t mask) {
  auto has = [&](ShaderStage stage) { return (mask & (1u << std::uint32_t(stage))) != 0; };
  if (kind == PipelineKind::kCompute) return mask == (1u << std::uint32_t(ShaderStage::Compute));
  // Equality refuses two cases at once: neither vertex nor mesh, and both together. Vertex with
  // pixel passes; pixel alone does not.
  if (has(ShaderStage::Compute) || has(ShaderStage::Vertex) == has(ShaderStage::Mesh)) return false;
  // Hull and domain come as a pair or not at all.
  if (has(ShaderStage::Hull) != has(ShaderStage::Domain)) return false;
  if (has(ShaderStage::Mesh) && (has(ShaderStage::Hull) || has(ShaderStage::Geometry))) return false;
  return !has(ShaderStage::Amplification) || has(ShaderStage::Mesh);
}

HRESULT parseStage(Reader& in, ShaderStage stage, CachedShader& shader) {
  LibraryStageHeader header;
  // Requires the whole fixed part up front: 4640 bytes covering the header, the stream-output
  // record and the full signature array, however few signature entries are used.
  if (in.left() < kStageRecordBytes || !in.record(header) || !in.record(shader.streamOutput) ||
      !in.record(shader.signature))
    return E_INVALIDARG;
  if (header.signatureCount > kMaxSignatureEntries || header.streamOutputOnly > 1 || header.reserved != 0 ||
      !validStreamOutput(shader.streamOutput) || header.dxilSize > kMaxStoredDxil)
    return E_INVALIDARG;
  // A size of 0 does not fail here: take returns the current position, and the checks below decide
  // whether an empty shader is allowed.
  const std::uint8_t* dxil = in.take(header.dxilSize);
  if (!dxil) return E_INVALIDARG;
  if (header.streamOutputOnly) {
    // A stage that exists only for stream output must be a geometry stage, declare at least one
    // output entry and carry no DXIL.
    if (stage != ShaderStage::Geometry || shader.streamOutput.entryCount == 0 || header.dxilSize != 0)
      return E_INVALIDARG;
  } else if (!validStoredDxil({dxil, header.dxilSize})) {
    return E_INVALIDARG;
  }
  shader.present = 1;
  shader.streamOutputOnly = std::uint8_t(header.streamOutputOnly);
  shader.signatureCount = header.signatureCount;
  shader.dxil.assign(dxil, dxil + header.dxilSize);
  return S_OK;
}

HRESULT parseEntry(Reader& in, std::uint32_t version, PipelineLibrary::Entry& entry) {
  LibraryEntryHeader header;
  if (!in.record(header)) return E_INVALIDARG;
  // Runs before the cast to PipelineKind, so only known kinds become enum values. The mask limit
  // allows the eight low bits, one for each stage.
  if (header.kind > std::uint32_t(PipelineKind::kCompute) || header.rootSize == 0 ||
      header.rootSize > kMaxRootSignatureBlob || header.stageMask > 0xFF)
    return E_INVALIDARG;
  auto pipeline = std::make_shared<CachedPipeline>();
  pipeline->kind = PipelineKind(header.kind);
  if (!in.record(pipeline->description, descriptionBytes(version)) ||
      !validStoredDescription(pipeline->description))
    return E_INVALIDARG;
  if (version == kViewVersion) {
    // A version 4 blob carries this record for each entry, including those without view
    // instancing; a compute pipeline must state a view count of 0.
    if (!in.record(pipeline->viewInstancing) || !validViewInstancing(pipeline->viewInstancing) ||
        (pipeline->kind == PipelineKind::kCompute && pipeline->viewInstancing.viewCount != 0))
      return E_INVALIDARG;
  }
  const std::uint8_t* root = in.take(header.rootSize);
  RootSignatureBlobView rootView;
  // The root signature must parse in full before its bytes are kept.
  if (!root || !rootView.read({root, header.rootSize})) return E_INVALIDARG;
  pipeline->rootSignature.assign(root, root + header.rootSize);

  for (std::uint32_t s = 0; s < kStageSlots; ++s)
    if (header.stageMask & (1u << s))
      if (HRESULT hr = parseStage(in, ShaderStage(s), pipeline->shaders[s]); FAILED(hr)) return hr;
  // The combination is checked after the stages are read. An invalid one still has no effect,
  // because entry is assigned only below.
  if (!validStageMask(pipeline->kind, header.stageMask)) return E_INVALIDARG;
  entry = {header.index, std::move(pipeline)};
  return S_OK;
}

HRESULT parseLibrary(std::span<const std::uint8_t> blob, std::vector<PipelineLibrary::Entry>& entries) {
  Reader in(blob);
  LibraryHeader header;
  if (!in.record(header) || std::memcmp(header.magic, kLibraryMagic, sizeof kLibraryMagic) != 0)
    return E_INVALIDARG;
  // A different version or build digest gets its own result, so a caller can tell a blob from
  // another build from a malformed one, which yields E_INVALIDARG.
  if (header.version < kFirstVersion || header.version > kViewVersion ||
      std::memcmp(header.buildCompatibility, libraryBuildCompatibility().data(), 32) != 0)
    return kDriverVersionMismatch;
  const std::uint64_t smallestEntry = sizeof(LibraryEntryHeader) + descriptionBytes(header.version) +
                                      (header.version == kViewVersion ? sizeof(ViewInstancingWire) : 0);
  // Keeps a false count from driving a huge reserve, and divides so that no product can overflow.
  // If the smallest entry took 1000 bytes, 2500 bytes left would allow a count of 2 at most.
  if (in.left() / smallestEntry < header.entryCount) return E_INVALIDARG;
  entries.reserve(header.entryCount);
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    PipelineLibrary::Entry entry;
    if (HRESULT hr = parseEntry(in, header.version, entry); FAILED(hr)) return hr;
    entries.push_back(std::move(entry));
  }
  // Bytes left over after the last entry make the whole blob invalid.
  if (in.left() != 0) return E_INVALIDARG;
  // findEntry does a binary search, so the order is required whatever order the blob used. Sorting
  // also puts duplicate indices side by side, where one pass finds them.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].first == entries[i - 1].first) return E_INVALIDARG;
  return S_OK;
}

PipelineLibrary* ownedLibrary(Device* device, void* handle) {
  auto* library = static_cast<PipelineLibrary*>(handle);
  return device && library && library->device == device ? library : nullptr;
}

// Gives the first entry whose index is not below the one asked for, so callers must test for end
// and for equality. That position is also where a new entry goes to keep the order. Callers hold
// the library's mutex, since an insertion can invalidate the iterator.
auto findEntry(std::vector<PipelineLibrary::Entry>& entries, std::uint32_t index) {
  return std::lower_bound(entries.begin(), entries.end(), index,
                          [](const PipelineLibrary::Entry& e, std::uint32_t i) { return e.first < i; });
}

// A rasterizer's depth bias as a float, however it was stored.
float depthBiasValue(const GraphicsPipelineDescription& d) {
  // An integer bias of 2 and a float bias stored as the bits 0x40000000 both give 2.0f.
  return d.depthBiasIsFloat == 1 ? std::bit_cast<float>(d.depthBias) : float(std::int32_t(d.depthBias));
}

}  // namespace

const std::array<std::uint8_t, 32>& libraryBuildCompatibility() {
  // Computed once, on first use; initialization of a function-local static is thread-safe.
  static const std::array<std::uint8_t, 32> value = [] {
    // The layout this file writes, then the identity of the shader code.
    static constexpr char kLayout[] = "ORQPLIB1 entries, descriptions, view instancing, stages v4";
    const std::span<const std::uint8_t> pieces[] = {
        {reinterpret_cast<const std::uint8_t*>(kLayout), sizeof kLayout},
        {reinterpret_cast<const std::uint8_t*>(kBuildIdentity), sizeof kBuildIdentity - 1},
    };
    ShaderDigest digest{};
    runtimeShaderDigest(pieces, digest);
    return digest;
  }();
  return value;
}

// Compares content, not pointers, so two separate captures of the same pipeline match. The
// description counts only for graphics pipelines.
bool samePipeline(const CachedPipeline& a, const CachedPipeline& b) {
  if (a.kind != b.kind || a.rootSignature != b.rootSignature ||
      std::memcmp(&a.viewInstancing, &b.viewInstancing, sizeof a.viewInstancing) != 0)
    return false;
  if (a.kind == PipelineKind::kGraphics) {
    if (depthBiasValue(a.description) != depthBiasValue(b.description)) return false;
    GraphicsPipelineDescription left = a.description, right = b.description;
    // The biases were compared by value above, so their raw bits are cleared from the copies. The
    // memcmp stops before flags and depthBiasIsFloat; flags are then compared alone, while the
    // storage form of the bias is left out. An integer 2 and a float 2.0 therefore match.
    left.depthBias = right.depthBias = 0;
    if (std::memcmp(&left, &right, kShortGraphicsPipelineBytes) != 0 || left.flags != right.flags)
      return false;
  }
  for (std::size_t s = 0; s < kStageSlots; ++s) {
    const CachedShader &x = a.shaders[s], &y = b.shaders[s];
    // The signature arrays are compared whole, so bytes beyond signatureCount matter too.
    if (x.present != y.present || x.streamOutputOnly != y.streamOutputOnly || x.dxil != y.dxil ||
        x.signatureCount != y.signatureCount ||
        std::memcmp(x.signature, y.signature, sizeof x.signature) != 0 ||
        std::memcmp(&x.streamOutput, &y.streamOutput, sizeof x.streamOutput) != 0)
      return false;
  }
  return true;
}

std::shared_ptr<const CachedPipeline> lookupCachedPipeline(Device* device,
                                                           const LibraryReference& reference) {
  PipelineLibrary* library = ownedLibrary(device, reference.library);
  if (!library) return nullptr;
  std::lock_guard lock(library->mutex);
  auto found = findEntry(library->entries, reference.index);
  // Returns a share of the pipeline, which stays valid after the lock is released and even after
  // the library is destroyed.
  return found != library->entries.end() && found->first == reference.index ? found->second : nullptr;
}

SIZE_T pipelineLibrarySize(Device* device, const void* args) {
  return device && args ? kPipelineLibraryBytes : 0;
}

HRESULT createPipelineLibrary(Device* device, const void* argument, void* handle) {
  const auto* args = static_cast<const CreatePipelineLibraryArgs*>(argument);
  if (!device || !args || !handle) return E_INVALIDARG;
  // The object is built in the caller's memory before the blob is looked at. When parsing fails it
  // stays constructed and empty.
  auto* library = new (handle) PipelineLibrary;
  library->device = device;
  // No blob is the normal start of a new library, not an error.
  if (args->blobSize == 0) return S_OK;
  if (!args->blob) return E_INVALIDARG;
  std::vector<PipelineLibrary::Entry> entries;
  HRESULT hr = parseLibrary({static_cast<const std::uint8_t*>(args->blob), args->blobSize}, entries);
  if (SUCCEEDED(hr)) library->entries = std::move(entries);
  return hr;
}

void destroyPipelineLibrary(Device* device, void* handle) {
  // Only the destructor runs, because the memory came from the caller of createPipelineLibrary. A
  // handle of another device is ignored.
  if (PipelineLibrary* library = ownedLibrary(device, handle)) library->~PipelineLibrary();
}

HRESULT addPipelineToLibrary(Device* device, void* handle, void* pipelineHandle, UINT index) {
  PipelineLibrary* library = ownedLibrary(device, handle);
  const auto* pipeline = static_cast<const Pipeline*>(pipelineHandle);
  if (!library || !pipeline || pipeline->device != device || !pipeline->cached) return E_INVALIDARG;
  std::lock_guard lock(library->mutex);
  auto found = findEntry(library->entries, index);
  // Adding an equal pipeline at a used index succeeds and keeps the stored one; a different
  // pipeline there is refused, never replaced.
  if (found != library->entries.end() && found->first == index)
    return samePipeline(*found->second, *pipeline->cached) ? S_OK : E_INVALIDARG;
  // Shares the pipeline's cached capture instead of copying it.
  library->entries.insert(found, {index, pipeline->cached});
  return S_OK;
}

SIZE_T serializedLibrarySize(Device* device, void* handle) {
  PipelineLibrary* library = ownedLibrary(device, handle);
  if (!library) return 0;
  std::lock_guard lock(library->mutex);
  std::uint64_t size = 0;
  // 0 stands for failure here, since even an empty library takes the 48 bytes of its header.
  if (!librarySize(library->entries, blobVersion(library->entries), size) ||
      size > std::numeric_limits<SIZE_T>::max())
    return 0;
  library->reportedSize = size;
  return SIZE_T(size);
}

HRESULT serializeLibrary(Device* device, void* handle, void* buffer) {
  PipelineLibrary* library = ownedLibrary(device, handle);
  if (!library || !buffer) return E_INVALIDARG;
  std::lock_guard lock(library->mutex);
  // Worked out again from the current entries: one added since the size query may raise the
  // version, which enlarges the description or view part of each entry.
  const std::uint32_t version = blobVersion(library->entries);
  std::uint64_t size = 0;
  if (!librarySize(library->entries, version, size)) return E_OUTOFMEMORY;
  // The caller's buffer holds what the size query answered; a library
  // that grew since would overrun it.
  if (size > library->reportedSize) return E_INVALIDARG;
  Writer out(static_cast<std::uint8_t*>(buffer));
  LibraryHeader header{};
  std::memcpy(header.magic, kLibraryMagic, sizeof header.magic);
  header.version = version;
  header.entryCount = std::uint32_t(library->entries.size());
  std::memcpy(header.buildCompatibility, libraryBuildCompatibility().data(), 32);
  out.record(header);
  for (const auto& [index, pipeline] : library->entries) writeEntry(out, index, *pipeline, version);
  // Catches a disagreement between librarySize and writeEntry, though only after the bytes have
  // been written.
  return out.written() == size ? S_OK : E_UNEXPECTED;
}

}  // namespace orq::ddi
