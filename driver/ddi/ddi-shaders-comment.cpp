// Shader comments: the disassembly of every DXIL shader of a pipeline as
// one XML text of wide characters, each shader in a CDATA section.
#include <cstring>
#include <string>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-comment.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/shader/shader-compiler-bridge.h"

namespace orq::ddi {
namespace {

// Turns a pipeline's cached shaders into the comment text and copies it out. retrieveShaderComment
// checks the handles, commentText wraps each stage's disassembly, and appendCommentText escapes
// it. This table is indexed by the same slot as CachedPipeline's shaders, so both must keep one
// order.
constexpr const wchar_t* kStageNames[kStageSlots] = {L"VS", L"PS", L"CS", L"GS", L"HS", L"DS", L"MS", L"AS"};
constexpr wchar_t kReplacement = 0xFFFD;

}  // namespace

void appendCommentText(std::wstring& out, const std::wstring& text) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L']' && text.compare(i, 3, L"]]>") == 0) {
      // "a]]>b" becomes "a]]]]><![CDATA[>b": the first section ends after "]]" and the next begins
      // with ">".
      out += L"]]]]><![CDATA[>";
      i += 2;
    } else if ((std::uint32_t(c) < 32 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE ||
               c == 0xFFFF) {
      out += kReplacement;
    } else {
      out += c;
    }
  }
}

namespace {

HRESULT commentText(const CachedPipeline& pipeline, std::wstring& text) {
  text = L"<comments>";
  bool any = false;
  for (std::size_t s = 0; s < kStageSlots; ++s) {
    const CachedShader& shader = pipeline.shaders[s];
    // A stage can be present without DXIL, as a stream-output-only one is.
    if (!shader.present || shader.dxil.empty()) continue;
    std::wstring disassembly;
    if (HRESULT hr = shaderDisassemblyText(shader.dxil, disassembly); FAILED(hr)) return hr;
    text += L"<shader ilsource=\"DXIL\" stage=\"";
    text += kStageNames[s];
    text += L"\"><comment><![CDATA[";
    appendCommentText(text, disassembly);
    text += L"]]></comment></shader>";
    any = true;
  }
  if (!any) return E_NOTIMPL;
  text += L"</comments>";
  return S_OK;
}

}  // namespace

HRESULT retrieveShaderComment(Device* device, void* handle, void* buffer, SIZE_T* size) {
  const auto* pipeline = static_cast<const Pipeline*>(handle);
  if (!device || !pipeline || pipeline->device != device || !size || !pipeline->cached) return E_INVALIDARG;
  std::wstring text;
  if (HRESULT hr = commentText(*pipeline->cached, text); FAILED(hr)) return hr;
  // Read before *size is overwritten with the need. Both count wide characters, not bytes, and
  // include the terminator: a text of 100 characters needs a capacity of 101, and 100 still
  // answers DXGI_ERROR_MORE_DATA.
  const SIZE_T capacity = *size;
  *size = text.size() + 1;
  if (!buffer || text.size() >= capacity) return DXGI_ERROR_MORE_DATA;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return S_OK;
}

}  // namespace orq::ddi
