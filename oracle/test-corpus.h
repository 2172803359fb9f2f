// The corpora as a test takes them. A test whose corpus is missing is
// skipped with the reason in a developer build and fails where
// ORQ_REQUIRE_CORPUS=1 (CI), so a CI run never passes without its real
// inputs:
//
//   std::vector<std::filesystem::path> files = oracle::testCorpus(oracle::Corpus::Modules);
//   if (files.empty()) return;  // skipped or failed, with the reason
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "oracle/corpus.h"

namespace orq::oracle {

/// Marks the running test skipped, or failed under ORQ_REQUIRE_CORPUS=1,
/// because `corpus` is missing.
inline void reportMissingCorpus(Corpus corpus) {
  if (corpusRequired()) {
    ADD_FAILURE() << corpusAbsence(corpus) << ", which ORQ_REQUIRE_CORPUS=1 requires";
    return;
  }
  GTEST_SKIP() << corpusAbsence(corpus);
}

/// The corpus's files for the running test; when there are none the test is
/// reported as above and the caller returns.
inline std::vector<std::filesystem::path> testCorpus(Corpus corpus) {
  std::vector<std::filesystem::path> files = corpusFiles(corpus);
  if (files.empty()) reportMissingCorpus(corpus);
  return files;
}

/// Every module of both corpora as text (see corpusModuleTexts), for the
/// running test; empty, with the test reported as above, unless both
/// corpora are there.
inline std::vector<CorpusModule> testCorpusModules() {
  for (Corpus corpus : {Corpus::Modules, Corpus::Containers}) {
    if (corpusFiles(corpus).empty()) {
      reportMissingCorpus(corpus);
      return {};
    }
  }
  return corpusModuleTexts();
}

}  // namespace orq::oracle
