// The meta-command caps query.
#include "driver/ddi/ddi-meta-command.h"

#include <cstring>

namespace orq::ddi {

HRESULT queryMetaCommand(void* data, UINT size, bool supported) {
  if (!supported || !data || size != sizeof(MetaCommandQuery)) return E_INVALIDARG;
  MetaCommandQuery query;
  std::memcpy(&query, data, sizeof query);
  if (std::memcmp(query.id, gdeflateId, sizeof gdeflateId) != 0 || query.inputSize < 16 ||
      query.outputSize < 24 || !query.input || !query.output)
    return E_INVALIDARG;
  std::uint16_t version, value;
  std::uint32_t zero;
  std::uint64_t one;
  const auto* input = static_cast<const std::uint8_t*>(query.input);
  std::memcpy(&version, input, 2);
  std::memcpy(&value, input + 2, 2);
  std::memcpy(&zero, input + 4, 4);
  std::memcpy(&one, input + 8, 8);
  if (version != 1 || value == 0 || zero != 0 || one != 1) return DXGI_ERROR_UNSUPPORTED;
  std::uint8_t answer[24] = {};
  std::memcpy(answer, &version, 2);
  std::memcpy(answer + 2, &value, 2);
  std::memcpy(query.output, answer, sizeof answer);
  return S_OK;
}

}  // namespace orq::ddi
