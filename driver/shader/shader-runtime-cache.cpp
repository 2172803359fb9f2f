// Records of the persistent shader cache: every size a record states is
// checked against the bytes the store returned, and every record from
// version 3 on carries a digest over its key and content, so a foreign,
// truncated or altered record reads as absent and the variant is rebuilt.
#include "driver/shader/shader-runtime-cache.h"

#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-container.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

namespace orq::ddi {
namespace {

// Keeps built shader variants in a key-value store reached through two callbacks, and accepts a
// stored record only after checking it. A pipeline creation opens a scope that copies the
// callbacks and becomes the thread's current one, held in this pointer. runtimeShaderKey turns a
// variant key into a store key, and loadRuntimeShader and storeRuntimeShader take the scope and
// that key as arguments. The writer lays out a 48-byte header, the container and an optional view
// result; the loader also reads two older header forms. Because the digest covers the store key, a
// record filed under another key fails.
thread_local RuntimeShaderCacheScope* currentScope = nullptr;

constexpr std::uint32_t kRecordVersionPlain = 4;
constexpr std::uint32_t kRecordVersionView = 5;
constexpr std::uint32_t kFlagReadsTexels = 1;
// Versions below 4 do not have this bit; for them the loader takes a non-empty container as the
// sign of a result.
constexpr std::uint32_t kFlagHasResult = 2;
// The 32 digest bytes run from here to the end of the 48-byte header. They lie outside both ranges
// that recordDigest hashes, so the digest can be filled in after it is computed.
constexpr std::size_t kDigestOffset = 16;
constexpr std::size_t kHeaderSizeOld = 16;  // versions 1 and 2
constexpr std::size_t kHeaderSize = 48;     // versions 3 to 5
// 2^20 rows of 4 bytes are the 4 MiB that kMaxRuntimeShaderRecord reserves for the row order.
// Raising one without the other makes the loader refuse records the writer produced.
constexpr std::uint64_t kMaxRowOrder = 1u << 20;

std::uint32_t recordU32(const std::vector<std::uint8_t>& r, std::size_t at) {
  return readU32(r.data(), at);
}

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void putU32(std::uint8_t* at, std::uint32_t value) {
  at[0] = std::uint8_t(value);
  at[1] = std::uint8_t(value >> 8);
  at[2] = std::uint8_t(value >> 16);
  at[3] = std::uint8_t(value >> 24);
}

/// The record digest: SHA-256 over the store key, the first 16 bytes of the
/// record and everything from offset 48 on.
bool recordDigest(const ShaderDigest& storeKey, const std::vector<std::uint8_t>& record,
                  ShaderDigest& digest) {
  // The record must hold at least 48 bytes, or the size of the last piece wraps. The writer
  // allocates that much, and the loader has compared the size with the header before it calls.
  const std::span<const std::uint8_t> pieces[] = {
      storeKey,
      std::span(record.data(), kDigestOffset),
      std::span(record.data() + kHeaderSize, record.size() - kHeaderSize),
  };
  return runtimeShaderDigest(pieces, digest);
}

}  // namespace

RuntimeShaderCacheScope::RuntimeShaderCacheScope(const RuntimeShaderCacheDevice* cache, void* pipelineHandle)
    : previous(currentScope) {
  if (cache && pipelineHandle) {
    // The callbacks are copied under the lock, so later finds and stores use the scope's own
    // copies without taking it again.
    std::lock_guard lock(cache->lock);
    if (cache->enabled && cache->find && cache->store) {
      device = cache->context;
      pipeline = pipelineHandle;
      find = cache->find;
      store = cache->store;
    }
  }
  // Set last: a lock that throws leaves the thread's scope as it was.
  currentScope = find ? this : nullptr;
}

RuntimeShaderCacheScope::~RuntimeShaderCacheScope() {
  // Scopes must end on the thread that opened them and in reverse order; otherwise this puts back
  // a pointer to a scope that is already gone.
  currentScope = previous;
}

RuntimeShaderCacheScope* runtimeShaderCache() {
  return currentScope;
}

bool runtimeShaderDigest(std::span<const std::span<const std::uint8_t>> pieces, ShaderDigest& digest) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  // Pieces are joined without separators, so "ab","c" and "a","bc" give the same digest. The
  // callers here avoid that ambiguity by giving every piece but the last a fixed length.
  for (const auto& piece : pieces)
    if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return false;
  unsigned int length = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  // The length check guards the copy below, and the caller's digest stays untouched on failure.
  if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != digest.size()) return false;
  std::memcpy(digest.data(), out, digest.size());
  return true;
}

bool runtimeShaderKey(std::string_view key, ShaderDigest& digest) {
  // The 384 bytes leave out the terminator of the 385-character array. Since the build identity is
  // hashed first, a build with another identity looks under other keys and does not find these
  // records.
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(kBuildIdentity), 384},
      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
  };
  return runtimeShaderDigest(pieces, digest);
}

bool validCachedShaderContainer(const std::uint8_t* bytes, std::uint32_t size) {
  // The lower bound also makes the fixed header reads at offsets 0, 24 and 28 valid.
  if (!bytes || size < kContainerHeaderSize || size > kMaxContainerSize) return false;
  if (readU32(bytes, 0) != kFourCCDxbc || readU32(bytes, 24) != size) return false;
  const std::uint64_t count = readU32(bytes, 28);
  // Bounding the count first keeps the offset table inside the container: 100 bytes leave room for
  // (100 - 32) / 4 = 17 parts.
  if (count < 1 || count > (std::uint64_t(size) - kContainerHeaderSize) / 4) return false;
  const std::uint64_t firstData = kContainerHeaderSize + 4 * count;
  bool hasDxil = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = readU32(bytes, kContainerHeaderSize + 4 * i);
    // The sum is 64-bit, so an offset near 2^32 cannot wrap past the test. Once it passes, the
    // subtraction two lines down cannot go below zero.
    if (offset < firstData || offset + 8 > size) return false;
    const std::uint64_t partSize = readU32(bytes, offset + 4);
    if (partSize > size - offset - 8) return false;
    // The loop goes on after a match, because the bounds of the remaining parts still have to be
    // checked.
    hasDxil |= readU32(bytes, offset) == kFourCCDxil;
  }
  return hasDxil;
}

bool validateCachedShader(const std::uint8_t* bytes, std::uint32_t size) {
  // The structure is checked before the compiler sees the bytes. A missing compiler also gives
  // false, so callers treat the shader as refused.
  if (!validCachedShaderContainer(bytes, size)) return false;
  const dxc::DxcCreateInstanceProc factory = assemblerFactory();
  if (!factory) return false;
  DxcRef<dxc::IDxcUtils> utils;
  if (FAILED(createCompilerObject(factory, dxc::CLSID_DxcUtils, utils))) return false;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  if (FAILED(utils->CreateBlob(bytes, size, dxc::kCodePageBinary, blob.put())) || !blob) return false;
  return validateShaderContainer(factory, blob.get(), nullptr);
}

bool loadRuntimeShader(RuntimeShaderCacheScope* scope, const ShaderDigest& digest, ModuleVariant kind,
                       std::vector<std::uint8_t>& out, std::uint32_t& resultFlags, bool& readsTexels,
                       bool& hasResult, ShaderViewResult* view) {
  // Callers may use the outputs only after true. The checks come before the first write to them,
  // but an allocation that fails during the copies can leave them partly filled.
  if (!scope || !scope->find) return false;
  try {
    std::uint8_t hash[16];
    std::memcpy(hash, digest.data(), sizeof hash);
    UINT64 size = 0;
    // The first call passes no buffer and only asks for the size; the second fetches the bytes. A
    // non-zero return counts as absent.
    if (scope->find(scope->device, scope->pipeline, hash, digest.data(), 32, nullptr, &size) != 0)
      return false;
    // Checked before the allocation, so a wrong size cannot request a huge buffer; the lower bound
    // covers the four words read below.
    if (size < kHeaderSizeOld || size > kMaxRuntimeShaderRecord) return false;
    std::vector<std::uint8_t> record(size, 0);
    UINT64 filled = size;
    if (scope->find(scope->device, scope->pipeline, hash, digest.data(), 32, record.data(), &filled) != 0)
      return false;
    // The entry may change between the two calls, so a different size on the second one is
    // refused.
    if (filled != size) return false;

    const std::uint32_t version = recordU32(record, 0);
    const std::uint32_t flags = recordU32(record, 8);
    const std::uint64_t length = recordU32(record, 12);
    if (version < 1 || version > 5) return false;
    // Versions 4 and 5 define two flag bits, hence at most 3; older ones have just the texel bit.
    if (flags > (version >= 4 ? 3u : 1u)) return false;
    if (version == 1 && length == 0) return false;
    const std::uint64_t header = version <= 2 ? kHeaderSizeOld : kHeaderSize;
    // Must come before the subtraction below, which would wrap for a shorter record. A 60-byte
    // version 4 record can state a container of at most 12 bytes.
    if (size < header) return false;
    if (length > kMaxContainerSize || length > size - header) return false;

    // A view result comes only with version 5, and version 5 only to a caller
    // that asks for one.
    const bool withView = version == kRecordVersionView;
    if (withView != (view != nullptr)) return false;
    const std::uint64_t rest = size - header - length;
    if (!withView && rest != 0) return false;

    const std::uint8_t* container = record.data() + header;
    if (length) {
      if (!validCachedShaderContainer(container, std::uint32_t(length))) return false;
      // Versions 1 and 2 have no digest, so the compiler's validator has to vouch for the
      // container. The rewrite at the end can therefore skip validation.
      if (version <= 2 && !validateCachedShader(container, std::uint32_t(length))) return false;
    }
    if (version >= 3) {
      ShaderDigest expected;
      if (!recordDigest(digest, record, expected)) return false;
      if (std::memcmp(expected.data(), record.data() + kDigestOffset, expected.size()) != 0) return false;
    }

    // These defaults do not reach a caller: a view is passed on only with version 5, which reads
    // all three values.
    std::uint32_t usesViewId = 1, linkage = 0;
    std::uint64_t rows = 0;
    const std::size_t viewAt = header + length;
    if (withView) {
      if (rest < 12) return false;
      usesViewId = recordU32(record, viewAt);
      linkage = recordU32(record, viewAt + 4);
      rows = recordU32(record, viewAt + 8);
      // The size must match exactly: 3 rows need 12 + 12 = 24 bytes. This also limits the row
      // count to what the record really holds before rowOrder is resized.
      if (usesViewId > 1 || linkage > 3 || rest != 12 + 4 * rows) return false;
    }

    const bool result = version >= 4 ? (flags & kFlagHasResult) != 0 : length != 0;
    // A container without the result flag contradicts itself. A result without a container is a
    // valid outcome for StreamOutputInstance alone.
    if (length && !result) return false;
    if (result && !length && kind != ModuleVariant::StreamOutputInstance) return false;

    out.assign(container, container + length);
    resultFlags = recordU32(record, 4);
    readsTexels = (flags & kFlagReadsTexels) != 0;
    hasResult = result;
    if (view) {
      view->usesViewId = usesViewId != 0;
      view->linkageResult = linkage;
      view->rowOrder.resize(rows);
      for (std::uint64_t i = 0; i < rows; ++i) view->rowOrder[i] = recordU32(record, viewAt + 12 + 4 * i);
    }
    // Older records carry no digest (or the old flags): write them again in
    // the current form so the next load checks the digest.
    if (version <= 3)
      storeRuntimeShader(scope, digest, kind, out, resultFlags, readsTexels, hasResult, true, nullptr);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void storeRuntimeShader(RuntimeShaderCacheScope* scope, const ShaderDigest& digest, ModuleVariant kind,
                        const std::vector<std::uint8_t>& result, std::uint32_t resultFlags, bool readsTexels,
                        bool hasResult, bool skipValidation, const ShaderViewResult* view) {
  // Storing reports nothing back: a record that is not written just means the variant is built
  // again later.
  if (!scope || !scope->store) return;
  if (hasResult && !result.empty()) {
    if (result.size() > kMaxContainerSize) return;
    const auto size = std::uint32_t(result.size());
    if (!validCachedShaderContainer(result.data(), size)) return;
    // Skipping the validator for ShaderIngress, or on request, still leaves the structure check
    // above in force.
    if (kind != ModuleVariant::ShaderIngress && !skipValidation && !validateCachedShader(result.data(), size))
      return;
  }
  // This and the next test mirror the loader's rules, so that no record is written that it would
  // refuse on these grounds.
  if (!hasResult && !result.empty()) return;
  if (hasResult && result.empty() && kind != ModuleVariant::StreamOutputInstance) return;
  if (view && view->rowOrder.size() > kMaxRowOrder) return;

  try {
    const std::uint64_t viewBytes = view ? 12 + 4 * std::uint64_t(view->rowOrder.size()) : 0;
    std::vector<std::uint8_t> record(kHeaderSize + result.size() + viewBytes, 0);
    putU32(record.data(), view ? kRecordVersionView : kRecordVersionPlain);
    putU32(record.data() + 4, resultFlags);
    putU32(record.data() + 8, (readsTexels ? kFlagReadsTexels : 0) | (hasResult ? kFlagHasResult : 0));
    putU32(record.data() + 12, std::uint32_t(result.size()));
    if (!result.empty()) std::memcpy(record.data() + kHeaderSize, result.data(), result.size());
    if (view) {
      std::uint8_t* at = record.data() + kHeaderSize + result.size();
      putU32(at, view->usesViewId ? 1 : 0);
      putU32(at + 4, view->linkageResult);
      putU32(at + 8, std::uint32_t(view->rowOrder.size()));
      for (std::size_t i = 0; i < view->rowOrder.size(); ++i) putU32(at + 12 + 4 * i, view->rowOrder[i]);
    }
    ShaderDigest checksum;
    // The digest must be computed after the header words, container and view result are final; a
    // later change to any of them makes the loader refuse the record.
    if (!recordDigest(digest, record, checksum)) return;
    std::memcpy(record.data() + kDigestOffset, checksum.data(), checksum.size());
    std::uint8_t hash[16];
    std::memcpy(hash, digest.data(), sizeof hash);
    scope->store(scope->device, scope->pipeline, hash, digest.data(), 32, record.data(), record.size());
  } catch (const std::bad_alloc&) {}
}

}  // namespace orq::ddi
