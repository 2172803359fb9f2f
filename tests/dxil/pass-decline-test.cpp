// The decline reason channel: the first reason wins until it is taken, a
// take into a string keeps the string when no reason was given, and a
// reason past the channel's size is cut rather than lost or overrun.
#include <gtest/gtest.h>

#include <string>

#include "driver/dxil/pass-decline.h"

namespace orq::ddi {
namespace {

TEST(PassDecline, TheFirstReasonWinsUntilTaken) {
  takeDeclineReason();
  EXPECT_FALSE(decline(""));
  EXPECT_FALSE(decline("the check that decided"));
  EXPECT_FALSE(decline("a caller's summary"));
  std::string why = "kept";
  EXPECT_TRUE(takeDeclineReason(why));
  EXPECT_EQ(why, "the check that decided");
  EXPECT_FALSE(takeDeclineReason(why));
  EXPECT_EQ(why, "the check that decided");
  EXPECT_EQ(takeDeclineReason(), "");
  decline("again");
  EXPECT_EQ(takeDeclineReason(), "again");
}

TEST(PassDecline, ALongReasonIsCutToTheChannel) {
  takeDeclineReason();
  const std::string reason(2000, 'r');
  decline(reason);
  const std::string taken = takeDeclineReason();
  ASSERT_FALSE(taken.empty());
  EXPECT_LT(taken.size(), reason.size());
  EXPECT_EQ(taken, reason.substr(0, taken.size()));
}

}  // namespace
}  // namespace orq::ddi
