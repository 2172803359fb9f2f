// Command lists: creation and their runtime tables, and the first-error
// latch with reset and close as one table of cases.
#include <functional>

#include "tests/ddi/recording-fixture.h"

namespace orq::ddi::test {
namespace {

class ListTest : public RecordingTest {};

TEST_F(ListTest, CreationBindsTheListToTheTableOfItsKind) {
  const CreateCommandListArgs direct = {kDirectList, 0};
  // The size is asked for before the memory is handed over, so a missing device or missing
  // arguments answer 0 bytes instead of a result code.
  EXPECT_EQ(commandListSize(&device(), &direct), 232u);
  EXPECT_EQ(commandListSize(&device(), nullptr), 0u);
  EXPECT_EQ(commandListSize(nullptr, &direct), 0u);

  std::vector<void*> entries;
  ASSERT_EQ(harness->fillTable(kTableVideoDecodeList, 120, entries), S_OK);
  // The flags choose the table: 0 and 0x1 pick the first and second command-list table, and 0x10
  // picks the video-decode table even with 0x1 set beside it.
  struct Case {
    UINT flags;
    void* table;  // null: refused with E_UNEXPECTED
  } cases[] = {
      {0, harness->runtimeTable(kTableCommandList, 0)},
      {0x1, harness->runtimeTable(kTableCommandList, 1)},
      {0x10 | 0x1, harness->runtimeTable(kTableVideoDecodeList)},
      {0x20, nullptr},  // the video-process table was never filled
  };
  for (const Case& c : cases) {
    // Drops what the runtime heard in earlier rows, so that exactly one record, the table binding
    // of this creation, can be demanded below.
    harness->clearRecords();
    const CreateCommandListArgs args = {7, c.flags};
    void* memory = harness->allocateObject(commandListSize(&device(), &args));
    void* runtimeList = harness->runtimeHandle();
    const HRESULT result = createCommandList(&device(), &args, memory, runtimeList);
    if (!c.table) {
      EXPECT_EQ(result, E_UNEXPECTED) << c.flags;
      EXPECT_EQ(harness->count(Callback::kSetCommandListTable), 0u);
      // A refused row has no list to look at or destroy, so it must end before the cast below.
      continue;
    }
    ASSERT_EQ(result, S_OK) << c.flags;
    auto records = harness->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].handle, runtimeList);
    EXPECT_EQ(records[0].argument, c.table) << c.flags;
    auto* list = static_cast<CommandList*>(memory);
    EXPECT_EQ(list->type, 7u);  // other types are kept as given
    // A new list starts closed and has to be reset before it can record; the first latch row draws
    // without that reset and fails.
    EXPECT_TRUE(list->closed);
    destroyCommandList(&device(), list);
  }
  void* memory = harness->allocateObject(232);
  // Each call lacks just one of device, arguments and memory. The same block of memory then serves
  // the successful creation further down.
  EXPECT_EQ(createCommandList(nullptr, &direct, memory, nullptr), E_INVALIDARG);
  EXPECT_EQ(createCommandList(&device(), nullptr, memory, nullptr), E_INVALIDARG);
  EXPECT_EQ(createCommandList(&device(), &direct, nullptr, nullptr), E_INVALIDARG);
  // Without a runtime handle no table is bound.
  harness->clearRecords();
  ASSERT_EQ(createCommandList(&device(), &direct, memory, nullptr), S_OK);
  EXPECT_TRUE(harness->records().empty());
  destroyCommandList(&device(), static_cast<CommandList*>(memory));
}

// One row of the latch table: steps on a fresh fixture, then what the
// runtime heard and how the list is left.
struct LatchCase {
  const char* name;
  // Takes the fixture so that a row can make its own pools and recorders, and answers the list
  // whose final state the loop examines.
  std::function<CommandList*(ListTest&)> steps;
  std::vector<HRESULT> reported;
  HRESULT latched;
  // One draw takes 24 bytes, an 8-byte header and four 32-bit arguments, so 24 means that a single
  // draw was kept however many were called.
  std::size_t recordedBytes;
  bool closed;
};

void drawOnce(CommandList* list) {
  draw(list, 3, 1, 0, 0);
}

// One more than the 16 viewports a call may pass. All 17 exist, so the count alone makes
// setViewports fail, which the rows use as a ready failure on an open list.
const D3D12_VIEWPORT kViewports[17] = {};

TEST_F(ListTest, LatchRules) {
  const LatchCase cases[] = {
      {"recording on a list never reset",
       [](ListTest& t) {
         CommandList* list = t.createdList();
         drawOnce(list);
         drawOnce(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       true},
      {"the first failure wins",
       [](ListTest& t) {
         CommandList* list = t.list();
         setViewports(list, 17, kViewports);
         atomicCopyBuffer(list, t.buffer(), 0, t.buffer(), 0, 8);  // E_NOTIMPL, not reported
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       false},
      {"a latched list records nothing",
       [](ListTest& t) {
         CommandList* list = t.list();
         drawOnce(list);
         // The draw before this failure stays, and the draw and dispatch after it add nothing: 24
         // bytes, where three recorded calls would give 72.
         setViewports(list, 17, kViewports);
         drawOnce(list);
         dispatch(list, 1, 1, 1);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       24,
       false},
      {"a successful reset clears the latch",
       [](ListTest& t) {
         CommandList* list = t.list();
         setViewports(list, 17, kViewports);
         // The list must be closed first, as a reset of an open list is itself refused. Closing
         // the latched list adds no second report, and the draw after the reset is recorded again.
         closeCommandList(list);
         reset(list, t.defaultRecorder);
         drawOnce(list);
         return list;
       },
       {E_INVALIDARG},
       0,
       24,
       false},
      {"resetting an open list latches and leaves it open",
       [](ListTest& t) {
         CommandList* list = t.list();
         drawOnce(list);
         reset(list, t.defaultRecorder);
         drawOnce(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       24,
       false},
      {"a reset without recorder pool, or with a foreign recorder, is refused",
       [](ListTest& t) {
         CommandList* list = t.createdList();
         // All three resets are refused, yet the runtime hears of one, because the first has
         // latched the list and later failures stay silent.
         reset(list, t.recorder(nullptr));
         CommandRecorder foreign{nullptr, t.pool()->state};
         reset(list, &foreign);
         resetCommandList(list, nullptr);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       true},
      {"a reset against a destroyed pool is refused",
       [](ListTest& t) {
         CommandPool* pool = t.pool();
         // The recorder is taken while the pool lives and used after the pool is gone, so the loss
         // has to be noticed through the recorder.
         CommandRecorder* recorder = t.recorder(pool);
         t.destroyNow(pool);
         CommandList* list = t.createdList();
         reset(list, recorder);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       true},
      {"closing twice",
       [](ListTest& t) {
         CommandList* list = t.list();
         closeCommandList(list);
         closeCommandList(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       true},
      {"closing inside a render pass still closes",
       [](ListTest& t) {
         CommandList* list = t.list();
         // Even a pass without targets records its binding, 32 bytes. The close adds no unbinding
         // for the open pass; it latches the error and still marks the list closed.
         beginRenderPass(list, 0, nullptr, nullptr, 0);
         closeCommandList(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       32,
       true},
      {"closing after the pool was reset",
       [](ListTest& t) {
         CommandList* list = t.list();
         drawOnce(list);
         // The pool is reset under an open list. The 24 recorded bytes still count in the stream,
         // but the close fails.
         resetPool(&t.device(), t.defaultPool);
         closeCommandList(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       24,
       true},
      {"closing after the pool was destroyed",
       [](ListTest& t) {
         CommandList* list = t.list();
         t.destroyNow(t.defaultPool);
         closeCommandList(list);
         return list;
       },
       {E_INVALIDARG},
       E_INVALIDARG,
       0,
       true},
      {"a clean recording closes without a report",
       [](ListTest& t) {
         CommandList* list = t.list();
         drawOnce(list);
         closeCommandList(list);
         return list;
       },
       {},
       0,
       24,
       true},
  };
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each row keeps its reports out of the next, so listErrors() can be
    // compared whole, in number as well as value.
    start(kA, kB);
    CommandList* list = c.steps(*this);
    EXPECT_EQ(listErrors(), c.reported);
    EXPECT_EQ(list->latchedResult, c.latched);
    EXPECT_EQ(list->stream.usedBytes(), c.recordedBytes);
    EXPECT_EQ(list->closed, c.closed);
  }
}

TEST_F(ListTest, FailuresReachTheRuntimeWithItsListHandle) {
  CommandList* open = list();
  drawOnce(open);
  closeCommandList(open);
  // The draw and the close above succeed and this draw on the closed list fails, so one handle is
  // expected: the runtime's own, not the address of the driver's list.
  drawOnce(open);
  std::vector<void*> handles;
  for (const sim::CallbackRecord& record : harness->records())
    if (record.callback == Callback::kSetCommandListError) handles.push_back(record.handle);
  EXPECT_EQ(handles, std::vector<void*>{reinterpret_cast<void*>(open->runtimeList)});

  // A device without the callback latches silently.
  start(kA, kB, {Callback::kSetCommandListError});
  CommandList* quiet = createdList();
  drawOnce(quiet);
  EXPECT_EQ(quiet->latchedResult, E_INVALIDARG);
  EXPECT_TRUE(listErrors().empty());
}

}  // namespace
}  // namespace orq::ddi::test
