// The event write transaction: daily limits and counters, the real-time decision, event-name
// registration, the metadata bundle and its fingerprint, the "_fx" sequence, and a failure of
// each of its statements (or of its commit) leaving the database and every persisted flag as
// they were. Checked by the rows of the database file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMetadataBundle.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDailyCounts.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMUserAttribute.h"
#include "platform/adservices/advertising.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/locale.h"
#include "upload.pb.h"

namespace {

using apm_pipeline_test::PipelineTest;
using apm_pipeline_test::StatementFaults;
using platform::Dictionary;
using platform::Object;

std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The low 64 bits of the MD5 digest, big-endian, computed by libcrypto.
int64_t md5Low64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr), 1);
  uint64_t value = 0;
  for (unsigned int i = 8; i < 16; ++i) value = (value << 8) | digest[i];
  return static_cast<int64_t>(value);
}

class WriteTransactionTest : public PipelineTest {
 protected:
  void SetUp() override { start(); }

  void settings(const Dictionary& values) { engine_->engineRemoteConfig()->replaceCachedSettings(values); }
  APMDailyCounts counts() {
    const auto stored = engine_->database()->dailyCounts(nullptr);
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? **stored : APMDailyCounts(0, 0, 0, 0, 0, 0, 0);
  }
  void setCounts(int32_t all, int32_t publicCount, int32_t errors, int32_t realtime = 0, int32_t dcu = 0,
                 int32_t dayOffset = 0) {
    const int32_t day = engine_->database()->currentDayIndex() + dayOffset;
    ASSERT_TRUE(engine_->database()->updateDailyCounts(APMDailyCounts(day, 0, all, publicCount, errors, realtime, dcu),
                                                       nullptr));
  }
  void setProperty(const std::string& name, const Object& value) {
    ASSERT_TRUE(engine_->database()->updateUserAttribute(
        APMUserAttribute::initWithOrigin("auto", name, APMValue::valueFromObject(value), platform::now()), nullptr));
  }
  // "name:is_realtime" of every stored raw event, in order, as the sqlite3 shell reads them.
  std::string realtimeColumn() { return shell("SELECT group_concat(name || ':' || is_realtime, ' ') FROM raw_events;"); }
};

TEST_F(WriteTransactionTest, DailyLimitsRejectWithTheirCodesAndCountEveryEvent) {
  settings({{"measurement.upload.max_events_per_day", Object("100")},
            {"measurement.upload.max_public_events_per_day", Object("10")},
            {"measurement.upload.max_error_events_per_day", Object("5")}});
  const Object items(platform::Array{Object(Dictionary{{"item_id", Object("a")}}),
                                     Object(Dictionary{{"item_id", Object("b")}}),
                                     Object(Dictionary{{"item_id", Object("c")}})});
  struct Case {
    const char* label;
    int32_t all, publicCount, errors, dayOffset;
    std::string name;
    Dictionary parameters;
    bool stored;
    int32_t allAfter, publicAfter, errorsAfter;
    int64_t logCode;
    std::vector<int64_t> errorEvents;
  };
  const Case cases[] = {
      {"all-events limit reached: logged", 100, 0, 0, 0, "level_up", {}, false, 101, 1, 0, 23055, {}},
      {"999 past it: quiet", 1099, 0, 0, 0, "level_up", {}, false, 1100, 1, 0, 0, {}},
      {"1000 past it: logged again", 1100, 0, 0, 0, "level_up", {}, false, 1101, 1, 0, 23055, {}},
      {"public limit reached: error event 16", 50, 10, 0, 0, "level_up", {}, false, 50, 11, 0, 23057, {16}},
      {"public limit passed: error event 16 only", 50, 11, 0, 0, "level_up", {}, false, 50, 12, 0, 0, {16}},
      {"error limit reached", 20, 0, 5, 0, "_err", {{"_err", Object::integer(4)}}, false, 20, 0, 6, 23056, {}},
      {"an error event beside an exhausted public limit", 20, 10, 0, 0, "_err", {{"_err", Object::integer(4)}},
       true, 21, 10, 1, 0, {}},
      {"an internal event beside an exhausted public limit", 20, 10, 0, 0, "_s", {}, true, 21, 10, 0, 0, {}},
      {"three items count four", 0, 0, 0, 0, "view_item_list", {{"items", items}}, true, 4, 4, 0, 0, {}},
      {"a new day counts from zero", 100, 10, 5, -1, "level_up", {}, true, 1, 1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    setCounts(c.all, c.publicCount, c.errors, 0, 0, c.dayOffset);
    const size_t storedBefore = rawEvents().size();
    const size_t logged = c.logCode ? count(c.logCode) : 0;
    const size_t errorsBefore = errorCodes().size();
    log(makeEvent(c.name, c.parameters, "auto"));
    EXPECT_EQ(rawEvents().size() - storedBefore, c.stored ? 1u : 0u);
    // The counters as the file holds them.
    EXPECT_EQ(shell("SELECT day || ' ' || daily_events_count || ' ' || daily_public_events_count || ' ' || "
                    "daily_error_events_count FROM app_metadata;"),
              Object::integer(engine_->database()->currentDayIndex()).description() + " " +
                  std::to_string(c.allAfter) + " " + std::to_string(c.publicAfter) + " " +
                  std::to_string(c.errorsAfter) + "\n");
    if (c.logCode) {
      EXPECT_EQ(count(c.logCode) - logged, 1u);
    }
    const auto codes = errorCodes();
    EXPECT_EQ(std::vector<int64_t>(codes.begin() + static_cast<std::ptrdiff_t>(errorsBefore), codes.end()), c.errorEvents);
  }
}

TEST_F(WriteTransactionTest, RealtimeFollowsConversionsTheirLimitsAndDebugMode) {
  const Dictionary value{{"value", Object::number(9.99)}, {"currency", Object("USD")}};
  struct Case {
    const char* label;
    std::string name;
    Dictionary parameters;
    bool flagged, customConversion, debug;
    int32_t realtimeCount, dcuCount;
    int isRealtime;
    bool flagKept;
  };
  const Case cases[] = {
      {"a purchase conversion below the limit", "purchase", value, false, false, false, 0, 0, 1, false},
      {"a purchase conversion at the limit", "purchase", value, false, false, false, 10, 0, 0, false},
      {"an in-app purchase conversion above the limit", "_iap", value, false, false, false, 10, 0, 1, false},
      {"a flagged event below the limit", "level_up", {}, true, false, false, 9, 0, 1, true},
      {"a flagged event at the limit loses its flag", "level_up", {}, true, false, false, 10, 0, 0, false},
      {"a flagged device-check upload at its own limit", "_dcu", {}, true, false, false, 0, 1, 0, false},
      {"a custom conversion below the limit", "level_up", {}, false, true, false, 3, 0, 1, false},
      {"an ordinary event", "level_up", {}, false, false, false, 0, 0, 0, false},
      {"debug mode marks every event", "level_up", {}, false, false, true, 10, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    APMEventConfigQueries::Answers answers;
    answers.isEventCustomConversion = [custom = c.customConversion](const std::string&) { return custom; };
    APMEventConfigQueries::setAnswersForTesting(answers);
    APMMeasurement::monitor()->setDebugModeEnabled(c.debug);
    setCounts(0, 0, 0, c.realtimeCount, c.dcuCount);
    ASSERT_TRUE(engine_->database()->deleteRawEventsWithMaxRowID(INT64_MAX, nullptr));
    const size_t dropped = count(23060);
    auto event = makeEvent(c.name, c.parameters, "auto");
    if (c.flagged) event->setRealtime(true);
    log(event);
    EXPECT_EQ(realtimeColumn(), c.name + ":" + std::to_string(c.isRealtime) + "\n");
    ASSERT_TRUE(lastStored());
    EXPECT_EQ(lastStored()->isRealtime(), c.flagKept);
    EXPECT_EQ(plain(*lastStored(), "_dbg").has_value(), c.debug);
    EXPECT_EQ(count(23060) - dropped, std::string(c.label).find("loses") != std::string::npos ? 1u : 0u);
  }
  APMMeasurement::monitor()->setDebugModeEnabled(false);
}

TEST_F(WriteTransactionTest, ANewPublicNameBeyondTheCardinalityLimitIsRefusedAndRolledBack) {
  settings({{"measurement.upload.max_event_name_cardinality", Object("500")}});
  onWorker([&] {
    for (int i = 0; i < 500; ++i) {
      const auto aggregates = APMEventAggregates::initWithName("name_" + Object::integer(i).description(), 0, 0, 0, 0);
      ASSERT_TRUE(engine_->database()->updateEventAggregates(*aggregates, nullptr));
    }
  });
  setCounts(7, 3, 0);
  log("brand_new");
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(count(23065), 1u);
  EXPECT_EQ(errorCodes(), (std::vector<int64_t>{8}));
  EXPECT_EQ(counts().allEventsCount(), 7);  // the counting rolled back with the refusal
  EXPECT_EQ(shell("SELECT count(*) FROM events WHERE name = 'brand_new';"), "0\n");
  log("name_42");
  log(makeEvent("_new_internal", {}, "auto"));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"name_42", "_new_internal"}));
  EXPECT_EQ(counts().allEventsCount(), 9);
}

TEST_F(WriteTransactionTest, UnchangedStateSharesOneMetadataRowWhoseFingerprintIsTheMD5OfItsProtobufEncoding) {
  setProperty("_fot", Object::integer(1700000000000));
  setProperty("fav_color", Object("teal"));
  log("level_up");
  log("level_down");
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "1\n");
  const std::string row = shell("SELECT hex(metadata) || ' ' || metadata_fingerprint FROM raw_events_metadata;");
  const std::string hex = row.substr(0, row.find(' '));
  const int64_t storedFingerprint = std::stoll(row.substr(row.find(' ') + 1));
  EXPECT_EQ(shell("SELECT DISTINCT metadata_fingerprint FROM raw_events;"), std::to_string(storedFingerprint) + "\n");

  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(bytesFromHex(hex)));
  EXPECT_EQ(md5Low64(theirs.SerializeAsString()), storedFingerprint);
  EXPECT_EQ(theirs.platform(), "ios");
  EXPECT_EQ(theirs.protocol_version(), 1);
  EXPECT_EQ(theirs.app_id(), engine_->identity()->appID());
  EXPECT_EQ(theirs.install_source(), "manual_install");
  EXPECT_EQ(theirs.library_version(), APMIdentity::varErivuzororuLibraryVersion());
  EXPECT_FALSE(theirs.os_version().empty());
  EXPECT_TRUE(theirs.has_time_zone_offset_minutes());
  EXPECT_TRUE(theirs.has_consent_signals());
  EXPECT_TRUE(theirs.has_on_device_flags());
  EXPECT_EQ(theirs.events_size(), 0);
  ASSERT_EQ(theirs.user_attributes_size(), 2);
  EXPECT_EQ(theirs.user_attributes(0).name(), "_fot");
  EXPECT_EQ(theirs.user_attributes(1).name(), "fav_color");
  EXPECT_EQ(theirs.user_attributes(1).string_value(), "teal");

  // Changed state (a user property, a stored on-device value) makes a second row.
  setProperty("fav_color", Object("red"));
  log("level_up");
  ASSERT_TRUE(engine_->database()->updateODMValue("AbC", "odm1_value", 1700000000.5, nullptr));
  log("level_up");
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "3\n");
  apmpb::MeasurementBundle last;
  ASSERT_TRUE(last.ParseFromString(bytesFromHex(shell(
      "SELECT hex(metadata) FROM raw_events_metadata WHERE metadata_fingerprint = "
      "(SELECT metadata_fingerprint FROM raw_events ORDER BY rowid DESC LIMIT 1);"))));
  EXPECT_EQ(last.on_device_measurement_info().odm1_value().value(), "AbC");
  EXPECT_EQ(last.on_device_measurement_info().odm1_value().set_timestamp(), 1700000000500);
  EXPECT_FALSE(last.on_device_measurement_info().has_odm2_value());
}

// Each event's metadata is built afresh (in a bundle the engine may use again): what one event's
// metadata carried and the next one's state lacks is gone from the next one, which is then the
// very row of the state before.
TEST_F(WriteTransactionTest, WhatTheStateNoLongerHoldsIsGoneFromTheNextEventsMetadata) {
  const auto lastFingerprint = [this] {
    return shell("SELECT metadata_fingerprint FROM raw_events ORDER BY rowid DESC LIMIT 1;");
  };
  log("level_up");
  const std::string before = lastFingerprint();
  onWorker([this] {
    ASSERT_TRUE(engine_->database()->updateODMValue("AbC", "odm1_value", 1700000000.5, nullptr));
    ASSERT_TRUE(engine_->database()->updateODMValue("DeF", "odm2_value", 1700000001, nullptr));
  });
  setProperty("fav_color", Object("teal"));
  log("level_up");
  const std::string with = lastFingerprint();
  apmpb::MeasurementBundle bundle;
  ASSERT_TRUE(bundle.ParseFromString(bytesFromHex(
      shell("SELECT hex(metadata) FROM raw_events_metadata WHERE metadata_fingerprint = " + with + ";"))));
  EXPECT_EQ(bundle.on_device_measurement_info().odm2_value().value(), "DeF");
  EXPECT_TRUE(std::any_of(bundle.user_attributes().begin(), bundle.user_attributes().end(),
                          [](const auto& attribute) { return attribute.name() == "fav_color"; }));
  onWorker([this] {
    ASSERT_TRUE(engine_->database()->deleteODMValueWithName("odm1_value", nullptr));
    ASSERT_TRUE(engine_->database()->deleteODMValueWithName("odm2_value", nullptr));
    ASSERT_TRUE(engine_->database()->deleteUserAttributeWithName("fav_color", nullptr));
  });
  log("level_down");
  EXPECT_NE(with, before);
  EXPECT_EQ(lastFingerprint(), before);
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events_metadata;"), "2\n");
}

// The metadata bundle is used again from event to event, keeping the fields the engine sets itself
// and setting each only when its value changed. Whatever changed in between (the installation ID,
// the app ID from the key-value store, the session token, the languages, the time zone, the app
// instance ID that consent places), the bundle made is byte for byte the one a new bundle gives
// for the same state, and the state shows in it.
TEST_F(WriteTransactionTest, AMetadataBundleUsedAgainIsTheOneANewBundleGivesWhateverChanged) {
  const auto identity = engine_->identity();
  ASSERT_TRUE(identity);
  struct Step {
    const char* name;
    std::function<void()> change;
    bool hasUserID;
    std::function<void(const apmpb::MeasurementBundle&)> check;
  };
  const std::vector<Step> steps = {
      {"the first event", [] {}, false, nullptr},
      {"nothing changed", [] {}, false, nullptr},
      {"an installation ID", [&] { identity->setTamsorelInstallationID("fid-1"); }, false,
       [](const auto& bundle) { EXPECT_EQ(bundle.installation_id(), "fid-1"); }},
      {"another installation ID of the same length", [&] { identity->setTamsorelInstallationID("fid-2"); }, false,
       [](const auto& bundle) { EXPECT_EQ(bundle.installation_id(), "fid-2"); }},
      {"no installation ID", [&] { identity->setTamsorelInstallationID(std::nullopt); }, false,
       [](const auto& bundle) { EXPECT_FALSE(bundle.has_installation_id()); }},
      {"an app ID from the key-value store", [&] { identity->setAppIDFromKVQ("1:99:ios:abc"); }, false,
       [](const auto& bundle) { EXPECT_EQ(bundle.kvq_app_id(), "1:99:ios:abc"); }},
      {"a user ID", [] {}, true, nullptr},
      {"no user ID", [] {}, false, nullptr},
      {"no preferred languages", [] { platform::Locale::setCurrentForTesting("de_DE", std::vector<std::string>{}); },
       false, nullptr},
      {"a preferred language",
       [] { platform::Locale::setCurrentForTesting("fr_FR", std::vector<std::string>{"fr-CA"}); },
       false, [](const auto& bundle) { EXPECT_NE(bundle.user_default_language().find("fr"), std::string::npos); }},
      {"another preferred language",
       [] { platform::Locale::setCurrentForTesting("de_DE", std::vector<std::string>{"de-DE"}); },
       false, [](const auto& bundle) { EXPECT_NE(bundle.user_default_language().find("de"), std::string::npos); }},
      {"another time zone", [] { ASSERT_TRUE(platform::TimeZone::setCurrentForTesting("Asia/Kolkata")); }, false,
       [](const auto& bundle) { EXPECT_EQ(bundle.time_zone_offset_minutes(), 330); }},
      {"a zone west of Greenwich", [] { ASSERT_TRUE(platform::TimeZone::setCurrentForTesting("America/Lima")); }, false,
       [](const auto& bundle) { EXPECT_EQ(bundle.time_zone_offset_minutes(), -300); }},
      {"another app instance ID", [&] { identity->setAppInstanceID("0123456789abcdef0123456789abcdef"); }, false,
       nullptr},
      {"everything back", [&] {
         identity->setTamsorelInstallationID("fid-1");
         platform::Locale::resetForTesting();
         platform::TimeZone::resetForTesting();
       }, true, nullptr},
  };
  std::optional<std::string> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::optional<std::string> used;
    std::optional<std::string> made;
    onWorker([&] {
      // The first is the worker's bundle used again; while it is held, the second is a new one.
      const auto again = engine_->createRawEventMetadataWithUserAttributes({}, step.hasUserID);
      const auto fresh = engine_->createRawEventMetadataWithUserAttributes({}, step.hasUserID);
      ASSERT_TRUE(again && fresh);
      ASSERT_NE(again.get(), fresh.get());
      const auto againBytes = again->protoBuffer();
      const auto freshBytes = fresh->protoBuffer();
      ASSERT_TRUE(againBytes && freshBytes);
      used = std::string(againBytes->begin(), againBytes->end());
      made = std::string(freshBytes->begin(), freshBytes->end());
    });
    ASSERT_TRUE(used && made);
    EXPECT_EQ(*used, *made);
    apmpb::MeasurementBundle decoded;
    ASSERT_TRUE(decoded.ParseFromString(*made));
    EXPECT_EQ(decoded.platform(), "ios");
    EXPECT_EQ(decoded.app_id(), identity->appID());
    if (step.check) step.check(decoded);
    if (previous && std::string(step.name) == "nothing changed") {
      EXPECT_EQ(*made, *previous);
    }
    previous = made;
  }
}

// The user properties in an event's metadata are kept by the engine between events and follow its
// own writes without reading the table again. Whatever changed the stored rows since (a property
// written by an event whose transaction rolled back, a reset of the analytics data, another
// connection), the next event's metadata lists exactly the stored properties, in the table's order.
TEST_F(WriteTransactionTest, TheMetadataListsTheStoredPropertiesWhateverChangedThemSinceTheLastEvent) {
  class PurchasesWriteAProperty : public APMLifetimeValueRecording {
   public:
    bool isPurchaseEvent(const APMEvent& event) override { return event.name().rfind("purchase", 0) == 0; }
    bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) override {
      return database.updateUserAttribute(
          APMUserAttribute::initWithOrigin("auto", "_ltv_EUR", APMValue::initWithInt64(3), event.timestamp()),
          nullptr);
    }
  };
  APMLifetimeValueRecording::install(std::make_shared<PurchasesWriteAProperty>());
  onWorker([this] {
    ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.raw_events WHEN NEW.name = 'purchase_refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        nullptr));
  });
  const auto lastMetadataNames = [this] {
    apmpb::MeasurementBundle bundle;
    EXPECT_TRUE(bundle.ParseFromString(bytesFromHex(shell(
        "SELECT hex(metadata) FROM raw_events_metadata WHERE metadata_fingerprint = "
        "(SELECT metadata_fingerprint FROM raw_events ORDER BY rowid DESC LIMIT 1);"))));
    std::string names;
    for (const auto& attribute : bundle.user_attributes()) names += attribute.name() + " ";
    return names;
  };
  const auto storedNames = [this] {
    return shell("SELECT coalesce(group_concat(name, ' ') || ' ', '') FROM "
                 "(SELECT name FROM user_attributes ORDER BY rowid);");
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a purchase that stored its property", [&] { log("purchase_kept"); }},
      {"a purchase whose transaction rolled back after it wrote its property",
       [&] {
         onWorker([this] {
           ASSERT_TRUE(engine_->database()->deleteUserAttributeWithName("_ltv_EUR", nullptr));
         });
         log("purchase_refused");
       }},
      {"a reset of the analytics data", [&] { ASSERT_TRUE(engine_->resetAnalyticsDataWithAppInstanceID("fresh")); }},
      {"another connection", [&] {
         shell("INSERT INTO user_attributes (name, origin, set_timestamp, value) VALUES ('from_shell', 'app', 1, 'x');");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setProperty("fav_color", Object("teal"));
    log("level_up");
    ASSERT_EQ(lastMetadataNames() + "\n", storedNames());
    c.change();
    log("level_down");
    EXPECT_EQ(lastMetadataNames() + "\n", storedNames());
  }
  EXPECT_EQ(storedNames().find("_ltv_EUR"), std::string::npos);
}

// The on-device values the metadata carries are read with one statement: each answer is what a
// read of that name alone gives, in the order asked, through writes and deletions.
TEST_F(WriteTransactionTest, OnDeviceValuesReadTogetherAnswerAsOneReadPerName) {
  struct Step {
    const char* what;
    std::function<void(APMDatabase&)> change;
  };
  const std::vector<Step> steps = {
      {"nothing stored", [](APMDatabase&) {}},
      {"one value", [](APMDatabase& db) { ASSERT_TRUE(db.updateODMValue("AbC", "odm2_value", 1700000000.5, nullptr)); }},
      {"all three and another",
       [](APMDatabase& db) {
         ASSERT_TRUE(db.updateODMValue("x", "odm1_value", 1.25, nullptr));
         ASSERT_TRUE(db.updateODMValue("y", "odm1_session_value", 2, nullptr));
         ASSERT_TRUE(db.updateODMValue("z", "other_value", 3, nullptr));
       }},
      {"a value rewritten", [](APMDatabase& db) { ASSERT_TRUE(db.updateODMValue("w", "odm1_value", 4, nullptr)); }},
      {"a value deleted", [](APMDatabase& db) { ASSERT_TRUE(db.deleteODMValueWithName("odm1_session_value", nullptr)); }},
  };
  const std::vector<std::vector<std::string>> askings = {
      {"odm1_value", "odm1_session_value", "odm2_value"},
      {"odm2_value", "not_stored", "odm1_value"},
      {},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    onWorker([&] {
      APMDatabase& database = *engine_->database();
      step.change(database);
      for (const auto& names : askings) {
        platform::Error error;
        const auto together = database.ODMValuesWithNames(names, &error);
        ASSERT_TRUE(together) << error.description();
        ASSERT_EQ(together->size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
          SCOPED_TRACE(names[i]);
          const auto alone = database.ODMValueWithName(names[i], nullptr);
          ASSERT_TRUE(alone);
          ASSERT_EQ((*together)[i].has_value(), alone->has_value());
          if (!*alone) continue;
          for (const char* column : {"value", "set_timestamp"}) {
            const Object* expected = APMRowColumn(**alone, column);
            ASSERT_TRUE(expected) << column;
            const auto found = (*together)[i]->find(column);
            ASSERT_NE(found, (*together)[i]->end()) << column;
            EXPECT_EQ(found->second, *expected) << column;
          }
        }
      }
    });
  }
}

TEST_F(WriteTransactionTest, StoredEventsStayWithinTheirLimitKeepingTheNewest) {
  settings({{"measurement.store.max_stored_events_per_app", Object("3")}});
  for (const char* name : {"e_one", "e_two", "e_three", "e_four", "e_five"}) log(name);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"e_three", "e_four", "e_five"}));
  EXPECT_EQ(count(23070), 2u);
}

TEST_F(WriteTransactionTest, AFirstOpenWithoutAdvertisingIDIsReportedAgainOnceOneIsUsable) {
  const auto persisted = APMPersistedConfig::sharedInstance();
  onWorker([&] { engine_->setPreviousFirstOpenCount("3"); });
  setProperty("_fi", Object::integer(0));
  log(makeEvent("_f", {}, "auto"));
  EXPECT_TRUE(persisted->unmatchedFirstOpenWithoutIDFA());
  EXPECT_EQ(engine_->previousFirstOpenCount(), std::optional<std::string>("4"));
  log("level_up");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "level_up"}));

  // The advertising identifier becomes usable.
  platform::ASIdentifierManager::sharedManager()->setAdvertisingIdentifier("6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6");
  platform::ATTrackingManager::setTrackingAuthorizationStatus(3);
  ASSERT_TRUE(fastForwardBy(APMMeasurement::remoteConfig()->adIDCacheTime() + 1));
  engine_->identity()->updateIdentifiersAndWait();
  ASSERT_TRUE(engine_->identity()->resettableDeviceID());
  log("level_up");
  log("level_up");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "level_up", "level_up", "_fx", "level_up"}));
  EXPECT_FALSE(persisted->unmatchedFirstOpenWithoutIDFA());
  const auto fx = rawEvents()[3]->rawEvent();
  EXPECT_EQ(plain(*fx, "_pfo"), Object::integer(3));
  EXPECT_EQ(plain(*fx, "_uwa"), Object::integer(1));
  EXPECT_EQ(fx->timestamp(), rawEvents()[2]->rawEvent()->timestamp());
  EXPECT_EQ(shell("SELECT is_realtime FROM raw_events WHERE name = '_fx';"), "1\n");
}

// While no conditional user property is stored and none was written since the pass last read
// that, the pass is skipped and the write checks inside its own transaction (from that empty read
// while no connection can have stored a row since, else by reading the table). Rows the engine
// stores make the next event run the pass first; rows another connection stores are found by that
// check, and the event still runs the whole pass before it is written.
TEST_F(WriteTransactionTest, EveryEventSeesTheConditionalPropertiesStoredBeforeIt) {
  APMMeasurement::setAppActiveQuery([] { return true; });
  log("warm_up");
  StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
  // Where the table was read: "in" (first read of the write transaction, after the data version
  // at most), "out" (before it, by the pass), in the order of the statements.
  const auto checks = [&faults] {
    std::string where;
    bool inTransaction = false;
    std::string previous;
    bool first = false;
    for (const std::string& statement : faults.statements()) {
      if (statement == "BEGIN EXCLUSIVE TRANSACTION") inTransaction = true;
      if (statement == "END TRANSACTION") inTransaction = false;
      if (statement == "SELECT EXISTS (SELECT 1 FROM conditional_properties)") {
        where += where.empty() ? "" : " ";
        where += inTransaction && first ? "in" : inTransaction ? "?" : "out";
      }
      first = statement == "BEGIN EXCLUSIVE TRANSACTION" ||
              (first && previous == "BEGIN EXCLUSIVE TRANSACTION" && statement == "PRAGMA data_version");
      previous = statement;
    }
    return where;
  };
  const std::string insert =
      "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
      "triggered_timestamp, time_to_live, trigger_event_name) VALUES ('%s', 'app', 'on', " +
      std::to_string(platform::now()) + ", 0, 600, 0, 3600, 'purchase');";
  const auto insertNamed = [&insert](const std::string& name) {
    std::string sql = insert;
    sql.replace(sql.find("%s"), 2, name);
    return sql;
  };
  const auto active = [this](const std::string& name) {
    return shell("SELECT active FROM conditional_properties WHERE name = '" + name + "';");
  };
  const auto userProperty = [this](const std::string& name) {
    return shell("SELECT value FROM user_attributes WHERE name = '" + name + "';");
  };

  // None stored: the event's transaction checks from the empty read, nothing is read before it.
  faults.reset();
  log("level_up");
  EXPECT_EQ(checks(), "");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "level_up"}));

  // Stored by another connection: found inside the transaction, the pass runs and fires it.
  shell(insertNamed("by_shell"));
  faults.reset();
  log("purchase");
  EXPECT_EQ(checks(), "in out");
  EXPECT_EQ(active("by_shell"), "1\n");
  EXPECT_EQ(userProperty("by_shell"), "on\n");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "level_up", "purchase"}));

  // Removed by another connection: the memory still says "some", so the pass reads the table
  // (empty), and from the next event on the check is inside again.
  shell("DELETE FROM conditional_properties;");
  faults.reset();
  log("level_up");
  EXPECT_EQ(checks(), "out");
  faults.reset();
  log("level_up");
  EXPECT_EQ(checks(), "in");

  // Stored through this connection: the next event runs the pass before its transaction.
  onWorker([&] { ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(insertNamed("by_engine"), nullptr)); });
  faults.reset();
  log("purchase");
  EXPECT_EQ(checks(), "out");
  EXPECT_EQ(active("by_engine"), "1\n");
  EXPECT_EQ(userProperty("by_engine"), "on\n");
}

// ---- failures ----

// A lifetime-value recorder that records every event as a purchase, inside the transaction.
class RecordingLifetimeValue : public APMLifetimeValueRecording {
 public:
  bool isPurchaseEvent(const APMEvent&) override { return true; }
  bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) override {
    return succeed && database.updateUserAttribute(APMUserAttribute::initWithOrigin(
                                                       "auto", "_ltv_USD", APMValue::initWithInt64(1), event.timestamp()),
                                                   nullptr);
  }
  bool succeed = true;
};

class WriteFailureTest : public WriteTransactionTest {
 protected:
  void SetUp() override {
    faulting_ = std::make_shared<platform::FaultingFileSystem>();
    platform::FileSystem::install(faulting_);  // before the database file is opened
    ASSERT_NO_FATAL_FAILURE(WriteTransactionTest::SetUp());
    // In the foreground: no session clean-up runs a transaction of its own.
    APMMeasurement::setAppActiveQuery([] { return true; });
    // One write first, so that the steps' statements are prepared and the stored-event count is
    // known: every later write runs the same statements.
    log("warm_up");
    APMLifetimeValueRecording::install(recorder_);
    // State that reaches every step: a user ID with a pending "_lair", stored on-device values, a
    // keychain count, a campaign.
    setProperty("_id", Object("user-1"));
    ASSERT_TRUE(engine_->database()->updateODMValue("AbC", "odm1_value", 1700000000.5, nullptr));
    ASSERT_TRUE(engine_->database()->updateODMValue("DeF", "odm2_value", 1700000001.5, nullptr));
    snapshot_ = env().path("snapshot.sql");
    ASSERT_EQ(sqlite3_exec(handle(), ("VACUUM INTO '" + snapshot_ + "'").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { platform::FileSystem::install(nullptr); }

  sqlite3* handle() { return engine_->database()->sqliteStore()->sqliteHandle(); }
  // The database's rows and the flags back to the state of SetUp.
  void restore() {
    std::string sql = "ATTACH '" + snapshot_ + "' AS snap; BEGIN;";
    for (const char* table : {"app_metadata", "raw_events_metadata", "raw_events", "events", "user_attributes",
                              "odm_values"}) {
      sql += std::string("DELETE FROM main.") + table + "; INSERT INTO main." + table + " SELECT * FROM snap." +
             table + ";";
    }
    sql += "COMMIT; DETACH snap;";
    onWorker([&] { ASSERT_EQ(sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); });
    const auto persisted = APMPersistedConfig::sharedInstance();
    persisted->setUnmatchedFirstOpenWithoutIDFA(false);
    persisted->setShouldSetLastAdvertisingIDResetUserProperty(true);
    onWorker([&] { engine_->setPreviousFirstOpenCount("3"); });
  }
  struct Flags {
    bool unmatched, lairRequested;
    std::optional<std::string> firstOpens;
    bool operator==(const Flags&) const = default;
  };
  Flags flags() {
    const auto persisted = APMPersistedConfig::sharedInstance();
    return {persisted->unmatchedFirstOpenWithoutIDFA(), persisted->shouldSetLastAdvertisingIDResetUserProperty(),
            engine_->previousFirstOpenCount()};
  }

  std::shared_ptr<platform::FaultingFileSystem> faulting_;
  std::shared_ptr<RecordingLifetimeValue> recorder_ = std::make_shared<RecordingLifetimeValue>();
  std::string snapshot_;
};

TEST_F(WriteFailureTest, AFailedStatementAnywhereInTheTransactionLeavesTheDatabaseAndTheFlagsAsTheyWere) {
  restore();
  const std::string before = dump();
  const Flags flagsBefore = flags();
  // The statements of one write of a first open, listed by a run that commits.
  StatementFaults faults(handle());
  log(makeEvent("_f", {}, "auto"));
  std::vector<std::string> statements = faults.statements();
  // The upload schedule reads inside the transaction, after the event's last write; nothing
  // follows the commit.
  while (!statements.empty() && statements.back() != "END TRANSACTION") statements.pop_back();
  ASSERT_FALSE(storedNames().empty());
  EXPECT_EQ(flags(), (Flags{true, false, "4"}));
  ASSERT_EQ(std::count(statements.begin(), statements.end(), "BEGIN EXCLUSIVE TRANSACTION"), 1);
  ASSERT_EQ(statements.back(), "END TRANSACTION");

  // No conditional user property was stored when the pass last read and none was written since:
  // the write itself checks for them first, inside its transaction.
  ASSERT_EQ(statements.front(), "BEGIN EXCLUSIVE TRANSACTION");
  ASSERT_GT(statements.size(), 1u);
  // The first statement of that check: the data version, with which the empty read is kept.
  ASSERT_EQ(statements[1], "PRAGMA data_version");
  size_t tolerated = 0;
  size_t scheduleReads = 0;
  for (size_t index = 0; index + 1 < statements.size(); ++index) {
    SCOPED_TRACE("statement " + std::to_string(index) + ": " + statements[index]);
    if (index == 1) {
      // A failed check hands the event to the whole pass, which reads again and writes it.
      restore();
      faults.reset();
      faults.failStatementAt(index);
      const size_t unprocessed = count(23050);
      log(makeEvent("_f", {}, "auto"));
      EXPECT_EQ(faults.failed(), statements[1]);
      faults.reset();
      EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "_f"}));
      EXPECT_EQ(count(23050), unprocessed);
      continue;
    }
    restore();
    ASSERT_EQ(dump(), before);
    faults.reset();
    faults.failStatementAt(index);
    const size_t logged = count(23072);
    const size_t unreadValues[] = {count(23287), count(23288), count(23291)};
    log(makeEvent("_f", {}, "auto"));
    const std::string failed = faults.failed();
    faults.reset();
    ASSERT_FALSE(failed.empty());
    if (failed.find("odm_values") != std::string::npos) {
      // A stored on-device value that cannot be read is left out of the metadata; the event stays.
      // The three values are read together: each is logged as unread.
      ++tolerated;
      EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "_f"}));
      EXPECT_EQ(count(23287), unreadValues[0] + 1);
      EXPECT_EQ(count(23288), unreadValues[1] + 1);
      EXPECT_EQ(count(23291), unreadValues[2] + 1);
      continue;
    }
    if (failed.find("FROM queue") != std::string::npos || failed.find("FROM raw_events WHERE rowid") != std::string::npos) {
      // A failed read of the upload schedule is read again after the commit; the event stays.
      ++scheduleReads;
      EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "_f"}));
      EXPECT_EQ(count(23072), logged + 1);
      continue;
    }
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(flags(), flagsBefore);
    EXPECT_EQ(count(23072), logged);
  }
  EXPECT_EQ(tolerated, 1u);
  EXPECT_EQ(scheduleReads, 2u);

  // The pass's own check failing as well: logged (23050), and the event is still written. Another
  // connection commits first (a row stored and deleted), so that the write's check reads the
  // table too.
  restore();
  shell("INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
        "triggered_timestamp, time_to_live) VALUES ('gone', 'app', 'v', 1, 0, 60, 0, 3600); "
        "DELETE FROM conditional_properties;");
  faults.reset();
  faults.failStatementsContaining("FROM conditional_properties");
  const size_t unprocessed = count(23050);
  log(makeEvent("_f", {}, "auto"));
  faults.reset();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "_f"}));
  EXPECT_EQ(count(23050), unprocessed + 1);

  // The lifetime value fails: nothing of the event stays.
  restore();
  recorder_->succeed = false;
  const size_t lifetimeFailures = count(23053);
  log(makeEvent("_f", {}, "auto"));
  EXPECT_EQ(count(23053) - lifetimeFailures, 1u);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(flags(), flagsBefore);
}

TEST_F(WriteFailureTest, AFailedCommitLeavesTheDatabaseAndTheFlagsAsTheyWere) {
  struct Case {
    const char* label;
    platform::FaultingFileSystem::Operation operation;
    int errnoValue;
  };
  const Case cases[] = {
      {"a full disk", platform::FaultingFileSystem::Operation::kWrite, ENOSPC},
      {"a sync that fails", platform::FaultingFileSystem::Operation::kSync, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    restore();
    const std::string before = dump();
    const Flags flagsBefore = flags();
    faulting_->addFault(c.operation, c.errnoValue, "-wal");
    log(makeEvent("_f", {}, "auto"));
    faulting_->clearFaults();
    EXPECT_GT(faulting_->faultsTriggered(), 0);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(flags(), flagsBefore);
    // The connection is usable afterwards.
    log(makeEvent("_f", {}, "auto"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"warm_up", "_f"}));
  }
}

// The upload schedule after an event reads inside the event's write transaction and takes that
// read only when it committed and nothing was written since: a real-time event whose commit
// failed leaves no real-time schedule behind, and one that committed is seen at once.
TEST_F(WriteFailureTest, TheScheduleAfterAnEventRestsOnlyOnWhatCommitted) {
  APMPersistedConfig::sharedInstance()->setLastSuccessfulUploadTimestamp(platform::now() - 5);
  const auto alarmIn = [this]() -> std::optional<double> {
    if (!engine_->alarm()->hasActiveTimer()) return std::nullopt;
    const auto at = engine_->alarm()->scheduledTimestamp();
    return at ? std::optional<double>(*at - platform::now()) : std::nullopt;
  };
  const double interval = APMMeasurement::remoteConfig()->uploadingInterval();
  const double realtimeInterval = APMMeasurement::remoteConfig()->uploadingRealTimeInterval();
  ASSERT_LT(realtimeInterval, interval);
  StatementFaults faults(handle());
  struct Step {
    const char* label;
    const char* name;  // "_f" is real-time
    bool commitFails;
    std::vector<std::string> stored;
    double alarmIn;
  };
  const Step steps[] = {
      {"a real-time event whose commit fails", "_f", true, {}, NAN},
      {"then an event that is not real-time", "level_up", false, {"level_up"}, interval - 5},
      {"then a real-time event", "_f", false, {"level_up", "_f"}, realtimeInterval - 5},
  };
  onWorker([this] { ASSERT_TRUE(engine_->database()->sqliteStore()->deleteAllRecordsFromTableWithName("raw_events", nullptr)); });
  engine_->alarm()->cancel();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    faults.reset();
    if (step.commitFails) faulting_->addFault(platform::FaultingFileSystem::Operation::kWrite, ENOSPC, "-wal");
    log(makeEvent(step.name, {}, "auto"));
    faulting_->clearFaults();
    const std::vector<std::string> statements = faults.statements();
    EXPECT_EQ(storedNames(), step.stored);
    const auto in = alarmIn();
    if (std::isnan(step.alarmIn)) {
      EXPECT_FALSE(in);
    } else {
      ASSERT_TRUE(in);
      EXPECT_NEAR(*in, step.alarmIn, 0.002);
    }
    if (step.commitFails) continue;
    // Nothing is read after the commit: the update took the read of the transaction.
    const auto end = std::find(statements.rbegin(), statements.rend(), "END TRANSACTION");
    ASSERT_NE(end, statements.rend());
    EXPECT_EQ(end, statements.rbegin()) << statements.back();
  }
}

}  // namespace
