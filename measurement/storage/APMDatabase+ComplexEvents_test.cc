/*
 * Exercises the complex-event storage against a real database. It checks that a stored main event
 * is a valid protobuf, that it reads back with its child count and that a second update replaces
 * the row. It also covers an unknown ID, deletion, a null event and an unparsable blob.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "measurement/storage/APMDatabase_test_util.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "upload.pb.h"

namespace {

using platform::Error;
using platform::Object;

class APMDatabaseComplexEventsTest : public apm_database_test::DatabaseTest {};

TEST_F(APMDatabaseComplexEventsTest, MainEventRoundTripsWithItsChildCount) {
  auto main = APMEvent::initWithOrigin("app", false, "_e", 1700000000.5, 0, {{"k", Object("v")}});
  ASSERT_TRUE(main);
  Error error;
  ASSERT_TRUE(db().updateComplexEventForAudienceEvaluationWithEventID(7, 3, main, &error)) << error.description();
  // libprotobuf reads the stored event.
  std::string hex = shell("SELECT hex(main_event) FROM main_event_params WHERE event_id = 7;");
  std::string bytes;
  // Turns two hex digits into each byte. A trailing odd character, such as the shell's newline, is
  // skipped by the i + 1 bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  apmpb::Event theirs;
  ASSERT_TRUE(theirs.ParseFromString(bytes));
  EXPECT_EQ(theirs.name(), "_e");
  EXPECT_EQ(theirs.timestamp(), 1700000000500);

  auto pair = db().mainEventAndChildCountPairWithEventID(7, &error);
  ASSERT_TRUE(pair && *pair) << error.description();
  EXPECT_EQ((*pair)->first->name(), "_e");
  EXPECT_EQ((*pair)->first->parameters().at("k"), APMValue::initWithString("v")->object());
  EXPECT_EQ((*pair)->second, 3);

  // Replacing keeps one row per event ID.
  ASSERT_TRUE(db().updateComplexEventForAudienceEvaluationWithEventID(7, 2, main, nullptr));
  EXPECT_EQ(shell("SELECT event_id, children_to_process FROM main_event_params;"), "7|2\n");

  error = Error();
  // An unknown ID gives a present outer optional with an empty inner one and leaves the error code
  // at 0.
  auto none = db().mainEventAndChildCountPairWithEventID(8, &error);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(error.code(), 0);
  ASSERT_TRUE(db().deleteComplexEventForAudienceEvaluationWithEventID(7, nullptr));
  EXPECT_EQ(shell("SELECT count(*) FROM main_event_params;"), "0\n");

  EXPECT_FALSE(db().updateComplexEventForAudienceEvaluationWithEventID(1, 1, nullptr, &error));
  EXPECT_EQ(description(error), "Received nil main event");
}

TEST_F(APMDatabaseComplexEventsTest, UnreadableMainEventIsAFailure) {
  // A blob that does not parse as an event, inserted directly to bypass the writer's checks.
  ASSERT_EQ(shell("INSERT INTO main_event_params VALUES (9, 1, x'0aff');"), "");
  Error error;
  EXPECT_FALSE(db().mainEventAndChildCountPairWithEventID(9, &error));
  // Fails the same way when no error slot is given.
  EXPECT_FALSE(db().mainEventAndChildCountPairWithEventID(9, nullptr));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(description(error), "Main event blob is nil in database");
}

}  // namespace
