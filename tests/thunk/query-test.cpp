// D3DKMTQueryAdapterInfo: host text in 2-byte units widened for the guest,
// driver-store paths rewritten, the user-mode driver redirected beside
// libdxcore, and host answers that lie about their lengths kept in bounds.
#include <dlfcn.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/fake-kernel-fixture.h"

namespace {

using orq::sim::FakeKernelTest;
using orq::sim::RegistryValue;
using orq::sim::wireText;

// Runs adapter queries through the thunk against a simulated host and compares three views: the
// record the caller gets back, the bytes the kernel received, and the guard bytes behind the
// caller's record. A test first scripts the host's answer, then calls the query helper, then looks
// at the last request sent. Wire records hold text in 2-byte units and caller records in 4-byte
// wchar_t, so nearly every size here comes in two forms, such as 524 and 1044 for a version word
// and 260 characters. Tests of refused calls clear the log first and expect it to stay empty.
constexpr std::uint8_t kGuard = 0xCD;

// The caller's record followed by guard bytes that no answer may reach.
struct Guarded {
  // The whole block starts as guard bytes, the caller's part included, so a test can also show
  // that a failed query wrote nothing at all. The 64 bytes past the record make a small overrun
  // visible without leaving the vector.
  explicit Guarded(size_t bytes) : bytes(bytes), storage(bytes + 64, kGuard) {}
  void* data() { return storage.data(); }
  template <typename T>
  T& as() {
    return *reinterpret_cast<T*>(storage.data());
  }
  // Looks only behind the record; changes inside the first `bytes` bytes are the caller's data and
  // are not judged here.
  bool guardIntact() const {
    for (size_t i = bytes; i < storage.size(); ++i)
      if (storage[i] != kGuard) return false;
    return true;
  }
  size_t bytes;
  std::vector<std::uint8_t> storage;
};

// The scan stops at `room`, because a field filled to its last unit has no terminator.
std::wstring wide(const wchar_t* text, size_t room) {
  return std::wstring(text, wcsnlen(text, room));
}

std::wstring libraryDirectory() {
  Dl_info self{};
  EXPECT_NE(dladdr(reinterpret_cast<const void*>(&D3DKMTQueryAdapterInfo), &self), 0);
  std::string path = self.dli_fname;
  // Cuts at the last slash, so the loader has to report a path that contains one. The next line
  // widens byte by byte, which holds for ASCII paths.
  path.resize(path.rfind('/'));
  return std::wstring(path.begin(), path.end());
}

class QueryTest : public FakeKernelTest {
 protected:
  // The base set-up comes first because opening an adapter needs the simulated kernel. If the
  // locale is not installed the assertion ends the set-up there and the adapter handle stays 0.
  void SetUp() override {
    FakeKernelTest::SetUp();
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    adapter = openAdapter();
  }
  // Puts back the locale a C program starts in, so suites that run later in the same process do
  // not inherit UTF-8.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    FakeKernelTest::TearDown();
  }
  // The size is passed on as the caller claims it, apart from what `data` really holds; the tests
  // of wrong sizes depend on that.
  NTSTATUS query(std::uint32_t type, void* data, std::uint32_t size) {
    D3DKMT_QUERYADAPTERINFO q{adapter, type, data, size};
    return D3DKMTQueryAdapterInfo(&q);
  }
  orq::sim::Adapter& host() { return sim.adapter(0); }
  // The bytes of the last query the kernel received.
  std::vector<std::uint8_t> lastSent() const {
    // Needs at least one adapter query in the log, since back() on an empty list is undefined. The
    // payload is returned as a copy and outlives the request list.
    return sim.requests(orq::drm::kQueryAdapterInfo).back().payload;
  }
  // Copies the word out, so the offset need not be aligned. There is no range check, which is why
  // the tests assert the payload size first.
  static std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, size_t offset) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
  }
  // A registry query of `callerBytes` asking for `queryType`/`valueType`.
  Guarded registryQuery(std::uint32_t callerBytes, std::uint32_t queryType, std::uint32_t valueType,
                        const wchar_t* name = L"") {
    Guarded g(callerBytes);
    // Clears only the caller's part; the guard bytes behind it keep their value.
    std::memset(g.data(), 0, callerBytes);
    auto& q = g.as<D3DDDI_QUERYREGISTRY_INFO>();
    q.QueryType = queryType;
    q.ValueType = valueType;
    // Pads the rest of the name field with zeros, so `callerBytes` has to cover all 260 wide
    // characters of it.
    std::wcsncpy(q.ValueName, name, MAX_PATH);
    return g;
  }
  D3DKMT_HANDLE adapter = 0;
};

TEST_F(QueryTest, TextTypesAreWidenedFieldByField) {
  // The backslashes are here to show that text without a FileRepository folder keeps them.
  const std::u16string text = u"Orq Gr\u00e1fico \u2713 \\not\\a\\store";
  const std::wstring expected = L"Orq Gr\u00e1fico \u2713 \\not\\a\\store";
  for (std::uint32_t type : {KMTQAITYPE_DRIVER_DESCRIPTION, KMTQAITYPE_DRIVER_DESCRIPTION_RENDER}) {
    host().answerText(type, 8192, 0, text);
    D3DKMT_DRIVER_DESCRIPTION d{};
    ASSERT_EQ(query(type, &d, sizeof(d)), STATUS_SUCCESS);
    EXPECT_EQ(wide(d.DriverDescription, 4096), expected);
  }
  for (std::uint32_t type : {KMTQAITYPE_ADAPTERREGISTRYINFO, KMTQAITYPE_ADAPTERREGISTRYINFO_RENDER}) {
    D3DKMT_ADAPTERREGISTRYINFO r{};
    ASSERT_EQ(query(type, &r, sizeof(r)), STATUS_SUCCESS);
    EXPECT_EQ(wide(r.AdapterString, MAX_PATH), L"Orq Paravirtual GPU");
    EXPECT_EQ(wide(r.BiosString, MAX_PATH), L"Orq Virtual BIOS");
    EXPECT_EQ(wide(r.DacType, MAX_PATH), L"Integrated RAMDAC");
    EXPECT_EQ(wide(r.ChipType, MAX_PATH), L"Orq GPU-PV");
  }
  host().answerText(KMTQAITYPE_UMOPENGLINFO, 528, 0, u"C:\\Drv\\FileRepository\\gl\\orq_gl.so");
  D3DKMT_OPENGLINFO gl{};
  gl.Version = 7;
  gl.Flags = 9;
  ASSERT_EQ(query(KMTQAITYPE_UMOPENGLINFO, &gl, sizeof(gl)), STATUS_SUCCESS);
  EXPECT_EQ(wide(gl.UmdOpenGlIcdFileName, MAX_PATH), L"/usr/lib/wsl/drivers/gl/orq_gl.so");
  const auto sent = lastSent();
  // 528 bytes are 260 units of 2 bytes and two words, which puts the caller's version at 520 and
  // the flags at 524. Both have to reach the host although the name between the two layouts
  // changes size.
  ASSERT_EQ(sent.size(), 528u);
  EXPECT_EQ(wordAt(sent, 520), 7u);
  EXPECT_EQ(wordAt(sent, 524), 9u);
}

TEST_F(QueryTest, GuidAndNodeMetadataAreZeroExtendedWithoutRewrite) {
  // The text looks like a driver-store path on purpose: for these types it is only widened, and a
  // rewrite would show up at once.
  host().answerText(KMTQAITYPE_ADAPTERGUID_RENDER, 80, 0, u"\\FileRepository\\{guid}");
  D3DKMT_QUERY_ADAPTER_UNIQUE_GUID guid{};
  ASSERT_EQ(query(KMTQAITYPE_ADAPTERGUID_RENDER, &guid, sizeof(guid)), STATUS_SUCCESS);
  EXPECT_EQ(wide(guid.AdapterUniqueGUID, 40), L"\\FileRepository\\{guid}");

  D3DKMT_NODEMETADATA_WCHAR16 answer{};
  // Differs from the ordinal the caller asks for, so copying the host's first word back would turn
  // 0x10002 into 0xFFFF.
  answer.NodeOrdinalAndAdapterIndex = 0xFFFF;
  answer.EngineType = 3;
  answer.Flags = 0x11;
  answer.GpuMmuSupported = 1;
  answer.IoMmuSupported = 1;
  host().answer(KMTQAITYPE_NODEMETADATA, answer);
  host().answerText(KMTQAITYPE_NODEMETADATA, 0, 8, u"Copy \\filerepository\\x");
  D3DKMT_NODEMETADATA node{};
  node.NodeOrdinalAndAdapterIndex = 0x10002;
  // The caller's record is 8 bytes, 32 characters of 4 bytes and 6 bytes of flags, 142 in all. The
  // wire form has 64 bytes of text instead of 128, which gives the 78 checked below.
  ASSERT_EQ(query(KMTQAITYPE_NODEMETADATA, &node, 142), STATUS_SUCCESS);
  EXPECT_EQ(node.NodeOrdinalAndAdapterIndex, 0x10002u);
  EXPECT_EQ(node.EngineType, 3u);
  EXPECT_EQ(node.Flags, 0x11u);
  EXPECT_EQ(node.GpuMmuSupported, 1);
  EXPECT_EQ(node.IoMmuSupported, 1);
  wchar_t name[32];
  std::memcpy(name, reinterpret_cast<const std::uint8_t*>(&node) + 8, sizeof(name));
  EXPECT_EQ(wide(name, 32), L"Copy \\filerepository\\x");
  const auto sent = lastSent();
  ASSERT_EQ(sent.size(), 78u);
  EXPECT_EQ(wordAt(sent, 0), 0x10002u);
}

TEST_F(QueryTest, UserModeDriverPathIsRewrittenAndRedirected) {
  const std::wstring beside = libraryDirectory() + L"/orq_umd12.so";
  // Two rules apply in turn. Everything up to and including a FileRepository folder, in whatever
  // case, becomes /usr/lib/wsl/drivers/ and later backslashes become slashes. After that, a last
  // component that is exactly orq_umd12.so is looked for beside the library. The name is compared
  // with case and to its end, so ORQ_umd12.so and orq_umd12.so.1 stay where they are, and
  // C:\plain\orq_umd12.so has no slash that would make the name a component.
  const struct {
    std::u16string host;
    std::wstring guest;
  } cases[] = {
      {u"C:\\Windows\\System32\\DriverStore\\FileRepository\\pkg\\orq_umd12.so", beside},
      {u"D:\\x\\fILErEPOSITORY\\pkg\\sub\\orq_umd12.so", beside},
      {u"C:\\Store\\FILEREPOSITORY\\pkg\\ORQ_umd12.so", L"/usr/lib/wsl/drivers/pkg/ORQ_umd12.so"},
      {u"C:\\Store\\FileRepository\\pkg\\other.so", L"/usr/lib/wsl/drivers/pkg/other.so"},
      {u"C:\\plain\\orq_umd12.so", L"C:\\plain\\orq_umd12.so"},
      {u"/opt/drivers/orq_umd12.so", beside},
      {u"/opt/drivers/orq_umd12.so.1", L"/opt/drivers/orq_umd12.so.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host.begin(), c.host.end()));
    // Each case starts without the answer of the one before.
    host().answers.erase(KMTQAITYPE_UMDRIVERNAME);
    host().answerText(KMTQAITYPE_UMDRIVERNAME, 524, 4, c.host);
    D3DKMT_UMDFILENAMEINFO info{};
    info.Version = 3;
    ASSERT_EQ(query(KMTQAITYPE_UMDRIVERNAME, &info, sizeof(info)), STATUS_SUCCESS);
    EXPECT_EQ(wide(info.UmdFileName, MAX_PATH), c.guest);
    EXPECT_EQ(info.Version, 3u);
    const auto sent = lastSent();
    ASSERT_EQ(sent.size(), 524u);
    EXPECT_EQ(wordAt(sent, 0), 3u);
  }
}

TEST_F(QueryTest, WrongCallerSizesAreRefusedBeforeTheKernel) {
  // Several of these are the wire sizes, such as 524, 528, 2080 and 552, which a caller working in
  // 2-byte units would pass. Others miss by one byte: 1045 against 1044, 1071 against 1072.
  const struct {
    std::uint32_t type;
    std::uint32_t size;
  } cases[] = {{1, 524}, {1, 1045},  {2, 528}, {8, 2080},  {25, 144}, {54, 4161},
               {60, 80}, {65, 8192}, {66, 0},  {48, 1071}, {48, 552}};
  std::vector<std::uint8_t> buffer(20000, 0);
  for (const auto& c : cases) {
    // Packs both numbers into one trace value: type 48 with size 1071 reads 4801071. The sizes
    // stay below 100000, so the two do not run together.
    SCOPED_TRACE(c.type * 100000 + c.size);
    sim.clearLog();
    EXPECT_EQ(query(c.type, buffer.data(), c.size), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim.log().empty());
  }
  EXPECT_EQ(query(KMTQAITYPE_DRIVER_DESCRIPTION, nullptr, sizeof(D3DKMT_DRIVER_DESCRIPTION)),
            STATUS_INVALID_PARAMETER);
}

TEST_F(QueryTest, OtherTypesReachTheKernelWithTheCallersBuffer) {
  D3DKMT_SEGMENTSIZEINFO sizes{};
  ASSERT_EQ(query(KMTQAITYPE_GETSEGMENTSIZE, &sizes, sizeof(sizes)), STATUS_SUCCESS);
  EXPECT_EQ(sizes.DedicatedVideoMemorySize, 2ull << 30);
  const auto log = sim.requests(orq::drm::kQueryAdapterInfo);
  ASSERT_EQ(log.size(), 1u);
  D3DKMT_QUERYADAPTERINFO sent;
  std::memcpy(&sent, log[0].argument.data(), sizeof(sent));
  // The same address and size mean the kernel writes straight into the caller's record, with no
  // wire copy between.
  EXPECT_EQ(sent.pPrivateDriverData, &sizes);
  EXPECT_EQ(sent.PrivateDriverDataSize, sizeof(sizes));
}

TEST_F(QueryTest, KernelFailureLeavesTheCallerUntouched) {
  host().failQuery[KMTQAITYPE_DRIVER_DESCRIPTION_RENDER] = ENODEV;
  Guarded g(sizeof(D3DKMT_DRIVER_DESCRIPTION));
  EXPECT_EQ(query(KMTQAITYPE_DRIVER_DESCRIPTION_RENDER, g.data(), sizeof(D3DKMT_DRIVER_DESCRIPTION)),
            STATUS_DEVICE_REMOVED);
  // Runs over the record and the guard alike; a partly filled answer would fail here too.
  for (std::uint8_t b : g.storage) ASSERT_EQ(b, kGuard);
}

TEST_F(QueryTest, RegistryTextIsWidenedAndRewritten) {
  // The default adapter answers its driver-store folder: 81 units and a zero.
  Guarded small = registryQuery(1072, D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH, 0);
  ASSERT_EQ(query(KMTQAITYPE_QUERYREGISTRY, small.data(), 1072), STATUS_SUCCESS);
  EXPECT_EQ(lastSent().size(), 552u);
  EXPECT_EQ(small.as<D3DDDI_QUERYREGISTRY_INFO>().Status, D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW);
  // The host's 82 units take 164 bytes, and the caller is told 328 because each unit becomes 4
  // bytes. The answer still counts as success; the shortage is told only in the Status field.
  EXPECT_EQ(small.as<D3DDDI_QUERYREGISTRY_INFO>().OutputValueSize, 2u * 164u);

  // Output starts at byte 1064 of the caller's record, so 1472 bytes leave 408, or 102 wide
  // characters. The 400 extra bytes are halved to 200 on the wire.
  Guarded big = registryQuery(1072 + 400, D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH, 0);
  ASSERT_EQ(query(KMTQAITYPE_QUERYREGISTRY, big.data(), 1072 + 400), STATUS_SUCCESS);
  EXPECT_EQ(lastSent().size(), 552u + 200u);
  const auto& q = big.as<D3DDDI_QUERYREGISTRY_INFO>();
  EXPECT_EQ(q.Status, D3DDDI_QUERYREGISTRY_STATUS_SUCCESS);
  // The size is the host's length doubled and is not adjusted to the shorter rewritten path.
  EXPECT_EQ(q.OutputValueSize, 328u);
  EXPECT_EQ(wide(q.OutputString, 102), L"/usr/lib/wsl/drivers/orq_gpu.inf_arm64_4f1c2d3e5a6b7c8d");
  EXPECT_TRUE(big.guardIntact());

  host().registry.push_back({D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Paths", REG_MULTI_SZ,
                             wireText(std::u16string(u"one\0C:\\A\\FileRepository\\b\\c\0", 28)), 0});
  // Each string of the list is rewritten by itself: "one" stays, and the path grows from 23 to 24
  // characters, so its terminator is at 4 + 24.
  Guarded multi = registryQuery(1072 + 200, D3DDDI_QUERYREGISTRY_ADAPTERKEY, REG_MULTI_SZ, L"Paths");
  ASSERT_EQ(query(KMTQAITYPE_QUERYREGISTRY, multi.data(), 1072 + 200), STATUS_SUCCESS);
  const wchar_t* out = multi.as<D3DDDI_QUERYREGISTRY_INFO>().OutputString;
  EXPECT_EQ(std::wstring(out, 3), L"one");
  EXPECT_EQ(std::wstring(out + 4), L"/usr/lib/wsl/drivers/b/c");
  EXPECT_EQ(out[4 + 24], L'\0');
  EXPECT_TRUE(multi.guardIntact());
}

TEST_F(QueryTest, RegistryBinaryIsCopiedByteForByteAndTheNameSentAsUtf16) {
  // Eight bytes exactly fill the output part of the smallest record, and the high values would
  // show any treatment as text.
  const std::vector<std::uint8_t> value = {1, 2, 3, 4, 0xF5, 0xF6, 0xF7, 0xF8};
  host().registry.push_back({D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Orq.Value\u00e9", REG_BINARY, value, 0});
  Guarded g = registryQuery(1072, D3DDDI_QUERYREGISTRY_ADAPTERKEY, REG_BINARY, L"Orq.Value\u00e9");
  ASSERT_EQ(query(KMTQAITYPE_QUERYREGISTRY, g.data(), 1072), STATUS_SUCCESS);
  const auto& q = g.as<D3DDDI_QUERYREGISTRY_INFO>();
  EXPECT_EQ(q.Status, 0u);
  EXPECT_EQ(q.OutputValueSize, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(q.OutputBinary, q.OutputBinary + 8), value);
  EXPECT_TRUE(g.guardIntact());

  const auto sent = lastSent();
  ASSERT_EQ(sent.size(), 552u);
  const auto& wire = *reinterpret_cast<const D3DDDI_QUERYREGISTRY_INFO_WCHAR16*>(sent.data());
  EXPECT_EQ(std::u16string(wire.ValueName), u"Orq.Value\u00e9");
  EXPECT_EQ(wire.ValueType, REG_BINARY);

  // A name that has no 2-byte form is refused before the kernel sees it.
  Guarded bad = registryQuery(1072, D3DDDI_QUERYREGISTRY_SERVICEKEY, REG_BINARY, L"x\U0001F600");
  sim.clearLog();
  EXPECT_EQ(query(KMTQAITYPE_QUERYREGISTRY, bad.data(), 1072), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(sim.log().empty());
}

// Host answers are outside input: lengths that overstate what the wire or the
// caller holds must not move a single byte past either.
TEST_F(QueryTest, CraftedRegistryLengthsStayInsideBothBuffers) {
  // For text, the doubled length is cut to the caller's 24 bytes. In the overflow row 0x90000000
  // doubled no longer fits 32 bits; it has to stop at 0xFFFFFFFC, the largest multiple of 4, and
  // not wrap to 0x20000000. Binary lengths are not doubled, so the overflow row returns the host's
  // number as it is.
  const struct {
    const char* what;
    std::uint32_t valueType;
    std::uint32_t status;
    std::uint32_t hostSize;
    std::uint32_t expectedSize;
  } cases[] = {
      // Caller output room 24 bytes (6 wide characters), wire room 16 bytes of text.
      {"text", REG_SZ, 0, 0xFFFFFFFF, 24},
      {"text, odd", REG_SZ, 0, 0xFFFFFFFF - 2, 24},
      {"text overflow", REG_SZ, 1, 0x90000000, 0xFFFFFFFC},
      {"binary", REG_BINARY, 0, 0xFFFFFFFF, 24},
      {"binary overflow", REG_BINARY, 1, 0x90000000, 0x90000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with letters and no zero unit, so the conversion cannot lean on a terminator and has
    // to stop by length.
    std::vector<std::uint8_t> answer(552 + 24, 'A');
    auto& w = *reinterpret_cast<D3DDDI_QUERYREGISTRY_INFO_WCHAR16*>(answer.data());
    w.QueryType = D3DDDI_QUERYREGISTRY_ADAPTERKEY;
    w.ValueType = c.valueType;
    w.OutputValueSize = c.hostSize;
    w.Status = c.status;
    host().answers[KMTQAITYPE_QUERYREGISTRY] = answer;
    Guarded g = registryQuery(1072 + 16, D3DDDI_QUERYREGISTRY_ADAPTERKEY, c.valueType, L"V");
    ASSERT_EQ(query(KMTQAITYPE_QUERYREGISTRY, g.data(), 1072 + 16), STATUS_SUCCESS);
    EXPECT_EQ(g.as<D3DDDI_QUERYREGISTRY_INFO>().OutputValueSize, c.expectedSize);
    EXPECT_TRUE(g.guardIntact());
  }
}

TEST_F(QueryTest, CraftedTextFillingEveryUnitIsCutAtTheField) {
  // A driver-store path grows by five characters; it must stop at 260.
  std::u16string path = u"\\FileRepository\\";
  // The folder prefix takes 16 units and its replacement 21, so 260 units would become 265.
  path.append(MAX_PATH - path.size(), u'a');
  std::vector<std::uint8_t> answer(524, 0);
  std::memcpy(answer.data() + 4, path.data(), 2 * MAX_PATH);
  host().answers[KMTQAITYPE_UMDRIVERNAME] = answer;
  Guarded g(sizeof(D3DKMT_UMDFILENAMEINFO));
  ASSERT_EQ(query(KMTQAITYPE_UMDRIVERNAME, g.data(), sizeof(D3DKMT_UMDFILENAMEINFO)), STATUS_SUCCESS);
  const auto& info = g.as<D3DKMT_UMDFILENAMEINFO>();
  EXPECT_EQ(std::wstring(info.UmdFileName, 21), L"/usr/lib/wsl/drivers/");
  // The last unit is text and not a terminator, so a reader of this field has to bound its scan.
  EXPECT_EQ(info.UmdFileName[MAX_PATH - 1], L'a');
  EXPECT_TRUE(g.guardIntact());

  // Each registry string is bounded by its own field.
  std::vector<std::uint8_t> registry(2080, 0);
  const std::u16string full(MAX_PATH, u'x');
  // Fills the first of four 520-byte fields completely. A reader that went on looking for a zero
  // would run into "bios" in the next one.
  std::memcpy(registry.data(), full.data(), 2 * MAX_PATH);
  std::memcpy(registry.data() + 520, u"bios", 8);
  host().answers[KMTQAITYPE_ADAPTERREGISTRYINFO] = registry;
  D3DKMT_ADAPTERREGISTRYINFO r{};
  ASSERT_EQ(query(KMTQAITYPE_ADAPTERREGISTRYINFO, &r, sizeof(r)), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(r.AdapterString, MAX_PATH), std::wstring(MAX_PATH, L'x'));
  EXPECT_EQ(wide(r.BiosString, MAX_PATH), L"bios");
}

}  // namespace
