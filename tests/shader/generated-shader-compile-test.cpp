// Generated HLSL through the stand-in compiler's HLSL path and the two
// shader caches: what a text compiles to (its signatures read back by the
// driver's own reader), how often the compiler runs, with which arguments,
// and what the persistent cache spares.
#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-runtime-cache.h"
#include "driver/shader/shader-signatures.h"
#include "sim/runtime/shader-cache-store.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The count covers the compiler's log since the last orqDxcReset, so a test resets first when it
// wants only its later calls. The newline in the pattern keeps out entries that merely begin with
// this call's name, and stepping one past each match stops find from returning the same place
// forever.
std::size_t compilations() {
  const std::string log = test::compilerLog();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("Compiler3.Compile\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The first call, with no buffer, only asks for the length; the second fills a string of that
// size. No compilation may run between the two, or the length would no longer fit the text.
std::string compileRuns() {
  std::string runs(orqDxcCompileRuns(nullptr, 0), '\0');
  orqDxcCompileRuns(runs.data(), runs.size());
  return runs;
}

/// A text no other test compiles: the process cache outlives each test.
std::string uniqueText(std::string_view body) {
  // The number goes into a leading HLSL comment: the shader's meaning stays the same, but its
  // text, and with it its cache entry, is new. Each call gives another text, so a test that wants
  // a cache hit must keep the string and pass it again.
  static std::atomic<int> counter{0};
  return "// text " + std::to_string(counter++) + "\n" + std::string(body);
}

constexpr std::string_view kTarget = "float4 main() : SV_Target { return float4(1, 0, 0, 1); }";

// A null blob becomes an empty vector, so tests check for a failed compile with empty(). The bytes
// are copied and stay valid after the blob is released.
Bytes bytesOf(const DxcRef<dxc::IDxcBlob>& blob) {
  if (!blob) return {};
  const auto* p = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
  return {p, p + blob->GetBufferSize()};
}

class GeneratedShaderTest : public test::CompilerFixture {
 protected:
  dxc::DxcCreateInstanceProc factory = assemblerFactory();

  // The defaults ask for a validated, unpacked ps_6_0 shader without 16-bit types. The cache tests
  // depend on this: validation on is option value 1 in digestOf, validation off is 0.
  DxcRef<dxc::IDxcBlob> compile(std::string_view text, const std::wstring& profile = L"ps_6_0",
                                bool validate = true, bool enable16 = false, bool pack = false) {
    return compileGeneratedShader(factory, text, profile, validate, enable16, pack);
  }

  // A failed read marks the test as failed but still returns the list, because a fatal gtest
  // assertion cannot be used in a function that returns a value.
  std::vector<SignatureField> fields(const Bytes& container, std::uint32_t part) {
    std::vector<SignatureField> out;
    EXPECT_TRUE(signature(container, part, out, false, false, true, true));
    return out;
  }
};

// One signature row as the driver's reader should report it. A semantic is split into name and
// number, so COLOR3 is "COLOR" with index 3. In mask, bit 0 is the x column: a float3 gives 0x7, a
// lone scalar in x gives 0x1.
struct Expected {
  std::string name;
  std::uint32_t index, reg, mask, type, systemValue;
  const char* hlsl;
};

void expectFields(const std::vector<SignatureField>& got, const std::vector<Expected>& want) {
  // The fatal size check guards the indexing below, but it leaves only this helper; the calling
  // test carries on with its next line.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name + std::to_string(want[i].index));
    EXPECT_EQ(got[i].semanticName, want[i].name);
    EXPECT_EQ(got[i].semanticIndex, want[i].index);
    EXPECT_EQ(got[i].registerIndex, want[i].reg);
    EXPECT_EQ(got[i].mask, want[i].mask);
    EXPECT_EQ(got[i].componentType, want[i].type);
    EXPECT_EQ(got[i].systemValue, want[i].systemValue);
    // The HLSL type is compared as well because the component type alone is too coarse: float and
    // min16float rows both carry 3.
    EXPECT_STREQ(signatureFieldType(got[i]), want[i].hlsl);
  }
}

// The members are chosen for the packing check: uv leaves two columns of its row free, the two
// scalars id and weight can fill them, and the clip array stands between those scalars in
// declaration order.
constexpr std::string_view kVertex = R"(
struct ORQ_Out {
  float4 pos : SV_Position;
  float2 uv : TEXCOORD0;
  nointerpolation uint id : ORQ_ID;
  float clip[2] : SV_ClipDistance;
  min16float weight : ORQ_WEIGHT;
};
ORQ_Out main(float3 p : POSITION, uint v : SV_VertexID) {
  ORQ_Out o;
  o.pos = float4(p, 1);
  o.uv = p.xy;
  o.id = v;
  o.clip[0] = p.x;
  o.clip[1] = p.y;
  o.weight = (min16float)p.z;
  return o;
}
)";

TEST_F(GeneratedShaderTest, SignaturesFollowTheEntryDeclaration) {
  const Bytes plain = bytesOf(compile(uniqueText(kVertex), L"vs_6_0"));
  ASSERT_FALSE(plain.empty());
  expectFields(fields(plain, kFourCCIsg1),
               {{"POSITION", 0, 0, 0x7, 3, 0, "float"}, {"SV_VertexID", 0, 1, 0x1, 1, 6, "uint"}});
  // Unpacked, each element takes a row in declaration order, and so does each item of an array:
  // the two clip distances sit in registers 3 and 4, which pushes ORQ_WEIGHT to 5.
  expectFields(fields(plain, kFourCCOsg1), {{"SV_Position", 0, 0, 0xF, 3, 1, "float"},
                                            {"TEXCOORD", 0, 1, 0x3, 3, 0, "float"},
                                            {"ORQ_ID", 0, 2, 0x1, 1, 0, "uint"},
                                            {"SV_ClipDistance", 0, 3, 0x1, 3, 2, "float"},
                                            {"SV_ClipDistance", 1, 4, 0x1, 3, 2, "float"},
                                            {"ORQ_WEIGHT", 0, 5, 0x1, 3, 0, "min16float"}});

  // Packed: scalars share the free columns of earlier rows; arrays and
  // system values keep rows of their own.
  const Bytes packed = bytesOf(compile(uniqueText(kVertex), L"vs_6_0", true, false, true));
  // In register 1, uv holds 0x3, ORQ_ID takes 0x4 and ORQ_WEIGHT 0x8, which fills the row. The
  // clip distances move up to registers 2 and 3, and the rows are now listed in register order, no
  // longer as declared.
  expectFields(fields(packed, kFourCCOsg1), {{"SV_Position", 0, 0, 0xF, 3, 1, "float"},
                                             {"TEXCOORD", 0, 1, 0x3, 3, 0, "float"},
                                             {"ORQ_ID", 0, 1, 0x4, 1, 0, "uint"},
                                             {"ORQ_WEIGHT", 0, 1, 0x8, 3, 0, "min16float"},
                                             {"SV_ClipDistance", 0, 2, 0x1, 3, 2, "float"},
                                             {"SV_ClipDistance", 1, 3, 0x1, 3, 2, "float"}});

  // With 16-bit types the half-precision value is native.
  const Bytes native = bytesOf(compile(uniqueText(kVertex), L"vs_6_2", true, true, false));
  const auto outputs = fields(native, kFourCCOsg1);
  // Fatal, because the checks below index the sixth row, ORQ_WEIGHT, directly.
  ASSERT_EQ(outputs.size(), 6u);
  EXPECT_TRUE(outputs[5].nativeLowPrecision);
  EXPECT_STREQ(signatureFieldType(outputs[5]), "float16_t");
}

TEST_F(GeneratedShaderTest, GeometryStreamsAndPixelTargets) {
  constexpr std::string_view geometry = R"(
struct ORQ_V { float4 pos : SV_Position; float4 color : COLOR3; };
[maxvertexcount(3)]
void main(triangle ORQ_V input[3], uint prim : SV_PrimitiveID, inout TriangleStream<ORQ_V> stream) {
  for (uint i = 0; i < 3; ++i) stream.Append(input[i]);
}
)";
  const Bytes gs = bytesOf(compile(uniqueText(geometry), L"gs_6_0"));
  ASSERT_FALSE(gs.empty());
  const std::vector<Expected> vertex{{"SV_Position", 0, 0, 0xF, 3, 1, "float"},
                                     {"COLOR", 3, 1, 0xF, 3, 0, "float"}};
  expectFields(fields(gs, kFourCCIsg1), vertex);  // the primitive id has no input row
  expectFields(fields(gs, kFourCCOsg1), vertex);

  constexpr std::string_view pixel = R"(
struct ORQ_Targets { float4 a : SV_Target0; int4 b : SV_Target2; };
ORQ_Targets main(float4 pos : SV_Position) { ORQ_Targets t; t.a = pos; t.b = int4(pos); return t; }
)";
  const Bytes ps = bytesOf(compile(uniqueText(pixel)));
  // A target's register is its semantic index, not its place in the struct: SV_Target2 is the
  // second member yet sits in register 2, and the unused target 1 leaves a gap.
  expectFields(fields(ps, kFourCCOsg1),
               {{"SV_Target", 0, 0, 0xF, 3, 64, "float"}, {"SV_Target", 2, 2, 0xF, 2, 64, "int"}});
}

TEST_F(GeneratedShaderTest, RefusedTextsCompileEveryTime) {
  const std::string broken = uniqueText("float4 main() : SV_Target { return undeclared; }");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(compile(broken));
    // The count is never reset in this loop, so it must grow by one per round. A refusal kept in
    // the process cache would leave it at 1.
    EXPECT_EQ(compilations(), std::size_t(i));
  }
  // What glslang accepts but the compiler still refuses.
  for (const auto& [text, profile, enable16] : std::vector<std::tuple<std::string, std::wstring, bool>>{
           {uniqueText("float4 main() : SV_Target { return 1; }"), L"ps_6_0",
            true},  // 16-bit types below 6.2
           {uniqueText("float4 other() : SV_Target { return 1; }"), L"ps_6_0", false},  // no entry "main"
           {uniqueText("float4 main() { return 1; }"), L"ps_6_0", false},               // no semantic
           {uniqueText(kTarget), L"ps_5_0", false},
           {uniqueText(kTarget), L"xs_6_0", false}}) {
    EXPECT_FALSE(compile(text, profile, true, enable16, false)) << text;
  }
}

TEST_F(GeneratedShaderTest, OneCompilationPerTextProfileAndOptions) {
  const std::string text = uniqueText(kTarget);
  const Bytes first = bytesOf(compile(text));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(compilations(), 1u);
  // This clears the log but not the process cache, so the zero count below shows that the second
  // request was answered from memory. The CreateBlob call in the log shows that the cached bytes
  // are still wrapped in a new blob for the caller.
  orqDxcReset();
  const Bytes again = bytesOf(compile(text));
  EXPECT_EQ(again, first);
  EXPECT_EQ(compilations(), 0u);
  EXPECT_NE(test::compilerLog().find("Utils.CreateBlob"), std::string::npos);

  // Every option and profile is its own entry, compiled once.
  struct Variant {
    std::wstring profile;
    bool validate, enable16, pack;
  };
  // The default combination is left out because the lines above have already compiled it for this
  // text; listed here, it would make the first round's count one short.
  const Variant variants[] = {{L"ps_6_0", false, false, false},
                              {L"ps_6_0", true, false, true},
                              {L"ps_6_2", true, false, false},
                              {L"ps_6_2", true, true, false}};
  for (int round = 0; round < 2; ++round) {
    orqDxcReset();
    for (const auto& v : variants) EXPECT_TRUE(compile(text, v.profile, v.validate, v.enable16, v.pack));
    // Four compilations in the first round show that no variant is served another one's object;
    // none in the second shows that all four were kept.
    EXPECT_EQ(compilations(), round == 0 ? std::size(variants) : 0u);
  }
}

TEST_F(GeneratedShaderTest, ArgumentLists) {
  struct Case {
    bool validate, enable16, pack;
    const char* arguments;
  };
  // Every case uses ps_6_2, since two of them turn on 16-bit types, which lower profiles refuse.
  // Switching validation off adds -Vd, after any other option.
  const Case cases[] = {
      {true, false, false, "-T ps_6_2 -E main -O3\n"},
      {false, false, false, "-T ps_6_2 -E main -O3 -Vd\n"},
      {true, true, true, "-T ps_6_2 -E main -O3 -enable-16bit-types -pack-optimized\n"},
      {false, true, true, "-T ps_6_2 -E main -O3 -enable-16bit-types -pack-optimized -Vd\n"},
  };
  for (const auto& c : cases) {
    orqDxcReset();
    // The text must be new in each case: one found in the cache would start no compiler run, and
    // the argument list would be empty.
    EXPECT_TRUE(compile(uniqueText(kTarget), L"ps_6_2", c.validate, c.enable16, c.pack));
    EXPECT_EQ(compileRuns(), c.arguments);
    // Validation is the compiler's own step, not a separate validator call.
    EXPECT_EQ(test::compilerLog().find("Validator.Validate"), std::string::npos);
  }
}

TEST_F(GeneratedShaderTest, CompilerFailuresGiveNoBlob) {
  // The size matters only to the ORQ_DXC_FAULT_RESULT_SIZE rows, where it is the size of the
  // object the compiler hands back. The last member says whether the caller should still get a
  // blob.
  struct Case {
    const char* call;
    std::uint32_t kind;
    std::uint64_t size;
    bool blob;
  };
  // The three size rows mark the accepted range: an empty object is refused, one of exactly
  // kMaxGeneratedObjectSize bytes passes, and one byte more is refused.
  const Case cases[] = {
      {"Create.Compiler", ORQ_DXC_FAULT_RETURN, 0, false},
      {"Create.Compiler", ORQ_DXC_FAULT_NULL_RESULT, 0, false},
      {"Compiler3.Compile", ORQ_DXC_FAULT_RETURN, 0, false},
      {"Compiler3.Compile", ORQ_DXC_FAULT_STATUS, 0, false},
      {"Compiler3.Compile", ORQ_DXC_FAULT_NULL_RESULT, 0, false},
      {"Result.GetStatus", ORQ_DXC_FAULT_RETURN, 0, false},
      {"Compiler3.Compile", ORQ_DXC_FAULT_RESULT_SIZE, 0, false},
      {"Compiler3.Compile", ORQ_DXC_FAULT_RESULT_SIZE, kMaxGeneratedObjectSize, true},
      {"Compiler3.Compile", ORQ_DXC_FAULT_RESULT_SIZE, kMaxGeneratedObjectSize + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " size " + std::to_string(c.size));
    // The fault is set before a text that is not cached yet, so the request has to reach the
    // failing call. The cast turns the code, whose top bit is set, into a negative HRESULT, which
    // means failure.
    fault(c.call, c.kind, std::int32_t(0x80004005), c.size);
    auto blob = compile(uniqueText(kTarget));
    EXPECT_EQ(bool(blob), c.blob);
    if (blob) {
      EXPECT_EQ(blob->GetBufferSize(), c.size);
    }
    // Takes the fault away before the next case. After the last case it also leaves the log empty,
    // which the count of 2 at the end of the test needs.
    orqDxcReset();
  }
  // A cached object that cannot be made into a blob is compiled again.
  const std::string text = uniqueText(kTarget);
  ASSERT_TRUE(compile(text));
  fault("Utils.CreateBlob", ORQ_DXC_FAULT_RETURN, std::int32_t(0x8007000E));
  EXPECT_TRUE(compile(text));
  // One compilation comes from the first request, the other from the second, whose cached object
  // was found but could not be wrapped.
  EXPECT_EQ(compilations(), 2u);
}

// Only the addresses of these two are used, as handles for the runtime device and the pipeline;
// their values play no part.
int runtimeDevice = 0;
int pipeline = 0;

class GeneratedShaderCacheTest : public GeneratedShaderTest {
 protected:
  sim::ShaderCacheStore store;
  std::mutex lock;
  ShaderCacheFindFn find = sim::ShaderCacheStore::callbacks().find;
  ShaderCacheStoreFn save = sim::ShaderCacheStore::callbacks().store;
  std::uint8_t enabled = 1;
  // Built from the members declared above it. Members are initialised in declaration order, so it
  // has to stay below them.
  RuntimeShaderCacheDevice device{&runtimeDevice, lock, find, save, enabled};

  void SetUp() override {
    GeneratedShaderTest::SetUp();
    store.attach(&runtimeDevice);
  }
  void TearDown() override {
    store.detach();
    GeneratedShaderTest::TearDown();
  }

  // Rebuilds the key the driver makes for a generated text, so it must change whenever the
  // driver's key does; otherwise the tests look under the wrong digest. The stage is Vertex even
  // for pixel profiles. The profile enters as raw bytes, four per wchar_t: 24 for "ps_6_0".
  static ShaderDigest digestOf(std::string_view text, const std::wstring& profile, std::uint32_t options) {
    const std::string key = shaderVariantCacheKey(
        text.data(), std::uint32_t(text.size()), ShaderStage::Vertex, ModuleVariant::GeneratedHlsl, options,
        nullptr, nullptr, nullptr, {reinterpret_cast<const char*>(profile.data()), profile.size() * 4});
    ShaderDigest digest{};
    EXPECT_TRUE(runtimeShaderKey(key, digest));
    return digest;
  }
};

TEST_F(GeneratedShaderCacheTest, ThePersistentCacheSparesTheCompiler) {
  RuntimeShaderCacheScope scope(&device, &pipeline);
  // The caches find the scope through this lookup, not through a parameter, so the rest of the
  // test means nothing unless it is the current one.
  ASSERT_EQ(runtimeShaderCache(), &scope);

  // A compiled text is stored under the digest of its key.
  const std::string stored = uniqueText(kTarget);
  const Bytes object = bytesOf(compile(stored, L"ps_6_0", false, false, false));
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(store.entries(), 1u);
  Bytes loaded;
  std::uint32_t flags = 0;
  bool readsTexels = false, hasResult = false;
  ASSERT_TRUE(loadRuntimeShader(&scope, digestOf(stored, L"ps_6_0", 0), ModuleVariant::GeneratedHlsl, loaded,
                                flags, readsTexels, hasResult, nullptr));
  EXPECT_TRUE(hasResult);
  EXPECT_EQ(loaded, object);

  // A text another process compiled comes from the store without compiling.
  orqDxcReset();
  const std::string fresh = uniqueText(kTarget);
  // The object stored here was compiled from the first text. The request below leaves validation
  // on, hence option value 1; with 0 the digest would differ and the compiler would run.
  storeRuntimeShader(&scope, digestOf(fresh, L"ps_6_0", 1), ModuleVariant::GeneratedHlsl, object, 0, false,
                     true, true, nullptr);
  EXPECT_EQ(bytesOf(compile(fresh)), object);
  EXPECT_EQ(compilations(), 0u);

  // A record that the text is not producible is believed.
  const std::string refused = uniqueText(kTarget);
  // A refusal is stored as no bytes with the result flag false, where the record above passes
  // true. That flag is what loadRuntimeShader gives back as hasResult.
  storeRuntimeShader(&scope, digestOf(refused, L"ps_6_0", 1), ModuleVariant::GeneratedHlsl, {}, 0, false,
                     false, true, nullptr);
  EXPECT_FALSE(compile(refused));
  EXPECT_EQ(compilations(), 0u);
}

TEST_F(GeneratedShaderTest, ConcurrentRequestsCompileOnce) {
  const std::string text = uniqueText(kTarget);
  std::vector<Bytes> results(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element, and the vector is not resized while they run.
    // Leaving the block joins the threads, so the results are complete before they are read.
    for (auto& r : results) threads.emplace_back([&] { r = bytesOf(compile(text)); });
  }
  EXPECT_EQ(compilations(), 1u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r, results[0]);
  }
}

TEST_F(GeneratedShaderTest, TheEmptyFragmentIsCompiledOnce) {
  Bytes a, b;
  bool okA = false, okB = false;
  {
    std::jthread first([&] { okA = shaderConservativeEmptyFragment(a); });
    // Each request has its own buffer and flag, and the end of the block joins both threads before
    // these are read.
    std::jthread second([&] { okB = shaderConservativeEmptyFragment(b); });
  }
  ASSERT_TRUE(okA && okB);
  EXPECT_EQ(a, b);
  // The text is the driver's own and cannot be made unique, so this count holds only if nothing
  // earlier in the process has asked for the empty fragment.
  EXPECT_EQ(compilations(), 1u);
  EXPECT_EQ(compileRuns(), "-T ps_6_0 -E main -O3\n");
  std::vector<SignatureField> none;
  // The read must succeed and yield no rows: the container has an output signature, but the shader
  // writes no target.
  EXPECT_TRUE(signature(a, kFourCCOsg1, none, false, false, true, true));
  EXPECT_TRUE(none.empty());
  Bytes c;
  ASSERT_TRUE(shaderConservativeEmptyFragment(c));
  EXPECT_EQ(c, a);
  // The count is still 1 after a third request, made once the other two had finished, so the
  // object is kept and not merely shared between simultaneous callers.
  EXPECT_EQ(compilations(), 1u);
}

}  // namespace
}  // namespace orq::ddi
