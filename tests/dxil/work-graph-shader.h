// A work-graph library whose broadcasting node shares its input record
// among its thread groups: 32- and 64-bit record atomics, a record barrier,
// the FinishedCrossGroupSharing query and an output record.
#pragma once

#include <string>

#include "oracle/dxil-fixtures.h"

namespace orq::test {

inline const std::string& kSharedRecordsShader = oracle::dxilFixture("shared-records");

}  // namespace orq::test
