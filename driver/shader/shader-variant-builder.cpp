// Building one variant: disassemble once, run the passes of the kind on the
// text, then optimise, assemble and validate once. Every size that comes from
// the container or the compiler is checked in 64 bits before it is used, the
// output is written only when the whole build succeeded, and every compiler
// object is released on every path.
#include "driver/shader/shader-variant-builder.h"

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/shader/shader-variant-routes.h"

#include <new>

namespace orq::ddi {

using namespace orq::dxc;
using detail::contains;

namespace {

// Answers a VariantRequest from the cache when its key can describe the request, and otherwise by
// a direct build; both ways end in shaderModuleVariantImpl. There, build opens a compiler session,
// disassembles the container, lets the route of the kind rewrite the text and passes the result to
// CompilerSteps. A Finality record is handed down by reference and starts as not definitive, so a
// step that fails without touching it reports a failure that a later try may not repeat. The
// validated flag travels the same way and tells the cache whether the validator accepted the
// container.
constexpr std::string_view kConvertedTriple = "target triple = \"dxil-ms-dx\"\n";
constexpr std::string_view kConvertedLayout =
    "target datalayout = "
    "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n";

bool codeSizeAccepted(const void* code, std::uint64_t size) {
  return code && size >= 1 && size <= kMaxContainerSize;
}

/// Whether the answer of a build is final for its inputs.
struct Finality {
  bool definitive = false;
};

/// A compiler code says the input itself is unacceptable.
Finality finalityOf(HRESULT hr) {
  return {isDefinitiveCompilerFailure(hr)};
}

/// The bytes of a compiler blob, empty when it has none.
std::span<const std::uint8_t> blobBytes(IDxcBlob* blob) {
  if (!blob || !blob->GetBufferPointer()) return {};
  return {static_cast<const std::uint8_t*>(blob->GetBufferPointer()), blob->GetBufferSize()};
}

/// The container must be one the driver can cache and send: 32..4 MiB,
/// "DXBC", its size field equal to its length.
bool containerShapeAccepted(std::span<const std::uint8_t> container) {
  const std::uint64_t size = container.size();
  // The length test has to come first: it guarantees that the four bytes read at offset 24 lie
  // inside the container.
  if (size < kContainerHeaderSize || size > kMaxContainerSize) return false;
  return readU32(container.data(), 0) == kFourCCDxbc && readU32(container.data(), 24) == size;
}

/// The compiler steps after the passes: text to blob, optimiser, assembler,
/// validator. On success `container` holds the result.
class CompilerSteps {
 public:
  CompilerSteps(CompilerSession& session, bool& validated) : session_(session), validated_(validated) {}

  bool run(const std::string& text, const OptimizerOptions* optimizer, Validation validation,
           std::vector<std::uint8_t>& container, Finality& finality) {
    // CreateBlob takes a 32-bit length, so a text of 4 GiB plus 5 bytes would otherwise be passed
    // on as 5 bytes.
    if (std::uint64_t(text.size()) >= (std::uint64_t(1) << 32)) return false;
    DxcRef<IDxcBlobEncoding> source;
    if (HRESULT hr =
            session_.utils->CreateBlob(text.data(), std::uint32_t(text.size()), kCodePageUtf8, source.put());
        FAILED(hr) || !source) {
      finality = finalityOf(hr);
      return false;
    }

    // Stays null when the kind has no optimiser options; the assembler is then given the source
    // text itself.
    DxcRef<IDxcBlob> module;
    if (optimizer && !optimize(*source, *optimizer, module, finality)) return false;

    DxcRef<IDxcBlob> assembled;
    if (!assemble(module ? static_cast<IDxcBlob*>(module.get()) : source.get(), assembled, finality))
      return false;
    const auto bytes = blobBytes(assembled.get());
    // A container the driver could not keep or send is no variant for these
    // inputs, whatever the compiler made of them.
    if (!containerShapeAccepted(bytes)) {
      finality.definitive = true;
      return false;
    }
    // With whenOptimized and no optimiser options the validator is skipped, and validated_ stays
    // false although the run succeeds.
    const bool mustValidate =
        validation == Validation::always || (validation == Validation::whenOptimized && optimizer);
    if (mustValidate) {
      std::int32_t status = 0;
      if (!validateShaderContainer(session_.factory, assembled.get(), &status)) {
        // A refusal that comes with a status is final. One that leaves the status at 0 stays open
        // to another try.
        finality.definitive = status != 0;
        return false;
      }
      validated_ = true;
    }
    // The only write to the caller's container, after the last check that can fail. The bytes
    // still belong to the assembled blob, so they are copied before it is released.
    container.assign(bytes.begin(), bytes.end());
    return true;
  }

 private:
  bool optimize(IDxcBlob& source, const OptimizerOptions& options, DxcRef<IDxcBlob>& module,
                Finality& finality) {
    DxcRef<IDxcOptimizer> optimizer;
    if (HRESULT hr = createCompilerObject(session_.factory, CLSID_DxcOptimizer, optimizer); FAILED(hr)) {
      finality = finalityOf(hr);
      return false;
    }
    // The optimiser's interface takes a non-const array of option strings, hence the cast. The
    // null last argument declines its text output.
    HRESULT const hr = optimizer->RunOptimizer(&source, const_cast<const wchar_t**>(options.options),
                                               options.count, module.put(), nullptr);
    if (FAILED(hr)) {
      finality = finalityOf(hr);
      return false;
    }
    // A successful call that yields no bytes still fails the step, but without marking the failure
    // final.
    return !blobBytes(module.get()).empty();
  }

  bool assemble(IDxcBlob* input, DxcRef<IDxcBlob>& container, Finality& finality) {
    DxcRef<IDxcOperationResult> result;
    HRESULT hr = session_.assembler->AssembleToContainer(input, result.put());
    if (FAILED(hr) || !result) {
      finality = finalityOf(hr);
      return false;
    }
    // Two codes matter: the call's own result above says whether the assembler ran, and this
    // status says whether it accepted the text. For the status a plain E_FAIL also counts as
    // final, which the other steps leave to isDefinitiveCompilerFailure.
    Hresult status = 0;
    if (FAILED(result->GetStatus(&status))) return false;
    if (FAILED(status)) {
      // The assembler refused the text it was given.
      finality.definitive = isDefinitiveCompilerFailure(status) || status == E_FAIL;
      return false;
    }
    hr = result->GetResult(container.put());
    if (FAILED(hr) || !container) {
      finality = finalityOf(hr);
      return false;
    }
    return true;
  }

  CompilerSession& session_;
  // Refers to the flag of the caller of build; it is only set to true here, and
  // shaderModuleVariantImpl resets it.
  bool& validated_;
};

/// Resets the outputs a build reports besides the container.
void resetOutputs(const VariantRequest& r) {
  if (r.definitive) *r.definitive = false;
  if (r.readsTexels) *r.readsTexels = false;
  // True is the cautious answer: it stands until the disassembly has been searched, so a build
  // that fails earlier reports that the view index may be used.
  if (r.usesViewId) *r.usesViewId = true;
  if (r.linkageResult) *r.linkageResult = 0;
}

bool build(const VariantRequest& request, std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
           bool& validated, const VariantPasses& passes, Finality& finality) {
  if (!codeSizeAccepted(request.code, request.size)) return false;
  CompilerSession session;
  session.factory = assemblerFactory();
  if (!session.factory) return false;
  // Failing to create a compiler object says nothing about the shader, so finality stays false.
  if (FAILED(createCompilerObject(session.factory, CLSID_DxcUtils, session.utils)) ||
      FAILED(createCompilerObject(session.factory, CLSID_DxcCompiler, session.compiler)) ||
      FAILED(createCompilerObject(session.factory, CLSID_DxcAssembler, session.assembler)))
    return false;

  // Owns the bytes that text views. It has to live until the target lines are added, well after
  // the route has run.
  DxcRef<IDxcBlobEncoding> disassembly;
  std::string_view text;
  if (HRESULT hr = session.disassemble({static_cast<const std::uint8_t*>(request.code), request.size},
                                       disassembly, text);
      FAILED(hr)) {
    finality = finalityOf(hr);
    return false;
  }
  // Searches the text as disassembled, before any pass, so the answer describes the input shader.
  // It is written even when the route later refuses.
  if (request.readsTexels)
    *request.readsTexels = contains(text, "@dx.op.textureLoad.") || contains(text, "@dx.op.sampleLevel.");
  // A view location makes the answer true even if the shader never reads the view index.
  if (request.usesViewId) *request.usesViewId = request.viewLocation || contains(text, "@dx.op.viewID.i32");

  const KindRoute* route = variantRoute(request.kind);
  if (!route) {
    finality.definitive = true;
    return false;
  }
  VariantBuild b{request, passes, session, text};
  b.optimizer = route->optimizer;
  const RouteResult routed = route->run(b);
  // Published before the outcome is looked at, so these flags reach the caller even when the route
  // or a later compiler step fails. The bits in b.flags join them only when a variant is produced.
  resultFlags = b.flagsAtOnce;
  switch (routed) {
    case RouteResult::rewritten:
      break;
    case RouteResult::notProducible:
      finality.definitive = true;
      return false;
    case RouteResult::failed:
      return false;
    // Success with an empty container: the caller has to test out as well as the return value. The
    // case after this one differs only in not being final.
    case RouteResult::producedEmpty:
      resultFlags = b.flags | b.flagsAtOnce;
      finality.definitive = true;
      return true;
    case RouteResult::producedEmptyTransient:
      resultFlags = b.flags | b.flagsAtOnce;
      return true;
    case RouteResult::analyzed:
      // An analysis yields just its boolean and the flags set at once; no text goes to the
      // compiler.
      return b.analysisResult;
  }

  // The original text decides whether the lines are needed, while the rewritten text in b.out
  // receives them.
  addConvertedTargetLines(text, b.out);
  if (!CompilerSteps(session, validated).run(b.out, b.optimizer, route->validation, out, finality))
    return false;
  resultFlags = b.flags | b.flagsAtOnce;
  finality.definitive = true;
  return true;
}

/// The kind-14 part of the cache key: the view inputs, and which view
/// outputs the caller reads.
void appendViewKey(std::string& key, const VariantRequest& r) {
  // Only the presence of these two result pointers is keyed, as their values are outputs. The row
  // order below is read as well as written, so its contents are keyed too.
  appendKeyU8(key, r.usesViewId ? 1 : 0);
  appendKeyU8(key, r.linkageResult ? 1 : 0);
  appendKeyU8(key, r.rowOrder ? 1 : 0);
  if (r.rowOrder) {
    appendKeyU64(key, r.rowOrder->size());
    for (std::uint32_t row : *r.rowOrder) appendKeyU32(key, row);
  }
  appendKeyU8(key, r.viewLocation ? 1 : 0);
  if (r.viewLocation) {
    appendKeyU32(key, r.viewLocation->viewport);
    appendKeyU32(key, r.viewLocation->renderTarget);
  }
  appendKeyU32(key, r.rasterizedStream);
  appendKeyU32(key, r.linkageMask);
  // The lengths keep neighbouring names apart: prefix "a" with routing name "bc" gives another key
  // than "ab" with "c".
  appendKeyU64(key, r.linkagePrefix.size());
  appendKeyBytes(key, r.linkagePrefix);
  appendKeyU32(key, r.downstreamLinkage);
  appendKeyU64(key, r.routingName.size());
  appendKeyBytes(key, r.routingName);
  appendKeyU8(key, r.streamOutput ? 1 : 0);
  if (const StreamOutputWire* so = r.streamOutput) {
    for (std::uint32_t v : {so->entryCount, so->strideCount, so->rasterizedStream, so->signatureCount})
      appendKeyU32(key, v);
    // These loops trust the counts in the record, so variantRequestCacheable must have passed it
    // through streamOutputFitsKey first. Slots beyond the counts do not enter the key.
    for (std::uint32_t i = 0; i < so->strideCount; ++i) appendKeyU32(key, so->strides[i]);
    for (std::uint32_t i = 0; i < so->entryCount; ++i) {
      const auto& e = so->entries[i];
      for (std::uint32_t v : {e.stream, e.outputSlot, e.registerIndex, e.componentMask}) appendKeyU32(key, v);
    }
    for (std::uint32_t i = 0; i < so->signatureCount; ++i) {
      const auto& s = so->signature[i];
      for (std::uint32_t v : {s.systemValue, s.registerIndex, s.componentMask, s.stream})
        appendKeyU32(key, v);
    }
  }
}

/// A stream-output record whose counts the key could not carry.
bool streamOutputFitsKey(const StreamOutputWire* so) {
  return !so || (so->entryCount <= 31 && so->strideCount <= 4 && so->signatureCount <= 128);
}

bool hasViewInputs(const VariantRequest& r) {
  // These inputs are keyed by appendViewKey alone, which runs for ViewInstance only. Another kind
  // that carries one must bypass the cache, or two differing requests could share an entry.
  return r.rowOrder || r.usesViewId || r.viewLocation || r.linkageResult || r.streamOutput ||
         !r.linkagePrefix.empty() || !r.routingName.empty() || r.rasterizedStream || r.linkageMask ||
         r.downstreamLinkage;
}

bool directBuild(const VariantRequest& request, std::vector<std::uint8_t>& out, std::uint32_t& resultFlags,
                 const VariantPasses& passes) {
  // Nothing is stored on this path, so the validator's verdict is dropped.
  bool validated = false;
  return shaderModuleVariantImpl(request, out, resultFlags, validated, passes);
}

}  // namespace

void addConvertedTargetLines(std::string_view text, std::string& out) {
  if (!convertedFromLegacy(text)) return;
  std::string prefix;
  // Each line is added only where the text lacks it: a text with a triple but no layout gets the
  // layout alone. When both are missing, the layout comes first.
  if (!contains(text, "target datalayout =")) prefix += kConvertedLayout;
  if (!contains(text, "target triple =")) prefix += kConvertedTriple;
  out.insert(0, prefix);
}

HRESULT CompilerSession::disassemble(std::span<const std::uint8_t> container, DxcRef<IDxcBlobEncoding>& blob,
                                     std::string_view& text) {
  // The limit also makes the narrowing to a 32-bit length below lossless.
  if (container.empty() || container.size() > kMaxContainerSize) return E_INVALIDARG;
  DxcRef<IDxcBlobEncoding> input;
  if (HRESULT hr =
          utils->CreateBlob(container.data(), std::uint32_t(container.size()), kCodePageBinary, input.put());
      FAILED(hr))
    return hr;
  if (!input) return E_FAIL;
  if (HRESULT hr = disassembleShaderBlob(*compiler, *input, blob); FAILED(hr)) return hr;
  // The text is a view into blob, so the caller has to keep blob for as long as it reads the text.
  text = {static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()};
  // A closing NUL counted in the blob's size would otherwise end up inside the module text that
  // the passes edit.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return S_OK;
}

bool shaderModuleVariantImpl(const VariantRequest& request, std::vector<std::uint8_t>& out,
                             std::uint32_t& resultFlags, bool& validated, const VariantPasses& passes) {
  out.clear();
  resultFlags = 0;
  validated = false;
  // Done before the build, so that a build that throws leaves definitive false.
  resetOutputs(request);
  Finality finality;
  bool produced = false;
  try {
    produced = build(request, out, resultFlags, validated, passes, finality);
  } catch (...) {
    out.clear();
    throw;
  }
  // Clears the container but not resultFlags, which may hold the flags a route set before failing.
  if (!produced) {
    out.clear();
    validated = false;
  }
  // An analysis answer is never final; every other answer is as the build
  // found it.
  if (request.definitive) *request.definitive = finality.definitive;
  return produced;
}

bool variantRequestCacheable(const VariantRequest& r) {
  if (!codeSizeAccepted(r.code, r.size) || r.sidecarPlan) return false;
  // Lists the build fills in for its caller. The cached record has no place for them, so a hit
  // would leave them unfilled.
  if (r.projections || r.interpolations) return false;
  if (r.kind == ModuleVariant::ViewInstance)
    return r.firstName.empty() && r.secondName.empty() && streamOutputFitsKey(r.streamOutput);
  const KindRoute* route = variantRoute(r.kind);
  if (!route || !route->cacheable || hasViewInputs(r) || !r.secondName.empty()) return false;
  // For these two kinds the first name is a real input and is keyed. For the others a non-empty
  // one sends the request to a direct build.
  const bool nameInKey = r.kind == ModuleVariant::LineCoverage || r.kind == ModuleVariant::MeshCullDistance;
  return nameInKey || r.firstName.empty();
}

bool shaderModuleVariant(const VariantRequest& request, std::vector<std::uint8_t>& out,
                         std::uint32_t& resultFlags, const VariantPasses& passes, ShaderVariantCache& cache) {
  if (!variantRequestCacheable(request)) return directBuild(request, out, resultFlags, passes);

  std::string key = shaderVariantCacheKey(request.code, request.size, request.stage, request.kind,
                                          request.parameter, request.bindingKeys, request.mipRanges,
                                          request.feedbackSamplers, request.firstName);
  const bool viewKind = request.kind == ModuleVariant::ViewInstance;
  if (viewKind) appendViewKey(key, request);

  // The view outputs of kind 14 travel with the cached variant.
  ShaderViewResult view;
  // The build edits this copy, and the caller's own list is replaced only after the cache call
  // returns.
  if (viewKind && request.rowOrder) view.rowOrder = *request.rowOrder;
  VariantRequest cached = request;
  bool readsTexelsLocal = false;
  // The answer is collected even when this caller did not ask, so the stored variant can give it
  // to a later one that does.
  cached.readsTexels = request.readsTexels ? request.readsTexels : &readsTexelsLocal;
  if (viewKind) {
    cached.usesViewId = &view.usesViewId;
    cached.linkageResult = &view.linkageResult;
    // Stays null when the caller gave no row order, since the presence of the list is itself part
    // of the request and of the key.
    cached.rowOrder = request.rowOrder ? &view.rowOrder : nullptr;
  }
  bool validated = false;
  // The cache runs this when it needs a build and supplies its own pointer for finality. The
  // caller's pointer is handed to cachedShaderVariant separately.
  auto builder = [&](bool* definitive) {
    cached.definitive = definitive;
    return shaderModuleVariantImpl(cached, out, resultFlags, validated, passes);
  };
  const bool produced =
      cachedShaderVariant(cache, key, request.kind, out, resultFlags, request.readsTexels, readsTexelsLocal,
                          validated, builder, request.definitive, viewKind ? &view : nullptr);
  // Copied back whether or not a variant was produced, because a failed build also reports these
  // values.
  if (viewKind) {
    if (request.usesViewId) *request.usesViewId = view.usesViewId;
    if (request.linkageResult) *request.linkageResult = view.linkageResult;
    if (request.rowOrder) *request.rowOrder = std::move(view.rowOrder);
  }
  return produced;
}

bool shaderModuleVariant(const VariantRequest& request, std::vector<std::uint8_t>& out,
                         std::uint32_t& resultFlags) {
  return shaderModuleVariant(request, out, resultFlags, builtVariantPasses(), ShaderVariantCache::instance());
}

bool shaderModuleVariant(
    const void* code, std::uint32_t size, ShaderStage stage, std::vector<std::uint8_t>& out,
    std::uint32_t& resultFlags, ModuleVariant kind, std::uint32_t parameter,
    const std::vector<std::uint64_t>* bindingKeys, std::string_view firstName, std::string_view secondName,
    std::vector<std::uint32_t>* rowOrder, const std::vector<MipDescriptorRange>* mipRanges, bool* readsTexels,
    std::vector<RasterInputProjection>* projections, std::vector<RasterInputInterpolation>* interpolations,
    const std::vector<FeedbackStaticSampler>* feedbackSamplers, bool* usesViewId,
    const ViewInstanceLocationWire* viewLocation, std::uint32_t rasterizedStream, std::uint32_t linkageMask,
    std::string_view linkagePrefix, std::uint32_t* linkageResult, std::uint32_t downstreamLinkage,
    std::string_view routingName, const StreamOutputWire* streamOutput,
    const std::vector<std::uint8_t>* secondShader, const RasterSidecarPlan* sidecarPlan, bool* definitive) {
  // Designated initialisers must follow the member order of VariantRequest, and a member left out
  // silently takes its default. A new parameter therefore needs its line here, at the place of its
  // member.
  const VariantRequest request{
      .code = code,
      .size = size,
      .stage = stage,
      .kind = kind,
      .parameter = parameter,
      .bindingKeys = bindingKeys,
      .firstName = firstName,
      .secondName = secondName,
      .rowOrder = rowOrder,
      .mipRanges = mipRanges,
      .readsTexels = readsTexels,
      .projections = projections,
      .interpolations = interpolations,
      .feedbackSamplers = feedbackSamplers,
      .usesViewId = usesViewId,
      .viewLocation = viewLocation,
      .rasterizedStream = rasterizedStream,
      .linkageMask = linkageMask,
      .linkagePrefix = linkagePrefix,
      .linkageResult = linkageResult,
      .downstreamLinkage = downstreamLinkage,
      .routingName = routingName,
      .streamOutput = streamOutput,
      .secondShader = secondShader,
      .sidecarPlan = sidecarPlan,
      .definitive = definitive,
  };
  return shaderModuleVariant(request, out, resultFlags);
}

}  // namespace orq::ddi
