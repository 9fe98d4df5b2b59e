// Taking in configurations: a realistic one written with libprotobuf reaches every getter; the
// store decides whether it applies; a broken program, no program and a reset turn event editing
// off; private-set-membership numbers are range-checked; getters on other threads never see a
// mixture or write stale values into a fresh configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigExperiments.h"
#include "measurement/config/APMRemoteConfigTestSupport_test.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/script/APMPEventEditing.h"
#include "measurement/script/APMPScriptTestSupport.h"
#include "google/protobuf/unknown_field_set.h"
#include "tests/support/platform_fixture.h"

namespace {

using namespace remote_config_test;
using platform::Dictionary;
using platform::Object;
using script_test::Call;
using script_test::Const;
using script_test::E;
using script_test::Fn;
using script_test::Get;
using script_test::MapOf;
using script_test::N;
using script_test::Require;
using script_test::Ret;
using script_test::S;
using script_test::Str;
using script_test::Var;

// reg(0, e => { body }, {type: "edit", priority: 1})
E EditCallback(std::vector<E> body) {
  // The callback takes its event as the parameter "e"; SetParam calls into that name, so both must
  // change together. "reg" must also match the constant the program binds to the registration
  // module.
  return S("reg", {N(0), Fn("", {"e"}, std::move(body)), MapOf({{"type", Str("edit")}, {"priority", N(1)}})});
}
// Each call writes one named parameter on the output event that the test later reads back through
// parameterForName.
E SetParam(const std::string& name, E value) { return Call(Var("e"), "setParamValue", {Str(name), std::move(value)}); }

// A program that copies what its three host modules answer into the edited event's parameters
// and logs one line.
apmpb::Program ModulesProgram() {
  // Binding "reg" is required because EditCallback calls the registration module by that name. The
  // "rc" lookups give one key the realistic configuration carries and one it lacks, so both the
  // stored text and the fallback are exercised.
  return script_test::ProgramOf({
      Const("reg", Require("internal.registerCallback")),
      Const("rc", Require("internal.remoteConfig")),
      Const("md", Require("internal.appMetadata")),
      Const("logger", Require("internal.logger")),
      EditCallback({
          SetParam("interval", Call(Var("rc"), "getValue", {Str("measurement.upload.interval"), Str("none")})),
          SetParam("missing", Call(Var("rc"), "getValue", {Str("measurement.nothing"), Str("fallback")})),
          SetParam("platform", Get(S("md"), Str("platform"))),
          SetParam("package", Get(S("md"), Str("package_name"))),
          SetParam("version", Get(S("md"), Str("kvq_version"))),
          SetParam("app_version", Get(S("md"), Str("app_version"))),
          Call(Var("logger"), "log", {Str("edited")}),
          Ret(N(0)),
      }),
  });
}

// A program that fails to load: its last top-level value is a return.
apmpb::Program BrokenProgram() { return script_test::ProgramOf({Ret(N(1))}); }

// Codes outside the enums (which libprotobuf refuses to set) go on the wire as unknown fields of
// the same tags, as a newer server would send them.
void AddConsentDefault(google::protobuf::RepeatedPtrField<apmpb::ConsentDefaultEntry>* list, int type, int value) {
  // Each call adds one entry, so the order of calls is the order of defaults in the message.
  auto* entry = list->Add();
  // libprotobuf cannot set an enum field to a code the enum lacks, so an out-of-range type takes
  // the unknown-field branch instead.
  if (apmpb::ConsentType_IsValid(type)) {
    entry->set_consent_type(static_cast<apmpb::ConsentType>(type));
  } else {
    // Tag 1 carries the type and tag 2 the value, the same tags the set_ calls in the other
    // branches fill.
    entry->mutable_unknown_fields()->AddVarint(1, type);
  }
  if (apmpb::ConsentValue_IsValid(value)) {
    entry->set_consent_value(static_cast<apmpb::ConsentValue>(value));
  } else {
    entry->mutable_unknown_fields()->AddVarint(2, value);
  }
}

// What a server sends: settings (one repeated key, two broken entries), per-event configs under
// public and internal names, a program, data controls, every consent part, set-membership and
// server-side tagging settings.
apmpb::MeasurementConfig RealisticConfig() {
  // The first upload interval, 600000, is overwritten by 900000, which reads back as 900 seconds.
  // The settings email prefix of 12 never shows, because the set-membership message sets 16.
  apmpb::MeasurementConfig config = SettingsConfig({
      {"measurement.upload.interval", "600000"},
      {"measurement.upload.interval", "900000"},  // the later one wins
      {"measurement.upload.max_events_per_day", "900"},
      {"measurement.upload.blacklist_public", "1"},
      {"measurement.psm_prefix_email", "12"},  // replaced by the set-membership message
  });
  // A name without a value and a value without a name each log 29019 once, which gives the count
  // of 2 checked later.
  config.add_settings()->set_name("measurement.no_value");
  config.add_settings()->set_value("no key");
  // Larger than 32 bits, so the getter and the log context must keep a 64-bit version.
  config.set_version(1700000000123);
  config.set_field_3(7);
  // Returns the new entry so each line can set one field on it.
  auto addEvent = [&](const char* name) {
    auto* event = config.add_event_config();
    event->set_name(name);
    return event;
  };
  addEvent("purchase")->set_custom_conversion(true);
  // rbegin is the entry just added, "purchase", so it gets custom conversion and a sampling rate
  // of 10.
  config.mutable_event_config()->rbegin()->set_sampling_rate(10);
  addEvent("screen_view")->set_blocklisted(true);
  // 65535 is the highest rate kept as sent; see SamplingRatesOutsideTwoTo65535ReadOne.
  addEvent("_s")->set_sampling_rate(65535);
  addEvent("my_event")->set_blocklisted(false);
  // The empty name is what produces the single 29013 log entry.
  addEvent("")->set_blocklisted(true);  // dropped
  *config.add_dynamic_event_editing() = ModulesProgram();
  config.add_data_controls()->set_name("app_instance_id");
  // Only the two named controls reach dataControls, in the order they were sent.
  config.add_data_controls();  // no name: skipped
  config.add_data_controls()->set_name("user_id");
  config.set_upload_subdomain("eu");
  auto* consent = config.mutable_consent_config();
  AddConsentDefault(consent->mutable_defaults(), 1, 2);
  AddConsentDefault(consent->mutable_defaults(), 2, 1);
  // Type 7 is outside the enum; the getter files its value, 1, as "granted" under the empty key.
  AddConsentDefault(consent->mutable_defaults(), 7, 1);  // an unknown type: stored under ""
  // Type 3 reads back as "ad_user_data", and value 9 reads back as an empty string.
  AddConsentDefault(consent->mutable_defaults(), 3, 9);  // an unknown value: stored as ""
  auto* delegation = consent->add_delegations();
  delegation->set_consent_type(apmpb::CONSENT_TYPE_AD_USER_DATA);
  delegation->set_delegated_to_type(apmpb::CONSENT_TYPE_AD_STORAGE);
  consent->add_core_platform_services()->set_name("svc_b");
  consent->add_core_platform_services()->set_name("svc_a");
  consent->add_core_platform_services();  // no name: skipped
  consent->set_dma_region(false);
  // Enforced defaults come back through regionalDefaults: type 4 with value 2 reads as
  // ad_personalization "denied".
  AddConsentDefault(consent->mutable_enforced_defaults(), 4, 2);
  auto* psm = config.mutable_psm_setting();
  psm->set_prefix_email(16);
  psm->set_signin_delay(30);
  auto* sqtr = config.mutable_sqtr_setting();
  sqtr->set_upload_url("https://tagging.example.com/upload");
  sqtr->set_server_info("srv-1");
  sqtr->set_rollout_percentage(100);
  return config;
}

// Experiments stub: it has no flags, its snapshot activation always succeeds, and it reports two
// fixed IDs.
class ExperimentIDs : public APMRemoteConfigExperiments {
 public:
  std::optional<Object> valueForFlag(const std::string&) override { return std::nullopt; }
  bool activateLatestSnapshot(platform::Error*) override { return true; }
  void reset() override {}
  // 4000000000 is above 2147483647, so the list only compares equal if the IDs stay unsigned
  // 32-bit all the way through.
  std::vector<uint32_t> experimentIDs() override { return {7, 4000000000u}; }
};

// capture_ is declared before database_ and config_, so it is built before the constructor body
// makes config_.
class APMRemoteConfigParsingTest : public vlx::test::PlatformTest {
 protected:
  APMRemoteConfigParsingTest() { config_ = makeConfig(); }

  // Each call builds a new object over the same shared database_. That lets a test act as a
  // relaunch that reads back what an earlier update stored.
  std::shared_ptr<APMRemoteConfig> makeConfig(std::shared_ptr<APMRemoteConfigExperiments> experiments = nullptr) {
    return APMRemoteConfig::initWithAppID(kAppID, database_, std::move(experiments));
  }
  // Goes through updateMeasurementConfig, so the configuration is stored before it applies; see
  // AConfigurationIsAppliedOnlyWhenItWasStored.
  bool update(const apmpb::MeasurementConfig& config) { return config_->updateMeasurementConfig(Decode(config)); }

  APMMonitorCapture capture_;
  std::shared_ptr<FakeDatabase> database_ = std::make_shared<FakeDatabase>();
  std::shared_ptr<APMRemoteConfig> config_;
};

TEST_F(APMRemoteConfigParsingTest, ARealisticConfigurationReachesEveryGetter) {
  ASSERT_TRUE(update(RealisticConfig()));
  // A single store for the whole update, whatever the number of entries.
  EXPECT_EQ(database_->storeCalls, 1);

  EXPECT_EQ(config_->version(), 1700000000123);
  // The setting is sent in milliseconds and read in seconds: 900000 / 1000 = 900.
  EXPECT_EQ(config_->uploadingInterval(), 900);
  EXPECT_EQ(config_->maxEventsPerDay(), 900);
  EXPECT_TRUE(config_->blocklistPublic());
  EXPECT_EQ(config_->uploadSubdomain(), "eu");
  // The unnamed control in between is skipped, and order is kept.
  EXPECT_EQ(config_->dataControls(), (std::vector<std::string>{"app_instance_id", "user_id"}));
  // Type 1 with value 2 gives "denied", and type 2 with value 1 gives "granted"; the two unknown
  // codes land as traced above.
  EXPECT_EQ(config_->consentDefaults(),
            (Dictionary{{"ad_storage", Object("denied")},
                        {"analytics_storage", Object("granted")},
                        {"ad_user_data", Object("")},
                        {"", Object("granted")}}));
  EXPECT_EQ(config_->consentDelegations(), (Dictionary{{"ad_user_data", Object("ad_storage")}}));
  EXPECT_EQ(config_->regionalDefaults(), (Dictionary{{"ad_personalization", Object("denied")}}));
  // A std::set, so the services compare sorted: "svc_a" comes before "svc_b" even though it was
  // sent second.
  EXPECT_EQ(config_->corePlatformServices(), (std::set<std::string>{"svc_a", "svc_b"}));
  // dma_region was sent as false; without a consent part the default reads true.
  EXPECT_FALSE(config_->isDMARegion());
  // The set-membership message replaces the settings entry; an absent field leaves the default.
  EXPECT_EQ(config_->hashPrefixBitLengthEmail(), 16);
  // The phone prefix was not sent, so it keeps its default of 11.
  EXPECT_EQ(config_->hashPrefixBitLengthPhone(), 11);
  EXPECT_EQ(config_->maxSignInDelayInDays(), 30);
  // Only server_info becomes a header; the URL and rollout percentage do not show up in it.
  EXPECT_EQ(config_->SQTRUploadHTTPHeaders(), (Dictionary{{"x-sqtr-server-info", Object("srv-1")}}));
  EXPECT_NE(config_->eventEditing(), nullptr);

  // Per-event configs: a public name is kept under its internal name.
  struct EventCase {
    const char* asked;
    bool found;
    bool blocklisted;
    bool customConversion;
    bool hasSamplingRate;
    int32_t samplingRate;
  };
  // The fields run in the same order as the getters checked in the loop below. A rate of 1 with
  // hasSamplingRate false is the answer for an event that sent no rate.
  const EventCase events[] = {
      {"_vs", true, true, false, false, 1},         // "screen_view"
      {"screen_view", false, true, false, false, 1},  // public name, global switch on
      {"purchase", true, true, true, true, 10},     // not in the name table: kept as it is
      {"_s", true, false, false, true, 65535},
      {"my_event", true, true, false, false, 1},    // "not block-listed" does not beat the switch
      {"_unknown", false, false, false, false, 1},  // internal switch off
  };
  // Every getter is asked for every name, so a name that eventConfigWithName cannot find still
  // gets its blocklist answer from the public-name switch.
  for (const EventCase& c : events) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(config_->eventConfigWithName(c.asked).has_value(), c.found);
    EXPECT_EQ(config_->isEventBlocklisted(c.asked), c.blocklisted);
    EXPECT_EQ(config_->isEventCustomConversion(c.asked), c.customConversion);
    EXPECT_EQ(config_->eventHasSamplingRate(c.asked), c.hasSamplingRate);
    EXPECT_EQ(config_->samplingRateForEvent(c.asked), c.samplingRate);
  }
  // The entry found under "_vs" keeps the public name it was sent with.
  EXPECT_EQ(config_->eventConfigWithName("_vs")->name, "screen_view");

  struct Logged {
    int64_t code;
    int64_t level;
    size_t count;
    const char* message;
  };
  // Codes, levels, counts and exact messages, all checked against the first entry for each code.
  const Logged logged[] = {
      {29019, 5, 2, "Cannot cache empty configuration value"},
      {29013, 5, 1, "Cannot cache event configuration with an empty configuration name"},
      {29014, 7, 1, "Successfully parsed a configuration. Version"},
      {29027, 7, 1, "Loading Event Modification and Creation programs"},
  };
  for (const Logged& l : logged) {
    SCOPED_TRACE(l.code);
    const auto entries = capture_.entriesWithCode(l.code);
    ASSERT_EQ(entries.size(), l.count);
    EXPECT_EQ(entries[0].level, l.level);
    EXPECT_EQ(entries[0].message, l.message);
  }
  // The parse log carries the full 64-bit version as its only context.
  EXPECT_EQ(capture_.entriesWithCode(29014)[0].contexts, (platform::Array{Object::integer(1700000000123)}));
  // The context is the number of programs sent, here 1; with two programs it reads 2.
  EXPECT_EQ(capture_.entriesWithCode(29027)[0].contexts, (platform::Array{Object::integer(1)}));

  capture_.clear();
  // An empty name answers nothing and logs 29006. The capture is cleared first so the count is not
  // mixed with logs from the update.
  EXPECT_EQ(config_->eventConfigWithName(""), std::nullopt);
  ASSERT_EQ(capture_.entriesWithCode(29006).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(29006)[0].message, "Cannot find event config with empty event name");
}

TEST_F(APMRemoteConfigParsingTest, WithoutAConfigurationEveryPartHasItsDefault) {
  // -1 is the version when none was applied.
  EXPECT_EQ(config_->version(), -1);
  EXPECT_EQ(config_->uploadSubdomain(), std::nullopt);
  EXPECT_TRUE(config_->dataControls().empty());
  EXPECT_TRUE(config_->consentDefaults().empty());
  EXPECT_TRUE(config_->corePlatformServices().empty());
  // Without any consent part, the device counts as inside the region.
  EXPECT_TRUE(config_->isDMARegion());
  EXPECT_EQ(config_->eventEditing(), nullptr);
  EXPECT_FALSE(config_->isEventBlocklisted("purchase"));
  EXPECT_EQ(config_->samplingRateForEvent("purchase"), 1);
  EXPECT_TRUE(config_->experimentIDs().empty());
  // An experiments object passed at creation supplies the IDs; without one the list is empty.
  EXPECT_EQ(makeConfig(std::make_shared<ExperimentIDs>())->experimentIDs(), (std::vector<uint32_t>{7, 4000000000u}));

  // A configuration without a version reads -1.
  ASSERT_TRUE(update(SettingsConfig()));
  // Even after a successful update, a configuration that leaves the version out still reads -1.
  EXPECT_EQ(config_->version(), -1);
}

// Every case still reports that a rate was sent. Only values from 2 through 65535 read back as
// sent; 1, 0, negatives and 65536 read 1.
TEST_F(APMRemoteConfigParsingTest, SamplingRatesOutsideTwoTo65535ReadOne) {
  const struct {
    int32_t sent;
    int32_t read;
  } cases[] = {{1, 1}, {0, 1}, {-5, 1}, {65536, 1}, {2, 2}, {65535, 65535}, {1000, 1000}};
  // Each case is a new update over the previous one, so it also checks that the last rate does not
  // linger.
  for (const auto& c : cases) {
    apmpb::MeasurementConfig config = SettingsConfig();
    auto* event = config.add_event_config();
    event->set_name("_e");
    event->set_sampling_rate(c.sent);
    ASSERT_TRUE(update(config));
    EXPECT_TRUE(config_->eventHasSamplingRate("_e")) << c.sent;
    EXPECT_EQ(config_->samplingRateForEvent("_e"), c.read) << c.sent;
  }
}

// Runs the realistic configuration's program on a purchase event and reads back what each host
// module answered.
TEST_F(APMRemoteConfigParsingTest, TheProgramRunsWithTheConfigurationsThreeModules) {
  ASSERT_TRUE(update(RealisticConfig()));
  const std::shared_ptr<APMPEventEditing> editing = config_->eventEditing();
  ASSERT_NE(editing, nullptr);
  platform::Error error;
  // handleEvent fills the error on failure; its description is printed with the assertion.
  ASSERT_TRUE(editing->handleEvent(APMPEvent("purchase", 1767225600, {}), &error)) << error.description();
  const APMPEvent& edited = editing->eventContext().outputEvent();
  auto parameter = [&](const std::string& name) {
    const Object* value = edited.parameterForName(name);
    return value ? *value : Object::null();
  };
  // Setting text that looks like a number becomes a number on its way out of the script.
  EXPECT_EQ(parameter("interval"), Object::integer(900000));
  // The key the configuration lacks returns the script's fallback argument.
  EXPECT_EQ(parameter("missing"), Object("fallback"));
  EXPECT_EQ(parameter("platform"), Object("ios"));
  EXPECT_EQ(parameter("package"), Object("com.vorlix.tests"));
  // The library version reads as an integer, not as text.
  EXPECT_EQ(parameter("version"), Object::integer(APMIdentity::varErivuzororuLibraryVersion()));
  EXPECT_EQ(parameter("app_version"), Object("1.2.3"));
  // The program's logger line shows up in the capture under 24005, with the script's text as the
  // message.
  const auto lines = capture_.entriesWithCode(24005);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "edited");

  // Once the engine has read the setting, the script sees the validated number's text: seconds.
  EXPECT_EQ(config_->uploadingInterval(), 900);
  ASSERT_TRUE(editing->handleEvent(APMPEvent("purchase", 1767225600, {}), &error));
  // The same key now reads 900, the validated seconds, instead of the raw 900000.
  EXPECT_EQ(*editing->eventContext().outputEvent().parameterForName("interval"), Object::integer(900));
}

// A broken second program does no harm, because only the first program is built.
TEST_F(APMRemoteConfigParsingTest, OnlyTheFirstProgramIsLoaded) {
  apmpb::MeasurementConfig config = SettingsConfig();
  *config.add_dynamic_event_editing() = ModulesProgram();
  *config.add_dynamic_event_editing() = BrokenProgram();
  ASSERT_TRUE(update(config));
  EXPECT_NE(config_->eventEditing(), nullptr);
  ASSERT_EQ(capture_.entriesWithCode(29027).size(), 1u);
  // The log counts both programs offered, 2, even though only one was loaded.
  EXPECT_EQ(capture_.entriesWithCode(29027)[0].contexts, (platform::Array{Object::integer(2)}));
  // No failure log, which shows the broken second program was never tried.
  EXPECT_TRUE(capture_.entriesWithCode(29026).empty());
}

// What a second configuration leaves of the first, by what it carries.
TEST_F(APMRemoteConfigParsingTest, EachConfigurationReplacesTheWholeOfThePreviousOne) {
  // editing and dmaRegion are what each second configuration should leave; every other expectation
  // is the same for all cases.
  struct Case {
    const char* name;
    std::function<void(apmpb::MeasurementConfig&)> second;
    bool editing;
    bool dmaRegion;
  };
  const Case cases[] = {
      // A program that fails to load leaves event editing off; everything else still applies.
      {"broken program", [](apmpb::MeasurementConfig& c) { *c.add_dynamic_event_editing() = BrokenProgram(); }, false,
       true},
      // No program: event editing off.
      {"no program", [](apmpb::MeasurementConfig&) {}, false, true},
      {"new program", [](apmpb::MeasurementConfig& c) { *c.add_dynamic_event_editing() = ModulesProgram(); }, true,
       true},
      // A consent part says whether the device is in the region.
      {"consent part outside the region",
       [](apmpb::MeasurementConfig& c) { c.mutable_consent_config()->set_dma_region(false); }, false, false},
      {"consent part without the flag", [](apmpb::MeasurementConfig& c) { c.mutable_consent_config(); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset clears the previous case's result, so each case starts from the same first
    // configuration.
    config_->reset();
    // The first configuration sets the region flag to YES and carries a working program.
    apmpb::MeasurementConfig first = RealisticConfig();
    // The first configuration says YES, so a NO after the second update can only come from the
    // second one.
    first.mutable_consent_config()->set_dma_region(true);
    ASSERT_TRUE(update(first));
    const auto firstEditing = config_->eventEditing();
    ASSERT_NE(firstEditing, nullptr);
    // Cleared so the broken-program check counts only logs from the second update.
    capture_.clear();

    // Only the interval and one data control, so every other getter must fall back to its default.
    apmpb::MeasurementConfig second = SettingsConfig({{"measurement.upload.interval", "1800000"}});
    second.add_data_controls()->set_name("os_version");
    c.second(second);
    ASSERT_TRUE(update(second));
    EXPECT_EQ(config_->uploadingInterval(), 1800);
    // The first configuration's 900 is gone; 100000 is the default per-day limit.
    EXPECT_EQ(config_->maxEventsPerDay(), 100000);
    EXPECT_EQ(config_->dataControls(), std::vector<std::string>{"os_version"});
    EXPECT_TRUE(config_->consentDefaults().empty());
    EXPECT_TRUE(config_->corePlatformServices().empty());
    EXPECT_EQ(config_->eventConfigWithName("_vs"), std::nullopt);
    // 14 is the email prefix default, replacing the first configuration's 16.
    EXPECT_EQ(config_->hashPrefixBitLengthEmail(), 14);
    EXPECT_EQ(config_->version(), -1);
    EXPECT_EQ(config_->SQTRUploadHTTPHeaders(), std::nullopt);
    EXPECT_EQ(config_->eventEditing() != nullptr, c.editing);
    // Even a second program of the same content gives a new instance instead of reusing the first.
    EXPECT_NE(config_->eventEditing(), firstEditing);
    // A consent part whose flag was never set reads false, the protobuf default, and not the true
    // that goes with no consent part at all.
    EXPECT_EQ(config_->isDMARegion(), c.dmaRegion);
    // Only the broken program produces the 29026 failure, at level 1, and no 29027 load log.
    if (std::string(c.name) == "broken program") {
      const auto failed = capture_.entriesWithCode(29026);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, 1);
      EXPECT_EQ(failed[0].message, "Failed to initiate event editing instance");
      EXPECT_TRUE(capture_.entriesWithCode(29027).empty());
    }
  }
}

TEST_F(APMRemoteConfigParsingTest, ResetDropsEverythingTheConfigurationSaid) {
  ASSERT_TRUE(update(RealisticConfig()));
  ASSERT_NE(config_->eventEditing(), nullptr);
  config_->reset();
  EXPECT_EQ(config_->eventEditing(), nullptr);
  EXPECT_EQ(config_->version(), -1);
  // 3600 seconds is the interval default.
  EXPECT_EQ(config_->uploadingInterval(), 3600);
  EXPECT_EQ(config_->eventConfigWithName("_vs"), std::nullopt);
  EXPECT_TRUE(config_->dataControls().empty());
  EXPECT_TRUE(config_->consentDefaults().empty());
  EXPECT_TRUE(config_->consentDelegations().empty());
  EXPECT_TRUE(config_->regionalDefaults().empty());
  EXPECT_TRUE(config_->corePlatformServices().empty());
  // Back to the default of inside the region, as when no configuration was applied.
  EXPECT_TRUE(config_->isDMARegion());
  EXPECT_EQ(config_->uploadSubdomain(), std::nullopt);
  EXPECT_EQ(config_->SQTRUploadHTTPHeaders(), std::nullopt);
}

// The set-membership numbers are held to the bounds of their settings, like any server value.
TEST_F(APMRemoteConfigParsingTest, SetMembershipNumbersOutsideTheirSettingsBoundsReadTheDefaults) {
  // Each case sends all three numbers at once; each one is checked on its own against its range.
  const struct {
    int32_t email, phone, delay;
    int32_t readEmail, readPhone, readDelay;
  } cases[] = {
      {6, 6, 7, 6, 6, 7},            // the minimums
      {20, 18, 90, 20, 18, 90},      // the maximums
      {5, 5, 6, 14, 11, 60},         // below
      {21, 19, 91, 14, 11, 60},      // above
      {-1, 0, 1000000, 14, 11, 60},  // far outside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.email << " " << c.phone << " " << c.delay);
    // The settings entry of 10 never shows: an in-range message value wins, and an out-of-range
    // one reads the default (14), not 10.
    apmpb::MeasurementConfig config = SettingsConfig({{"measurement.psm_prefix_email", "10"}});
    config.mutable_psm_setting()->set_prefix_email(c.email);
    config.mutable_psm_setting()->set_prefix_phone(c.phone);
    config.mutable_psm_setting()->set_signin_delay(c.delay);
    ASSERT_TRUE(update(config));
    EXPECT_EQ(config_->hashPrefixBitLengthEmail(), c.readEmail);
    EXPECT_EQ(config_->hashPrefixBitLengthPhone(), c.readPhone);
    EXPECT_EQ(config_->maxSignInDelayInDays(), c.readDelay);
  }
}

// A refused store must leave both the stored bytes and every getter as they were after the first
// update.
TEST_F(APMRemoteConfigParsingTest, AConfigurationIsAppliedOnlyWhenItWasStored) {
  struct Case {
    const char* name;
    FakeDatabase::StoreAnswer answer;
    const char* errorText;
  };
  const Case cases[] = {
      {"store fails with an error", FakeDatabase::StoreAnswer::kFailWithError, "disk full"},
      {"store answers no without an error", FakeDatabase::StoreAnswer::kFailWithoutError,
       "The configuration was not stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->reset();
    // The first update of each case must succeed, whatever the previous case set the answer to.
    database_->storeAnswer = FakeDatabase::StoreAnswer::kStore;
    ASSERT_TRUE(update(RealisticConfig()));
    // The stored bytes are kept so the check below can show the failed update did not overwrite
    // them.
    const std::optional<std::string> stored = database_->stored;
    capture_.clear();

    database_->storeAnswer = c.answer;
    apmpb::MeasurementConfig next = SettingsConfig({{"measurement.upload.interval", "1800000"}});
    next.set_version(2);
    // The update reports false when the store is refused.
    EXPECT_FALSE(update(next));
    // Nothing changed: neither the store nor what the getters answer.
    EXPECT_EQ(database_->stored, stored);
    EXPECT_EQ(config_->version(), 1700000000123);
    EXPECT_EQ(config_->uploadingInterval(), 900);
    EXPECT_NE(config_->eventEditing(), nullptr);
    EXPECT_EQ(config_->dataControls().size(), 2u);
    const auto failed = capture_.entriesWithCode(29005);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 1);
    EXPECT_EQ(failed[0].message, "Cannot store config into the database");
    ASSERT_EQ(failed[0].contexts.size(), 1u);
    // The single context describes the store's error. When the store gives no error, the context
    // carries a text of its own, "The configuration was not stored".
    EXPECT_NE(failed[0].contexts[0].description().find(c.errorText), std::string::npos)
        << failed[0].contexts[0].description();
  }
}

// Every refusal path returns false and leaves the stored count, the getters and the default
// instance's version untouched.
TEST_F(APMRemoteConfigParsingTest, RefusedConfigurationsChangeNothing) {
  ASSERT_TRUE(update(RealisticConfig()));
  capture_.clear();
  const int storesBefore = database_->storeCalls;
  apmpb::MeasurementConfig foreign = SettingsConfig({{"measurement.upload.interval", "1800000"}});
  // Differs from kAppID, so the app ID check refuses it before any store.
  foreign.set_kvq_app_id("1:999:ios:other");
  apmpb::MeasurementConfig withoutAppID = SettingsConfig({{"measurement.upload.interval", "1800000"}});
  // A cleared app ID is refused with the same 29004 message as a foreign one.
  withoutAppID.clear_kvq_app_id();

  struct Case {
    const char* name;
    std::function<bool()> attempt;
    int64_t code;
    int64_t level;
    const char* message;
  };
  // Code 0 marks the case that must refuse without logging anything at all.
  const Case cases[] = {
      {"default instance",
       [&] { return APMRemoteConfig::defaultInstance()->updateMeasurementConfig(Decode(RealisticConfig())); }, 29002,
       2, "Cannot update the default measurement configuration"},
      {"no configuration", [&] { return config_->updateMeasurementConfig(nullptr); }, 29003, 5,
       "Cannot set empty measurement config to database"},
      {"another app", [&] { return update(foreign); }, 29004, 2,
       "Cannot set measurement config when Vorlix App ID does not match"},
      {"no app ID", [&] { return update(withoutAppID); }, 29004, 2,
       "Cannot set measurement config when Vorlix App ID does not match"},
      {"parse of no configuration", [&] { return config_->parseRemoteConfigFromMeasurementConfig(nullptr); }, 29012, 2,
       "Cannot parse empty measurement config. Using default values"},
      {"parse of another app's", [&] { return config_->parseRemoteConfigFromMeasurementConfig(Decode(foreign)); }, 0,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    EXPECT_FALSE(c.attempt());
    if (c.code != 0) {
      const auto entries = capture_.entriesWithCode(c.code);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, c.level);
      EXPECT_EQ(entries[0].message, c.message);
    } else {
      EXPECT_TRUE(capture_.entries().empty());
    }
    // No path reached the database store, not even the parse calls.
    EXPECT_EQ(database_->storeCalls, storesBefore);
    EXPECT_EQ(config_->uploadingInterval(), 900);
    EXPECT_EQ(config_->version(), 1700000000123);
    // The default instance stays unconfigured after its refused update.
    EXPECT_EQ(APMRemoteConfig::defaultInstance()->version(), -1);
  }
}

TEST_F(APMRemoteConfigParsingTest, TheStoredConfigurationAppliesWhenTheObjectIsMade) {
  ASSERT_TRUE(update(RealisticConfig()));
  capture_.clear();
  // Same database, new object: creating it loads and parses the stored configuration.
  const auto relaunched = makeConfig();
  ASSERT_TRUE(relaunched);
  EXPECT_EQ(relaunched->version(), 1700000000123);
  EXPECT_EQ(relaunched->uploadingInterval(), 900);
  EXPECT_EQ(relaunched->consentDefaults(), config_->consentDefaults());
  EXPECT_TRUE(relaunched->isEventBlocklisted("_vs"));
  EXPECT_NE(relaunched->eventEditing(), nullptr);
  EXPECT_EQ(relaunched->hashPrefixBitLengthEmail(), 16);
  // Creation logs exactly one successful parse.
  EXPECT_EQ(capture_.entriesWithCode(29014).size(), 1u);

  // Nothing stored, a store that cannot be read, and the default instance.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<APMRemoteConfig>()> make;
    int64_t code;
    int64_t level;
  };
  // Both cases still yield an object, with defaults, and each logs its own code: 29017 at level 7
  // or 29016 at level 2.
  const Case cases[] = {
      {"nothing stored",
       [] { return APMRemoteConfig::initWithAppID(kAppID, std::make_shared<FakeDatabase>(), nullptr); }, 29017, 7},
      {"unreadable store",
       [] {
         auto database = std::make_shared<FakeDatabase>();
         database->failLoad = true;
         return APMRemoteConfig::initWithAppID(kAppID, database, nullptr);
       },
       29016, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    const auto made = c.make();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->version(), -1);
    EXPECT_EQ(made->uploadingInterval(), 3600);
    const auto entries = capture_.entriesWithCode(c.code);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.level);
  }
  capture_.clear();
  // The default instance does not read from the database; it answers null and logs 29015.
  EXPECT_EQ(APMRemoteConfig::defaultInstance()->measurementConfigFromDatabase(), nullptr);
  ASSERT_EQ(capture_.entriesWithCode(29015).size(), 1u);
  EXPECT_EQ(capture_.entriesWithCode(29015)[0].message,
            "Cannot retrieve a measurement configuration from the database for the default instance");
}

// Readers on other threads while configurations are applied over and over: every getter answers
// what one of the configurations said, and after each apply this thread reads the new values (a read that raced the apply must not have
// written the older value into the new cache).
TEST_F(APMRemoteConfigParsingTest, GettersOnOtherThreadsNeverSeeAMixtureOrWriteStaleValues) {
  // The data control name doubles as the label that picks the consent value: "first" gets value 1,
  // anything else gets 2. Each configuration therefore differs in all four values the readers
  // check.
  auto configuration = [](const char* interval, const char* perDay, const char* consent) {
    apmpb::MeasurementConfig config =
        SettingsConfig({{"measurement.upload.interval", interval}, {"measurement.upload.max_events_per_day", perDay}});
    config.add_data_controls()->set_name(consent);
    AddConsentDefault(config.mutable_consent_config()->mutable_defaults(), 1,
                      std::string(consent) == "first" ? 1 : 2);
    return Decode(config);
  };
  // Both are decoded once up front, so the loop applies the same two objects again and again.
  const auto first = configuration("900000", "900", "first");
  const auto second = configuration("1800000", "1800", "second");
  // Applied before the readers start, so they never see the unconfigured defaults.
  ASSERT_TRUE(config_->updateMeasurementConfig(first));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  // Three readers loop until stop is set. They check each getter's answer against the two allowed
  // values.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Any value other than 900 or 1800 seconds is counted as bad.
        const double interval = config_->uploadingInterval();
        const int32_t perDay = config_->maxEventsPerDay();
        if (interval != 900 && interval != 1800) bad.fetch_add(1);
        if (perDay != 900 && perDay != 1800) bad.fetch_add(1);
        const std::vector<std::string> controls = config_->dataControls();
        const Dictionary defaults = config_->consentDefaults();
        const bool firstControls = controls == std::vector<std::string>{"first"};
        const bool secondControls = controls == std::vector<std::string>{"second"};
        if (!firstControls && !secondControls) bad.fetch_add(1);
        // Both configurations carry exactly one consent default, so any other size is counted as
        // bad.
        if (defaults.size() != 1) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Counted rather than asserted, so the threads are always joined before any expectation fails.
  int staleReads = 0;
  // At least 1000 applies, and more until the readers have made 5000 reads. The break below caps
  // the loop past 200000 applies.
  for (int i = 0; i < 1000 || reads.load() < 5000; ++i) {
    // i = 0 applies the second configuration, so the first apply already changes every value.
    const bool useSecond = i % 2 == 0;
    // No ASSERT while the readers run: it would return without joining them.
    const bool applied = config_->parseRemoteConfigFromMeasurementConfig(useSecond ? second : first);
    EXPECT_TRUE(applied);
    if (!applied) break;
    // Ten reads after each apply give a racing reader room to write an older value into the new
    // cache; each such read counts as stale.
    for (int r = 0; r < 10; ++r) {
      if (config_->uploadingInterval() != (useSecond ? 1800 : 900)) ++staleReads;
      if (config_->maxEventsPerDay() != (useSecond ? 1800 : 900)) ++staleReads;
      if (config_->dataControls() != std::vector<std::string>{useSecond ? "second" : "first"}) ++staleReads;
    }
    // Stops the loop if the readers barely get to run.
    if (i > 200000) break;
  }
  // The readers are stopped and joined before the expectations, so no thread outlives the test.
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(staleReads, 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
