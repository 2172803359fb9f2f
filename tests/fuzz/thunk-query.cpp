// Host answers to adapter queries are outside input: the simulated kernel
// answers with the fuzzer's bytes and every widening must stay in bounds.
//
// Input: [type selector][caller size, 2 bytes][registry query and value
// type][wire answer...]
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/kernel/fake-kernel.h"
#include "thunk/d3dkmt-wsl.h"

namespace {

constexpr std::uint32_t kTypes[] = {
    KMTQAITYPE_UMDRIVERNAME,       KMTQAITYPE_UMOPENGLINFO,       KMTQAITYPE_ADAPTERREGISTRYINFO,
    KMTQAITYPE_NODEMETADATA,       KMTQAITYPE_QUERYREGISTRY,      KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER,
    KMTQAITYPE_ADAPTERGUID_RENDER, KMTQAITYPE_DRIVER_DESCRIPTION, KMTQAITYPE_DRIVER_DESCRIPTION_RENDER,
    KMTQAITYPE_QUERYREGISTRY,
};
constexpr std::uint32_t kCallerBytes[] = {1044, 1048, 4160, 142, 0, 4160, 160, 16384, 16384, 0};

D3DKMT_HANDLE adapterHandle() {
  static const D3DKMT_HANDLE handle = [] {
    D3DKMT_ADAPTERINFO infos[64]{};
    D3DKMT_ENUMADAPTERS2 e{64, infos};
    return D3DKMTEnumAdapters2(&e) == STATUS_SUCCESS ? infos[0].hAdapter : 0u;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  orq::sim::kernel().setRecording(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t which = data[0] % std::size(kTypes);
  const std::uint32_t type = kTypes[which];
  const std::uint32_t extra = data[1] | (std::uint32_t{data[2]} << 8);
  const std::uint8_t shape = data[3];
  std::vector<std::uint8_t> answer(data + 4, data + size);

  // The widening on its own, with a room unrelated to the text's length.
  {
    std::vector<char16_t> units(answer.size() / 2);
    if (!units.empty()) std::memcpy(units.data(), answer.data(), units.size() * 2);
    const size_t room = extra % 600;
    std::vector<wchar_t> out(room);
    orq::widenHostText(units.data(), units.size(), out.data(), room);
  }

  orq::sim::kernel().adapter(0).answers[type] = answer;
  const std::uint32_t callerBytes = type == KMTQAITYPE_QUERYREGISTRY
                                        ? std::uint32_t(sizeof(D3DDDI_QUERYREGISTRY_INFO)) + extra % 4096
                                        : kCallerBytes[which];
  // Exactly the caller's size, so that any write past it is caught.
  auto* caller = static_cast<std::uint8_t*>(std::malloc(callerBytes));
  std::memset(caller, 0x5C, callerBytes);
  if (type == KMTQAITYPE_QUERYREGISTRY) {
    auto* q = reinterpret_cast<D3DDDI_QUERYREGISTRY_INFO*>(caller);
    q->QueryType = shape & 3;
    static constexpr std::uint32_t kValueTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
                                                    REG_DWORD};
    q->ValueType = kValueTypes[(shape >> 2) % std::size(kValueTypes)];
    for (auto& c : q->ValueName) c = L'n';
  }
  D3DKMT_QUERYADAPTERINFO query{adapterHandle(), type, caller, callerBytes};
  D3DKMTQueryAdapterInfo(&query);
  std::free(caller);
  return 0;
}
