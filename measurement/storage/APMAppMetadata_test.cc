/*
 * Tests the app-metadata record through a capture of monitor lines. A negative bundle index yields
 * no record and one level-2 line with code 4000. The bundle index wraps on reaching 2^31 and logs
 * one 4001 line. The delivery index goes past INT32_MAX to 0 and logs one 4002 line.
 */
#include "measurement/storage/APMAppMetadata.h"

#include <gtest/gtest.h>

#include <limits>

#include "measurement/base/APMMonitor.h"

namespace {

TEST(APMAppMetadataTest, NegativeBundleIndexMakesNoRecord) {
  APMMonitorCapture capture;
  EXPECT_FALSE(APMAppMetadata::initWithLastBundleIndex(-1, 0, 1, 2));
  ASSERT_EQ(capture.entriesWithCode(4000).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(4000)[0].level, 2);
  // The delivery index is not checked.
  auto metadata = APMAppMetadata::initWithLastBundleIndex(0, -5, 1, 2);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastDeliveryIndex(), -5);
  EXPECT_EQ(APMAppMetadata::initWithLastBundleIndex(4, 1.5, 2.5)->lastDeliveryIndex(), 0);
}

TEST(APMAppMetadataTest, BundleIndexWrapsAroundAtTwoToTheThirtyOne) {
  struct Case {
    int32_t start;
    int64_t delta;
    int32_t expected;
    bool wraps;
  };
  // In the last case 0 + 2^31 reaches the limit exactly, so the index becomes 2^31 - 1, which is
  // INT32_MAX. The third case ends on INT32_MAX without wrapping.
  const Case cases[] = {
      {100, 10, 110, false},
      {std::numeric_limits<int32_t>::max() - 7, 10, 9, true},
      {std::numeric_limits<int32_t>::max() - 10, 10, std::numeric_limits<int32_t>::max(), false},
      {0, int64_t{1} << 31, static_cast<int32_t>((int64_t{1} << 31) - 1), true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so each count of 4001 lines covers one increment only.
    APMMonitorCapture capture;
    auto metadata = APMAppMetadata::initWithLastBundleIndex(c.start, 0, 0, 0);
    metadata->increaseLastBundleIndex(c.delta);
    EXPECT_EQ(metadata->lastBundleIndex(), c.expected) << c.start << " + " << c.delta;
    EXPECT_EQ(capture.entriesWithCode(4001).size(), c.wraps ? 1u : 0u);
  }
}

TEST(APMAppMetadataTest, DeliveryIndexStartsAgainAfterItsMaximum) {
  auto metadata = APMAppMetadata::initWithLastBundleIndex(0, std::numeric_limits<int32_t>::max() - 1, 0, 0);
  // The capture starts after the record is built, so it holds only the lines from the two
  // increments.
  APMMonitorCapture capture;
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), std::numeric_limits<int32_t>::max());
  EXPECT_TRUE(capture.entriesWithCode(4002).empty());
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  ASSERT_EQ(capture.entriesWithCode(4002).size(), 1u);
  EXPECT_EQ(capture.entriesWithCode(4002)[0].message, "Delivery index overflow. Delivery index reset to 0.");
}

}  // namespace
