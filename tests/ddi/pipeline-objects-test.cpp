// The objects pipelines are made of and the rules of their creation: the
// blocks state objects write, shader objects and stream-output declarations,
// the arguments pipeline creation refuses, the records binding writes,
// shader comments and generic programs.
#include "driver/ddi/ddi-shaders-comment.h"
#include "driver/ddi/ddi-shaders-library.h"
#include "driver/ddi/ddi-shaders-program.h"
#include "oracle/test-corpus.h"
#include "tests/ddi/scripted-variants.h"

namespace orq::ddi::test {
namespace {

// Adds two readings to the pipeline fixture. Tests compare them around a call, so both are taken
// from the running harness and host instead of being stored here.
class ObjectsTest : public PipelineTest {
 protected:
  // The count runs on for the whole test, so the tests note it before a call and expect a
  // difference such as before + 1, not an absolute number.
  std::size_t errors() { return harness->count(sim::Callback::kSetError); }
  // The description the host received last.
  GraphicsPipelineDescription lastDescription() {
    // EXPECT_FALSE records a failure but does not return, so the conditional below is what keeps
    // back() from running on an empty vector.
    const auto taken = host->graphicsPipelines();
    EXPECT_FALSE(taken.empty());
    return taken.empty() ? GraphicsPipelineDescription{} : taken.back();
  }
};

TEST_F(ObjectsTest, StateObjectsWriteTheDescriptionsBlocks) {
  BlendDescription blend{};
  // 5 is a legal way to say true, but the block must hold exactly 1, so the flag has to be
  // normalized and not copied.
  blend.targets[0].blendEnable = 5;
  blend.targets[0].writeMask = 0x0F;
  EXPECT_EQ(blendState(blend)->block.targets[0].blendEnable, 1u);
  EXPECT_EQ(blendState(blend)->block.targets[0].writeMask, 0x0000000Fu);

  DepthStencilDescription0095 depth{};
  depth.front.readMask = 0xFF;
  depth.back.readMask = 0x0F;
  depth.front.writeMask = depth.back.writeMask = 0xFF;
  // The front mask fills bits 0 to 7, the back mask bits 8 to 15, and bit 16 is set when they
  // differ: 0xFF, 0x0F00 and 0x10000 make 0x10FFF. The equal write masks below give a plain 0xFF,
  // with no back byte and no bit 16.
  EXPECT_EQ(depthState(depth)->block.stencilReadMask, 0xFFu | 0x0Fu << 8 | 0x10000u);
  EXPECT_EQ(depthState(depth)->block.stencilWriteMask, 0xFFu);

  struct Line {
    UINT mode;
    std::uint32_t a, b;
  };
  // Each row is the mode, then the expected lineMode and antialiasedLines. Modes 0 and 1 share
  // lineMode 0 and differ only in antialiasing, so both fields are needed to tell the four modes
  // apart.
  for (const Line line : {Line{0, 0, 0}, Line{1, 0, 1}, Line{2, 1, 0}, Line{3, 2, 0}}) {
    RasterizerDescription0102 d = solid();
    d.lineRasterizationMode = line.mode;
    const RasterizerState* state = rasterizerState(d);
    EXPECT_EQ(state->block.lineMode, line.a) << line.mode;
    EXPECT_EQ(state->block.antialiasedLines, line.b) << line.mode;
    EXPECT_EQ(state->depthBiasIsFloat, 1u);
  }
  // Taken after the legal states, so everything below counts from here: the bad line mode makes 1,
  // the 33 elements 2 and the missing description 3.
  const std::size_t before = errors();
  RasterizerDescription0102 badLine = solid();
  badLine.lineRasterizationMode = 4;
  rasterizerState(badLine);
  EXPECT_EQ(errors(), before + 1) << "line mode 4";

  RasterizerDescription0010 old{};
  // The older description carries an integer bias. It is kept as the bits of -3 with
  // depthBiasIsFloat at 0, while the newer description above sets that flag to 1.
  old.depthBias = -3;
  // This description has no line mode of its own: a nonzero multisampleEnable gives lineMode 1,
  // the same value mode 2 gives in the table above.
  old.multisampleEnable = 7;
  // State objects live in memory the caller provides: ask for the size with the same description,
  // allocate it, then let the create function fill it.
  auto* oldState = static_cast<RasterizerState*>(harness->allocateObject(rasterizerStateSize(device, &old)));
  createRasterizerState(device, &old, oldState);
  EXPECT_EQ(oldState->depthBiasIsFloat, 0u);
  EXPECT_EQ(std::int32_t(oldState->block.depthBias), -3);
  EXPECT_EQ(oldState->block.lineMode, 1u);

  // One more than the 32 input elements Direct3D 12 allows.
  std::vector<InputElement> elements(33);
  CreateElementLayoutArgs tooMany{elements.data(), 33, {}};
  auto* layout = static_cast<InputLayout*>(harness->allocateObject(sizeof(InputLayout)));
  createElementLayout(device, &tooMany, layout);
  EXPECT_EQ(errors(), before + 2) << "33 elements";
  // A null array is legal when the count is 0. The refused layout's memory is used again, so the
  // count of 0 checked below comes from this second creation.
  CreateElementLayoutArgs none{nullptr, 0, {}};
  createElementLayout(device, &none, layout);
  EXPECT_EQ(errors(), before + 2);
  EXPECT_EQ(layout->count, 0u);
  createBlendState(device, nullptr, layout);
  EXPECT_EQ(errors(), before + 3) << "no description";
  EXPECT_EQ(blendStateSize(device, nullptr), 0u);
}

TEST_F(ObjectsTest, ShadersKeepSignaturesAndStreamOutput) {
  // 129 entries are refused for a vertex shader. The object still exists afterwards but holds no
  // code, which is what the empty dxil shows.
  std::vector<SignatureEntry> outputs(129);
  const std::size_t before = errors();
  Shader* tooMany = shader(ShaderStage::Vertex, shaderContainer(1), outputs);
  EXPECT_EQ(errors(), before + 1);
  EXPECT_TRUE(tooMany->dxil.empty());
  outputs.resize(2);
  // The second field is the register. It is set to 3 on entry 1 so that a signature rebuilt from
  // positions instead of copied fields would show.
  outputs[1] = {64, 3, 0x7, 1, 0, 0};
  EXPECT_EQ(shader(ShaderStage::Pixel, shaderContainer(2), outputs)->signature[1].registerIndex, 3u);
  // 200 entries would be too many for a kept signature, yet no error may come from here: the next
  // count expected is before + 2, and the bytecode below accounts for that one.
  EXPECT_EQ(shader(ShaderStage::Hull, shaderContainer(3), std::vector<SignatureEntry>(200))->signatureCount,
            0u)
      << "a hull shader keeps no signature";
  // These words do not begin with a DXBC container's tag, so the shader must be refused on its
  // contents even though the pointer is valid.
  const std::uint32_t notBytecode[4] = {1, 2, 3, 4};
  CreateShaderArgs args{};
  args.shaderCode = notBytecode;
  auto* bad = static_cast<Shader*>(harness->allocateObject(kShaderBytes));
  createVertexShader(device, &args, bad);
  EXPECT_EQ(errors(), before + 2);
  EXPECT_TRUE(bad->dxil.empty());
  // This object was allocated directly and not through shader(), so the test destroys it itself. A
  // refused shader still has to go through destroyShader.
  destroyShader(device, bad);

  // Stream-output declarations.
  std::vector<StreamOutputDeclarationEntry> entries(32, StreamOutputDeclarationEntry{0, 0, 1, 0xF});
  // Five real strides stand behind the pointer, as 32 real entries do above, so the rows over the
  // limit are refused for their count while the arrays are fully readable.
  const UINT strides[5] = {16, 16, 16, 16, 16};
  struct Declaration {
    const char* name;
    UINT entries, strides, stream, mask;
    bool legal;
  };
  // The first row sits on both limits, 31 entries and 4 strides, and the next two step over one
  // limit at a time. A rasterized stream of 0xFFFFFFFF means none and is legal, whereas 4 is past
  // streams 0 to 3.
  const Declaration declarations[] = {
      {"31 entries, 4 strides", 31, 4, 0, 0xF, true},
      {"32 entries", 32, 4, 0, 0xF, false},
      {"5 strides", 31, 5, 0, 0xF, false},
      {"rasterized stream 4", 1, 1, 4, 0xF, false},
      {"no rasterized stream", 1, 1, 0xFFFFFFFF, 1, true},
      {"mask 0", 1, 1, 0, 0, false},
  };
  for (const Declaration& d : declarations) {
    // The entries are shared by all rows, so the mask is written anew into every one of them;
    // otherwise a row would run with its predecessor's mask.
    for (auto& e : entries) e.registerMask = BYTE(d.mask);
    // The leading empty member means no shader code: the object exists only to carry the
    // declaration.
    CreateStreamOutputShaderArgs so{{}, entries.data(), d.entries, strides, d.strides, d.stream};
    auto* geometry = static_cast<Shader*>(harness->allocateObject(kShaderBytes));
    const std::size_t seen = errors();
    createStreamOutputShader(device, &so, geometry);
    // Both sides are booleans: a legal row must leave the count unchanged and an illegal one must
    // change it.
    EXPECT_EQ(errors() == seen, d.legal) << d.name;
    // The stage is set even when the declaration is refused. The other two fields must then stay
    // 0, so that a later reader finds no half-written stream output.
    EXPECT_EQ(geometry->stage, ShaderStage::Geometry) << d.name;
    EXPECT_EQ(geometry->streamOutputOnly, d.legal ? 1u : 0u) << d.name;
    EXPECT_EQ(geometry->streamOutput.entryCount, d.legal ? d.entries : 0u) << d.name;
    destroyShader(device, geometry);
  }
}

TEST_F(ObjectsTest, PipelineCreationRefusals) {
  RootSignature* root = emptyRootSignature();
  Shader* vertex = shader(ShaderStage::Vertex, shaderContainer(1));
  Shader* pixel = shader(ShaderStage::Pixel, shaderContainer(2));
  Shader* mesh = shader(ShaderStage::Mesh, shaderContainer(3));
  Shader* hull = shader(ShaderStage::Hull, shaderContainer(4));
  Shader* compute = shader(ShaderStage::Compute, shaderContainer(5));
  // Each root signature breaks a single rule: the first has a handle but belongs to another
  // device, the second belongs to this device but has handle 0.
  Device other;
  RootSignature foreign{&other, 1, {}, 0};
  RootSignature hostless{device, 0, {}, 0};
  struct Case {
    const char* name;
    // Edits a set of arguments that is otherwise valid, so that the result can be put down to that
    // one change.
    std::function<void(CreatePipelineArgs0099&)> change;
    HRESULT result;
  };
  const Case cases[] = {
      {"no root signature", [](auto& a) { a.rootSignature = nullptr; }, E_INVALIDARG},
      {"a foreign root signature", [&](auto& a) { a.rootSignature = &foreign; }, E_INVALIDARG},
      {"a root signature without a host object", [&](auto& a) { a.rootSignature = &hostless; }, E_INVALIDARG},
      {"flag 0x1", [](auto& a) { a.flags = 1; }, E_INVALIDARG},
      {"node mask 2", [](auto& a) { a.nodeMask = 2; }, E_INVALIDARG},
      {"vertex and mesh shaders", [&](auto& a) { a.meshShader = mesh; }, E_INVALIDARG},
      {"neither", [](auto& a) { a.vertexShader = nullptr; }, E_INVALIDARG},
      {"a hull shader without a domain shader", [&](auto& a) { a.hullShader = hull; }, E_INVALIDARG},
      {"a shader in another stage's slot", [&](auto& a) { a.pixelShader = vertex; }, E_INVALIDARG},
      {"an amplification shader without a mesh shader",
       [&](auto& a) { a.amplificationShader = shader(ShaderStage::Amplification, shaderContainer(6)); },
       E_INVALIDARG},
      {"no blend state", [](auto& a) { a.blendState = nullptr; }, E_INVALIDARG},
      {"nine render targets", [](auto& a) { a.renderTargetCount = 9; }, E_INVALIDARG},
      {"a compute shader of the wrong stage", [&](auto& a) { a.computeShader = vertex; }, E_INVALIDARG},
      {"a library reference without its entry",
       [&](auto& a) {
         // The library is created with no entries, so reference 4 cannot be resolved although the
         // library pointer itself is good.
         CreatePipelineLibraryArgs empty{0, nullptr};
         void* library = harness->allocateObject(kPipelineLibraryBytes);
         createPipelineLibrary(device, &empty, library);
         a.library = {library, 4};
       },
       E_INVALIDARG},
      {"logic op with independent blend",
       [&](auto& a) {
         // The logic op itself is left at 0, a legal value; only its use together with independent
         // blend is at fault.
         BlendDescription blend{};
         blend.independentBlend = TRUE;
         blend.targets[0].logicOpEnable = TRUE;
         a.blendState = blendState(blend);
       },
       E_INVALIDARG},
      {"logic op 16",
       [&](auto& a) {
         // Direct3D numbers the logic ops 0 to 15, so 16 is the first illegal value. Independent
         // blend stays off to keep this apart from the row above.
         BlendDescription blend{};
         blend.targets[0].logicOpEnable = TRUE;
         blend.targets[0].logicOp = 16;
         a.blendState = blendState(blend);
       },
       E_INVALIDARG},
      {"five views", [](auto& a) { a.viewInstancing.viewCount = 5; }, E_INVALIDARG},
      {"views without locations",
       [](auto& a) {
         // Replaces the locations the loop filled in, leaving two views that point at nothing.
         a.viewInstancing = {2, nullptr, 0};
       },
       E_INVALIDARG},
      {"the DDI flags", [](auto& a) { a.flags = 0x4 | 0x8; }, S_OK},
  };
  const ViewInstanceLocation locations[4] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatePipelineArgs0099 args = graphicsArgs(root, vertex, pixel);
    // Given to every case, so that five views are refused for their count and not for a null
    // array.
    args.viewInstancing.locations = locations;
    c.change(args);
    // Cleared after the change, because some changes create objects of their own. What the log
    // holds afterwards comes from the pipeline call alone.
    host->clearLog();
    pipeline(args, c.result);
    if (FAILED(c.result)) {
      // The refusal has to come from the driver's own checks, before the host is asked to create
      // anything.
      EXPECT_TRUE(host->calls(0x10017).empty());
    }
  }
  // The flags row is the only one that succeeds, so the last description is its own: 0x4 | 0x8
  // arrives as 0xC. A succeeding row added after it would change what is read here.
  EXPECT_EQ(lastDescription().flags, 0xCu);

  // A compute pipeline needs only a root signature and a compute shader; the missing blend state,
  // refused for graphics above, does not matter here.
  CreatePipelineArgs0099 computeArgs{};
  computeArgs.rootSignature = root;
  computeArgs.computeShader = compute;
  EXPECT_NE(pipeline(computeArgs), nullptr);

  // View instancing needs the host's bit 11.
  start(kBaseA & ~bit(11));
  // The root signature and shader are made again after the restart. One from another device gives
  // E_INVALIDARG in the table above, which would hide the E_NOTIMPL expected here.
  CreatePipelineArgs0099 views =
      graphicsArgs(emptyRootSignature(), shader(ShaderStage::Vertex, shaderContainer(1)), nullptr);
  views.viewInstancing = {2, locations, 0};
  pipeline(views, E_NOTIMPL);
}

TEST_F(ObjectsTest, DescriptionsFromShadersAndStates) {
  RootSignature* root = emptyRootSignature();
  const std::vector<SignatureEntry> targets = {
      {64, 0, 0xF, 0, 0, 0}, {0, 2, 0x1, 0, 0, 0}, {65, 0, 0x1, 0, 0, 0}, {64, 9, 0xF, 0, 0, 0}};
  CreatePipelineArgs0099 args = graphicsArgs(root, shader(ShaderStage::Vertex, shaderContainer(1)),
                                             shader(ShaderStage::Pixel, shaderContainer(2), targets));
  // Direct3D's values for solid fill and no culling. They are set by hand because zero names no
  // fill or cull mode.
  RasterizerDescription0010 old{};
  old.fillMode = 3;
  old.cullMode = 1;
  args.rasterizerState = harness->allocateObject(rasterizerStateSize(device, &old));
  createRasterizerState(device, &old, args.rasterizerState);
  pipeline(args);
  // Besides bit 31, only bits 0 and 2 are set: register 2 counts even with system value 0, while
  // register 9 leaves no bit.
  EXPECT_EQ(lastDescription().writtenTargets, 0x80000005u) << "targets 0 and 2";
  EXPECT_EQ(host->calls(0x10017).back().request.size(), 3920u) << "the last two words are zero";
  EXPECT_EQ(lastDescription().rootSignature, root->hostHandle);

  // A stream-output geometry shader without code takes its signature from
  // the domain shader; a generated pass-through stage feeds the stream.
  const std::vector<SignatureEntry> domainOutputs = {{1, 0, 0xF, 0, 0, 0}, {0, 1, 0x3, 0, 0, 0}};
  CreatePipelineArgs0099 so = graphicsArgs(root, shader(ShaderStage::Vertex, shaderContainer(3)), nullptr);
  so.hullShader = shader(ShaderStage::Hull, shaderContainer(4));
  so.domainShader = shader(ShaderStage::Domain, shaderContainer(5), domainOutputs);
  // Topology type 4 is Direct3D's patch type, which goes with the hull and domain shaders set
  // above.
  so.topologyType = 4;
  // Register 1 with mask 0x3 names the second domain output. Its two components of 4 bytes make
  // the stride of 8.
  const StreamOutputDeclarationEntry entry{0, 0, 1, 0x3};
  const UINT stride = 8;
  CreateStreamOutputShaderArgs soArgs{{}, &entry, 1, &stride, 1, 0xFFFFFFFF};
  so.geometryShader = harness->allocateObject(kShaderBytes);
  createStreamOutputShader(device, &soArgs, so.geometryShader);
  // The shader was not made by shader(), so its destruction is registered by hand. The pointer is
  // captured by value because the arguments are gone once the test body ends.
  destroyers.push_back([this, g = so.geometryShader] { destroyShader(device, g); });
  ScriptedVariants passthrough;
  passthrough.builds = {"tessellationPassthrough"};
  Pipeline* streaming = pipeline(so, S_OK, passthrough);
  ASSERT_NE(streaming, nullptr);
  // Both domain outputs are kept as the signature although only one is streamed, and the mask 0x3
  // of entry 1 can have come only from the domain shader.
  const StreamOutputWire& captured = streaming->cached->description.streamOutput;
  EXPECT_EQ(captured.entryCount, 1u);
  EXPECT_EQ(captured.signatureCount, 2u);
  EXPECT_EQ(captured.signature[1].componentMask, 0x3u);
  // The two geometry shaders travel apart: the pass-through stage inside the description, the
  // stream-output one as an argument of the host call.
  EXPECT_NE(lastDescription().geometryShader, 0u) << "the pass-through stage";
  EXPECT_NE(host->calls(0x10017).back().args[1], 0u) << "the stream-output geometry shader";
}

TEST_F(ObjectsTest, BindingRecordsAndTheirRefusals) {
  RootSignature* root = emptyRootSignature();
  Pipeline* made = pipeline(graphicsArgs(root, shader(ShaderStage::Vertex, shaderContainer(1)), nullptr));
  OpenList list(device);
  const UINT values[4] = {10, 11, 12, 13};
  // Four constants from 60 end exactly at 64, the limit; the first refusal below starts at 61 and
  // would end at 65.
  setComputeConstants(&list, 2, 4, values, 60);
  // Clearing the root signature is legal and is recorded as handle 0.
  setGraphicsRoot(&list, nullptr);
  setPipeline(&list, made);
  setComputeCBV(&list, 1, 0x1000);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> records;
  walkCommands(list.stream.chunks()[0].data, list.stream.chunks()[0].used, [&](const CommandRecordView& r) {
    std::uint32_t word;
    // The word that identifies a record sits at byte 16 for a constant, where its destination
    // offset is, and at byte 8 for the others. It is copied out because a record's bytes need not
    // be aligned for a direct read.
    std::memcpy(&word, r.bytes + (r.opcode == kOpSetComputeRoot32BitConstant ? 16 : 8), 4);
    records.emplace_back(r.opcode, word);
    return true;
  });
  // Records keep the order of the calls. One call with four constants becomes four records, for
  // offsets 60 to 63. The pipeline's handle is cut to 32 bits because the walk reads a single
  // word.
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {
      {kOpSetComputeRoot32BitConstant, 60},    {kOpSetComputeRoot32BitConstant, 61},
      {kOpSetComputeRoot32BitConstant, 62},    {kOpSetComputeRoot32BitConstant, 63},
      {kOpSetGraphicsRootSignature, 0},        {kOpSetPipelineState, std::uint32_t(made->hostHandle)},
      {kOpSetComputeRootConstantBufferView, 1}};
  EXPECT_EQ(records, expected);
  EXPECT_EQ(list.latchedResult, S_OK);

  struct Refusal {
    const char* name;
    std::function<void(CommandList&)> call;
  };
  Device other;
  Pipeline foreign;
  foreign.device = &other;
  // The values array holds four words, so the call with 65 constants has to be refused before its
  // data is read.
  const Refusal refusals[] = {
      {"four constants from 61", [&](CommandList& l) { setComputeConstants(&l, 0, 4, values, 61); }},
      {"65 constants", [&](CommandList& l) { setGraphicsConstants(&l, 0, 65, values, 0); }},
      {"constants without data", [&](CommandList& l) { setGraphicsConstants(&l, 0, 1, nullptr, 0); }},
      {"a constant at 64", [&](CommandList& l) { setGraphicsConstant(&l, 0, 1, 64); }},
      {"a foreign pipeline", [&](CommandList& l) { setPipeline(&l, &foreign); }},
      {"no pipeline", [&](CommandList& l) { setPipeline(&l, nullptr); }},
      {"a closed list",
       [&](CommandList& l) {
         l.closed = true;
         setComputeTable(&l, 0, 0);
       }},
  };
  for (const Refusal& r : refusals) {
    // The result is latched on the list, so each refusal needs a list of its own; on a shared one
    // the first failure would cover for the rest.
    OpenList fresh(device);
    r.call(fresh);
    EXPECT_EQ(fresh.latchedResult, E_INVALIDARG) << r.name;
    // A refused call leaves no trace but the latched result: no record that would run later and no
    // patch state.
    EXPECT_TRUE(fresh.stream.empty()) << r.name;
    EXPECT_EQ(fresh.patchState, nullptr) << r.name;
  }
  OpenList zero(device);
  // Offset 64 with no constants still ends at 64 and so passes the range check, and a null pointer
  // does not matter when nothing is read.
  setGraphicsConstants(&zero, 0, 0, nullptr, 64);
  EXPECT_TRUE(zero.stream.empty()) << "no constants, no record";
  EXPECT_EQ(zero.latchedResult, S_OK);
}

TEST(ShaderComment, CdataStaysClosedAndCharactersLegal) {
  struct Case {
    std::wstring text, escaped;
  };
  // "]]>" would end a CDATA section early. The text keeps "]]", closes the section, opens a new
  // one and goes on with ">", so a parser joins the pieces back into the original. Characters XML
  // 1.0 forbids become U+FFFD, while tab, line feed and carriage return stay.
  const Case cases[] = {
      {L"a[b[0]]>c", L"a[b[0]]]]><![CDATA[>c"},
      {L"]]>]]>", L"]]]]><![CDATA[>]]]]><![CDATA[>"},
      {L"tab\tline\ncr\r", L"tab\tline\ncr\r"},
      {std::wstring(L"x") + wchar_t(1) + wchar_t(0xFFFE) + wchar_t(0xFFFF) + L"y",
       std::wstring(L"x") + wchar_t(0xFFFD) + wchar_t(0xFFFD) + wchar_t(0xFFFD) + L"y"},
  };
  for (const Case& c : cases) {
    // Starts with text already in place: the function must append to it and must not escape it.
    std::wstring out = L"<";
    appendCommentText(out, c.text);
    EXPECT_TRUE(out == L"<" + c.escaped);
  }
}

TEST_F(ObjectsTest, ShaderCommentOfACorpusComputeShader) {
  const auto files = oracle::testCorpus(oracle::Corpus::Containers);
  // Without a corpus the test passes unrun. A corpus that lacks the shader is a failure, by the
  // assertion after the search.
  if (files.empty()) return;
  Bytes computeShader;
  for (const auto& path : files)
    if (path.filename().string().rfind("default_cs", 0) == 0) computeShader = oracle::readBytes(path);
  ASSERT_FALSE(computeShader.empty());
  CreatePipelineArgs0099 args{};
  args.rootSignature = emptyRootSignature();
  args.computeShader = shader(ShaderStage::Compute, computeShader);
  Pipeline* made = pipeline(args);
  // Sizes count characters including the terminator. A call without a buffer reports the size
  // needed, and the caller allocates and asks again.
  SIZE_T size = 0;
  ASSERT_EQ(retrieveShaderComment(device, made, nullptr, &size), DXGI_ERROR_MORE_DATA);
  ASSERT_GT(size, 1u);
  // Filled with question marks so that the terminator checked below must have been written by the
  // call.
  std::wstring text(size, L'?');
  // One character too few: the call fails and puts the full size back, so the caller can retry
  // with the same variable.
  SIZE_T small = size - 1;
  EXPECT_EQ(retrieveShaderComment(device, made, text.data(), &small), DXGI_ERROR_MORE_DATA);
  EXPECT_EQ(small, size);
  ASSERT_EQ(retrieveShaderComment(device, made, text.data(), &size), S_OK);
  EXPECT_EQ(text.back(), L'\0');
  // The terminator is dropped so that the comparison at the end meets the closing tags.
  text.pop_back();
  EXPECT_EQ(text.rfind(L"<comments><shader ilsource=\"DXIL\" stage=\"CS\"><comment><![CDATA[", 0), 0u);
  EXPECT_NE(text.find(L"define void @main"), std::wstring::npos);
  const std::wstring end = L"]]></comment></shader></comments>";
  EXPECT_EQ(text.compare(text.size() - end.size(), end.size(), end), 0);
  EXPECT_EQ(retrieveShaderComment(device, made, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ObjectsTest, GenericPrograms) {
  RootSignature* root = emptyRootSignature();
  ProgramShader vertex{0, shaderContainer(1), {}}, pixel{1, shaderContainer(2), {}};
  ProgramShader compute{2, shaderContainer(3), {}};
  // Stages are found by slot: vertex in 0, pixel in 1, compute in 2, the same numbers the program
  // shaders carry. The remaining slots are null.
  const ProgramShader* graphicsStages[kStageSlots] = {&vertex, &pixel};
  const ProgramShader* computeStages[kStageSlots] = {nullptr, nullptr, &compute};
  const ProgramRootSignature global{root};
  const BlendDescription blend{};
  const UINT depthStencil2 = 0;
  const ProgramSubobject rootSubobject{kSubobjectGlobalRootSignature, &global};
  const ProgramSubobject blendSubobject{kSubobjectBlend, &blend};
  // The subobject is refused for its type, so a single UINT serves as its payload.
  const ProgramSubobject depth2{30, &depthStencil2};
  const StreamOutputDeclarationEntry entry{0, 0, 1, 0xF};
  const UINT stride = 16;
  // Mask 0xF is four components of 4 bytes, hence the stride of 16.
  const ProgramStreamOutput so{&entry, 1, &stride, 1, 0xFFFFFFFF};
  const ProgramSubobject soSubobject{kSubobjectStreamOutput, &so};
  struct Case {
    const char* name;
    std::vector<const ProgramSubobject*> subobjects;
    bool compute;
    HRESULT result;
  };
  // A root-signature subobject is accepted for graphics but refused for compute. The unsupported
  // subobject type answers E_NOTIMPL, which keeps it distinct from malformed input.
  const Case cases[] = {
      {"a compute program with a root-signature subobject", {&rootSubobject}, true, E_INVALIDARG},
      {"two blend subobjects", {&blendSubobject, &blendSubobject}, false, E_INVALIDARG},
      {"a depth-stencil-2 subobject", {&depth2}, false, E_NOTIMPL},
      {"a null subobject", {nullptr}, false, E_INVALIDARG},
      {"a compute program", {}, true, S_OK},
      {"a graphics program with its root signature", {&rootSubobject, &blendSubobject}, false, S_OK},
      {"stream output without a geometry shader", {&soSubobject}, false, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GenericProgramDescription program{std::uint32_t(c.subobjects.size()), c.subobjects.data()};
    std::shared_ptr<Pipeline> out;
    host->clearLog();
    EXPECT_EQ(createGenericProgramPipeline(device, program, c.compute ? computeStages : graphicsStages, root,
                                           0, out),
              c.result);
    // The output pointer is set exactly when the call succeeds.
    EXPECT_EQ(out != nullptr, SUCCEEDED(c.result));
    // What follows reads a graphics description, which a compute program does not produce.
    if (!out || c.compute) continue;
    EXPECT_EQ(lastDescription().depthEnable, 0u) << "no depth-stencil subobject and no format";
    const CachedShader& geometry = out->cached->shader(ShaderStage::Geometry);
    // Reading the first subobject is valid because the only row with an empty list is the compute
    // program, left above. A stream-output-only geometry stage must appear in the row that
    // declares stream output and in no other.
    EXPECT_EQ(geometry.present && geometry.streamOutputOnly, c.subobjects[0] == &soSubobject);
  }
}

}  // namespace
}  // namespace orq::ddi::test
