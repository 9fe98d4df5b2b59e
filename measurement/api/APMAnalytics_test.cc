/*
 * Tests the analytics front end's static entry points: the serial queue, the operation queue that
 * holds calls until start, the start-up guards and options, the app-delegate proxy and tag-manager
 * hooks, the collection switch, and URL handling. Each test runs on the FrontEndTest fixture. It
 * queues work with queueRecording, whose names end up in ran() in run order, then drives the
 * queues with runUntilIdle or fastForwardBy before checking the results. Calls queued before
 * start() stay held and run in queue order only after the engine exists. Monitor entries are
 * matched by code, level, message and contexts.
 */
#include "measurement/api/APMAnalytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/api/APMAnalytics_test_util.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMRawEventData.h"
#include "platform/core/VLXAnalyticsConfiguration.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/payment_queue.h"
#include "platform/uikit/application.h"
#include "platform/utilities/QPLAppDelegateSwizzler.h"

namespace {

using apm_analytics_test::FrontEndTest;
using platform::Array;
using platform::Dictionary;
using platform::Object;

// Fixture that adds a count of will-start notifications to FrontEndTest, so tests can check that
// an accepted start posts the notification once and a refused one never does.
class APMAnalyticsTest : public FrontEndTest {
 protected:
  // Registers the observer before any test body runs, so a start made anywhere in the test is
  // counted; the block captures this, so the destructor has to remove it before the fixture goes
  // away.
  APMAnalyticsTest() {
    willStartToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        kAPMWillStartNotification, nullptr, [this](const platform::Notification&) { ++willStartCount_; });
  }
  // Removing the observer here keeps a later notification from calling into a destroyed fixture.
  ~APMAnalyticsTest() override { platform::NotificationCenter::defaultCenter().removeObserver(willStartToken_); }

  int willStartCount() const { return willStartCount_.load(); }

 private:
  platform::NotificationCenter::Token willStartToken_ = 0;
  // Atomic so the observer block can bump the count and the test can read it without a data race,
  // whichever thread posts the notification.
  std::atomic<int> willStartCount_{0};
};

// ---- Queues and gating ----

TEST_F(APMAnalyticsTest, SerialQueueIsRecognisedByItsLabelOnly) {
  EXPECT_EQ(APMAnalytics::queue()->label(), "APMAnalyticsQueue");
  EXPECT_TRUE(APMAnalytics::queue()->isSerial());
  // Called from the test thread, which is not the serial queue, the check answers false.
  EXPECT_FALSE(APMAnalytics::isCurrentQueueSerialQueue());
  bool onSerialQueue = false, onOtherQueue = true;
  APMAnalytics::queue()->sync([&] { onSerialQueue = APMAnalytics::isCurrentQueueSerialQueue(); });
  // This queue's label begins with the same text as the real one, yet the check reads false inside
  // it, so a prefix match would fail this test.
  platform::DispatchQueue::serial("APMAnalyticsQueue2")->sync([&] {
    onOtherQueue = APMAnalytics::isCurrentQueueSerialQueue();
  });
  EXPECT_TRUE(onSerialQueue);
  EXPECT_FALSE(onOtherQueue);
}

// Before start, operation blocks are held, while direct dispatches to the serial queue run at
// once.
TEST_F(APMAnalyticsTest, CallsMadeBeforeStartRunAfterTheEngineInTheirOrder) {
  APMAnalytics::queueOperationWithBlock([this] { ran().add(APMMeasurement::hasSharedInstance() ? "A+engine" : "A"); });
  APMAnalytics::dispatchAsyncOnSerialQueue([this] { ran().add("direct"); });
  queueRecording("B");
  APMAnalytics::queueOperationWithBlock({});  // a missing block is ignored
  // A consent update is not held: it applies on the caller's thread.
  APMAnalytics::setConsent({{"ad_storage", "denied"}});
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
  // Running the queues before start shows that the held blocks stay held: only the direct dispatch
  // has run, and no engine exists.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran().entries(), std::vector<std::string>{"direct"});
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());

  ASSERT_NO_FATAL_FAILURE(start());
  queueRecording("C");
  ASSERT_TRUE(runUntilIdle());
  // direct stays first because it ran before start; A, B and C follow in queue order, and A
  // reports +engine because held blocks run only after the engine is made.
  EXPECT_EQ(ran().entries(), (std::vector<std::string>{"direct", "A+engine", "B", "C"}));
}

TEST_F(APMAnalyticsTest, AtMostAThousandCallsAreHeldBeforeStartAndTheOldestGoFirst) {
  // 1001 calls against a cap of 1000: the last one pushes out call 0 and logs a single drop whose
  // context is the cap.
  for (int i = 0; i < 1001; ++i) queueRecording(std::to_string(i));
  const auto dropped = monitor().entriesWithCode(kAPMAnalyticsCodeDroppedCallBeforeStart);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, 2);
  EXPECT_EQ(dropped[0].message,
            "Dropped the oldest call queued before Analytics started. Too many calls before start");
  EXPECT_EQ(dropped[0].contexts, (Array{Object::integer(1000)}));
  // Each further call past the cap drops one more, so call 1 goes and the drop count reaches two.
  queueRecording("1001");
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeDroppedCallBeforeStart).size(), 2u);

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  std::vector<std::string> expected;
  // Calls 0 and 1 were dropped, so the survivors are 2 through 1001, still in the order queued.
  for (int i = 2; i <= 1001; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(ran().entries(), expected);

  // After start the held calls' cap is gone: the intake bound applies instead (its own tests are in
  // APMAnalyticsIntake_test.cc), which a full bound's worth of calls never meets.
  ASSERT_EQ(APMAnalytics::acceptedCallCount(), 0u);
  // Exactly kAPMMaxAcceptedCalls calls after start all run and none is refused; the before-start
  // drop count stays at two.
  for (size_t i = 0; i < kAPMMaxAcceptedCalls; ++i) queueRecording("after");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran().count("after"), kAPMMaxAcceptedCalls);
  EXPECT_EQ(APMAnalytics::refusedCallCount(), 0u);
  EXPECT_EQ(monitor().entriesWithCode(kAPMAnalyticsCodeDroppedCallBeforeStart).size(), 2u);
}

TEST_F(APMAnalyticsTest, ThenWaitPausesTheOperationQueueForHalfASecondAfterStart) {
  // Before start the operation queue is suspended: no wait, the block is held.
  APMAnalytics::queueOperationWithBlockThenWait([this] { ran().add("held"); });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(ran().entries(), std::vector<std::string>{"held"});

  // After start, ThenWait runs its block and then suspends the operation queue, so the recording
  // queued behind it waits for half a second.
  APMAnalytics::queueOperationWithBlockThenWait([this] { ran().add("waited"); });
  queueRecording("paused");
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran().entries(), (std::vector<std::string>{"held", "waited"}));
  // At 0.49 s the pause still holds; the further 0.01 s reaches 0.5 s and releases the paused
  // call.
  ASSERT_TRUE(fastForwardBy(0.49));
  EXPECT_EQ(ran().count("paused"), 0u);
  ASSERT_TRUE(fastForwardBy(0.01));
  EXPECT_EQ(ran().entries(), (std::vector<std::string>{"held", "waited", "paused"}));
}

// ---- Start-up ----

struct GuardCase {
  const char* name;
  std::vector<std::string> classes;
  // Whether the test writes the service info plist with the test app ID before start.
  bool serviceInfoPlist;
  // Origin passed to start for this case.
  std::string origin;
  int64_t code;  // 0: the start is accepted
  // Level the case's code must be logged at; it is never compared when the code is 0, since no
  // guard code equals 0.
  int64_t level;
};

// Lets gtest print a case by its name in messages instead of dumping the struct's bytes.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in a process of its own: a start is accepted once per process.
class StartGuardTest : public APMAnalyticsTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(StartGuardTest, RefusedStartsLeaveQueuedCallsHeld) {
  const GuardCase& c = GetParam();
  // The start-up registrations link the public API layer; each case links what it names.
  platform::ClassRegistry::shared().removeClass(kAPMPublicAPIClassName);
  // Registering the names after the removal rebuilds exactly the set of linked classes the case
  // describes.
  for (const auto& name : c.classes) registerClass(name);
  if (c.serviceInfoPlist) env().writeServiceInfoPlist(vlx::test::kTestAppID);
  queueRecording("queued");
  ASSERT_NO_FATAL_FAILURE(start({}, c.origin));
  ASSERT_TRUE(runUntilIdle());
  // A refused start makes no engine, leaves the queued call unrun and posts no will-start
  // notification; an accepted start does all three once.
  const bool accepted = c.code == 0;
  EXPECT_EQ(APMMeasurement::hasSharedInstance(), accepted);
  EXPECT_EQ(ran().count("queued"), accepted ? 1u : 0u);
  EXPECT_EQ(willStartCount(), accepted ? 1 : 0);
  // Each of the three guard codes must appear at the case's level only when it is the case's own
  // code, so a refused start logs exactly one guard and an accepted start logs none.
  for (int64_t code : {25029, 25026, 25027}) {
    EXPECT_EQ(codesLogged(code), code == c.code ? std::vector<int64_t>{c.level} : std::vector<int64_t>{}) << code;
  }
}

// The first three cases are refused, each with its own code; the last two are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartGuardTest,
    testing::Values(GuardCase{"OlderLibraryLinked", {"VLXADatabase", "VLXAnalytics"}, false, "vq", 25029, 1},
                    GuardCase{"PublicAPILinkedOtherOrigin", {"VLXAnalytics"}, false, "app", 25026, 3},
                    GuardCase{"NoPublicAPIButServiceInfoPlist", {}, true, "vq", 25027, 0},
                    GuardCase{"PublicAPILinkedItsOrigin", {"VLXAnalytics"}, true, "vq", 0, 0},
                    GuardCase{"NeitherLinkedNorPlist", {}, false, "app", 0, 0}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

TEST_F(APMAnalyticsTest, TheDeferralToThePublicAPILibraryLinksTheHelpPage) {
  platform::ClassRegistry::shared().removeClass(kAPMPublicAPIClassName);  // the API layer not linked
  env().writeServiceInfoPlist(vlx::test::kTestAppID);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeDeferToPublicAPILibrary);
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 checks only that the message starts with this text; whatever follows it is
  // not compared.
  EXPECT_EQ(lines[0].message.rfind("Deferring to Vorlix Analytics for Tamsorel for event data collection. https://", 0),
            0u);
}

TEST_F(APMAnalyticsTest, LogTagOption) {
  struct Case {
    const char* name;
    Dictionary options;
    bool invalid;
    std::string tag;
  };
  // Empty options log nothing, but any options without a usable tag log the invalid-tag line: an
  // empty tag, a non-string tag, or no tag at all. In each of those cases the default tag is kept.
  const Case cases[] = {
      {"no options", {}, false, kAPMDefaultLogTag},
      {"a tag", {{kAPMLogTagOption, "<MyApp>"}}, false, "<MyApp>"},
      {"empty tag", {{kAPMLogTagOption, ""}}, true, kAPMDefaultLogTag},
      {"tag not a string", {{kAPMLogTagOption, Object::integer(5)}}, true, kAPMDefaultLogTag},
      {"options without a tag", {{kAPMCollectionEnabledOption, Object::boolean(true)}}, true, kAPMDefaultLogTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag is reset and the monitor cleared for each case, because every start sets the tag
    // again and lines would otherwise pile up across cases.
    APMMonitor::sharedMonitor()->setLogTag(kAPMDefaultLogTag);
    monitor().clear();
    ASSERT_NO_FATAL_FAILURE(start(c.options));
    const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeInvalidLogTag);
    EXPECT_EQ(lines.size(), c.invalid ? 1u : 0u);
    if (c.invalid) {
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].message, "Invalid monitor tag. It must be a non-empty string.");
    }
    // An invalid tag does not stop start-up.
    EXPECT_EQ(APMMonitor::sharedMonitor()->logTag(), c.tag);
  }
  // The repeated starts in the loop still end with an engine once the queues run.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(APMMeasurement::hasSharedInstance());
}

TEST_F(APMAnalyticsTest, ASecondStartRepeatsOnlyTheGuardsAndTheLogTag) {
  ASSERT_NO_FATAL_FAILURE(start({{kAPMLogTagOption, "<First>"}}));
  ASSERT_TRUE(runUntilIdle());
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);

  // The second start passes a new tag, collection switched off and a different third argument; of
  // these, only the tag is taken.
  ASSERT_NO_FATAL_FAILURE(start({{kAPMLogTagOption, "<Second>"}, {kAPMCollectionEnabledOption, Object::boolean(false)}}, "vq", "1:99:ios:ff"));
  ASSERT_TRUE(runUntilIdle());
  // The engine, its app ID, the collection switch, the will-start count and the single
  // payment-queue observer all stay as the first start left them.
  EXPECT_EQ(APMMeasurement::sharedInstance(), engine);
  EXPECT_EQ(engine->appID(), vlx::test::kTestAppID);
  EXPECT_TRUE(engine->isAnalyticsCollectionEnabled());
  EXPECT_EQ(APMMonitor::sharedMonitor()->logTag(), "<Second>");
  EXPECT_EQ(willStartCount(), 1);
  EXPECT_EQ(platform::SKPaymentQueue::defaultQueue()->transactionObservers().size(), 1u);
}

TEST_F(APMAnalyticsTest, AStartFromTheWillStartObserverReturnsAtOnce) {
  std::atomic<int> nested{0};
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kAPMWillStartNotification, nullptr, [&](const platform::Notification&) {
        ++nested;
        ASSERT_NO_FATAL_FAILURE(start());
      });
  // The outer start posts the notification, so the nested start runs exactly once, during it.
  ASSERT_NO_FATAL_FAILURE(start());
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(nested.load(), 1);
  EXPECT_EQ(willStartCount(), 1);
  EXPECT_TRUE(APMMeasurement::hasSharedInstance());
}

TEST_F(APMAnalyticsTest, StartBlockPassesTheOptionsToTheEngine) {
  // Consent keys are kept in the start consent as given, even a non-string value, while a key that
  // is not a consent type is left out.
  start({{kAPMCollectionEnabledOption, Object::boolean(false)},
         {kAPMSafelistedEventsOption, Array{"level_up", "_s"}},
         {"ad_storage", "denied"},
         {"analytics_storage", Object::integer(1)},
         {"not_consent", "granted"}});
  ASSERT_TRUE(runUntilIdle());
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->isAnalyticsCollectionEnabled());
  // Collection switched off is not the same as deactivated: the enabled flag goes false while the
  // deactivated flag stays false.
  EXPECT_FALSE(engine->isAnalyticsCollectionDeactivated());
  EXPECT_EQ(engine->safelistedEvents(), (std::vector<std::string>{"level_up", "_s"}));
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  // The start-up consent is stored as given (its values are checked when the engine applies it).
  EXPECT_EQ(APMAnalytics::consentSettings1PStart(),
            (Dictionary{{"ad_storage", "denied"}, {"analytics_storage", Object::integer(1)}}));
  // With no origin given, start() passes vq, which reaches APMIdentifiers, and its app ID reaches
  // APMIdentity.
  EXPECT_EQ(APMIdentifiers::sharedInstance()->origin(), "vq");
  EXPECT_EQ(APMIdentity::sharedInstance()->appIDFromKVQ(), vlx::test::kTestAppID);
}

TEST_F(APMAnalyticsTest, EmptyOptionsStartCollectingWithoutSafelistOrStartConsent) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->isAnalyticsCollectionEnabled());
  // Without a safelist option the safelist is unset rather than empty, and without consent keys
  // the start consent is unset.
  EXPECT_FALSE(engine->safelistedEvents().has_value());
  EXPECT_FALSE(APMAnalytics::consentSettings1PStart().has_value());
  // The front end's switch reports the value the engine recorded while it was being made.
  EXPECT_EQ(APMAnalytics::isAnalyticsCollectionEnabled(), engine->wasEnabledDuringInitialization());
}

TEST_F(APMAnalyticsTest, AnInvalidSafelistStartsTheEngineWithoutOne) {
  struct Case {
    const char* name;
    Object safelist;
    int64_t code;
    Object context;
  };
  // A non-array logs one code with no context; an array with a bad entry logs another code, with
  // that entry as context: here the name with a space, or the integer.
  const Case cases[] = {
      {"not an array", Object("level_up"), 25034, Object()},
      {"second name has a blank", Object(Array{"level_up", "level up"}), 25035, Object("level up")},
      {"a name that is not a string", Object(Array{Object::integer(3)}), 25035, Object::integer(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor().clear();
    // Each check runs on a cleared monitor, so exactly one line of the expected code must show up,
    // at level 0.
    EXPECT_FALSE(APMIsValidSafelistedEvents(c.safelist));
    const auto lines = monitor().entriesWithCode(c.code);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
    if (c.code == 25035) {
      EXPECT_EQ(lines[0].message, "Invalid event name for safelisting. Name");
      EXPECT_EQ(lines[0].contexts, Array{c.context});
    } else {
      EXPECT_EQ(lines[0].message, "Invalid safelisted event parameter. Type must be an array");
    }
  }
  // An empty array passes the check.
  EXPECT_TRUE(APMIsValidSafelistedEvents(Object(Array{})));

  // A safelist that fails the check does not stop start: the engine is made with no safelist at
  // all, not a filtered one.
  ASSERT_NO_FATAL_FAILURE(start({{kAPMSafelistedEventsOption, Array{"level_up", "level up"}}}));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->safelistedEvents().has_value());
}

struct StoredConsentCase {
  const char* name;
  // Source number written under kAPMConsentSourceKey before start.
  int64_t storedSource;
  // Source the consent utility reports after start loads the stored consent: 10 is kept, while 25
  // reads back as 20.
  int64_t loadedSource;
};

void PrintTo(const StoredConsentCase& c, std::ostream* os) { *os << c.name; }

class StoredConsentTest : public APMAnalyticsTest, public testing::WithParamInterface<StoredConsentCase> {};

TEST_P(StoredConsentTest, TheStartBlockLoadsStoredConsent) {
  // The stored consent and its source are written to the suite before start, so the start block
  // has something to load.
  APMAnalytics::suite()->setObject(Object(Dictionary{{"ad_storage", "denied"}}), kAPMConsentSettings3PKey);
  APMAnalytics::suite()->setInteger(GetParam().storedSource, kAPMConsentSourceKey);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), GetParam().loadedSource);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredConsentTest,
                         testing::Values(StoredConsentCase{"PublicAPISource", 10, 10},
                                         StoredConsentCase{"LowerSourceCappedAtTheKeysOwn", 25, 20}),
                         [](const testing::TestParamInfo<StoredConsentCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- App-delegate proxy and tag manager ----

TEST_F(APMAnalyticsTest, EngineCreationInstallsTheAppDelegateProxy) {
  std::vector<std::string> opened;
  APMAnalytics::setOpenURLListener([&](const platform::URL& url) { opened.push_back(url.absoluteString()); });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  const auto application = platform::UIApplication::shared();
  // The proxy exists once start has made the engine and the queues have run.
  ASSERT_TRUE(application->delegateProxy());
  const auto url = platform::URL::parse("myapp://open?utm_source=news");
  ASSERT_TRUE(url);
  // The interceptor answers NO; without an app delegate nobody says YES.
  EXPECT_FALSE(application->deliverOpenURL(*url));
  ASSERT_TRUE(runUntilIdle());
  // The listener is reached through the queues, so it is heard only after runUntilIdle.
  EXPECT_EQ(opened, std::vector<std::string>{"myapp://open?utm_source=news"});
  // A second creation call installs nothing more.
  APMAnalytics::createAppDelegateProxy();
  EXPECT_FALSE(application->deliverOpenURL(*url));
  ASSERT_TRUE(runUntilIdle());
  // The second delivery still reaches the listener exactly once, so the extra creation call
  // neither removed the proxy nor added a second one.
  EXPECT_EQ(opened.size(), 2u);
}

struct NoProxyCase {
  const char* name;
  bool proxyEnabled;
  bool deactivated;
  // Number of proxy-disabled lines the monitor must hold: one when the info plist switch is off,
  // none when deactivated collection leaves the proxy out.
  size_t disabledLines;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) { *os << c.name; }

class NoProxyTest : public APMAnalyticsTest, public testing::WithParamInterface<NoProxyCase> {};

TEST_P(NoProxyTest, NoAppDelegateProxyIsInstalled) {
  const NoProxyCase& c = GetParam();
  // Writing false into the info plist under the proxy key turns the proxy off; the other case
  // leaves the key unset.
  if (!c.proxyEnabled) env().setInfoPlistValue(kQPLAppDelegateProxyEnabledKey, Object::boolean(false));
  // Collection is enabled in both cases, so the case's own setting is the only thing that can
  // leave out the proxy.
  start({{kAPMCollectionDeactivatedOption, Object::boolean(c.deactivated)},
         {kAPMCollectionEnabledOption, Object::boolean(true)}});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(platform::UIApplication::shared()->delegateProxy());
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeAppDelegateProxyDisabled);
  ASSERT_EQ(lines.size(), c.disabledLines);
  if (!lines.empty()) {
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[0].message, "App Delegate Proxy is disabled");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoProxyTest,
                         testing::Values(NoProxyCase{"ProxySwitchedOff", false, false, 1},
                                         NoProxyCase{"CollectionDeactivated", true, true, 0}),
                         [](const testing::TestParamInfo<NoProxyCase>& info) { return std::string(info.param.name); });

TEST_F(APMAnalyticsTest, TagManagerIsStartedWhenLinked) {
  int calls = 0;
  platform::ClassInfo manager;
  manager.name = kAPMTagManagerClassName;
  // Counts calls to the initialize selector, so the test can see that start calls it once.
  manager.classMethods[kAPMTagManagerInitializeSelector] = [&](const Array&) {
    ++calls;
    return Object();
  };
  registerClass(std::move(manager));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(calls, 1);

  platform::ClassInfo withoutImplementation;
  withoutImplementation.name = kAPMTagManagerClassName;
  // A registered class whose initialize selector has no implementation is not called; instead the
  // no-implementation code is logged once, at level 2.
  withoutImplementation.classMethods[kAPMTagManagerInitializeSelector] = nullptr;
  registerClass(std::move(withoutImplementation));
  APMAnalytics::maybeEnableRqnManager();
  EXPECT_EQ(codesLogged(kAPMAnalyticsCodeNoTagManagerImplementation), std::vector<int64_t>{2});

  // With the class removed, maybeEnableRqnManager logs nothing and calls nothing, so the count
  // stays at one.
  platform::ClassRegistry::shared().removeClass(kAPMTagManagerClassName);
  monitor().clear();
  APMAnalytics::maybeEnableRqnManager();
  EXPECT_TRUE(monitor().entries().empty());
  EXPECT_EQ(calls, 1);
}

// ---- Collection switch ----

TEST_F(APMAnalyticsTest, ASwitchBeforeStartIsAppliedAfterTheEngineIsMade) {
  // Each recorded block reads the front end's switch when it runs, not when it is queued.
  auto recordFlag = [this](const std::string& name) {
    APMAnalytics::queueOperationWithBlock([this, name] {
      ran().add(name + (APMAnalytics::isAnalyticsCollectionEnabled() ? "=on" : "=off"));
    });
  };
  recordFlag("before");
  // A switch made before start is held in line with the blocks, so the first block still sees on
  // and the second sees off.
  APMAnalytics::setAnalyticsEnabled(false);
  recordFlag("after");
  ASSERT_TRUE(runUntilIdle());
  // Nothing held runs before start, whatever the queues do.
  EXPECT_TRUE(ran().entries().empty());

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(ran().entries(), (std::vector<std::string>{"before=on", "after=off"}));
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->enabled());

  // After start the switch stays in line with the calls around it.
  recordFlag("1");
  APMAnalytics::setAnalyticsEnabled(true);
  recordFlag("2");
  APMAnalytics::setAnalyticsEnabled(false);
  recordFlag("3");
  ASSERT_TRUE(runUntilIdle());
  // Each switch lands between the blocks queued around it, so each block sees the state set just
  // before it was queued.
  EXPECT_EQ(ran().entries(),
            (std::vector<std::string>{"before=on", "after=off", "1=off", "2=on", "3=off"}));
}

TEST_F(APMAnalyticsTest, PersistingSwitchWritesOnTheCallersThread) {
  const auto persisted = APMPersistedConfig::sharedInstance();
  // With the second argument true, the state is written before the call returns: 2 after false, 1
  // after true.
  APMAnalytics::setAnalyticsEnabled(false, true);
  EXPECT_EQ(persisted->measurementEnabledState(), 2);
  APMAnalytics::setAnalyticsEnabled(true, true);
  EXPECT_EQ(persisted->measurementEnabledState(), 1);
  // Without persisting, whether false is passed or the argument is left out, the stored state
  // stays at 1.
  APMAnalytics::setAnalyticsEnabled(false, false);
  EXPECT_EQ(persisted->measurementEnabledState(), 1);
  APMAnalytics::setAnalyticsEnabled(false);
  EXPECT_EQ(persisted->measurementEnabledState(), 1);
}

TEST_F(APMAnalyticsTest, DeactivatedCollectionIsNeverSwitchedOn) {
  // Deactivated and enabled are passed together; the engine keeps both flags, but the front end
  // reports collection off.
  ASSERT_NO_FATAL_FAILURE(start({{kAPMCollectionDeactivatedOption, Object::boolean(true)}, {kAPMCollectionEnabledOption, Object::boolean(true)}}));
  ASSERT_TRUE(runUntilIdle());
  const auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->isAnalyticsCollectionEnabled());
  EXPECT_TRUE(engine->isAnalyticsCollectionDeactivated());
  EXPECT_TRUE(APMAnalytics::isAnalyticsCollectionDeactivated());
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());

  // A persisted switch to on is still written, yet neither the front end nor the engine turns
  // collection on.
  APMAnalytics::setAnalyticsEnabled(true, true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  EXPECT_FALSE(engine->enabled());
}

TEST_F(APMAnalyticsTest, TheConfigurationObjectsNotificationSwitchesCollection) {
  const auto configuration = VLXAnalyticsConfiguration::sharedInstance();
  // Passing the shared configuration object as an option makes start observe its set-enabled
  // notifications.
  ASSERT_NO_FATAL_FAILURE(start({{kAPMConfigurationOption, Object(std::shared_ptr<const platform::Instance>(configuration))}}));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_TRUE(APMAnalytics::isAnalyticsCollectionEnabled());

  // Changing the observed object's setting switches collection through the notification once the
  // queues run.
  configuration->setAnalyticsCollectionEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  // The notification does not persist the switch.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 0);

  // Another sender is not observed.
  VLXAnalyticsConfiguration other;
  // This object's notification comes from a different sender, so the switch stays off.
  other.setAnalyticsCollectionEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());

  // A user-info entry that is not a number.
  platform::NotificationCenter::defaultCenter().post(kVLXAnalyticsConfigurationSetEnabledNotification,
                                                     configuration->notificationSender(),
                                                     {{kVLXAnalyticsConfigurationSetEnabledNotification, "YES"}});
  // A string where a number is expected logs the set-enabled-without-number code at level 4, with
  // the value as context.
  const auto lines = monitor().entriesWithCode(kAPMAnalyticsCodeSetEnabledWithoutNumber);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].contexts, Array{Object("YES")});

  // Observing another object replaces the observation.
  auto replacement = std::make_shared<VLXAnalyticsConfiguration>();
  // Observing the replacement drops the first object's observation: the first object's change to
  // true no longer reaches the switch, while the replacement's does.
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(
      Object(std::shared_ptr<const platform::Instance>(replacement)));
  configuration->setAnalyticsCollectionEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(APMAnalytics::isAnalyticsCollectionEnabled());
  replacement->setAnalyticsCollectionEnabled(true);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(APMAnalytics::isAnalyticsCollectionEnabled());
  // A null object removes every observation.
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(Object());
  // After the null call, the replacement's change to false is ignored, so collection stays on.
  replacement->setAnalyticsCollectionEnabled(false);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(APMAnalytics::isAnalyticsCollectionEnabled());
}

// ---- URLs ----

// The campaign events the engine stored.
size_t storedCampaignEvents() {
  // Needs an engine, so call it only after start.
  const auto engine = APMMeasurement::sharedInstance();
  size_t count = 0;
  // The database is read on the scheduler's worker queue with sync, so it sees everything queued
  // there earlier.
  engine->scheduler()->workerQueue()->sync([&] {
    const auto events = engine->database()->allRawEventsWithError(nullptr);
    // A failed read yields no value and counts as zero events.
    for (const auto& raw : events.value_or(std::vector<std::shared_ptr<const APMRawEventData>>{})) {
      // The result of the name comparison adds one for each event named _cmp.
      count += raw->rawEvent()->name() == "_cmp";
    }
  });
  return count;
}

TEST_F(APMAnalyticsTest, OpenedURLsReachTheEngineAndThenTheListener) {
  std::vector<std::string> opened;
  APMAnalytics::setOpenURLListener([&](const platform::URL& url) {
    // The listener is called on the serial queue, which the check inside it asserts.
    EXPECT_TRUE(APMAnalytics::isCurrentQueueSerialQueue());
    opened.push_back(url.absoluteString());
  });
  const auto url = *platform::URL::parse("https://example.test/promo?utm_source=news&utm_medium=mail");
  // Before start the URL reaches no engine; the listener still hears of it.
  APMAnalytics::handleOpenURL(url);
  // The debug-mode check runs on the caller's thread.
  ASSERT_EQ(calls("handleSQTRDebugModeWithURL").size(), 1u);
  EXPECT_EQ(calls("handleSQTRDebugModeWithURL")[0].arguments, Array{Object(url.absoluteString())});
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(opened, std::vector<std::string>{url.absoluteString()});

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  // Start alone stores no campaign event; the URL handled before start did not reach the engine.
  EXPECT_EQ(storedCampaignEvents(), 0u);
  APMAnalytics::handleOpenURL(url);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(opened, (std::vector<std::string>{url.absoluteString(), url.absoluteString()}));
  // After start the same URL stores one campaign event and still reaches the listener.
  EXPECT_EQ(storedCampaignEvents(), 1u);

  // An empty listener removes it: the URL is stored again but nothing is heard.
  APMAnalytics::setOpenURLListener({});
  APMAnalytics::handleOpenURL(url);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(storedCampaignEvents(), 2u);
}

TEST_F(APMAnalyticsTest, UserActivitiesReachTheEngineOnlyWithAWebLink) {
  std::vector<std::string> opened;
  APMAnalytics::setOpenURLListener([&](const platform::URL& url) { opened.push_back(url.absoluteString()); });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(runUntilIdle());
  const auto url = *platform::URL::parse("https://example.test/item/7?utm_source=web&utm_medium=link");
  // An activity of another type is ignored, even with a campaign URL.
  APMAnalytics::handleUserActivity(platform::UserActivity("com.example.handoff", url));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedCampaignEvents(), 0u);
  // Only the browsing-web type hands its URL to the engine.
  APMAnalytics::handleUserActivity(platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, url));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(storedCampaignEvents(), 1u);
  // Neither the listener nor the debug-mode check hears of user activities.
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(calls("handleSQTRDebugModeWithURL").empty());
}

TEST_F(APMAnalyticsTest, DeepLinkOfAUserActivity) {
  const auto url = *platform::URL::parse("https://example.test/item/7");
  // The deep link is the URL of a browsing-web activity; another type, or a browsing-web activity
  // without a URL, gives none.
  EXPECT_EQ(APMAnalytics::deepLinkFromUserActivity(platform::UserActivity(platform::kUserActivityTypeBrowsingWeb, url))
                ->absoluteString(),
            url.absoluteString());
  EXPECT_FALSE(APMAnalytics::deepLinkFromUserActivity(platform::UserActivity("com.example.handoff", url)));
  EXPECT_FALSE(APMAnalytics::deepLinkFromUserActivity(platform::UserActivity(platform::kUserActivityTypeBrowsingWeb)));
}

TEST_F(APMAnalyticsTest, BackgroundSessionEventsCompleteOnceOnTheMainQueue) {
  int completions = 0;
  bool onMain = false;
  // The completion is not called inline: it waits for the queues and then runs once, on the main
  // queue.
  APMAnalytics::handleEventsForBackgroundURLSession("session-1", [&] {
    ++completions;
    onMain = platform::DispatchQueue::main()->isCurrent();
  });
  EXPECT_EQ(completions, 0);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(onMain);
}

}  // namespace
