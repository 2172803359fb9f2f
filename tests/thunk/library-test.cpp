// libdxcore as a file: exactly the published exports under its soname, and
// convertUnicode, the text conversion it shares with the driver.
#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/convert-unicode.h"
#include "platform/d3dkmt/d3dkmt.h"

namespace {

// Checks the built library from outside: the loaded file is read with nm and objdump, and the text
// conversion is called directly. The path comes from the loader, by asking dladdr which object
// holds D3DKMTEscape, so the file inspected is the one this process is running. That path goes
// through the shell helper, the listing is cut into names, and the resulting set must equal the
// published one in both directions. A name added to the library or dropped from it therefore needs
// the same change in the list here.
std::string libraryPath() {
  Dl_info self{};
  EXPECT_NE(dladdr(reinterpret_cast<const void*>(&D3DKMTEscape), &self), 0);
  return self.dli_fname ? self.dli_fname : "";
}

// Gathers standard output in pieces of up to 4096 bytes until end of file. The exit status is
// dropped and a pipe that cannot be opened gives an empty string, so a caller sees a failing
// command only through missing text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The groups add up to 70 forwarding thunks, 9 converting entries, 28 stubs and 2 factories, 109
// in all. A set merges a name listed twice without a word; the size check in the test is what
// catches that.
const std::set<std::string> kPublished = {
    // Forwarding thunks.
    "D3DKMTOpenAdapterFromLuid",
    "D3DKMTCreateDevice",
    "D3DKMTCreateContext",
    "D3DKMTCreateContextVirtual",
    "D3DKMTDestroyContext",
    "D3DKMTCreateAllocation2",
    "D3DKMTCreatePagingQueue",
    "D3DKMTReserveGpuVirtualAddress",
    "D3DKMTQueryVideoMemoryInfo",
    "D3DKMTMakeResident",
    "D3DKMTMapGpuVirtualAddress",
    "D3DKMTGetDeviceState",
    "D3DKMTSubmitCommand",
    "D3DKMTCreateSynchronizationObject2",
    "D3DKMTSignalSynchronizationObject2",
    "D3DKMTWaitForSynchronizationObject2",
    "D3DKMTDestroyAllocation2",
    "D3DKMTEnumAdapters2",
    "D3DKMTCloseAdapter",
    "D3DKMTChangeVideoMemoryReservation",
    "D3DKMTCreateHwContext",
    "D3DKMTCreateHwQueue",
    "D3DKMTDestroyDevice",
    "D3DKMTDestroyHwContext",
    "D3DKMTDestroyHwQueue",
    "D3DKMTDestroyPagingQueue",
    "D3DKMTDestroySynchronizationObject",
    "D3DKMTEvict",
    "D3DKMTFlushHeapTransitions",
    "D3DKMTFreeGpuVirtualAddress",
    "D3DKMTGetContextInProcessSchedulingPriority",
    "D3DKMTGetContextSchedulingPriority",
    "D3DKMTGetSharedResourceAdapterLuid",
    "D3DKMTInvalidateCache",
    "D3DKMTLock2",
    "D3DKMTMarkDeviceAsError",
    "D3DKMTOfferAllocations",
    "D3DKMTOpenSynchronizationObject",
    "D3DKMTQueryAllocationResidency",
    "D3DKMTQueryResourceInfo",
    "D3DKMTReclaimAllocations2",
    "D3DKMTRender",
    "D3DKMTSetAllocationPriority",
    "D3DKMTSetContextInProcessSchedulingPriority",
    "D3DKMTSetContextSchedulingPriority",
    "D3DKMTSignalSynchronizationObjectFromCpu",
    "D3DKMTSignalSynchronizationObjectFromGpu",
    "D3DKMTSignalSynchronizationObjectFromGpu2",
    "D3DKMTSubmitCommandToHwQueue",
    "D3DKMTSubmitSignalSyncObjectsToHwQueue",
    "D3DKMTSubmitWaitForSyncObjectsToHwQueue",
    "D3DKMTUnlock2",
    "D3DKMTUpdateAllocationProperty",
    "D3DKMTUpdateGpuVirtualAddress",
    "D3DKMTWaitForSynchronizationObjectFromCpu",
    "D3DKMTWaitForSynchronizationObjectFromGpu",
    "D3DKMTGetAllocationPriority",
    "D3DKMTQueryClockCalibration",
    "D3DKMTEnumAdapters3",
    "D3DKMTShareObjectsInternal",
    "D3DKMTOpenSyncObjectFromNtHandle2",
    "D3DKMTQueryResourceInfoFromNtHandle",
    "D3DKMTOpenResourceFromNtHandle",
    "D3DKMTQueryStatistics",
    "D3DKMTShareObjectWithHost",
    "D3DKMTCreateSyncFile",
    "D3DKMTWaitSyncFile",
    "D3DKMTOpenSyncObjectFromSyncFile",
    "D3DKMTEnumProcesses",
    "D3DKMTIsFeatureEnabled",
    // Converting entry points, the query, the escape and the close.
    "D3DKMTShareObjects",
    "D3DKMTOpenResource",
    "D3DKMTDestroyAllocation",
    "D3DKMTCreateSynchronizationObject",
    "D3DKMTWaitForSynchronizationObject",
    "D3DKMTSignalSynchronizationObject",
    "D3DKMTQueryAdapterInfo",
    "D3DKMTEscape",
    "D3DKMTCloseDxCoreDevice",
    // Stubs.
    "D3DKMTGetMultisampleMethodList",
    "D3DKMTSetQueuedLimit",
    "D3DKMTOpenNtHandleFromName",
    "D3DKMTOpenSyncObjectNtHandleFromName",
    "D3DKMTOpenProtectedSessionFromNtHandle",
    "D3DKMTLock",
    "D3DKMTUnlock",
    "D3DKMTSetDisplayPrivateDriverFormat",
    "D3DKMTCreateProtectedSession",
    "D3DKMTDestroyProtectedSession",
    "D3DKMTQueryProtectedSessionStatus",
    "D3DKMTCreateTrackedWorkload",
    "D3DKMTDestroyTrackedWorkload",
    "D3DKMTGetTrackedWorkloadStatistics",
    "D3DKMTResetTrackedWorkloadStatistics",
    "D3DKMTUpdateTrackedWorkload",
    "D3DKMTGetAvailableTrackedWorkloadIndex",
    "D3DKMTCreateKeyedMutex2",
    "D3DKMTOpenKeyedMutex2",
    "D3DKMTDestroyKeyedMutex",
    "D3DKMTAcquireKeyedMutex2",
    "D3DKMTReleaseKeyedMutex2",
    "D3DKMTQueryProtectedSessionInfoFromNtHandle",
    "D3DKMTPresent",
    "D3DKMTSubmitPresentToHwQueue",
    "D3DKMTPinResources",
    "D3DKMTUnpinResources",
    "D3DKMTSetStablePowerState",
    // DXCore.
    "DXCoreCreateAdapterFactory",
    "DXCoreCreateInternalFactory",
};

TEST(LibraryTest, ExportsExactlyThePublishedEntryPoints) {
  const std::string path = libraryPath();
  // If the thunks were linked straight into the test binary, dladdr would name that binary and the
  // listing below would describe the wrong file.
  ASSERT_NE(path.find("libdxcore.so"), std::string::npos) << path;
  // The -D option reads the dynamic symbols, those other modules can bind to, and --defined-only
  // leaves out what the library itself imports.
  const std::string listing = run("nm -D --defined-only '" + path + "' 2>/dev/null");
  ASSERT_FALSE(listing.empty()) << "nm gave nothing for " << path;
  std::set<std::string> exported;
  size_t at = 0;
  while (at < listing.size()) {
    const size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a newline moves the position to the end of the text, which ends the
    // loop.
    at = end == std::string::npos ? listing.size() : end + 1;
    // The symbol name is the last column, so it is whatever follows the last blank. An empty line
    // has no blank and is skipped.
    const size_t name = line.rfind(' ');
    if (name != std::string::npos) exported.insert(line.substr(name + 1));
  }
  EXPECT_EQ(kPublished.size(), 109u);
  EXPECT_EQ(exported, kPublished);
  // The newline in the pattern pins the end of the name: libdxcore.so.1 would not match. The
  // blanks are objdump's column padding and have to stay as they are.
  EXPECT_NE(run("objdump -p '" + path + "'").find("SONAME               libdxcore.so\n"), std::string::npos);
}

TEST(ConvertUnicodeTest, ConvertsMeasuresAndRefuses) {
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the f
  // of "fico" would be read as part of the escape.
  const char utf8[] =
      "Gr\xc3\xa1"
      "fico \xe2\x9c\x93";  // 9 characters, 12 bytes
  // The zero fill supplies the terminator that the string comparison below relies on, since the 12
  // input bytes contain none.
  char16_t utf16[16] = {};
  // The last argument is the unit the result is counted in: 9 characters make 18 bytes of UTF-16,
  // and 18 / 2 = 9. There is no byte order mark, which would make it 10.
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", utf8, 12, utf16, sizeof(utf16), 2), 9u);
  EXPECT_EQ(std::u16string(utf16), u"Gr\u00e1fico \u2713");
  // Without an output buffer the call only measures. Unit 2 gives 9 again, and unit 1 on the next
  // line gives the 18 bytes.
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", utf8, 12, nullptr, 0, 2), 9u);
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", utf8, 12, nullptr, 0, 1), 18u);
  EXPECT_EQ(orq::convertUnicode("UTF-16LE", "WCHAR_T", utf16, 18, nullptr, 0, sizeof(wchar_t)), 9u);
  // The length covers both letters and the terminator, which is converted like any other
  // character, hence 3.
  EXPECT_EQ(orq::convertUnicode("WCHAR_T", "UTF-8", L"ab", 3 * sizeof(wchar_t), nullptr, 0, 1), 3u);

  char16_t small[4];
  // The room is 4 units, 8 bytes, while the text needs 18.
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", utf8, 12, small, sizeof(small), 2), 0u);   // no room
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", "\xc3", 1, utf16, sizeof(utf16), 2), 0u);  // incomplete
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", "\xff", 1, utf16, sizeof(utf16), 2), 0u);  // invalid
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-16LE", utf8, 12, utf16, sizeof(utf16), 0), 0u);
  EXPECT_EQ(orq::convertUnicode("NO-SUCH-CODE", "UTF-8", utf8, 12, nullptr, 0, 1), 0u);
  // Empty input gives 0 as well, so the result alone does not tell it from a failure.
  EXPECT_EQ(orq::convertUnicode("UTF-8", "UTF-8", "", 0, nullptr, 0, 1), 0u);
}

}  // namespace
