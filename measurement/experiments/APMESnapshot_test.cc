/*
 * Tests the flag filtering of APMEExperiment and the building, editing and message round trip of
 * APMESnapshot. Log codes are checked through the fixture's monitor capture. The encoded snapshot
 * is also parsed with the generated protobuf class, so the same bytes must read alike on both
 * sides.
 */
#include "measurement/experiments/APMESnapshot.h"

#include <gtest/gtest.h>

#include "experiment.pb.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/experiments/APMExperiments_test_util.h"
#include "nano/NANOAccessors.h"
#include "tests/support/platform_fixture.h"

namespace {

using platform::Object;

class APMESnapshotTest : public vlx::test::PlatformTest {
 protected:
  // Collects the monitor entries logged during one test; the expectations count them by code.
  APMMonitorCapture capture_;
};

TEST_F(APMESnapshotTest, FlagsAreKeptByNameAndNamelessOnesAreLeftOut) {
  auto first = APMPBFlagCreate(Object("f"), Object::integer(1));
  auto second = APMPBFlagCreate(Object("f"), Object::integer(2));
  auto nameless = std::make_shared<APMPBFlag>();
  NANOSetInt64(nameless, APMPBFlag::kIntValue, 3);
  // Two flags share the name "f" and one flag has no name, so only one flag survives and it is the
  // later "f".
  auto experiment = APMEExperiment::initWithExperimentID(7, {first, nameless, second});
  ASSERT_TRUE(experiment);
  ASSERT_EQ(experiment->flags().size(), 1u);
  // The later "f" replaced the earlier one, so the value is 2, not 1.
  EXPECT_EQ(APMPBFlagGetValue(experiment->flagWithName("f")), Object::integer(2));

  EXPECT_FALSE(experiment->addFlag(nameless));
  EXPECT_FALSE(experiment->addFlag(nullptr));
  EXPECT_EQ(experiment->flagWithName(""), nullptr);
  // A null element fails the whole construction, not just that one flag.
  EXPECT_FALSE(APMEExperiment::initWithExperimentID(1, {first, nullptr}));
  // Across all the calls above, each of these four codes is logged exactly once.
  for (int64_t code : {kAPMEExperimentCodeFlagWithoutName, kAPMEExperimentCodeEmptyFlag,
                       kAPMEExperimentCodeEmptyFlagName, kAPMEExperimentCodeNonFlag}) {
    EXPECT_EQ(capture_.entriesWithCode(code).size(), 1u) << code;
  }
}

TEST_F(APMESnapshotTest, ASnapshotNeedsANameAndKeepsOneExperimentPerID) {
  EXPECT_FALSE(APMESnapshot::initWithSDKName("", {}));
  EXPECT_EQ(capture_.entriesWithCode(kAPMESnapshotCodeInvalidSDKName).size(), 1u);

  // Experiments 9, 3 and an empty 3: the empty 3 replaces the first 3, leaving two experiments,
  // and only 9 holds "f".
  APMESnapshot snapshot = apme_test::snapshot("sdk", {{9, {{"f", Object("nine")}}}, {3, {{"f", Object("three")}}}, {3, {}}});
  EXPECT_EQ(snapshot.experiments().size(), 2u);
  // The later experiment 3 replaced the earlier one; the first experiment in ID order that has
  // the flag answers.
  EXPECT_EQ(APMPBFlagGetValue(snapshot.flagByName("f")), Object("nine"));
  // Experiment 3 now holds "f" and comes before 9 in ID order, so its 0.25 answers.
  ASSERT_TRUE(snapshot.addFlag(APMPBFlagCreate(Object("f"), Object::number(0.25)), 3));
  EXPECT_EQ(APMPBFlagGetValue(snapshot.flagByName("f")), Object::number(0.25));
  // ID 11 did not exist, so adding a flag creates experiment 11.
  ASSERT_TRUE(snapshot.addFlags({APMPBFlagCreate(Object("g"), Object::integer(1))}, 11));
  EXPECT_EQ(snapshot.experimentsByExperimentID().count(11), 1u);
  EXPECT_FALSE(snapshot.addFlag(nullptr, 11));
  EXPECT_EQ(capture_.entriesWithCode(kAPMESnapshotCodeInvalidFlag).size(), 1u);

  // To the message and back, as the database keeps it; libprotobuf reads the same.
  const auto bytes = snapshot.proto()->protoBuffer();
  ASSERT_TRUE(bytes);
  apmpb::Snapshot theirs;
  ASSERT_TRUE(theirs.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  // The description lists experiments 3, 9, 11, in the map's ascending ID order.
  EXPECT_EQ(apme_test::describe(theirs), "sdk/3:f=0.250000,;9:f=nine,;11:g=1,;");
  auto again = APMESnapshot::initWithProtobuf(APMPBSnapshot::initWithBuffer(*bytes));
  ASSERT_TRUE(again);
  // Reading the bytes and writing them again must give byte-identical output.
  EXPECT_EQ(again->proto()->protoBuffer(), bytes);
  // The activation mark is not part of the message, so it is false after reading.
  EXPECT_FALSE(again->manuallyActivated());

  // An experiment without an ID is experiment 0.
  apmpb::Snapshot launched;
  launched.set_sdk_name("sdk");
  // No experiment ID is set here, so the experiment reads back with the field's default, 0.
  launched.add_experiments()->add_flags()->set_name("l");
  const std::string launchedBytes = launched.SerializeAsString();
  auto read = APMESnapshot::initWithProtobuf(APMPBSnapshot::initWithBuffer(launchedBytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->experimentsByExperimentID().count(0), 1u);
}

}  // namespace
