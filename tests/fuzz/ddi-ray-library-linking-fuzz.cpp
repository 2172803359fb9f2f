// The linking of a ray-tracing pipeline's shaders over libraries whose
// function tables the input writes: names drawn from the corpus libraries'
// own and from a few an export list cannot carry, shader kinds,
// dependencies that loop or name nothing, libraries kept twice with other
// bytes, hit groups and export summaries with any flags. The libraries'
// bytes are real corpus libraries, so that the compiler beside the program
// links what it can. Linking answers success, E_NOTIMPL or E_INVALIDARG,
// writes only containers, and counts a record for each one it writes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "driver/ddi/ddi-state-object.h"
#include "driver/shader/shader-container.h"
#include "oracle/corpus.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using namespace orq;
using namespace orq::ddi;

constexpr std::size_t kMaxLibraries = 8;

struct Pool {
  std::vector<std::vector<std::uint8_t>> libraries;
  std::vector<std::string> names;
};

// The corpus's libraries whose runtime data reads, and every name they hold.
const Pool& pool() {
  static const Pool loaded = [] {
    Pool p;
    p.names = {"", "a;b", "c,d", "e=f", "\x01?Missing@@YAXXZ", "Missing"};
    for (const auto& file : orq::oracle::corpusFiles(orq::oracle::Corpus::Containers)) {
      if (p.libraries.size() == kMaxLibraries) break;
      std::vector<std::uint8_t> bytes = orq::oracle::readBytes(file);
      ShaderLibraryMetadata metadata;
      if (!readShaderLibraryMetadata(bytes.data(), bytes.size(), metadata) || metadata.functions.empty())
        continue;
      for (const ShaderLibraryFunction& f : metadata.functions) {
        p.names.push_back(f.name);
        p.names.push_back(f.unmangledName);
        p.names.insert(p.names.end(), f.dependencies.begin(), f.dependencies.end());
      }
      p.libraries.push_back(std::move(bytes));
    }
    // Without the corpus: bytes no linker takes.
    if (p.libraries.empty()) p.libraries.push_back({'D', 'X', 'B', 'C'});
    return p;
  }();
  return loaded;
}

struct Input {
  orq::fuzz::Reader in;
  std::deque<std::wstring> wide;
  std::deque<std::vector<ExportSummaryEntry>> entryLists;
  std::deque<ExportSummaryDesc> summaries;

  const std::string& name() { return pool().names[in.take<std::uint16_t>() % pool().names.size()]; }
  // A name as the runtime hands it, null now and then; the pool's names
  // are ASCII and widen byte for byte.
  const wchar_t* wideName() {
    const std::uint8_t shape = in.take<std::uint8_t>();
    if (shape % 8 == 0) return nullptr;
    const std::string& n = name();
    return wide.emplace_back(n.begin(), n.end()).c_str();
  }

  std::shared_ptr<RayLinkLibrary> library() {
    auto made = std::make_shared<RayLinkLibrary>();
    made->dxil = pool().libraries[in.take<std::uint8_t>() % pool().libraries.size()];
    const std::uint8_t shape = in.take<std::uint8_t>();
    made->hasDependencies = shape & 1;
    for (std::size_t f = 0; f < shape % 5u; ++f) {
      ShaderLibraryFunction& function = made->metadata.functions.emplace_back();
      function.name = name();
      function.unmangledName = name();
      function.shaderKind = 5 + in.take<std::uint8_t>() % 9;
      const std::size_t dependencies = in.take<std::uint8_t>() % 3u;
      for (std::size_t d = 0; d < dependencies; ++d) function.dependencies.push_back(name());
      if (in.take<std::uint8_t>() % 4 == 0) made->unresolvedExports.insert(function.name);
    }
    return made;
  }

  const ExportSummaryDesc* summary() {
    ExportSummaryDesc& d = summaries.emplace_back();
    d.functionCount = in.take<std::uint8_t>() % 5;
    std::vector<ExportSummaryEntry>& entries = entryLists.emplace_back(d.functionCount);
    for (ExportSummaryEntry& e : entries) {
      e.unmangledName = wideName();
      e.mangledName = wideName();
      e.flags = in.take<std::uint8_t>() % 3;
    }
    d.entries = d.functionCount ? entries.data() : nullptr;
    return &d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  Input input{{bytes, length}, {}, {}, {}};
  Projection projection;
  const std::uint8_t shape = input.in.take<std::uint8_t>();
  for (std::size_t i = 0; i < 1 + shape % 4u; ++i)
    retainRayLibrary(projection, input.library(), input.in.take<std::uint8_t>() & 1);
  for (std::size_t i = 0; i < (shape >> 2) % 3u; ++i)
    projection.hitGroups.push_back({input.name(), input.name(), input.name()});
  std::vector<StateSubobjectDesc> subobjects;
  for (std::size_t i = 0; i < 1 + (shape >> 4) % 2u; ++i)
    subobjects.push_back({std::uint32_t(orq::StateSubobject::kExportSummary), input.summary()});
  const CreateStateObjectArgs args = {kStateObjectRaytracingPipeline, std::uint32_t(subobjects.size()),
                                      subobjects.data()};
  LinkNames names;
  if (FAILED(seedLinking(args, nullptr, projection, names))) return 0;

  const bool refuseWrites = shape & 0x40;
  std::uint32_t records = (shape & 0x80) ? ~std::uint32_t(0) - 1 : 0;
  const std::uint32_t recordsBefore = records;
  std::uint32_t written = 0;
  const LinkedRecordWriter write = [&](std::vector<std::uint8_t>& library, std::uint32_t count,
                                       const ExportDesc* exports) {
    bool hasDxil = false;
    if (!containerPartsValid(library, hasDxil) || !hasDxil || !count || !exports) __builtin_trap();
    if (refuseWrites) return false;
    ++written;
    return true;
  };
  const HRESULT hr = linkRayLibraries(args, projection, names, write, records);
  if (hr != S_OK && hr != E_NOTIMPL && hr != E_INVALIDARG) __builtin_trap();
  if (records - recordsBefore != written) __builtin_trap();
  return 0;
}
