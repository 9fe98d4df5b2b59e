// The bundle builder: which raw events go into one bundle, the re-checks, aggregates, sampling,
// engagement, consent transitions and the bundle's fields, and that a failure anywhere leaves the
// database and everything outside it as it was. Queued bundles are read back with the sqlite3
// shell, inflated with zlib and decoded with libprotobuf.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMBundleBuilder.h"
#include "measurement/engine/APMBundlingServices.h"
#include "measurement/engine/APMPipelineTestSupport.h"
#include "measurement/messages/APMPBAudienceLeafFilterResult.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "measurement/reporters/APMReceipt.h"
#include "measurement/reporters/APMReceipt_test_util.h"
#include "measurement/storage/APMEventAggregates.h"
#include "measurement/storage/APMUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/random.h"
#include "platform/uikit/device.h"
#include "measurement_config.pb.h"
#include "upload.pb.h"

namespace {

using apm_pipeline_test::PipelineTest;
using apm_pipeline_test::StatementFaults;
using platform::Dictionary;
using platform::Object;
using Bundle = APMPBMeasurementBundle;

// Seconds in an hour; the tests add it to kTen to land events on either side of an hour boundary,
// as kTen + kHour - 1 against kTen + kHour, and to age a monitored error until its health sample
// is due.
constexpr double kHour = 3600;
// 2026-01-01 10:00:00 UTC.
constexpr double kTen = 1767225600.0 + 10 * kHour;

// Inflates a whole gzip stream held in a string; the window bits of 16 + MAX_WBITS make zlib
// expect a gzip header and trailer rather than a raw zlib stream.
std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // inflate answers Z_OK while it still has output to give, so the loop drains it chunk by chunk;
  // Z_STREAM_END ends it, and any other code also stops it and fails the expectation below,
  // leaving only the partial output.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Appends only the bytes this round produced: a full buffer leaves avail_out at 0 and appends
    // all 16384, and a last round that leaves avail_out at 16000 appends 384.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// Turns pairs of hex digits into bytes, so "0aff" gives the two bytes 0x0a and 0xff; it stops at a
// newline or when fewer than two characters remain, which drops an odd trailing digit, and
// std::stoi throws on a pair that is not hex.
std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The first parameter of the event with that name, or nullptr when it has none; the pointer points
// into the event, so it is valid only while the event lives.
const apmpb::EventParam* param(const apmpb::Event& event, const std::string& name) {
  for (const auto& p : event.params()) {
    if (p.name() == name) return &p;
  }
  return nullptr;
}

// The first user attribute of the bundle with that name, or nullptr; the pointer points into the
// bundle, as with param.
const apmpb::UserAttribute* attribute(const apmpb::MeasurementBundle& bundle, const std::string& name) {
  for (const auto& a : bundle.user_attributes()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// The bundle's event names in bundle order, so a test can compare a whole bundle's contents and
// order with one vector.
std::vector<std::string> names(const apmpb::MeasurementBundle& bundle) {
  std::vector<std::string> result;
  for (const auto& event : bundle.events()) result.push_back(event.name());
  return result;
}

// Runs each test on a started pipeline, doing every database step on the engine's worker through
// onWorker, and reads results back both through the engine and through the sqlite3 shell.
class BundlingTest : public PipelineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    // Clears consent so each test starts with nothing set; the "nothing set" case of the consent
    // test depends on this.
    APMConsentSettingsUtil::resetForTesting();
    // The per-install midnight offset is drawn once; draw it before tests script the draws.
    onWorker([&] { engine_->database()->currentDayIndex(); });
  }
  // Drops whatever setAudienceForTesting installed, so a FakeAudience does not carry over into the
  // next test.
  void TearDown() override { APMBundlingServices::resetForTesting(); }

  // One call of the builder on the worker; the result is copied out so the caller can read the
  // outcome and rawEventsRemain.
  APMBundlingResult bundle() {
    APMBundlingResult result;
    onWorker([&] { result = engine_->bundleRawEvents(); });
    return result;
  }
  // Builds bundles until the builder makes no progress; the outcomes in order.
  std::vector<APMBundlingOutcome> bundleAll() {
    // At most 100 rounds, so a builder that kept reporting progress cannot loop forever; the last
    // outcome recorded is the first one without progress, or the hundredth.
    std::vector<APMBundlingOutcome> outcomes;
    for (int i = 0; i < 100; ++i) {
      const auto result = bundle();
      outcomes.push_back(result.outcome);
      if (!result.madeProgress()) break;
    }
    return outcomes;
  }

  // Every queued bundle as the sqlite3 shell reads it, inflated by zlib and decoded by libprotobuf.
  std::vector<apmpb::MeasurementBundle> queued() {
    std::vector<apmpb::MeasurementBundle> bundles;
    // hex() makes each blob one line of text in the shell output, which a raw binary column would
    // not give.
    const std::string rows = shell("SELECT hex(data) FROM queue ORDER BY rowid;");
    size_t begin = 0;
    while (begin < rows.size()) {
      const size_t end = rows.find('\n', begin);
      const std::string line = rows.substr(begin, end - begin);
      // Without a trailing newline find answers npos; substr then takes the rest of the string and
      // the loop ends.
      begin = end == std::string::npos ? rows.size() : end + 1;
      // Blank lines, such as the one the shell prints for an empty queue, are skipped rather than
      // decoded.
      if (line.empty()) continue;
      apmpb::MeasurementBundle decoded;
      EXPECT_TRUE(decoded.ParseFromString(gunzip(bytesFromHex(line))));
      bundles.push_back(decoded);
    }
    return bundles;
  }
  // The is_realtime flag of each queued row on one line; "1\n" means one row flagged 1, and an
  // empty queue gives NULL, which the shell prints as an empty line.
  std::string realtimeColumn() { return shell("SELECT group_concat(is_realtime, ' ') FROM queue;"); }

  // Stores a metadata bundle (app ID, consent signals, the given user properties and extra fields)
  // and answers its fingerprint.
  int64_t storeMetadata(const std::map<std::string, int64_t>& properties = {},
                        const std::function<void(Bundle&)>& fill = nullptr) {
    // The fields below are fixed, so two calls with the same properties and fill build identical
    // bytes.
    auto metadata = std::make_shared<Bundle>();
    NANOSetInt32(metadata, Bundle::kProtocolVersion, 1);
    NANOSetString(metadata, Bundle::kPlatform, "ios");
    NANOSetString(metadata, Bundle::kAppId, "com.vorlix.test");
    NANOSetString(metadata, Bundle::kConsentSignals, "G111");
    NANOSetString(metadata, Bundle::kEnhancedUserId, "stitching-token");
    std::vector<std::shared_ptr<APMPBUserAttribute>> attributes;
    for (const auto& [name, value] : properties) {
      auto a = std::make_shared<APMPBUserAttribute>();
      NANOSetString(a, APMPBUserAttribute::kName, name);
      NANOSetInt64(a, APMPBUserAttribute::kIntValue, value);
      // A fixed set timestamp keeps equal property maps byte-for-byte equal, so they share one
      // fingerprint.
      NANOSetInt64(a, APMPBUserAttribute::kSetTimestamp, 1000);
      attributes.push_back(a);
    }
    // With no properties the repeated field stays unset, not set to an empty list.
    if (!attributes.empty()) NANOSetArray(metadata, Bundle::kUserAttributes, attributes);
    if (fill) fill(*metadata);
    // The fingerprint is computed by apm_64LSBMD5 from the serialized bytes, so equal arguments
    // give the same fingerprint and one shared entry; tests pass different properties, like {"_a",
    // 1} and {"_b", 2}, exactly to get distinct fingerprints and so separate runs of raw events.
    const int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
    // Kept so storeRaw can write the metadata row the first time an event with this fingerprint is
    // stored.
    metadata_[fingerprint] = metadata;
    return fingerprint;
  }
  void storeRaw(const std::string& name, double timestamp, int64_t fingerprint, const Dictionary& parameters = {},
                bool realtime = false, const std::string& origin = "app") {
    // initWithOrigin may refuse the name or parameters; the assertion then stops the test and
    // names the event.
    auto event = APMEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters);
    ASSERT_TRUE(event) << name;
    // The realtime flag is set both on the event and as the column passed to insertRawEvent.
    if (realtime) event->setRealtime(true);
    // As the event write does: the metadata row is stored with the event when it is missing.
    const auto metadata = metadata_.find(fingerprint);
    onWorker([&] {
      if (metadata != metadata_.end()) {
        // insertIfNotExists lets many events of one fingerprint share one metadata row instead of
        // failing on the second.
        ASSERT_TRUE(engine_->database()->insertIfNotExistsRawEventMetadata(*metadata->second, nullptr));
      }
      ASSERT_TRUE(engine_->database()->insertRawEvent(*event, fingerprint, realtime, nullptr));
    });
  }
  // Fingerprint to metadata bundle, filled by storeMetadata and read by storeRaw.
  std::map<int64_t, std::shared_ptr<Bundle>> metadata_;
  // A configuration of the engine's app with these settings and per-event configs.
  void configure(std::initializer_list<std::pair<const char*, const char*>> settings,
                 const std::function<void(apmpb::MeasurementConfig&)>& more = nullptr) {
    apmpb::MeasurementConfig config;
    // The engine's own app ID, so the engine takes the config as its own; version 42 is what the
    // health-sample test later reads back as config_version.
    config.set_kvq_app_id(vlx::test::kTestAppID);
    config.set_version(42);
    for (const auto& [key, value] : settings) {
      auto* setting = config.add_settings();
      setting->set_name(key);
      setting->set_value(value);
    }
    // The callback adds per-event configs, such as blocklisted names, sampling rates or custom
    // conversions.
    if (more) more(config);
    std::string bytes;
    ASSERT_TRUE(config.SerializeToString(&bytes));
    // The serialized config is decoded again as the engine's own message type and installed on the
    // worker, as a downloaded config would be.
    auto decoded = APMPBMeasurementConfig::initWithBuffer(bytes);
    ASSERT_TRUE(decoded);
    onWorker([&] { ASSERT_TRUE(engine_->engineRemoteConfig()->updateMeasurementConfig(decoded)); });
  }
  // Shell output ends with a newline, so tests compare the count with strings like "0\n".
  std::string tableCount(const std::string& table) { return shell("SELECT count(*) FROM " + table + ";"); }
  // The aggregates row the database answers for the name; the assertion fails the test when the
  // lookup itself fails.
  std::optional<APMEventAggregates> aggregates(const std::string& name) {
    std::optional<APMEventAggregates> row;
    onWorker([&] {
      auto stored = engine_->database()->eventAggregatesWithName(name, nullptr);
      ASSERT_TRUE(stored);
      row = *stored;
    });
    return row;
  }
  // The stored int64 value of a user property, or nullopt when the lookup fails, the property is
  // missing or it has no value.
  std::optional<int64_t> property(const std::string& name) {
    std::optional<int64_t> value;
    onWorker([&] {
      auto stored = engine_->database()->userAttributeWithName(name, nullptr);
      if (stored && *stored && (*stored)->value()) value = (*stored)->value()->int64Value();
    });
    return value;
  }
};

// Three events logged through the pipeline: the bundle carries them in order, takes the timestamps
// in milliseconds, and consumes both the raw events and their metadata row.
TEST_F(BundlingTest, EventsLoggedThroughThePipelineBecomeOneQueuedBundleWithItsIndexesAndTimes) {
  const double first = clock().now();
  log("level_up", {{"level", Object::integer(3)}});
  clock().advance(2);
  log("_e", {{"_et", Object::integer(1500)}});
  clock().advance(1.5);
  log("level_up");
  const double last = clock().now();

  const auto result = bundle();
  EXPECT_EQ(result.outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_FALSE(result.rawEventsRemain);
  EXPECT_EQ(count(kAPMBundleCodeBundleAdded), 1u);
  // Raw events and their metadata row are both gone once bundled.
  EXPECT_EQ(tableCount("raw_events"), "0\n");
  EXPECT_EQ(tableCount("raw_events_metadata"), "0\n");

  auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& b = bundles[0];
  EXPECT_EQ(names(b), (std::vector<std::string>{"level_up", "_e", "level_up"}));
  // Times are seconds since the epoch; the bundle carries them as milliseconds truncated by the
  // cast.
  EXPECT_EQ(b.start_timestamp(), static_cast<int64_t>(first * 1000));
  EXPECT_EQ(b.end_timestamp(), static_cast<int64_t>(last * 1000));
  EXPECT_EQ(b.events(0).timestamp(), static_cast<int64_t>(first * 1000));
  // The first bundle: no previous one, indexes from the event count.
  EXPECT_FALSE(b.has_previous_bundle_start_timestamp());
  EXPECT_FALSE(b.has_previous_bundle_end_timestamp());
  // The bundle index follows the event count, 3 here, while the delivery index counts bundles, 1
  // here.
  EXPECT_EQ(b.bundle_index(), 3);
  EXPECT_EQ(b.delivery_index(), 1);
  // The second level_up's previous time is the first's.
  EXPECT_FALSE(b.events(0).has_previous_timestamp());
  // Events [0] and [2] share the name "level_up", so the aggregates give the later one the first
  // one's time.
  EXPECT_EQ(b.events(2).previous_timestamp(), static_cast<int64_t>(first * 1000));
  // Written with the event: platform, app, consent and identity; no configuration version yet.
  EXPECT_EQ(b.protocol_version(), 1);
  EXPECT_EQ(b.platform(), "ios");
  EXPECT_FALSE(b.app_id().empty());
  EXPECT_EQ(b.consent_signals(), "G1--");
  EXPECT_FALSE(b.app_instance_id().empty());
  EXPECT_FALSE(b.has_config_version());
  EXPECT_FALSE(b.has_enhanced_user_id());
  EXPECT_EQ(b.experiment_ids_size(), 0);
  // Engagement: "_lte" added to the bundle and stored.
  ASSERT_NE(attribute(b, "_lte"), nullptr);
  // The 1500 of the "_e" event's "_et" parameter becomes both the bundle's "_lte" attribute and
  // the stored property.
  EXPECT_EQ(attribute(b, "_lte")->int_value(), 1500);
  EXPECT_EQ(property("_lte"), 1500);
  // Two "level_up" events reached the aggregates, so the lifetime count is 2.
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 2);

  // The next bundle follows on from this one.
  clock().advance(10);
  log("level_up");
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  bundles = queued();
  ASSERT_EQ(bundles.size(), 2u);
  // Indexes carry on: bundle index 3 + 1 event = 4, delivery index 1 + 1 bundle = 2.
  EXPECT_EQ(bundles[1].bundle_index(), 4);
  EXPECT_EQ(bundles[1].delivery_index(), 2);
  EXPECT_EQ(bundles[1].previous_bundle_start_timestamp(), static_cast<int64_t>(first * 1000));
  EXPECT_EQ(bundles[1].previous_bundle_end_timestamp(), static_cast<int64_t>(last * 1000));
  // The new event's previous time is the second "level_up" at last, taken from the aggregates the
  // first bundle updated.
  EXPECT_EQ(bundles[1].events(0).previous_timestamp(), static_cast<int64_t>(last * 1000));

  // With the raw events table empty, another call has nothing to bundle.
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kNothingToBundle);
}

TEST_F(BundlingTest, ConsentAndIdentityFieldsAreThoseTheEventWasWrittenWith) {
  struct Case {
    const char* label;
    Dictionary consent;
    std::string signals;
    bool appInstance, deviceID;
  } cases[] = {
      {"nothing set", {}, "G1--", true, true},
      {"analytics storage denied", {{"analytics_storage", Object("denied")}}, "G1-0", false, false},
      {"ad storage denied", {{"ad_storage", Object("denied")}}, "G10-", true, true},
  };
  // Each case logs one event under its consent and bundles it alone, so queued().back() is that
  // event's bundle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    APMConsentSettingsUtil::setConsentSettings(c.consent);
    log("level_up");
    // The consent of the upload does not change what was stored.
    APMConsentSettingsUtil::setConsentSettings(Dictionary{});
    ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
    const auto b = queued().back();
    EXPECT_EQ(b.consent_signals(), c.signals);
    EXPECT_EQ(b.has_app_instance_id(), c.appInstance);
    EXPECT_EQ(b.has_vendor_device_id() || b.has_resettable_device_id(), c.deviceID);
    EXPECT_FALSE(b.has_vendor_device_id() && b.has_resettable_device_id());
    EXPECT_FALSE(b.has_enhanced_user_id());
    EXPECT_EQ(b.audience_evaluation_results_size(), 0);
    EXPECT_TRUE(b.has_consent_diagnostics());
    EXPECT_TRUE(b.has_dma_region());
  }
}

// A bundle is capped at 3 events and 400 bytes; the 450-character parameter alone goes over the
// byte limit.
TEST_F(BundlingTest, ABundleStaysWithinOneHourOneRunOfRowIDsAndItsCountAndSizeLimits) {
  configure({{"measurement.upload.max_events_per_bundle", "3"}, {"measurement.upload.max_batch_size", "400"}});
  const int64_t a = storeMetadata({{"_a", 1}});
  const int64_t b = storeMetadata({{"_b", 2}});
  const std::string big(450, 'x');
  // A: 10:59:58, 10:59:59 | 11:00:00 | (B between) | A x4 (count 3) | events over the size
  // limit, each alone (the first of a bundle is always taken).
  storeRaw("one", kTen + kHour - 2, a);
  storeRaw("two", kTen + kHour - 1, a);
  storeRaw("three", kTen + kHour, a);
  storeRaw("other", kTen + kHour + 1, b);
  for (const char* name : {"c1", "c2", "c3", "c4"}) storeRaw(name, kTen + kHour + 2, a);
  storeRaw("big", kTen + kHour + 3, a, {{"text", Object(big)}});
  storeRaw("small", kTen + kHour + 3, a);
  storeRaw("big2", kTen + kHour + 3, a, {{"text", Object(big)}});

  const auto outcomes = bundleAll();
  EXPECT_EQ(outcomes.back(), APMBundlingOutcome::kNothingToBundle);
  std::vector<std::vector<std::string>> runs;
  for (const auto& q : queued()) runs.push_back(names(q));
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"one", "two"},
                                                          {"three"},
                                                          {"other"},
                                                          {"c1", "c2", "c3"},
                                                          {"c4"},
                                                          {"big"},
                                                          {"small"},
                                                          {"big2"}}));
  // Every raw event was bundled, so no metadata row is left.
  EXPECT_EQ(tableCount("raw_events_metadata"), "0\n");
}

TEST_F(BundlingTest, EachBundleTellsWhetherRawEventsRemainAsTheTableHasThem) {
  // Two events per bundle: a1 a2 | a3, cut by b1's fingerprint | b1 | a4, so rawEventsRemain reads
  // true, true, true, false.
  configure({{"measurement.upload.max_events_per_bundle", "2"}});
  const int64_t a = storeMetadata({{"_a", 1}});
  const int64_t b = storeMetadata({{"_b", 2}});
  // A A | A (B next) | B (A after it) | A: left behind are events of the same fingerprint, of the
  // same after another, of another only, and none.
  for (const char* name : {"a1", "a2", "a3"}) storeRaw(name, kTen, a);
  storeRaw("b1", kTen, b);
  storeRaw("a4", kTen, a);
  std::vector<bool> remains;
  for (int i = 0; i < 10; ++i) {
    const auto result = bundle();
    if (result.outcome == APMBundlingOutcome::kNothingToBundle) break;
    ASSERT_EQ(result.outcome, APMBundlingOutcome::kBundleStored);
    // The result's flag must match the raw events table as it stands after the bundle was stored.
    EXPECT_EQ(result.rawEventsRemain, shell("SELECT count(*) > 0 FROM raw_events;") == "1\n");
    // A metadata row stays exactly while raw events refer to it, whether the run was cut before
    // more of its fingerprint or took the last of them.
    EXPECT_EQ(shell("SELECT group_concat(metadata_fingerprint) FROM (SELECT metadata_fingerprint FROM "
                    "raw_events_metadata ORDER BY 1);"),
              shell("SELECT group_concat(metadata_fingerprint) FROM (SELECT DISTINCT metadata_fingerprint FROM "
                    "raw_events ORDER BY 1);"));
    remains.push_back(result.rawEventsRemain);
  }
  EXPECT_EQ(remains, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(queued().size(), 4u);
}

TEST_F(BundlingTest, AggregatesCountEveryEventAndGiveItsPreviousTimeWhateverTheNumberOfNames) {
  // Run with 3 and with 40 names; the results must not depend on how many names one bundle holds.
  for (int names : {3, 40}) {
    SCOPED_TRACE(names);
    // A different "_n" value per round gives each round its own fingerprint.
    const int64_t fp = storeMetadata({{"_n", names}});
    // Every name fired before at a time of its own; the first name twice in the bundle.
    onWorker([&] {
      for (int i = 0; i < names; ++i) {
        // Each name's last fire time is kTen - 100 - i, so name_0 fired at kTen - 100 and name_39
        // at kTen - 139.
        auto row = APMEventAggregates::initWithName("name_" + std::to_string(i), 5, 0, 1, kTen - 100 - i);
        ASSERT_TRUE(row && engine_->database()->updateEventAggregates(*row, nullptr));
      }
    });
    // base is kTen + 3 for the first round and kTen + 40 for the second, so the rounds' events
    // never share a time.
    const double base = kTen + names;
    storeRaw("name_0", base, fp);
    for (int i = 0; i < names; ++i) storeRaw("name_" + std::to_string(i), base + 0.5, fp);
    ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
    const auto events = queued().back().events();
    ASSERT_EQ(events.size(), names + 1);
    EXPECT_EQ(events[0].previous_timestamp(), static_cast<int64_t>((kTen - 100) * 1000));
    // events[1] is the second name_0, whose previous time is the first name_0 at base in the same
    // bundle, not the stored row.
    EXPECT_EQ(events[1].previous_timestamp(), static_cast<int64_t>(base * 1000));
    EXPECT_EQ(events[names].previous_timestamp(), static_cast<int64_t>((kTen - 100 - (names - 1)) * 1000));
    // name_0 fired twice in this bundle and ends at 7; the last name fired once and ends at 6,
    // with its last fire at base + 0.5.
    EXPECT_EQ(aggregates("name_0")->lifetimeCount(), 7);
    EXPECT_EQ(aggregates("name_" + std::to_string(names - 1))->lifetimeCount(), 6);
    EXPECT_EQ(aggregates("name_" + std::to_string(names - 1))->lastFireTimestamp(), base + 0.5);
  }
  // A name never seen before starts its row.
  const int64_t fp = storeMetadata();
  storeRaw("fresh", kTen + 100, fp);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  // A name without an aggregates row has no previous time.
  EXPECT_FALSE(queued().back().events(0).has_previous_timestamp());
  EXPECT_EQ(aggregates("fresh")->lifetimeCount(), 1);
  // New names beside a known one in one bundle: each new name starts its row, the known one goes on.
  storeRaw("new_a", kTen + 200, fp);
  storeRaw("name_1", kTen + 200.25, fp);
  storeRaw("new_b", kTen + 200.5, fp);
  storeRaw("new_a", kTen + 200.75, fp);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto events = queued().back().events();
  ASSERT_EQ(events.size(), 4);
  EXPECT_FALSE(events[0].has_previous_timestamp());
  // name_1 last fired in the 40-name round at kTen + 40 + 0.5, which becomes its previous time
  // here.
  EXPECT_EQ(events[1].previous_timestamp(), static_cast<int64_t>((kTen + 40 + 0.5) * 1000));
  EXPECT_FALSE(events[2].has_previous_timestamp());
  // The second new_a takes the first new_a's time, kTen + 200, from the row this same bundle
  // started.
  EXPECT_EQ(events[3].previous_timestamp(), static_cast<int64_t>((kTen + 200) * 1000));
  EXPECT_EQ(aggregates("new_a")->lifetimeCount(), 2);
  EXPECT_EQ(aggregates("new_b")->lifetimeCount(), 1);
  EXPECT_EQ(aggregates("name_1")->lifetimeCount(), 7);
  EXPECT_EQ(aggregates("name_1")->lastFireTimestamp(), kTen + 200.25);
}

TEST_F(BundlingTest, RejectedEventsAreDeletedAndTheBundlingGoesOnWithTheDataAfterThem) {
  // "blocked" is blocklisted, and the redundant-engagement setting lets the "_e" carrying "_fr" be
  // dropped, so the first fingerprint's run has nothing left to send.
  configure({{"measurement.collection.redundant_engagement_removal_enabled", "1"}}, [](apmpb::MeasurementConfig& c) {
    auto* blocked = c.add_event_config();
    blocked->set_name("blocked");
    blocked->set_blocklisted(true);
  });
  const int64_t fp = storeMetadata();
  storeRaw("blocked", kTen, fp);
  storeRaw("_e", kTen + 1, fp, {{"_fr", Object::integer(1)}, {"_et", Object::integer(5)}});
  // A second fingerprint keeps "kept" in a run of its own, so the first call handles only the
  // rejected run.
  const int64_t other = storeMetadata({{"_x", 1}});
  storeRaw("kept", kTen + 2, other);

  auto result = bundle();
  EXPECT_EQ(result.outcome, APMBundlingOutcome::kAllRejected);
  // Deleting the rejected events counts as progress, so an upload loop goes on to the next run.
  EXPECT_TRUE(result.madeProgress());
  EXPECT_TRUE(result.rawEventsRemain);
  EXPECT_EQ(count(kAPMBundleCodeRejectedAll), 1u);
  EXPECT_EQ(count(kAPMBundleCodeRejectedEvent), 1u);  // "_e" goes without a line
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(shell("SELECT group_concat(name) FROM raw_events;"), "kept\n");
  // The remaining metadata row is the one "kept" refers to; the rejected run's row went with its
  // events.
  EXPECT_EQ(tableCount("raw_events_metadata"), "1\n");
  // The same pass goes on with what is left.
  result = bundle();
  EXPECT_EQ(result.outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_FALSE(result.rawEventsRemain);
}

TEST_F(BundlingTest, AdImpressionsAreBundledUnderTheirInternalNameAndPassAnInternalBlockList) {
  // With internal names blocked, "ad_impression" still travels, renamed "_ai", while "_internal"
  // does not reach the bundle.
  configure({{"measurement.upload.blacklist_internal", "1"}});
  const int64_t fp = storeMetadata();
  storeRaw("ad_impression", kTen, fp, {{"value", Object::number(1.5)}, {"currency", Object("USD")}});
  storeRaw("_internal", kTen + 1, fp);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(names(bundles[0]), (std::vector<std::string>{"_ai"}));
}

TEST_F(BundlingTest, AnEventBundledUnderItsInternalNameIsACustomConversionByThatName) {
  // The configuration marks the internal name "_ai" a custom conversion: the public
  // "ad_impression" events are conversions once renamed; "signup", marked as none, stays none.
  configure({}, [](apmpb::MeasurementConfig& c) {
    auto* internal = c.add_event_config();
    internal->set_name("_ai");
    internal->set_custom_conversion(true);
    auto* shown = c.add_event_config();
    shown->set_name("signup");
    shown->set_custom_conversion(false);
  });
  const int64_t fp = storeMetadata();
  storeRaw("ad_impression", kTen, fp, {{"value", Object::number(1.5)}, {"currency", Object("USD")}});
  storeRaw("signup", kTen + 1, fp);
  storeRaw("ad_impression", kTen + 2, fp, {{"value", Object::number(2.5)}, {"currency", Object("USD")}});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(names(bundles[0]), (std::vector<std::string>{"_ai", "signup", "_ai"}));
  const auto& events = bundles[0].events();
  // The renamed events gain "_c" from the "_ai" config, while "signup", configured as no
  // conversion, gains none.
  EXPECT_NE(param(events[0], "_c"), nullptr);
  EXPECT_EQ(param(events[1], "_c"), nullptr);
  EXPECT_NE(param(events[2], "_c"), nullptr);
}

TEST_F(BundlingTest, ConversionsAndRealtimeAreLimitedAtBundling) {
  // Each daily limit is 1, so only the first custom conversion may count as a conversion and be
  // real-time.
  configure({{"measurement.upload.max_conversions_per_day", "1"}, {"measurement.upload.max_realtime_events_per_day", "1"}},
            [](apmpb::MeasurementConfig& c) {
              auto* custom = c.add_event_config();
              custom->set_name("signup");
              custom->set_custom_conversion(true);
            });
  const int64_t fp = storeMetadata();
  // Two custom conversions: the first is a conversion and real-time, the second neither; "_iap"
  // is never limited here.
  storeRaw("signup", kTen, fp);
  storeRaw("signup", kTen + 1, fp);
  storeRaw("_iap", kTen + 2, fp, {{"_c", Object::integer(1)}});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& events = bundles[0].events();
  ASSERT_EQ(events.size(), 3);
  EXPECT_NE(param(events[0], "_c"), nullptr);
  EXPECT_NE(param(events[0], "_r"), nullptr);
  // The second "signup" over the limit loses "_c" and carries an "_err" parameter instead, and the
  // too-many-conversions code is counted once.
  EXPECT_EQ(param(events[1], "_c"), nullptr);
  ASSERT_NE(param(events[1], "_err"), nullptr);
  EXPECT_EQ(param(events[1], "_err")->int_value(), 10);
  EXPECT_EQ(count(kAPMBundleCodeTooManyConversions), 1u);
  // "_iap" keeps its "_c" and gains "_r" even though both daily limits are already used.
  EXPECT_NE(param(events[2], "_c"), nullptr);
  EXPECT_NE(param(events[2], "_r"), nullptr);
  // "validated" from the receipt check; no sandbox receipt here.
  ASSERT_NE(param(events[2], "validated"), nullptr);
  EXPECT_EQ(param(events[2], "validated")->int_value(), 0);
  EXPECT_EQ(param(events[2], "sandbox"), nullptr);
  // The one queued row is flagged real-time.
  EXPECT_EQ(realtimeColumn(), "1\n");
  // Both daily counters read 1: only the first "signup" was counted, and "_iap" added to neither.
  EXPECT_EQ(shell("SELECT daily_conversions_count || ' ' || daily_real_time_conversion_events_count FROM app_metadata;"),
            "1 1\n");
}

// "purchase" is the first purchase and is marked "new", the "_iap" after it "returning";
// "level_up" is no purchase and carries no "_ct".
TEST_F(BundlingTest, PurchasesCarryTheCustomerType) {
  const int64_t fp = storeMetadata();
  storeRaw("purchase", kTen, fp);
  storeRaw("_iap", kTen + 1, fp);
  storeRaw("level_up", kTen + 2, fp);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto events = queued()[0].events();
  ASSERT_NE(param(events[0], "_ct"), nullptr);
  EXPECT_EQ(param(events[0], "_ct")->string_value(), "new");
  EXPECT_EQ(param(events[1], "_ct")->string_value(), "returning");
  EXPECT_EQ(param(events[2], "_ct"), nullptr);
}

TEST_F(BundlingTest, SamplingKeepsDrawnEventsAndTheFirstOfADayAndRemembersItsState) {
  // Sampling is on and "tick" has a rate of 10; "other" has no config and is never sampled.
  configure({{"measurement.event_sampling_enabled", "1"}}, [](apmpb::MeasurementConfig& c) {
    auto* sampled = c.add_event_config();
    sampled->set_name("tick");
    sampled->set_sampling_rate(10);
  });
  const int64_t fp = storeMetadata();
  // First of the day: not drawn, exempt. Then drawn (0), not drawn (3, with a complex ID), drawn.
  storeRaw("tick", kTen, fp);
  storeRaw("tick", kTen + 1, fp);
  storeRaw("tick", kTen + 2, fp, {{"_eid", Object::integer(77)}});
  storeRaw("other", kTen + 3, fp);
  storeRaw("tick", kTen + 4, fp);
  // The scripted values are the random draws the sampler makes during this bundling, in order.
  platform::Random::shared().script({5, 0, 3, 10});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& events = bundles[0].events();
  // Of the four "tick" events, the one at kTen + 2 carrying "_eid" is sampled out; the three kept
  // ticks and "other" go into the bundle.
  ASSERT_EQ(names(bundles[0]), (std::vector<std::string>{"tick", "tick", "other", "tick"}));
  EXPECT_EQ(param(events[0], "_sr")->int_value(), 10);
  EXPECT_EQ(param(events[0], "_efs")->int_value(), 1);
  EXPECT_EQ(param(events[1], "_sr")->int_value(), 10);
  // Only the first tick of the day is marked "_efs"; later kept ticks carry the rate alone.
  EXPECT_EQ(param(events[1], "_efs"), nullptr);
  EXPECT_EQ(param(events[2], "_sr"), nullptr);
  EXPECT_EQ(param(events[3], "_sr")->int_value(), 10);
  // The events' count is the bundle index (the sampled-out one is not counted).
  EXPECT_EQ(bundles[0].bundle_index(), 4);
  // The row remembers the latest sampling state: the rate, the sampling day, the last bundled tick
  // at kTen + 4 and the exemption flag.
  const auto row = aggregates("tick");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lifetimeCount(), 4);
  EXPECT_EQ(row->lastSamplingRate(), 10);
  EXPECT_EQ(row->lastBundledDay(), APMSamplingDay(kTen, 0));
  EXPECT_EQ(row->lastBundledTimestamp(), kTen + 4);
  EXPECT_TRUE(row->lastExemptFromSampling());
  EXPECT_FALSE(row->lastSampledComplexEventID());  // cleared by the last drawn event

  // A bundle whose events are all sampled out is dropped with its raw events.
  storeRaw("tick", kTen + 10, fp);
  platform::Random::shared().script({1});
  const auto result = bundle();
  // A bundle whose every event is sampled out stores nothing, but still consumes its raw events
  // and counts as progress.
  EXPECT_EQ(result.outcome, APMBundlingOutcome::kAllSampledOut);
  EXPECT_TRUE(result.madeProgress());
  EXPECT_EQ(count(kAPMBundleCodeAllSampledOut), 1u);
  // The queue still holds only the first bundle.
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(tableCount("raw_events"), "0\n");

  // Debug mode samples nothing.
  APMMeasurement::monitor()->setDebugModeEnabled(true);
  storeRaw("tick", kTen + 20, fp);
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  APMMeasurement::monitor()->setDebugModeEnabled(false);
  EXPECT_EQ(param(queued().back().events(0), "_sr"), nullptr);
}

// Events whose stored bytes are in the form this engine writes go into the bundle as stored; the
// bundle must not tell them from events stored in any other form, and whatever bundling changes
// (conversion and real-time flags, sampling parameters) must still reach them.
TEST_F(BundlingTest, StoredEventsBundleAlikeWhateverTheFormOfTheirBytesAndCarryWhatBundlingAdds) {
  // Both a sampled name and a custom conversion are configured, so sampling and conversion
  // parameters are both added to stored events.
  configure({{"measurement.event_sampling_enabled", "1"}}, [](apmpb::MeasurementConfig& c) {
    auto* sampled = c.add_event_config();
    sampled->set_name("tick");
    sampled->set_sampling_rate(10);
    auto* custom = c.add_event_config();
    custom->set_name("signup");
    custom->set_custom_conversion(true);
  });
  const int64_t fp = storeMetadata();
  // One string, a negative integer, a double and an array holding one nested item, so every value
  // kind is compared.
  const Dictionary parameters{
      {"hero", APMValue::initWithString("ada")->object()},
      {"score", APMValue::initWithInt64(-5)->object()},
      {"share", APMValue::initWithDouble(0.5)->object()},
      {"items", APMValue::initWithArray(platform::Array{Object(Dictionary{
                                            {"item_id", APMValue::initWithString("sku")->object()},
                                            {"quantity", APMValue::initWithInt64(2)->object()}})})
                    ->object()},
  };
  // "a" as the engine stores it; "b" with the same parameters in another order, as libprotobuf
  // writes them.
  storeRaw("a", kTen, fp, parameters);
  // The same parameters as "a", written by libprotobuf in another order, with the nested item's
  // fields reversed and the origin "_o" last.
  apmpb::Event other;
  auto add = [&](const std::string& name) {
    auto* p = other.add_params();
    p->set_name(name);
    return p;
  };
  add("share")->set_double_value(0.5);
  add("score")->set_int_value(-5);
  auto* item = add("items")->add_param_value();
  auto* quantity = item->add_param_value();
  quantity->set_name("quantity");
  quantity->set_int_value(2);
  auto* id = item->add_param_value();
  id->set_name("item_id");
  id->set_string_value("sku");
  add("hero")->set_string_value("ada");
  add("_o")->set_string_value("app");
  // The bytes carry a timestamp of 1, yet the bundle gives "b" the same time as "a", so the time
  // comes from the row's timestamp column, not from the stored bytes.
  other.set_timestamp(1);
  const std::string otherBytes = other.SerializeAsString();
  onWorker([&] {
    // Inserted with plain SQL, so the data column holds libprotobuf's bytes rather than the
    // engine's; the metadata row for fp already exists from storing "a".
    ASSERT_TRUE(engine_->database()->sqliteStore()->executeSQL(
        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, ?, 0)",
        {Object("b"), Object::number(kTen), Object::integer(fp),
         Object::data(platform::Data(otherBytes.begin(), otherBytes.end()))},
        nullptr));
  });
  // A custom conversion gains its flags; a sampled event that already has "_sr" keeps it and
  // gains "_efs" as the first of its day.
  storeRaw("signup", kTen + 1, fp, parameters);
  storeRaw("tick", kTen + 2, fp, {{"_sr", APMValue::initWithInt64(3)->object()}});
  // One scripted draw for the one sampled tick.
  platform::Random::shared().script({5});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& events = bundles[0].events();
  ASSERT_EQ(names(bundles[0]), (std::vector<std::string>{"a", "b", "signup", "tick"}));
  // Five parameters each: the four given plus the origin "_o".
  ASSERT_EQ(events[0].params_size(), 5);
  ASSERT_EQ(events[1].params_size(), 5);
  // Parameter by parameter the two events serialize alike, so the bundle puts "b"'s parameters in
  // the same order as "a"'s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[0].params(i).SerializeAsString(), events[1].params(i).SerializeAsString()) << i;
  }
  EXPECT_EQ(events[0].params(1).name(), "hero");
  // In the bundled nested item "quantity" comes second, whatever the order it was stored in.
  EXPECT_EQ(events[0].params(2).param_value(0).param_value(1).name(), "quantity");
  EXPECT_EQ(events[0].timestamp(), events[1].timestamp());
  // "b" has no previous time, since no event named "b" fired before it.
  EXPECT_FALSE(events[1].has_previous_timestamp());
  ASSERT_NE(param(events[2], "_c"), nullptr);
  EXPECT_EQ(param(events[2], "_c")->int_value(), 1);
  ASSERT_NE(param(events[2], "_r"), nullptr);
  EXPECT_EQ(param(events[2], "hero")->string_value(), "ada");
  EXPECT_EQ(realtimeColumn(), "1\n");
  EXPECT_EQ(param(events[3], "_sr")->int_value(), 3);
  ASSERT_NE(param(events[3], "_efs"), nullptr);
  EXPECT_EQ(param(events[3], "_efs")->int_value(), 1);
  // The added "_efs" is the tick's last parameter, after the "_sr" of 3 it already had.
  EXPECT_EQ(events[3].params(events[3].params_size() - 1).name(), "_efs");
  EXPECT_EQ(count(23156), 1u);
}

TEST_F(BundlingTest, EngagementAddsUpAcrossBundlesAndASessionStartResetsTheSessionsShare) {
  // The metadata carries "_se" of 400.
  const int64_t fp = storeMetadata({{"_se", 400}});
  storeRaw("_e", kTen, fp, {{"_et", Object::integer(1000)}});
  // The "_e" with "_fr" adds nothing to engagement, so only 1000 counts.
  storeRaw("_e", kTen + 1, fp, {{"_et", Object::integer(7)}, {"_fr", Object::integer(1)}});  // not counted
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_EQ(property("_lte"), 1000);
  // The stored "_se" ends at 1000, so the 400 in the metadata is not added to it.
  EXPECT_EQ(property("_se"), 1000);
  storeRaw("_s", kTen + kHour, fp);
  // After the session start "_s", "_se" restarts at 2500 while "_lte" grows to 1000 + 2500 = 3500.
  storeRaw("_e", kTen + kHour + 1, fp, {{"_et", Object::integer(2500)}});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_EQ(property("_lte"), 3500);
  EXPECT_EQ(property("_se"), 2500);
  const auto bundles = queued();
  EXPECT_EQ(attribute(bundles[0], "_se")->int_value(), 1000);
  EXPECT_EQ(attribute(bundles[1], "_lte")->int_value(), 3500);
  EXPECT_EQ(attribute(bundles[1], "_se")->int_value(), 2500);
}

// An audience evaluator that hands out results and can be told to fail.
class FakeAudience : public APMBundleAudience {
 public:
  bool clearEvaluationResultsForSessionScopedFilters() override {
    ++cleared;
    return true;
  }
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates&, APMAudienceTimestampsCache*) override {
    events.push_back(event.name());
    return !failEvents;
  }
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property, APMAudienceTimestampsCache*,
                                          std::optional<double>) override {
    properties.push_back(NANOGetString(property, APMPBUserAttribute::kName).value_or(""));
    return !failProperties;
  }
  // Always hands out one result, with audience ID 9 and new-audience set, even when it reports
  // failure.
  bool resultsForBundling(std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>* results) override {
    auto result = std::make_shared<APMPBAudienceLeafFilterResult>();
    NANOSetInt32(result, APMPBAudienceLeafFilterResult::kAudienceId, 9);
    NANOSetBool(result, APMPBAudienceLeafFilterResult::kNewAudience, true);
    *results = {result};
    return !failResults;
  }
  int cleared = 0;
  std::vector<std::string> events, properties;
  bool failEvents = false, failProperties = false, failResults = false;
};

TEST_F(BundlingTest, AudienceResultsTravelUnlessAnalyticsStorageIsDeniedAndTheAggregatesFollowTheConsent) {
  auto audience = std::make_shared<FakeAudience>();
  APMBundlingServices::setAudienceForTesting(audience);
  // With the stitching token on, a granted bundle carries the metadata's enhanced user ID.
  configure({{"measurement.session_stitching_token_enabled", "1"}});
  const int64_t granted = storeMetadata({{"_p", 1}});
  storeRaw("level_up", kTen, granted);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  EXPECT_EQ(audience->events, (std::vector<std::string>{"level_up"}));
  EXPECT_EQ(audience->properties, (std::vector<std::string>{"_p"}));
  auto bundles = queued();
  ASSERT_EQ(bundles[0].audience_evaluation_results_size(), 1);
  EXPECT_EQ(bundles[0].audience_evaluation_results(0).audience_id(), 9);
  EXPECT_EQ(bundles[0].enhanced_user_id(), "stitching-token");
  // After a stored bundle the persisted consent signals are those of its metadata.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals(), "G111");

  // Denied: no evaluation, no results, no token; the aggregates are set aside.
  APMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", Object("denied")}});
  // This metadata records analytics storage as denied, through its consent signals and its own
  // fingerprint.
  const int64_t denied = storeMetadata({{"_p", 1}}, [](Bundle& b) { NANOSetString(b, Bundle::kConsentSignals, "G110"); });
  storeRaw("level_up", kTen + 1, denied);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  // No new evaluation happened: the event list still holds only the first "level_up".
  EXPECT_EQ(audience->events.size(), 1u);
  bundles = queued();
  EXPECT_EQ(bundles[1].audience_evaluation_results_size(), 0);
  EXPECT_FALSE(bundles[1].has_enhanced_user_id());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals(), "G110");
  // The snapshot keeps the count from before the denial, 1, while the live row went on to 2.
  EXPECT_EQ(shell("SELECT lifetime_count FROM events_snapshot WHERE name = 'level_up';"), "1\n");
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 2);

  // Granted again: the aggregates of before the denial come back.
  APMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", Object("granted")}});
  storeRaw("level_up", kTen + 2, granted);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  // The snapshot's count of 1 comes back and this event adds 1, giving 2 again.
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 2);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals(), "G111");
}

TEST_F(BundlingTest, AFailedEvaluationRollsTheBundleBack) {
  auto audience = std::make_shared<FakeAudience>();
  APMBundlingServices::setAudienceForTesting(audience);
  // "_s" and "_e" are stored so the bundle runs the session and engagement steps beside the
  // audience evaluation.
  const int64_t fp = storeMetadata({{"_p", 1}});
  storeRaw("_s", kTen, fp);
  storeRaw("_e", kTen + 1, fp, {{"_et", Object::integer(10)}});
  const std::string before = dump();
  // Each of the three evaluator steps fails in turn, and the flag is reset before the next.
  for (bool* failure : {&audience->failEvents, &audience->failProperties, &audience->failResults}) {
    *failure = true;
    const auto result = bundle();
    *failure = false;
    EXPECT_EQ(result.outcome, APMBundlingOutcome::kFailed);
    EXPECT_TRUE(result.rawEventsRemain);
    // The database dump matches the one taken before the first attempt, and no consent signals
    // were persisted.
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals());
  }
  // With every flag cleared, the same raw events now bundle.
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
}

TEST_F(BundlingTest, RawEventsWhoseMetadataCannotBeReadAreDeletedAndDoNotBlockTheRest) {
  const int64_t broken = storeMetadata();
  const int64_t missing = 12345;
  // "kept" has its own fingerprint and so its own run, which the broken rows must not hold up.
  const int64_t good = storeMetadata({{"_g", 1}});
  storeRaw("lost", kTen, broken);
  storeRaw("lost", kTen + 1, broken);
  storeRaw("orphan", kTen + 2, missing);
  storeRaw("kept", kTen + 3, good);
  // The metadata row is overwritten with four bytes that do not parse as a bundle.
  shell("UPDATE raw_events_metadata SET metadata = x'ffffffff' WHERE metadata_fingerprint = " +
        std::to_string(broken) + ";");
  // Each call drops one run whose metadata cannot be read, the two "lost" events or the orphan,
  // and counts the unreadable-metadata code once per run.
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kUnreadableDropped);
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kUnreadableDropped);
  EXPECT_EQ(count(kAPMBundleCodeUnreadableMetadata), 2u);
  EXPECT_EQ(shell("SELECT group_concat(name) FROM raw_events;"), "kept\n");
  EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  // The broken row went with its events, and the good row with "kept".
  EXPECT_EQ(tableCount("raw_events_metadata"), "0\n");
}

TEST_F(BundlingTest, StateOutsideTheDatabaseFollowsTheCommit) {
  // The health sample period is 1000 ms, so the logged error is due once the clock has moved an
  // hour.
  configure({{"measurement.monitoring.sample_period_millis", "1000"}});
  // A monitored error an hour old is due for the health sample.
  APMLog(1, 99999, "Something failed");
  ASSERT_TRUE(runUntilIdle());
  clock().advance(kHour);
  // The metadata has no app ID, so the stored bundle takes the app's bundle identifier instead.
  const int64_t fp = storeMetadata({}, [](Bundle& b) { NANOClearField(b, Bundle::kAppId); });
  storeRaw("level_up", clock().now(), fp);
  const auto persisted = APMPersistedConfig::sharedInstance();
  onWorker([&] { engine_->setShouldUpdateNPAUserProperty(true); });

  // The bundle's insert fails: the health record stays, the consent signals it was compared with
  // are not kept, the personalised-ads request stays.
  {
    // The faults last for this scope only; the insert into the queue is made to fail.
    StatementFaults faults(engine_->database()->sqliteStore()->sqliteHandle());
    faults.failStatementsContaining("INTO queue");
    EXPECT_EQ(bundle().outcome, APMBundlingOutcome::kFailed);
    EXPECT_FALSE(faults.failed().empty());
  }
  EXPECT_EQ(count(kAPMBundleCodeInsertBundle), 1u);
  // After the failure, the health entry is still waiting, the last sample time is still 0 and the
  // personalised-ads request still stands.
  EXPECT_TRUE(APMMeasurement::monitor()->monitoringSampledData().hasEntry());
  EXPECT_EQ(persisted->lastMonitorDataSampledTimestamp(), 0);
  EXPECT_FALSE(persisted->previousBundledConsentSignals());
  bool requested = false;
  onWorker([&] { requested = engine_->shouldUpdateNPAUserProperty(); });
  EXPECT_TRUE(requested);

  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto b = queued()[0];
  // "population:key": the record of level-1 messages of this library version.
  const std::string sample = b.monitoring_data();
  const size_t colon = sample.find(':');
  ASSERT_NE(colon, std::string::npos) << sample;
  EXPECT_GE(std::stoll(sample.substr(0, colon)), 1) << sample;
  EXPECT_EQ(sample.substr(colon + 1, 3), "1E_") << sample;
  // config_version is the 42 set by configure.
  EXPECT_EQ(b.config_version(), 42);
  EXPECT_EQ(b.app_id(), platform::Bundle::main()->bundleIdentifier());
  // Only after the commit is the health entry taken, its sample time moved to now, the consent
  // signals kept and the personalised-ads request cleared.
  EXPECT_FALSE(APMMeasurement::monitor()->monitoringSampledData().hasEntry());
  EXPECT_EQ(persisted->lastMonitorDataSampledTimestamp(), clock().now());
  EXPECT_EQ(persisted->previousBundledConsentSignals(), "G111");
  onWorker([&] { requested = engine_->shouldUpdateNPAUserProperty(); });
  EXPECT_FALSE(requested);
}

// An upload pass's bundles commit together, and each later bundle of the pass sees what the
// earlier ones changed outside the database as it would after their own commits: the consent
// signals they were compared with, the health sample they took, the personalised-ads update.
TEST_F(BundlingTest, TheBundlesOfAnUploadPassCommitTogetherAndEachSeesWhatTheEarlierOnesChanged) {
  configure({{"measurement.monitoring.sample_period_millis", "1000"}});
  const auto persisted = APMPersistedConfig::sharedInstance();
  // Sets the metadata's consent signals to the denied form used in the audience test.
  auto denied = [](Bundle& b) { NANOSetString(b, Bundle::kConsentSignals, "G110"); };
  // Three runs of events apart: granted, denied, granted again.
  auto prepare = [&] {
    APMLog(1, 99999, "Something failed");
    ASSERT_TRUE(runUntilIdle());
    clock().advance(kHour);
    const double now = clock().now();
    storeRaw("level_up", now, storeMetadata({{"_a", 1}}));
    storeRaw("level_up", now + 1, storeMetadata({{"_b", 1}}, denied));
    storeRaw("level_up", now + 2, storeMetadata({{"_c", 1}}));
    onWorker([&] { engine_->setShouldUpdateNPAUserProperty(true); });
  };
  auto pass = [&] {
    bool failed = true;
    // Answers whether the pass failed; failed starts true so a worker call that never ran reads as
    // a failure.
    onWorker([&] { failed = engine_->bundleRawEventsForUploadPass(100); });
    return failed;
  };
  auto requested = [&] {
    bool value = false;
    onWorker([&] { value = engine_->shouldUpdateNPAUserProperty(); });
    return value;
  };
  sqlite3* db = engine_->database()->sqliteStore()->sqliteHandle();

  // The second bundle's step fails: it alone rolls back, the first commits with what follows its
  // commit, the third is left for a later pass.
  ASSERT_NO_FATAL_FAILURE(prepare());
  {
    StatementFaults faults(db);
    // The snapshot is taken only by the denied bundle, so the failure hits the second bundle
    // alone.
    faults.failStatementsContaining("events_snapshot");
    EXPECT_TRUE(pass());
    EXPECT_FALSE(faults.failed().empty());
  }
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_FALSE(queued()[0].monitoring_data().empty());
  EXPECT_EQ(persisted->previousBundledConsentSignals(), "G111");
  EXPECT_FALSE(APMMeasurement::monitor()->monitoringSampledData().hasEntry());
  EXPECT_FALSE(requested());
  // The second and third events remain, and the aggregates counted only the first bundle's event.
  EXPECT_EQ(tableCount("raw_events"), "2\n");
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 1);

  // The pass's one commit fails: nothing of it is stored, and nothing outside the database moves.
  shell("DELETE FROM raw_events; DELETE FROM queue; DELETE FROM events;");
  persisted->setPreviousBundledConsentSignals(std::nullopt);
  const double sampledBefore = persisted->lastMonitorDataSampledTimestamp();
  ASSERT_NO_FATAL_FAILURE(prepare());
  const std::string before = dump();
  {
    StatementFaults faults(db);
    // Every bundle's step succeeds, but the pass's single commit fails.
    faults.failStatementsContaining("END TRANSACTION");
    EXPECT_TRUE(pass());
    EXPECT_FALSE(faults.failed().empty());
  }
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(persisted->previousBundledConsentSignals());
  EXPECT_TRUE(APMMeasurement::monitor()->monitoringSampledData().hasEntry());
  // The health entry, sample time, consent signals and personalised-ads request are all as before
  // the pass.
  EXPECT_EQ(persisted->lastMonitorDataSampledTimestamp(), sampledBefore);
  EXPECT_TRUE(requested());

  // The whole pass: one commit; the health sample travels once; the denial's snapshot is taken by
  // the second bundle and restored by the third, as separate commits would have done.
  {
    StatementFaults faults(db);
    EXPECT_FALSE(pass());
    const auto statements = faults.statements();
    // The whole pass ends in exactly one commit.
    EXPECT_EQ(std::count(statements.begin(), statements.end(), "END TRANSACTION"), 1);
  }
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 3u);
  // The health sample goes only in the first bundle; the later ones see it already taken.
  EXPECT_FALSE(bundles[0].monitoring_data().empty());
  EXPECT_TRUE(bundles[1].monitoring_data().empty());
  EXPECT_TRUE(bundles[2].monitoring_data().empty());
  EXPECT_EQ(persisted->previousBundledConsentSignals(), "G111");
  EXPECT_FALSE(APMMeasurement::monitor()->monitoringSampledData().hasEntry());
  EXPECT_FALSE(requested());
  // Counted 1 before the denial, 2 during it; restored to 1 and counted by the third bundle.
  EXPECT_EQ(aggregates("level_up")->lifetimeCount(), 2);
  EXPECT_EQ(tableCount("raw_events"), "0\n");
}

// Every statement of one bundling pass made to fail in turn: the pass answers kFailed and the
// database and the persisted consent signals are as they were.
TEST_F(BundlingTest, AFailedStatementAnywhereInThePassLeavesEverythingAsItWas) {
  configure({{"measurement.event_sampling_enabled", "1"}}, [](apmpb::MeasurementConfig& c) {
    auto* sampled = c.add_event_config();
    sampled->set_name("tick");
    // A rate of 2 for "tick", so the sampling statements run during the pass.
    sampled->set_sampling_rate(2);
  });
  const int64_t fp = storeMetadata({{"_p", 1}});
  // A first bundle takes the day's stale-data sweep, so every later pass runs the same statements.
  storeRaw("warm_up", kTen - 10, fp);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  storeRaw("_s", kTen, fp);
  // The tick is stored real-time, so the real-time steps run too.
  storeRaw("tick", kTen + 1, fp, {}, true);
  storeRaw("_e", kTen + 2, fp, {{"_et", Object::integer(10)}});
  sqlite3* db = engine_->database()->sqliteStore()->sqliteHandle();
  const std::string snapshot = env().path("snapshot.sql");
  // VACUUM INTO writes a copy of the whole database to the snapshot file.
  onWorker([&] { ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + snapshot + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK); });
  auto restore = [&] {
    // Rewrites the six tables from the attached snapshot in one transaction, putting the database
    // back before each attempt.
    std::string sql = "ATTACH '" + snapshot + "' AS snap; BEGIN;";
    for (const char* table : {"app_metadata", "raw_events_metadata", "raw_events", "events", "user_attributes", "queue"}) {
      sql += std::string("DELETE FROM main.") + table + "; INSERT INTO main." + table + " SELECT * FROM snap." + table + ";";
    }
    sql += "COMMIT; DETACH snap;";
    onWorker([&] { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); });
  };
  // The baseline dump is taken after a restore, so it shows the same state every later restore
  // gives.
  restore();
  const std::string before = dump();
  StatementFaults faults(db);
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const std::vector<std::string> statements = faults.statements();
  // The recording starts at the transaction's BEGIN; the loop starts at 1, so BEGIN itself is
  // never made to fail.
  ASSERT_EQ(statements.front(), "BEGIN EXCLUSIVE TRANSACTION");
  size_t failedPasses = 0;
  for (size_t index = 1; index < statements.size(); ++index) {
    // Only statements inside the bundle's transaction are failed; the loop stops at its END
    // TRANSACTION.
    if (statements[index] == "END TRANSACTION") break;
    SCOPED_TRACE("statement " + std::to_string(index) + ": " + statements[index]);
    restore();
    // Clears the persisted signals, so a stale value cannot hide a failed pass that wrote them.
    APMPersistedConfig::sharedInstance()->setPreviousBundledConsentSignals(std::nullopt);
    ASSERT_EQ(dump(), before);
    faults.reset();
    faults.failStatementAt(index);
    const auto result = bundle();
    const std::string failed = faults.failed();
    faults.reset();
    // If the injected fault never fired, that statement was not reached this time and the attempt
    // is not checked.
    if (failed.empty()) continue;
    ++failedPasses;
    EXPECT_EQ(result.outcome, APMBundlingOutcome::kFailed);
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals());
  }
  // More than ten statements were made to fail and each was checked.
  EXPECT_GT(failedPasses, 10u);
}

// The receipt on the device decides "validated" of purchases that do not carry it yet.
TEST_F(BundlingTest, PurchasesAreValidatedByTheReceiptOnTheDevice) {
  const std::string vendor = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  // The device's vendor ID must match the receipt's, which is set from the same string below.
  platform::UIDevice::currentDevice()->setIdentifierForVendor(vendor);
  vlx::test::TestReceipt receipt;
  receipt.vendorID = *APMUUIDBytes(vendor);
  APMInAppPurchaseItem item;
  item.productID = "coins";
  receipt.items = {item};
  const std::string folder = env().bundleDirectory() + "/StoreKit";
  ASSERT_TRUE(platform::FileSystem::current().createDirectories(folder, nullptr));
  // The signed receipt is written as the app's StoreKit receipt, listing one item, "coins".
  ASSERT_TRUE(platform::FileSystem::current().writeFile(folder + "/receipt",
                                                        vlx::test::signedReceipt(receipt.payload()), true, nullptr));
  const int64_t fp = storeMetadata();
  storeRaw("_iap", kTen, fp);
  storeRaw("_iap", kTen + 1, fp, {{"validated", Object::integer(0)}});
  ASSERT_EQ(bundle().outcome, APMBundlingOutcome::kBundleStored);
  const auto bundles = queued();
  ASSERT_EQ(bundles.size(), 1u);
  const auto& events = bundles[0].events();
  ASSERT_EQ(events.size(), 2);
  ASSERT_NE(param(events[0], "validated"), nullptr);
  // The "_iap" without "validated" gets 1 from the receipt on the device.
  EXPECT_EQ(param(events[0], "validated")->int_value(), 1);
  EXPECT_EQ(param(events[1], "validated")->int_value(), 0);  // set when logged: kept
}

}  // namespace
