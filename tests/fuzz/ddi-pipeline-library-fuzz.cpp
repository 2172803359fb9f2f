// The pipeline-library blob as an application hands it back: arbitrary
// bytes, carrying this build's compatibility value so that the parser's
// checks past it are reached. A blob that loads must serialize and load
// again to the same pipelines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-library.h"

namespace {

using orq::ddi::CreatePipelineLibraryArgs;
using orq::ddi::PipelineLibrary;

// Aligned raw bytes for one PipelineLibrary. The struct runs no constructor or destructor of the
// library: the create entry fills the memory, and only the destroy entry gives back what it holds.
struct Library {
  alignas(PipelineLibrary) std::uint8_t memory[sizeof(PipelineLibrary)];
  PipelineLibrary* get() { return reinterpret_cast<PipelineLibrary*>(memory); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orq::ddi::Device device;
  std::vector<std::uint8_t> blob(data, data + size);
  // The value occupies bytes 16 to 47, hence the minimum of 48. Blobs that are shorter or begin
  // otherwise stay as they came, so the refusals ahead of that value are exercised too.
  if (blob.size() >= 48 && std::memcmp(blob.data(), "ORQPLIB1", 8) == 0)
    std::memcpy(blob.data() + 16, orq::ddi::libraryBuildCompatibility().data(), 32);

  Library first;
  const CreatePipelineLibraryArgs args{blob.size(), blob.data()};
  if (SUCCEEDED(orq::ddi::entry<&orq::ddi::createPipelineLibrary>(&device, &args, first.memory))) {
    const SIZE_T length = orq::ddi::entry<&orq::ddi::serializedLibrarySize>(&device, first.memory);
    std::vector<std::uint8_t> written(length);
    if (length == 0 ||
        orq::ddi::entry<&orq::ddi::serializeLibrary>(&device, first.memory, written.data()) != S_OK)
      __builtin_trap();
    Library second;
    const CreatePipelineLibraryArgs again{written.size(), written.data()};
    if (orq::ddi::entry<&orq::ddi::createPipelineLibrary>(&device, &again, second.memory) != S_OK)
      __builtin_trap();
    const auto& a = first.get()->entries;
    const auto& b = second.get()->entries;
    if (a.size() != b.size()) __builtin_trap();
    // Entries are compared by position, so a round trip must keep their order as well as their
    // names and pipelines.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || !orq::ddi::samePipeline(*a[i].second, *b[i].second)) __builtin_trap();
    orq::ddi::entry<&orq::ddi::destroyPipelineLibrary>(&device, second.memory);
  }
  // Reached after a refusal too, so a failed create must still leave something in the memory that
  // the destroy entry can take.
  orq::ddi::entry<&orq::ddi::destroyPipelineLibrary>(&device, first.memory);
  return 0;
}
