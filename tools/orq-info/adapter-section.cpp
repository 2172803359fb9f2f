// The D3D12 adapter as the runtime opens it: the driver loaded beside this
// program and entered through OpenAdapter12, on a simulated host that grants
// every capability group.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-tables.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tools/orq-info/sections.h"

namespace {

using orq::ddi::ddiBuild;
using orq::sim::HostService;

// The simulated host: every gate group, the classifier's features, a host
// option and limit pair, and the device information of a capable GPU.
constexpr std::uint64_t kCapabilitiesA =
    HostService::kDefaultCapabilitiesA | 0x400 | 0x4FB8000000ull | 0x29E0000000000ull | 0x1000080000000ull;
constexpr std::uint64_t kDeviceInfoFlags = 0x017FFFFF;

// Scripts the host's answer to the device information query. Only four of the eight words are
// given, and the rest are zero through aggregate initialisation. printCaps calls this again before
// each query marked needsInfo and before the shader model query.
void answerDeviceInfo(HostService& host) {
  const std::uint64_t words[8] = {1, 1ull << 40, 1, kDeviceInfoFlags};
  host.answerWords(0x10010, words);
}

// One row of the capability report. words counts 32-bit values and must not exceed 16, the size of
// the buffer in printCaps; needsInfo marks queries that get the device information answer scripted
// first.
struct Caps {
  const char* label;
  UINT type;
  UINT words;
  bool needsInfo;
};

void printCaps(std::FILE* out, orq::sim::RuntimeHarness& runtime, HostService& host) {
  const Caps caps[] = {
      {"D3D12 options (1004)", 1004, 16, true},    {"architecture (1060)", 1060, 5, false},
      {"feature level (1007)", 1007, 1, false},    {"GPU virtual address bits (1009)", 1009, 1, true},
      {"root signature (1013)", 1013, 1, false},   {"options 7 (1078)", 1078, 4, true},
      {"options 8 (1079)", 1079, 2, true},         {"host limits (1082)", 1082, 4, false},
      {"wave matrix tier (1088)", 1088, 1, false}, {"level D (1089)", 1089, 1, false},
      {"options 21 (1091)", 1091, 2, false},
  };
  for (const Caps& c : caps) {
    // The buffer is cleared for each row, so words that a query leaves unwritten print as zero
    // instead of showing the previous row's values.
    std::uint32_t words[16] = {};
    if (c.needsInfo) answerDeviceInfo(host);
    // The size is passed in bytes, so the 16 words of the options query become 64.
    HRESULT result = runtime.getCaps(c.type, nullptr, words, c.words * 4);
    std::fprintf(out, "  %-32s", c.label);
    // A negative HRESULT is a failure. Its code is printed in place of the values and the
    // remaining rows still run.
    if (result < 0) {
      std::fprintf(out, "0x%08X\n", unsigned(result));
      continue;
    }
    for (UINT i = 0; i < c.words; ++i) std::fprintf(out, " %u", words[i]);
    std::fprintf(out, "\n");
  }

  // count goes in as the capacity of models and is read back as the number of entries to print, so
  // the two 16s must stay equal.
  UINT count = 16;
  std::uint32_t models[16] = {};
  void* data[2] = {&count, models};
  answerDeviceInfo(host);
  if (runtime.getCaps(1012, data) >= 0) {
    std::fprintf(out, "  %-32s", "shader models (1012)");
    // The major version sits above bit 16 and the minor in bits 4 to 7, so 0x00060060 prints as
    // 6.6.
    for (UINT i = 0; i < count; ++i) std::fprintf(out, " %u.%u", models[i] >> 16, (models[i] >> 4) & 0xF);
    std::fprintf(out, "\n");
  }
}

void printFormats(std::FILE* out, orq::sim::RuntimeHarness& runtime, std::uint32_t build) {
  std::vector<void*> table;
  // The device table's size in bytes depends on the negotiated build: 976 bytes are 122 pointers
  // of 8 bytes, and builds above 112 use 1024 bytes, or 128 pointers. printTableCounts holds the
  // same ladder, and the two must change together.
  UINT size = build <= 107 ? 976 : build <= 110 ? 992 : build <= 112 ? 1000 : 1024;
  if (runtime.fillTable(orq::ddi::kTableDevice, size, table) < 0) return;
  // Table entries are untyped pointers, so nothing checks these casts. Slots 0 and 1 have to match
  // the signatures written here exactly.
  auto checkFormat = reinterpret_cast<void (*)(void*, DXGI_FORMAT, UINT*)>(table[0]);
  auto checkMultisample = reinterpret_cast<void (*)(void*, DXGI_FORMAT, UINT, UINT, UINT*)>(table[1]);
  // The format entries take the driver's device memory as first argument, so this function creates
  // a device of its own and destroys it after the loop.
  orq::sim::RuntimeDevice* device = nullptr;
  if (runtime.createDevice(build, device) < 0) return;
  std::fprintf(out, "  format  support     samples\n");
  for (UINT format = 0; format <= 191; ++format) {
    UINT support = 0;
    checkFormat(device->memory, DXGI_FORMAT(format), &support);
    std::fprintf(out, "  %6u  0x%08X ", format, support);
    for (UINT samples : {1u, 2u, 4u, 8u, 16u}) {
      // Starting from zero makes a count the driver does not answer for look unsupported, and it
      // is then left out of the row.
      UINT supported = 0;
      checkMultisample(device->memory, DXGI_FORMAT(format), samples, 0, &supported);
      if (supported) std::fprintf(out, " %u", samples);
    }
    std::fprintf(out, "\n");
  }
  runtime.destroyDevice(device);
}

// Real entries against those that still answer E_NOTIMPL. The loaded driver
// keeps its symbols to itself, so its tables are told apart by the driver
// library linked into this program, filled for the same build; the loaded
// tables must hold an entry exactly where these do.
int printTableCounts(std::FILE* out, orq::sim::RuntimeHarness& runtime, std::uint32_t build) {
  // type is the table number given to fillTable, and size is in bytes and a multiple of 8, since
  // each slot holds one pointer.
  struct Table {
    const char* name;
    UINT type;
    UINT size;
  };
  UINT deviceSize = build <= 107 ? 976 : build <= 110 ? 992 : build <= 112 ? 1000 : 1024;
  const Table tables[] = {
      {"device", 0, deviceSize},       {"command list", 1, 600},
      {"command queue", 2, 56},        {"DXGI", 3, 168},
      {"video device", 4, 208},        {"extended features", 8, 32},
      {"video decode queue", 11, 40},  {"video decode list", 12, 120},
      {"video process queue", 13, 40}, {"video process list", 14, 120},
      {"render pass", 20, 16},         {"video encode list", 21, 144},
      {"video encode queue", 22, 40},  {"extended features 96", 27, 32},
  };
  const std::uint64_t callbacks[4] = {};
  orq::ddi::AdapterFunctions functions = {};
  // functions receives the linked driver's adapter entry points, and openAdapter leaves the new
  // adapter in args.driverAdapter.
  orq::ddi::OpenAdapterArgs args = {&functions, nullptr, callbacks, &functions};
  if (orq::ddi::openAdapter(&args) < 0) return 1;
  auto* local = static_cast<orq::ddi::Adapter*>(args.driverAdapter);
  // The version is set directly on the adapter, with no negotiation, and must be in place before
  // the first fillTable below for both drivers to fill tables for the same build.
  local->version = orq::ddi::ddiVersion(build);
  int failed = 0;
  std::fprintf(out, "  %-22s %7s %7s %9s\n", "table", "entries", "real", "E_NOTIMPL");
  for (const Table& t : tables) {
    // linked is sized here, 976 / 8 = 122 slots for the smallest device table, while loaded is
    // passed empty for the harness to fill.
    std::vector<void*> loaded, linked(t.size / 8);
    HRESULT result = runtime.fillTable(t.type, t.size, loaded);
    if (result < 0 || functions.fillTable(local, t.type, linked.data(), t.size, 0, nullptr) < 0) {
      std::fprintf(out, "  %-22s 0x%08X\n", t.name, unsigned(result));
      continue;
    }
    UINT entries = 0, real = 0, missing = 0;
    for (std::size_t slot = 0; slot < linked.size(); ++slot) {
      // The two drivers' functions have different addresses, so only null against non-null is
      // compared. One differing slot is enough to fail the section, but counting continues so that
      // the whole report prints.
      if (!linked[slot] != !loaded[slot]) failed = 1;
      // Slots empty in the linked table appear in none of the three columns, so entries equals
      // real plus missing.
      if (!linked[slot]) continue;
      ++entries;
      // The test is made on the linked pointer because the loaded driver's functions cannot be
      // recognised from here.
      if (orq::ddi::entryReportsNotImplemented(linked[slot]))
        ++missing;
      else
        ++real;
    }
    std::fprintf(out, "  %-22s %7u %7u %9u\n", t.name, entries, real, missing);
  }
  // The adapter is closed only after the last table, since each fillTable call works on it.
  functions.closeAdapter(local);
  return failed;
}

// Runs the section from host to report. The simulated host is installed and given its capabilities
// and limits before the driver is loaded, so the driver finds them in place when it opens. A
// failure before the caps ends the section with 1; after that, the result is that of the table
// comparison.
int printAdapter(std::FILE* out) {
  std::shared_ptr<HostService> host = orq::sim::installHostService();
  host->setCapabilities(kCapabilitiesA, HostService::kDefaultCapabilitiesB);
  host->setHostLimits(16384, 2048, 0xD);

  orq::sim::RuntimeHarness runtime;
  if (runtime.load() < 0) {
    std::fprintf(out, "  cannot load the driver: %s\n", runtime.loadError().c_str());
    return 1;
  }
  std::fprintf(out, "Opened through OpenAdapter12 of %s\n",
               orq::sim::RuntimeHarness::defaultDriverPath().c_str());

  std::vector<std::uint64_t> versions;
  HRESULT result = runtime.supportedVersions(versions);
  if (result < 0) {
    std::fprintf(out, "  supported versions: 0x%08X\n", unsigned(result));
    return 1;
  }
  std::fprintf(out, "DDI versions (%zu):", versions.size());
  for (std::uint64_t version : versions) std::fprintf(out, " %u", ddiBuild(version));
  std::fprintf(out, "\n");

  // The first version in the driver's list is the one used for the device, the formats and the
  // tables.
  std::uint32_t build = ddiBuild(versions.front());
  orq::sim::RuntimeDevice* device = nullptr;
  // Creating a device proves that the build is usable before it is reported as negotiated. This
  // device stays open until all the reports are printed.
  result = runtime.createDevice(build, device);
  if (result < 0) {
    std::fprintf(out, "  device at build %u: 0x%08X\n", build, unsigned(result));
    return 1;
  }
  std::fprintf(out, "Negotiated build %u (version word 0x%" PRIX64 ")\n", build, orq::ddi::ddiVersion(build));

  std::fprintf(out, "Caps:\n");
  printCaps(out, runtime, *host);
  std::fprintf(out, "Format support:\n");
  printFormats(out, runtime, build);
  std::fprintf(out, "DDI tables at build %u:\n", build);
  int failed = printTableCounts(out, runtime, build);
  runtime.destroyDevice(device);
  return failed;
}

}  // namespace

// Order 200 places this section after DXCore at 100 and before Video at 210.
ORQ_INFO_SECTION(200, "D3D12 adapter", printAdapter);
