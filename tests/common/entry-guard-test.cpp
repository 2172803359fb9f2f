// What an entry answers for each exception its body throws.
#include "common/entry-guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <vector>

namespace orq {
namespace {

struct ThrownCase {
  const char* name;
  std::function<void()> raise;
  HRESULT result;
};

// std::length_error and std::out_of_range both derive from std::logic_error but expect different
// codes, so the guard has to tell length errors from the broader class. The thrown int checks that
// values outside the std::exception hierarchy are caught too.
const ThrownCase kThrown[] = {
    {"allocation", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
    {"impossible size", [] { throw std::length_error("invalid command allocation extent"); }, E_INVALIDARG},
    {"library size check",
     [] {
       // One element over max_size makes reserve throw std::length_error before it tries to
       // allocate.
       std::vector<std::uint64_t> v;
       v.reserve(v.max_size() + 1);
     },
     E_INVALIDARG},
    {"other logic error", [] { throw std::out_of_range("slot"); }, E_FAIL},
    {"failed lock",
     [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }, E_FAIL},
    {"not an exception class", [] { throw 7; }, E_FAIL},
};

TEST(EntryGuard, EntriesWithAResultAnswerTheCodeOfWhatTheyThrow) {
  for (const ThrownCase& c : kThrown) {
    EXPECT_EQ(guardedEntry([&]() -> HRESULT {
                c.raise();
                return S_OK;
              }),
              c.result)
        << c.name;
  }
  // Codes the body returns pass through unchanged, both a success other than S_OK and a failure.
  EXPECT_EQ(guardedEntry([] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(guardedEntry([] { return DXGI_ERROR_UNSUPPORTED; }), DXGI_ERROR_UNSUPPORTED);
}

TEST(EntryGuard, EntriesWithoutAResultReportOnlyWhatTheyThrow) {
  std::vector<HRESULT> reports;
  auto report = [&](HRESULT result) { reports.push_back(result); };
  for (const ThrownCase& c : kThrown) {
    reports.clear();
    // Comparing the whole vector proves exactly one report for each throw.
    guardedEntry(report, c.raise);
    EXPECT_EQ(reports, std::vector<HRESULT>{c.result}) << c.name;
  }
  // A body that finishes normally must make no report, not even S_OK.
  reports.clear();
  bool ran = false;
  guardedEntry(report, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace orq
