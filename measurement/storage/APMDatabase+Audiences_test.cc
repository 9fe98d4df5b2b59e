/*
 * Tests the audience storage of APMDatabase: the event and property filter tables, the filter
 * results table and the stamp of the audience definitions. The helpers serialise protobuf filters
 * and results and wrap them in filter objects. Each test writes them through db() and checks the
 * outcome two ways: by raw SQL through shell(), whose rows come back one per line with columns
 * joined by |, and by the database's own read methods. The tests treat empty shell() output as a
 * statement that succeeded.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "audience.pb.h"
#include "measurement/storage/APMEventFilter.h"
#include "measurement/storage/APMFilterResult.h"
#include "measurement/storage/APMPropertyFilter.h"
#include "measurement/storage/APMDatabase_test_util.h"
#include "upload.pb.h"

namespace {

using platform::Data;
using platform::Error;
using EventFilters = std::vector<std::shared_ptr<const APMEventFilter>>;
using PropertyFilters = std::vector<std::shared_ptr<const APMPropertyFilter>>;
using FilterResults = std::vector<std::shared_ptr<const APMFilterResult>>;

// Copies the serialised string byte by byte into Data; every byte builder below goes through it.
Data bytesOf(const google::protobuf::MessageLite& message) {
  std::string bytes = message.SerializeAsString();
  return Data(bytes.begin(), bytes.end());
}

// A serialised event filter (by libprotobuf) with the given flags.
Data eventFilterBytes(int32_t filterID, const std::string& eventName, bool sessionScoped, bool dynamic, bool sequence) {
  apmpb::EventFilter filter;
  filter.set_filter_id(filterID);
  filter.set_event_name(eventName);
  // A flag is set only when true, so a false flag is absent from the message rather than written
  // as false; the flags read back later come from these bytes, not from the record.
  if (sessionScoped) filter.set_session_scoped(true);
  if (dynamic) filter.set_dynamic(true);
  if (sequence) filter.set_sequence(true);
  return bytesOf(filter);
}

// Builds a PropertyFilter message the same way eventFilterBytes builds an EventFilter.
Data propertyFilterBytes(int32_t filterID, const std::string& propertyName, bool sessionScoped, bool dynamic,
                         bool sequence) {
  apmpb::PropertyFilter filter;
  filter.set_filter_id(filterID);
  filter.set_property_name(propertyName);
  if (sessionScoped) filter.set_session_scoped(true);
  if (dynamic) filter.set_dynamic(true);
  if (sequence) filter.set_sequence(true);
  return bytesOf(filter);
}

// One status and one results entry, both equal to status; the results test expects resultBytes(1)
// to be stored as hex 08011001.
Data resultBytes(uint64_t status) {
  apmpb::ResultData result;
  result.add_status(status);
  result.add_results(status);
  return bytesOf(result);
}

// The record's sessionScoped matches the flag in its message; dynamic and sequence are false in
// both.
std::shared_ptr<const APMEventFilter> eventFilter(int32_t audienceID, int32_t filterID, const std::string& name,
                                                  bool sessionScoped) {
  return APMEventFilter::initWithAudienceID(audienceID, filterID, name,
                                            eventFilterBytes(filterID, name, sessionScoped, false, false),
                                            sessionScoped, false, false);
}

// The property counterpart of eventFilter, with record and message flags in step.
std::shared_ptr<const APMPropertyFilter> propertyFilter(int32_t audienceID, int32_t filterID, const std::string& name,
                                                        bool sessionScoped) {
  return APMPropertyFilter::initWithAudienceID(audienceID, filterID, name,
                                               propertyFilterBytes(filterID, name, sessionScoped, false, false),
                                               sessionScoped, false, false);
}

// Adds nothing to DatabaseTest; the tests reach the database through db() and run raw SQL through
// shell().
class APMDatabaseAudiencesTest : public apm_database_test::DatabaseTest {};

// The stamp of the definitions changes with every write to either filter table, by whatever
// statement, and with nothing else the engine writes during a bundle; a write that is rolled back
// gives the earlier stamp back.
TEST_F(APMDatabaseAudiencesTest, TheDefinitionsStampFollowsEveryWriteOfTheFilterTablesAndTheirRollback) {
  // The raw connection, so a case can write with sqlite3_exec without going through any
  // APMDatabase method.
  sqlite3* const handle = db().sqliteStore()->sqliteHandle();
  // A failed read records a test failure and yields {-1, -1}, so the comparisons below still run.
  auto stamp = [&] {
    Error error;
    const auto value = db().audienceDefinitionsStamp(&error);
    EXPECT_TRUE(value) << error.description();
    return value.value_or(APMDatabase::AudienceDefinitionsStamp{-1, -1});
  };
  // Seeds one event filter so the plain UPDATE below has a row to touch.
  ASSERT_TRUE(db().updateEventFilters({eventFilter(1, 0, "_e", false)}, nullptr));
  struct Case {
    const char* what;
    std::function<bool()> write;
    bool changes;
  };
  // The cases run in order on shared state: the delete of every property filter finds the one
  // written two cases earlier.
  const Case cases[] = {
      {"a read of both tables",
       [&] { return db().eventFiltersForEventName("_e", nullptr) && db().propertyFilterPropertyNames(nullptr); },
       false},
      {"a result written",
       [&] {
         // A result goes to audience_filter_values, not to a filter table, so the stamp must stay
         // as it was.
         return db().updateFilterResults({APMFilterResult::initWithAudienceID(1, resultBytes(1), std::nullopt)},
                                         nullptr);
       },
       false},
      {"an event filter written", [&] { return db().updateEventFilters({eventFilter(2, 0, "_e", false)}, nullptr); },
       true},
      {"a property filter written",
       [&] { return db().updatePropertyFilters({propertyFilter(2, 1, "_p", false)}, nullptr); }, true},
      {"plain SQL on the connection",
       [&] {
         // Bypasses APMDatabase entirely; the stamp must still follow a write to event_filters.
         return sqlite3_exec(handle, "UPDATE event_filters SET session_scoped = 1", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
       },
       true},
      {"every property filter deleted", [&] { return db().deleteAllPropertyFilters(nullptr); }, true},
      {"another connection's commit", [&] { return !shell("DELETE FROM audience_filter_values;").size(); }, true},
  };
  // Each case reads the stamp before and after its write. The last case changes only
  // audience_filter_values, yet the stamp is expected to change, because another connection
  // commits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = stamp();
    ASSERT_TRUE(c.write());
    // Only whether the stamp moved is checked, not which way or by how much.
    EXPECT_EQ(stamp() != before, c.changes);
  }
  // Rolled back, with the changed stamp read inside the transaction.
  const auto before = stamp();
  APMDatabase::AudienceDefinitionsStamp inside;
  // The block returns false, so performTransaction rolls back and reports failure.
  EXPECT_FALSE(db().performTransaction([&] {
    EXPECT_TRUE(db().deleteAllEventFilters(nullptr));
    // Read inside the transaction, after the delete, the stamp already differs from before.
    inside = stamp();
    return false;
  }));
  EXPECT_NE(inside, before);
  // After the rollback the stamp is the earlier one again, and the event filters of audiences 1
  // and 2 are still both there.
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters;"), "2\n");
  // The database started again: a stamp never seen before.
  ASSERT_TRUE(db().reset(nullptr));
  const auto reset = stamp();
  EXPECT_NE(reset, before);
  EXPECT_NE(reset, inside);
}

// The flags of a filter read back are those of its stored message; the session_scoped column
// holds the flag of the record that was written. Bytes that do not parse give all flags NO.
TEST_F(APMDatabaseAudiencesTest, FilterFlagsComeFromTheStoredMessage) {
  // All three flags are set in the message, while the record built from it below says false for
  // each.
  const Data all = eventFilterBytes(1, "_e", true, true, true);
  // Bytes that do not parse as an EventFilter.
  const Data corrupt = {0x0a, 0xff, 0x01};
  // The second record claims every flag true, but its data cannot be parsed.
  ASSERT_TRUE(db().updateEventFilters({APMEventFilter::initWithAudienceID(5, 1, "_e", all, false, false, false),
                                       APMEventFilter::initWithAudienceID(6, 2, "_e", corrupt, true, true, true)},
                                      nullptr));
  // The session_scoped column holds the record's flag: 0 for audience 5 and 1 for audience 6, the
  // opposite of what the messages would give.
  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name, session_scoped FROM event_filters ORDER BY audience_id;"),
            "5|1|_e|0\n6|2|_e|1\n");

  Error error;
  auto filters = db().eventFiltersForEventName("_e", &error);
  ASSERT_TRUE(filters) << error.description();
  ASSERT_EQ(filters->size(), 2u);
  // The test expects the filters back in audience order, 5 before 6.
  const APMEventFilter& first = *(*filters)[0];
  EXPECT_EQ(first.audienceID(), 5);
  EXPECT_EQ(first.filterID(), 1);
  EXPECT_EQ(first.eventName(), "_e");
  EXPECT_EQ(first.data(), all);
  // All three flags come from the message, although the record was written with all of them false.
  EXPECT_TRUE(first.isSessionScoped() && first.isDynamic() && first.isSequence());
  const APMEventFilter& second = *(*filters)[1];
  EXPECT_EQ(second.data(), corrupt);
  // Unparsable data gives false for every flag, overriding the record's true.
  EXPECT_FALSE(second.isSessionScoped() || second.isDynamic() || second.isSequence());
  // An event name with no filters is a success holding an empty vector, not a failure.
  EXPECT_EQ(db().eventFiltersForEventName("_other", nullptr), EventFilters{});

  // The record says session scoped; the message sets only dynamic.
  ASSERT_TRUE(db().updatePropertyFilters(
      {APMPropertyFilter::initWithAudienceID(7, 3, "_fot", propertyFilterBytes(3, "_fot", false, true, false), true,
                                             false, false)},
      nullptr));
  auto properties = db().propertyFiltersForPropertyName("_fot", nullptr);
  ASSERT_TRUE(properties && properties->size() == 1u);
  EXPECT_EQ((*properties)[0]->propertyName(), "_fot");
  // The flag read back is the message's false, while the column below holds the record's 1.
  EXPECT_FALSE((*properties)[0]->isSessionScoped());
  EXPECT_TRUE((*properties)[0]->isDynamic());
  EXPECT_EQ(shell("SELECT session_scoped FROM property_filters;"), "1\n");
}

TEST_F(APMDatabaseAudiencesTest, AudienceIDsAndSessionScopedFiltersSpanBothTables) {
  // Audience 3 has filters in both tables, audience 9 only event filters and audience 4 only a
  // property filter.
  ASSERT_TRUE(db().updateEventFilters(
      {eventFilter(3, 0, "_e", true), eventFilter(3, 1, "_e", false), eventFilter(9, 0, "_s", true)}, nullptr));
  ASSERT_TRUE(db().updatePropertyFilters({propertyFilter(3, 2, "_p", true), propertyFilter(4, 0, "_p", false)}, nullptr));
  auto audienceIDs = db().allAudienceIDs(nullptr);
  ASSERT_TRUE(audienceIDs);
  EXPECT_EQ(std::set<int32_t>(audienceIDs->begin(), audienceIDs->end()), (std::set<int32_t>{3, 4, 9}));
  // Three IDs in all: audience 3 appears once, though it has three filters over two tables.
  EXPECT_EQ(audienceIDs->size(), 3u);
  // Only session-scoped filters count, grouped by audience: audience 3 gets event filter 0 and
  // property filter 2, audience 9 gets filter 0, and audience 4 is left out.
  EXPECT_EQ(db().allSessionScopedFilters(nullptr),
            (std::map<int32_t, std::vector<int32_t>>{{3, {0, 2}}, {9, {0}}}));

  // The rows are matched by audience and filter ID; of audience 3, only the non-session-scoped
  // filter 1 remains.
  ASSERT_TRUE(db().deleteEventFilters({eventFilter(3, 0, "_e", true), eventFilter(9, 0, "_s", true)}, nullptr));
  EXPECT_EQ(shell("SELECT audience_id, filter_id FROM event_filters;"), "3|1\n");
  ASSERT_TRUE(db().deletePropertyFilters({propertyFilter(4, 0, "_p", false)}, nullptr));
  EXPECT_EQ(shell("SELECT audience_id, filter_id FROM property_filters;"), "3|2\n");
  ASSERT_TRUE(db().deleteAllEventFilters(nullptr));
  ASSERT_TRUE(db().deleteAllPropertyFilters(nullptr));
  // With both tables emptied, the answer is an empty vector, not a failure.
  EXPECT_EQ(db().allAudienceIDs(nullptr), std::vector<int32_t>{});
}

TEST_F(APMDatabaseAudiencesTest, FilterResultsKeepEmptyPreviousResultsAsNull) {
  const Data current = resultBytes(1);
  const Data previous = resultBytes(3);
  // An empty Data and std::nullopt as previous results both store NULL; real bytes store a blob.
  ASSERT_TRUE(db().updateFilterResults({APMFilterResult::initWithAudienceID(3, current, Data()),
                                        APMFilterResult::initWithAudienceID(7, current, previous),
                                        APMFilterResult::initWithAudienceID(8, current, std::nullopt)},
                                       nullptr));
  // quote() tells a NULL apart from a blob literal, which an empty string could not.
  EXPECT_EQ(shell("SELECT audience_id, hex(current_results), quote(previous_results) FROM audience_filter_values;"),
            "3|08011001|NULL\n7|08011001|X'08031003'\n8|08011001|NULL\n");

  // The results are keyed by audience ID.
  auto results = db().allFilterResults(nullptr);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ(results->at(3)->currentResults(), current);
  // The NULL column reads back as std::nullopt, not as empty Data.
  EXPECT_EQ(results->at(3)->previousResults(), std::nullopt);
  EXPECT_EQ(results->at(7)->previousResults(), previous);
  auto one = db().filterResultForAudienceID(7, nullptr);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->audienceID(), 7);
  // An unknown audience is a success holding nullptr, which is distinct from the std::nullopt of a
  // failed read.
  EXPECT_EQ(db().filterResultForAudienceID(99, nullptr), std::optional<std::shared_ptr<const APMFilterResult>>(nullptr));

  // Each audience once in the IN list, whatever the order or repetition of the results.
  auto result7 = APMFilterResult::initWithAudienceID(7, current, std::nullopt);
  // Audience 7 given twice and listed before 3 still deletes both, leaving only audience 8.
  ASSERT_TRUE(db().deleteFilterResults(
      {result7, APMFilterResult::initWithAudienceID(3, current, std::nullopt), result7}, nullptr));
  EXPECT_EQ(shell("SELECT audience_id FROM audience_filter_values;"), "8\n");
}

// Multi-row writes check each element in order and stop at the first bad one; the rows before it
// stay written.
TEST_F(APMDatabaseAudiencesTest, MultiRowWritesStopAtTheFirstBadElement) {
  // Valid bytes, reused for the elements whose name or data is made bad.
  const Data bytes = eventFilterBytes(1, "_e", false, false, false);
  struct Case {
    const char* name;
    std::function<bool(Error*)> write;
    int64_t code;
    const char* description;
    int rowsKept;  // written before the bad element
  };
  // Code 1 marks an empty input list, code 3 a bad element within a non-empty list.
  const Case cases[] = {
      {"no event filters", [&](Error* e) { return db().updateEventFilters({}, e); }, 1,
       "Received empty event filters to update", 0},
      {"missing event filter",
       [&](Error* e) { return db().updateEventFilters({eventFilter(1, 1, "_a", false), nullptr}, e); }, 3,
       "Received empty event filter for getting dictionary representation", 1},
      {"event filter without name",
       [&](Error* e) {
         return db().updateEventFilters(
             {eventFilter(1, 1, "_a", false), APMEventFilter::initWithAudienceID(1, 2, "", bytes, false, false, false)},
             e);
       },
       3, "Received event filter with empty event name for getting dictionary representation", 1},
      {"event filter without data",
       [&](Error* e) {
         return db().updateEventFilters(
             {eventFilter(1, 1, "_a", false), APMEventFilter::initWithAudienceID(1, 2, "_b", {}, false, false, false)},
             e);
       },
       3, "Received event filter with empty data for getting dictionary representation", 1},
      {"no property filters", [&](Error* e) { return db().updatePropertyFilters({}, e); }, 1,
       "Received empty property filters to update", 0},
      {"property filter without name",
       [&](Error* e) {
         return db().updatePropertyFilters(
             {propertyFilter(1, 1, "_a", false),
              APMPropertyFilter::initWithAudienceID(1, 2, "", bytes, false, false, false)},
             e);
       },
       3, "Received property filter with empty property name for getting dictionary representation", 1},
      {"no filter results", [&](Error* e) { return db().updateFilterResults({}, e); }, 1,
       "Received empty filter results to update", 0},
      {"filter result without current results",
       [&](Error* e) {
         return db().updateFilterResults({APMFilterResult::initWithAudienceID(1, resultBytes(1), std::nullopt),
                                          APMFilterResult::initWithAudienceID(2, Data(), resultBytes(1))},
                                         e);
       },
       3, "Received filter result with empty data for getting dictionary representation", 1},
      {"no filter results to delete", [&](Error* e) { return db().deleteFilterResults({}, e); }, 1,
       "Received empty filter results to delete", 0},
      {"no event filters to delete", [&](Error* e) { return db().deleteEventFilters({}, e); }, 1,
       "Received empty event filters to delete", 0},
  };
  // Every table is emptied before each case, so the row count starts at zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("DELETE FROM event_filters; DELETE FROM property_filters; DELETE FROM audience_filter_values;"),
              "");
    Error error;
    // Each write runs twice, with and without an error slot; the good first element is written
    // both times, yet rowsKept stays 1, so rewriting the same key adds no row.
    EXPECT_FALSE(c.write(&error));
    EXPECT_FALSE(c.write(nullptr));
    // The code and description come from the call that had a slot.
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(description(error), c.description);
    // The rows left across all three tables must equal the rows written before the bad element.
    EXPECT_EQ(shell("SELECT (SELECT count(*) FROM event_filters) + (SELECT count(*) FROM property_filters) + "
                    "(SELECT count(*) FROM audience_filter_values);"),
              std::to_string(c.rowsKept) + "\n");
  }
}

TEST_F(APMDatabaseAudiencesTest, FailedReadsAreFailuresWithOrWithoutAnErrorSlot) {
  // Seeds one filter and one result, so the reads below have data to return if they succeed.
  ASSERT_TRUE(db().updateEventFilters({eventFilter(3, 0, "_e", true)}, nullptr));
  ASSERT_TRUE(db().updateFilterResults({APMFilterResult::initWithAudienceID(3, resultBytes(1), std::nullopt)}, nullptr));
  // From here on, every read below is expected to fail.
  failReadsFromNowOn();
  for (bool withSlot : {false, true}) {
    SCOPED_TRACE(withSlot ? "with an error slot" : "without an error slot");
    Error error;
    Error* slot = withSlot ? &error : nullptr;
    // Each failure is std::nullopt, also for filterResultForAudienceID, whose absence case would
    // otherwise be a nullptr inside the optional.
    EXPECT_FALSE(db().allAudienceIDs(slot));
    EXPECT_FALSE(db().eventFiltersForEventName("_e", slot));
    EXPECT_FALSE(db().propertyFiltersForPropertyName("_p", slot));
    EXPECT_FALSE(db().allFilterResults(slot));
    EXPECT_FALSE(db().filterResultForAudienceID(3, slot));
    EXPECT_FALSE(db().allSessionScopedFilters(slot));
    if (withSlot) {
      // The error left in the slot is expected to be one that APMSqliteStore::isTransientError
      // accepts.
      EXPECT_TRUE(APMSqliteStore::isTransientError(error)) << error.description();
    }
  }
}

}  // namespace
