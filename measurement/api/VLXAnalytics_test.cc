/*
 * Tests the public analytics API through the PublicAPITest fixture, covering registration,
 * start-up, the configured-app guard, the unbridgeable-value warning, hashed-identifier decoding
 * and length warnings, installation-ID propagation and the screen-view modifier. Most checks read
 * log entries from monitor() by numeric code, level and contexts. Pending work is drained with
 * runUntilIdle() or fastForwardBy(). Where the front end's event path is not built
 * (frontEndEventsBuilt() is false), tests check the recorded front-end call instead of engine
 * handling and return early.
 */
#include "measurement/api/VLXAnalytics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/api/APMStartupRegistrations.h"
#include "measurement/api/LoggedAnalyticsModifier.h"
#include "measurement/api/VLXAMeasurement.h"
#include "measurement/api/VLXAnalyticsConnector.h"
#include "measurement/api/VLXAnalytics_test_util.h"
#include "measurement/base/APMPersistedConfig.h"
#include "platform/core/VLXAnalyticsConfiguration.h"
#include "platform/core/VLXInstallations.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/file_system.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Object;
using vlx_analytics_test::PublicAPITest;
using vlx_analytics_test::SwiftValue;

// Wraps a fresh SwiftValue instance as an Object; this is the value the unbridgeable-value search
// looks for.
Object swiftValue() { return Object(std::shared_ptr<const platform::Instance>(std::make_shared<SwiftValue>())); }

// Copies each character as one byte, so a 64-character hex string becomes 64 bytes of Data, not
// the 32 bytes it encodes.
Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

// ---- Registration ----

TEST_F(PublicAPITest, RegistersItsClassTheLibraryAndTheStartEntry) {
  // Registration already ran at start-up, so this test only reads the registry and the core's
  // library list.
  const platform::ClassRegistry& registry = platform::ClassRegistry::shared();
  ASSERT_TRUE(registry.hasClass("VLXAnalytics"));
  const auto version = registry.callClassMethod("VLXAnalytics", "topLevelVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, Object("11.15.0"));
  EXPECT_TRUE(registry.conformsToProtocol("VLXAnalyticsConnector", "VLXLibrary"));

  // Re-reads the core's library list on every call, so the count after the second registration run
  // reflects the new state.
  const auto matching = [] {
    std::vector<VLXApp::Library> found;
    for (const auto& library : VLXApp::registeredLibraries()) {
      if (library.name == "tamsorel-analytics") found.push_back(library);
    }
    return found;
  };
  ASSERT_EQ(matching().size(), 1u);
  EXPECT_EQ(matching()[0].className, "VLXAnalyticsConnector");
  EXPECT_EQ(matching()[0].version, "11.15.0");

  // Running the registrations again registers nothing twice (the core would log a duplicate).
  APMRunStartupRegistrations();
  EXPECT_EQ(matching().size(), 1u);
  // Checks that the core's duplicate warning was never emitted.
  EXPECT_FALSE(env().systemLogContains("already registered"));
}

TEST_F(PublicAPITest, ConfiguringTheCoreStartsAnalyticsAndOffersTheConnector) {
  // Configuring the core creates the default app, whose start hook starts the engine.
  configureCore();
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->appID(), vlx::test::kTestAppID);
  // The measurement shared instance is the very engine object, not a copy.
  EXPECT_EQ(VLXAMeasurement::sharedInstance(), engine);
  // The engine names the platform family's version, which it asks the public API for.
  bool versionLogged = false;
  for (const auto& entry : monitor().entries()) versionLogged |= entry.message == "Analytics v.11.15.0 started";
  EXPECT_TRUE(versionLogged);

  auto& container = VLXApp::defaultApp()->container();
  // Each lookup yields a new connector, which is why the two pointers below must differ.
  const auto first = container.instanceForProtocol<VLXAnalyticsInterop>(kVLXAnalyticsInteropProtocol);
  const auto second = container.instanceForProtocol<VLXAnalyticsInterop>(kVLXAnalyticsInteropProtocol);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->className(), "VLXAnalyticsConnector");
}

TEST_F(PublicAPITest, TheCoresCollectionSwitchesReachTheEngine) {
  // The plist disables collection before the core is configured, so the engine starts with
  // collection off.
  env().setInfoPlistValue(kVLXInfoCollectionEnabledKey, Object::boolean(false));
  configureCore();
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->isAnalyticsCollectionEnabled());
  // Disabled collection is not deactivation; only the deactivated flag sets the second switch.
  EXPECT_FALSE(engine->isAnalyticsCollectionDeactivated());
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
}

// ---- Start ----

struct StartCase {
  const char* name;
  bool enabled;
  bool deactivated;
  bool withConfiguration;
  // After the configuration object posts the opposite of `enabled`.
  bool enabledAfterSwitch;
};

// Prints only the case name, so gtest failure messages identify the case.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public PublicAPITest, public testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, BuildsTheStartOptionsAndStartsAsThePublicAPI) {
  const StartCase& c = GetParam();
  const auto configuration = VLXAnalyticsConfiguration::sharedInstance();
  // The "WithoutConfigurationObject" case passes a null configuration to show that start-up still
  // works.
  VLXAnalytics::startWithConfiguration(c.withConfiguration ? configuration : nullptr,
                                       std::make_shared<VLXOptions>("1:55:ios:aa", c.enabled, c.deactivated));
  ASSERT_TRUE(runUntilIdle());
  // Only the origin "vq" is accepted beside the public API.
  EXPECT_TRUE(monitor().entriesWithCode(kAPMAnalyticsCodeDeferToPlatform).empty());
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->appID(), "1:55:ios:aa");
  EXPECT_EQ(engine->isAnalyticsCollectionEnabled(), c.enabled);
  EXPECT_EQ(engine->isAnalyticsCollectionDeactivated(), c.deactivated);
  EXPECT_EQ(APMIdentifiers::sharedInstance()->origin(), "vq");
  EXPECT_EQ(APMMonitor::sharedMonitor()->logTag(), "[VLXAnalytics]");
  // Effective collection requires enabled and not deactivated, so "Deactivated" reads false here.
  EXPECT_EQ(APMAnalytics::isAnalyticsCollectionEnabled(), c.enabled && !c.deactivated);

  // Posts the opposite switch through the shared configuration object, which only affects the
  // engine if that object was given at start.
  configuration->setAnalyticsCollectionEnabled(!c.enabled);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(APMAnalytics::isAnalyticsCollectionEnabled(), c.enabledAfterSwitch);
}

// The name generator makes test names such as Cases/StartTest.Enabled from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartTest,
    testing::Values(StartCase{"Enabled", true, false, true, false}, StartCase{"Disabled", false, false, true, true},
                    StartCase{"Deactivated", true, true, true, false},
                    StartCase{"WithoutConfigurationObject", true, false, false, true}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(PublicAPITest, NoOptionsStartNothing) {
  // Null options must start nothing, even with a valid configuration.
  VLXAnalytics::startWithConfiguration(VLXAnalyticsConfiguration::sharedInstance(), nullptr);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
}

// ---- The configured-app guard ----

struct GuardedCall {
  // Label used in failure messages.
  const char* name;
  std::function<void()> call;
  // The log code the guard must emit for this call.
  int64_t code;
  // The display name given as context, or none.
  const char* context;
};

// Events and user properties log their name as context, while the four on-device conversion calls
// log no context.
std::vector<GuardedCall> guardedCalls() {
  return {
      {"event", [] { VLXAnalytics::logEventWithName("level_up", {{"level", Object::integer(3)}}); }, 25018, "level_up"},
      {"event with origin",
       [] { VLXAnalytics::logEventWithOrigin("app+qtr", "tutorial_begin", {}); }, 25018, "tutorial_begin"},
      {"user property", [] { VLXAnalytics::setUserPropertyString(Object("pizza"), "favorite_food"); }, 25019,
       "favorite_food"},
      {"email", [] { VLXAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("a@example.com"); }, 25051,
       nullptr},
      {"phone", [] { VLXAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15551234567"); }, 25052,
       nullptr},
      {"hashed email",
       [] { VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(Data(32, 0xab)); }, 25053,
       nullptr},
      {"hashed phone",
       [] { VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(Data(32, 0xcd)); }, 25054,
       nullptr},
  };
}

TEST_F(PublicAPITest, BeforeTheCoreIsConfiguredGuardedCallsAreLoggedAndDropped) {
  // Analytics runs (started directly), but the core has no default app.
  ASSERT_TRUE(startAnalytics());
  ASSERT_FALSE(VLXApp::isDefaultAppConfigured());
  // Clears recorded steps so the later ranStep check sees only what these calls did.
  clearSteps();
  for (const auto& c : guardedCalls()) {
    monitor().clear();
    c.call();
    const auto lines = monitor().entriesWithCode(c.code);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The guard logs at level 3, exactly once per call.
    EXPECT_EQ(lines[0].level, 3) << c.name;
    if (c.context) {
      EXPECT_EQ(lines[0].contexts, Array{Object(c.context)}) << c.name;
    } else {
      EXPECT_TRUE(lines[0].contexts.empty()) << c.name;
    }
    // No length warning either: the call stops at the guard.
    EXPECT_TRUE(monitor().entriesWithCode(25056).empty() && monitor().entriesWithCode(25057).empty()) << c.name;
  }
  // Advancing time lets any deferred work run, so the checks below would see a call that slipped
  // past the guard.
  ASSERT_TRUE(fastForwardBy(1));
  EXPECT_TRUE(calls("setUserPropertyString").empty());
  EXPECT_EQ(engineHandled("level_up") + engineHandled("tutorial_begin"), 0u);
  EXPECT_FALSE(ranStep("initiateODM1Protocol"));
}

TEST_F(PublicAPITest, OnceTheCoreIsConfiguredGuardedCallsGoOn) {
  // With the core configured the same calls must pass the guard, so none of their codes may
  // appear.
  configureCore();
  clearSteps();
  for (const auto& c : guardedCalls()) c.call();
  ASSERT_TRUE(fastForwardBy(1));
  for (int64_t code : {25018, 25019, 25051, 25052, 25053, 25054}) {
    EXPECT_TRUE(monitor().entriesWithCode(code).empty()) << code;
  }
  // The front end's user-property entry is reached (its stand-in reports it; built, it stores it).
  if (!frontEndEventsBuilt()) {
    ASSERT_EQ(calls("setUserPropertyString").size(), 1u);
    EXPECT_EQ(calls("setUserPropertyString")[0].arguments, (Array{Object("pizza"), Object("favorite_food")}));
    return;
  }
  EXPECT_EQ(engineHandled("level_up"), 1u);
  EXPECT_EQ(engineHandled("tutorial_begin"), 1u);
  size_t userData = 0;
  // Each of the four conversion calls is expected to run the initiateODM1Protocol step once,
  // giving 4.
  for (const auto& step : steps()) userData += step == "initiateODM1Protocol";
  EXPECT_EQ(userData, 4u);
}

TEST_F(PublicAPITest, UnguardedCallsWorkBeforeTheCoreIsConfigured) {
  ASSERT_TRUE(startAnalytics());
  // Consent and the collection switch have no configured-app guard, unlike events and user
  // properties.
  VLXAnalytics::setConsent({{"ad_storage", "denied"}});
  VLXAnalytics::setAnalyticsCollectionEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  // The public API's consent is the third-party source, and its switch is persisted.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceThirdParty);
  ASSERT_TRUE(APMAnalyticsState::consentSettings3P());
  EXPECT_EQ(APMAnalyticsState::consentSettings3P()->count("ad_storage"), 1u);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  // Neither guard code may appear, since these calls are not guarded.
  for (int64_t code : {25018, 25019}) EXPECT_TRUE(monitor().entriesWithCode(code).empty());
}

// ---- Unbridgeable Swift values ----

struct SwiftCase {
  const char* name;
  // Event parameters to log.
  Dictionary parameters;
  // Whether exactly one 25040 warning is expected.
  bool warned;
};

TEST_F(PublicAPITest, SwiftValuesInParametersAreWarnedAboutAndTheEventGoesOn) {
  // Registering the "__SwiftValue" class makes the runtime appear present; without it the search
  // is skipped.
  registerClass("__SwiftValue");
  configureCore();
  const std::vector<SwiftCase> cases = {
      {"plain", {{"a", Object::integer(1)}, {"b", Array{Object("x"), Dictionary{{"c", Object::number(2.5)}}}}}, false},
      {"top level", {{"a", swiftValue()}}, true},
      {"in an array", {{"items", Array{Object("x"), swiftValue()}}}, true},
      {"in a dictionary in an array", {{"items", Array{Dictionary{{"item_id", swiftValue()}}}}}, true},
      {"other instance", {{"a", Object(std::shared_ptr<const platform::Instance>(VLXAnalytics::sharedInstance()))}},
       false},
  };
  for (const auto& c : cases) {
    monitor().clear();
    VLXAnalytics::logEventWithName("swift_case", c.parameters);
    const auto lines = monitor().entriesWithCode(25040);
    // At most one warning per event, at level 3.
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u) << c.name;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, 3);
    }
  }
  ASSERT_TRUE(runUntilIdle());
  if (frontEndEventsBuilt()) {
    // Warned events still reach the engine, so every case is handled.
    EXPECT_EQ(engineHandled("swift_case"), cases.size());
  }
}

// No "__SwiftValue" class is registered here, so even a top-level SwiftValue produces no warning.
TEST_F(PublicAPITest, WithoutTheSwiftRuntimeNothingIsSearched) {
  configureCore();
  VLXAnalytics::logEventWithName("swift_case", {{"a", swiftValue()}});
  EXPECT_TRUE(monitor().entriesWithCode(25040).empty());
}

TEST(VLXAnalyticsSwiftSearchTest, TheSearchIsBoundedInDepth) {
  const auto nested = [](int depth) {
    Object value = swiftValue();
    // Even i wraps in a Dictionary and odd i in an Array, so depth 2 gives Array{Dictionary{"k":
    // value}}.
    for (int i = 0; i < depth; ++i) value = (i % 2) ? Object(Array{value}) : Object(Dictionary{{"k", value}});
    return value;
  };
  EXPECT_TRUE(VLXAnalytics::containsSwiftValue(nested(0)));
  // The search reaches exactly kVLXSwiftValueSearchDepth levels of nesting and no deeper.
  EXPECT_TRUE(VLXAnalytics::containsSwiftValue(nested(kVLXSwiftValueSearchDepth)));
  EXPECT_FALSE(VLXAnalytics::containsSwiftValue(nested(kVLXSwiftValueSearchDepth + 1)));
  EXPECT_FALSE(VLXAnalytics::containsSwiftValue(nested(1000)));
  // Only instances match; a key or a text value spelled "__SwiftValue" does not.
  EXPECT_FALSE(VLXAnalytics::containsSwiftValue(Object(Dictionary{{"__SwiftValue", "text"}})));
}

// ---- Conversion user data ----

struct HashCase {
  const char* name;
  Data input;
  Data expected;
};

// Only 64-character text is decoded from hex into 32 bytes; every other length, including 63, 65,
// 32 and empty, is returned unchanged.
TEST(VLXAnalyticsUserDataTest, HexadecimalHashesBecomeTheirBytes) {
  // SHA-256("test@example.com") as text (python3: hashlib.sha256(b"test@example.com").hexdigest()).
  const std::string hex = "973dfe463ec85785f5f95af5ba3906eedb2d931c24e69824a89ea65dba4e813b";
  const Data digest = {0x97, 0x3d, 0xfe, 0x46, 0x3e, 0xc8, 0x57, 0x85, 0xf5, 0xf9, 0x5a, 0xf5, 0xba, 0x39, 0x06, 0xee,
                       0xdb, 0x2d, 0x93, 0x1c, 0x24, 0xe6, 0x98, 0x24, 0xa8, 0x9e, 0xa6, 0x5d, 0xba, 0x4e, 0x81, 0x3b};
  std::string upper = hex;
  // Upper-case hex must decode to the same digest.
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // Pairs read as far as they are hexadecimal: "3z" is 3, "z3" and "zz" are 0, "-1" is 0.
  std::string odd = "3zz3zz-1" + hex.substr(8);
  // Only the first 8 characters were replaced, so bytes 4 to 31 still match the digest.
  Data oddExpected = digest;
  oddExpected[0] = 0x03;
  oddExpected[1] = 0x00;
  oddExpected[2] = 0x00;
  oddExpected[3] = 0x00;
  const std::vector<HashCase> cases = {
      {"lower-case hex", bytesOf(hex), digest},
      {"upper-case hex", bytesOf(upper), digest},
      {"pairs that are not hex", bytesOf(odd), oddExpected},
      {"32 bytes", digest, digest},
      {"10 bytes", Data(10, 0x61), Data(10, 0x61)},
      {"63 characters", bytesOf(hex.substr(1)), bytesOf(hex.substr(1))},
      {"65 characters", bytesOf(hex + "0"), bytesOf(hex + "0")},
      {"empty", Data(), Data()},
  };
  // Each case compares the whole output Data, so its length is checked as well as its bytes.
  for (const auto& c : cases) EXPECT_EQ(VLXAnalytics::hashedIdentifierData(c.input), c.expected) << c.name;
}

struct LengthCase {
  const char* name;
  // Selects the phone-number call instead of the email one.
  bool phone;
  Data data;
  // Whether the length warning for this call is expected.
  bool warned;
};

// The length check looks at the raw input, so 64 hex characters (64 bytes) are warned about, just
// like 10 or 0 bytes, while exactly 32 bytes pass.
TEST_F(PublicAPITest, HashesOfAnotherLengthAreWarnedAboutAndStillHandedOn) {
  configureCore();
  clearSteps();
  const std::string hex(64, 'a');
  const std::vector<LengthCase> cases = {
      {"email as hex", false, bytesOf(hex), true},     {"email of 32 bytes", false, Data(32, 1), false},
      {"email empty", false, Data(), true},            {"phone of 10 bytes", true, Data(10, 2), true},
      {"phone of 32 bytes", true, Data(32, 3), false}, {"phone as hex", true, bytesOf(hex), true},
  };
  for (const auto& c : cases) {
    monitor().clear();
    if (c.phone) {
      VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(c.data);
    } else {
      VLXAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(c.data);
    }
    const auto warned = monitor().entriesWithCode(c.phone ? 25057 : 25056);
    const auto other = monitor().entriesWithCode(c.phone ? 25056 : 25057);
    // A call never emits the other kind's warning code.
    EXPECT_TRUE(other.empty()) << c.name;
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      // Length warnings log at level 4 with a fixed message.
      EXPECT_EQ(warned[0].level, 4) << c.name;
      EXPECT_EQ(warned[0].message, c.phone ? "Hashed phone number should be 32 bytes (256 bits)"
                                           : "Hashed email address should be 32 bytes (256 bits)");
    }
  }
  ASSERT_TRUE(fastForwardBy(1));
  if (!frontEndEventsBuilt()) return;
  size_t handedOn = 0;
  for (const auto& step : steps()) handedOn += step == "initiateODM1Protocol";
  // Warned or not, every one of the six cases is handed on.
  EXPECT_EQ(handedOn, cases.size());
}

// ---- Installation ID ----

class InstallationIDTest : public PublicAPITest {
 protected:
  // The ID the installations library holds, asked of it directly.
  std::optional<std::string> stored() {
    std::optional<std::string> id;
    // The completion runs asynchronously, so the value is read only after draining the queue.
    VLXInstallations::installations()->installationIDWithCompletion(
        [&id](std::optional<std::string> value, std::optional<platform::Error>) { id = value; });
    EXPECT_TRUE(runUntilIdle());
    return id;
  }
  // The ID as the engine's identity currently holds it.
  std::optional<std::string> identityID() { return APMIdentity::sharedInstance()->tamsorelInstallationID(); }
};

TEST_F(InstallationIDTest, TheStartHandsTheInstallationIDToTheIdentity) {
  configureCore();
  // Configuring the core runs the start, which fetches the ID and hands it to the identity.
  const auto id = stored();
  ASSERT_TRUE(id);
  EXPECT_EQ(identityID(), id);
}

TEST_F(InstallationIDTest, AFailedFetchKeepsThePreviousID) {
  // Presets an ID, so a failed fetch can be seen to leave it in place.
  APMIdentity::sharedInstance()->setTamsorelInstallationID("cPreviousInstallation");
  auto faulty = std::make_shared<platform::FaultingFileSystem>();
  // Failing the rename of installation.plist with ENOSPC makes the installations store fail.
  faulty->addFault(platform::FaultingFileSystem::Operation::kRename, ENOSPC, "installation.plist");
  platform::FileSystem::install(faulty);
  VLXAnalytics::updateTamsorelInstallationID();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(identityID(), "cPreviousInstallation");
  // The failure logs code 25038 at level 4, carrying the installations error as its only context.
  const auto lines = monitor().entriesWithCode(25038);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  const auto error = lines[0].contexts[0].instanceAs<platform::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kVLXInstallationsErrorDomain);

  // Once the store works again the next fetch replaces it.
  faulty->clearFaults();
  // After the faults are cleared, a new fetch succeeds and overwrites the preset ID.
  VLXAnalytics::updateTamsorelInstallationID();
  ASSERT_TRUE(runUntilIdle());
  const auto id = stored();
  ASSERT_TRUE(id);
  EXPECT_EQ(identityID(), id);
}

TEST_F(InstallationIDTest, AChangedIDIsReadAgain) {
  // Reads the ID once, then starts observing change notifications.
  VLXAnalytics::updateTamsorelInstallationID();
  VLXAnalytics::observeTamsorelInstallationIDChanges();
  // Observing again replaces the observation.
  VLXAnalytics::observeTamsorelInstallationIDChanges();
  ASSERT_TRUE(runUntilIdle());
  const auto first = identityID();
  ASSERT_TRUE(first);

  int changes = 0;
  // Counts change notifications; `this` is the owner used to remove the observer.
  platform::NotificationCenter::defaultCenter().addObserver(
      kVLXInstallationIDDidChangeNotification, nullptr, [&changes](const platform::Notification&) { ++changes; }, this);
  // Deleting the installation posts a change, which makes the observer read the ID again.
  VLXInstallations::installations()->deleteInstallation(nullptr);
  ASSERT_TRUE(runUntilIdle());
  // Removes the observer before checking, so no later notifications are counted.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  // The deletion posts a change; the re-read makes and stores a new ID, which posts another.
  EXPECT_EQ(changes, 2);
  const auto second = stored();
  ASSERT_TRUE(second);
  // The deletion produces a new ID, which the identity picks up.
  EXPECT_NE(second, first);
  EXPECT_EQ(identityID(), second);
}

// ---- Screen modifier ----

TEST(LoggedAnalyticsModifierTest, ScreenNameAndClassReplaceExtraEntries) {
  // Extra entries named screen_name or screen_class are overwritten by the modifier's own values,
  // while unrelated keys such as tab are kept.
  LoggedAnalyticsModifier modifier{"Home", "HomeView",
                                   {{"screen_name", "other"}, {"screen_class", "other"}, {"tab", Object::integer(2)}}};
  EXPECT_EQ(modifier.parameters(),
            (Dictionary{{"screen_name", "Home"}, {"screen_class", "HomeView"}, {"tab", Object::integer(2)}}));
}

TEST_F(PublicAPITest, EachAppearanceLogsAScreenView) {
  LoggedAnalyticsModifier modifier{"Home", "HomeView", {}};
  // Each onAppear logs its own screen_view event; nothing removes the repeat.
  modifier.onAppear();
  modifier.onAppear();
  // Before the core is configured each appearance meets the event guard.
  const auto lines = monitor().entriesWithCode(25018);
  ASSERT_EQ(lines.size(), 2u);
  // The event name screen_view is the guard's context for each appearance.
  EXPECT_EQ(lines[1].contexts, Array{Object("screen_view")});
}

}  // namespace
