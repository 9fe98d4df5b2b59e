/*
 * Tests the swizzler against the shared UIApplication. Each test points the main bundle at a fresh
 * temporary folder holding its own Info.plist, and records delegate calls into a journal shared by
 * all its delegates. A test then delivers calls through the application and compares the journal's
 * exact order, showing who heard each call and in what sequence. TearDown clears the bundle
 * override and the app's delegate.
 */
#include "platform/utilities/QPLAppDelegateSwizzler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/process_info.h"
#include "tests/support/temp_files.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::UIApplication;
using platform::UIApplicationDelegate;
using platform::URL;
using platform::UserActivity;

// Records every delegate call it implements into a shared journal, as "<name>:<call>".
class RecordingDelegate : public UIApplicationDelegate {
 public:
  // answer is what openURL and continueUserActivity return. implementsCalls is what every
  // respondsTo method reports, so one class can play both an implementing and a silent receiver.
  RecordingDelegate(std::string name, std::shared_ptr<std::vector<std::string>> journal, bool answer = false,
                    bool implementsCalls = true)
      : name_(std::move(name)), journal_(std::move(journal)), answer_(answer), implements_(implementsCalls) {}

  bool respondsToOpenURL() const override { return implements_; }
  bool openURL(UIApplication&, const URL& url, const Dictionary&) override {
    journal_->push_back(name_ + ":open " + url.absoluteString());
    return answer_;
  }
  bool respondsToContinueUserActivity() const override { return implements_; }
  bool continueUserActivity(UIApplication&, const UserActivity& activity, const platform::RestorationHandler&) override {
    // Dereferences webpageURL, so every activity delivered to a recorder must carry a URL.
    journal_->push_back(name_ + ":activity " + activity.webpageURL()->absoluteString());
    return answer_;
  }
  bool respondsToHandleEventsForBackgroundURLSession() const override { return implements_; }
  void handleEventsForBackgroundURLSession(UIApplication&, const std::string& identifier,
                                           const platform::Block& completionHandler) override {
    journal_->push_back(name_ + ":session " + identifier);
    // Calls the handler every time, so a test can count how often the platform's own handler
    // actually ran.
    completionHandler();
  }
  bool respondsToDidFinishLaunching() const override { return implements_; }
  bool didFinishLaunching(UIApplication&, const Dictionary&) override {
    journal_->push_back(name_ + ":launch");
    // Returns true whatever answer_ is, so delivering launch to a recording delegate always
    // answers YES.
    return true;
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  bool answer_;
  bool implements_;
};

// Dereferences the parse result, so only literals that parse may be passed.
URL url(const char* text) { return *URL::parse(text); }

// Every test gets its own main bundle folder, so that the Info.plist it writes is its own.
class AppDelegateSwizzlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the main-bundle lookup at this test's folder before the first plist is written.
    platform::ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", bundleDir_.path());
    // Starts with no proxy key, which leaves the proxy enabled.
    writeInfoPlist("");
    journal_ = std::make_shared<std::vector<std::string>>();
  }
  void TearDown() override {
    platform::ProcessInfo::shared().setEnvironmentValue("APP_BUNDLE", std::nullopt);
    // Drops the cached bundle so the next test reads its own plist.
    platform::Bundle::resetMainForTesting();
    UIApplication::shared()->setDelegate(nullptr);
  }

  // Writes Info.plist with the proxy key holding `valueXML` (no key when empty).
  void writeInfoPlist(const std::string& valueXML) {
    // trunc replaces the whole file, so an earlier value never lingers.
    std::ofstream out(bundleDir_.path("Info.plist"), std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n<dict>\n<key>CFBundleIdentifier</key><string>com.example.app</string>\n";
    if (!valueXML.empty()) out << "<key>" << kQPLAppDelegateProxyEnabledKey << "</key>" << valueXML << "\n";
    out << "</dict>\n</plist>\n";
    out.close();
    // The main bundle is cached, so it is reset after every write. Otherwise
    // isAppDelegateProxyEnabled would still read the previous plist.
    platform::Bundle::resetMainForTesting();
  }

  std::shared_ptr<RecordingDelegate> recorder(const std::string& name, bool answer = false, bool implementsCalls = true) {
    return std::make_shared<RecordingDelegate>(name, journal_, answer, implementsCalls);
  }

  vlx::test::TemporaryDirectory bundleDir_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

TEST_F(AppDelegateSwizzlerTest, TheInfoPlistSwitchDecidesWhetherTheProxyIsEnabled) {
  struct Case {
    const char* valueXML;
    bool enabled;
  };
  // An empty string writes no key. "<array/>" is neither a number nor a string, so like the
  // missing key it counts as enabled.
  const std::vector<Case> cases = {
      {"", true},
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>0</integer>", false},
      {"<integer>1</integer>", true},
      {"<string>NO</string>", false},
      {"<string>YES</string>", true},
      {"<array/>", true},
  };
  for (const Case& c : cases) {
    writeInfoPlist(c.valueXML);
    EXPECT_EQ(QPLAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled) << c.valueXML;
  }
  // A disabled proxy is never installed.
  writeInfoPlist("<false/>");
  QPLAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(UIApplication::shared()->delegateProxy(), nullptr);
  writeInfoPlist("");
  // The disabled call returned before call_once, so this call, with the key removed, still
  // installs the proxy.
  QPLAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_NE(UIApplication::shared()->delegateProxy(), nullptr);
}

TEST_F(AppDelegateSwizzlerTest, InterceptorsReceiveCallsInOrderBeforeTheDelegateAndDeadOnesAreSkipped) {
  auto app = UIApplication::shared();
  auto original = recorder("app");
  app->setDelegate(original);
  auto first = recorder("first");
  // Registered between first and second but implements nothing, so it never appears in the
  // journal.
  auto silent = recorder("silent", false, /*implementsCalls=*/false);
  auto second = recorder("second", /*answer=*/true);
  const auto firstID = QPLAppDelegateSwizzler::registerAppDelegateInterceptor(first);
  QPLAppDelegateSwizzler::registerAppDelegateInterceptor(silent);
  const auto secondID = QPLAppDelegateSwizzler::registerAppDelegateInterceptor(second);
  EXPECT_FALSE(firstID.empty());
  EXPECT_NE(firstID, secondID);
  // A null interceptor is refused with the empty ID.
  EXPECT_TRUE(QPLAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr).empty());

  // Before the proxy is in place only the app's delegate hears the call.
  EXPECT_FALSE(app->deliverOpenURL(url("myapp://before")));
  EXPECT_EQ(*journal_, std::vector<std::string>{"app:open myapp://before"});
  journal_->clear();

  QPLAppDelegateSwizzler::proxyOriginalDelegate();
  QPLAppDelegateSwizzler::proxyOriginalDelegate();  // a second call installs nothing more
  EXPECT_EQ(app->delegate(), original);             // the app still sees its own delegate
  // first answers NO, silent is skipped, second answers YES and app answers NO, so the result is
  // YES.
  EXPECT_TRUE(app->deliverOpenURL(url("myapp://one")));  // "second" answers YES
  EXPECT_EQ(*journal_, (std::vector<std::string>{"first:open myapp://one", "second:open myapp://one",
                                                 "app:open myapp://one"}));
  journal_->clear();

  // A destroyed interceptor is skipped; an unregistered one hears nothing.
  first.reset();
  // first's weak pointer has expired, so this dispatch prunes it.
  EXPECT_TRUE(app->deliverOpenURL(url("myapp://two")));
  EXPECT_EQ(*journal_, (std::vector<std::string>{"second:open myapp://two", "app:open myapp://two"}));
  journal_->clear();
  QPLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(secondID);
  // Only app hears the call, and it answers NO.
  EXPECT_FALSE(app->deliverOpenURL(url("myapp://three")));
  EXPECT_EQ(*journal_, std::vector<std::string>{"app:open myapp://three"});
  journal_->clear();

  // Launch is not intercepted.
  auto launchWatcher = recorder("watcher");
  QPLAppDelegateSwizzler::registerAppDelegateInterceptor(launchWatcher);
  // watcher is registered and implements launch, yet only app appears in the journal.
  EXPECT_TRUE(app->deliverDidFinishLaunching({}));
  EXPECT_EQ(*journal_, std::vector<std::string>{"app:launch"});
}

TEST_F(AppDelegateSwizzlerTest, UserActivityAndBackgroundSessionCallsReachEveryReceiverOnce) {
  auto app = UIApplication::shared();
  // app answers YES and the interceptor answers NO; the || fan-out makes the call YES.
  app->setDelegate(recorder("app", /*answer=*/true));
  auto interceptor = recorder("interceptor");
  QPLAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  QPLAppDelegateSwizzler::proxyOriginalDelegate();

  UserActivity activity(platform::kUserActivityTypeBrowsingWeb, url("https://example.com/link"));
  EXPECT_TRUE(app->deliverContinueUserActivity(activity));
  int completions = 0;
  EXPECT_TRUE(app->deliverHandleEventsForBackgroundURLSession("session-1", [&] { ++completions; }));
  EXPECT_EQ(*journal_, (std::vector<std::string>{"interceptor:activity https://example.com/link",
                                                 "app:activity https://example.com/link",
                                                 "interceptor:session session-1", "app:session session-1"}));
  // Both receivers called the completion handler; the platform's handler ran once.
  EXPECT_EQ(completions, 1);

  // With no delegate of its own the app still lets the interceptors hear the calls.
  app->setDelegate(nullptr);
  journal_->clear();
  // With no delegate, the receivers are the interceptor alone. It answers NO, so the call does
  // too.
  EXPECT_FALSE(app->deliverOpenURL(url("myapp://x")));
  EXPECT_EQ(*journal_, std::vector<std::string>{"interceptor:open myapp://x"});
}

// Registers a second interceptor from inside the dispatch: no deadlock, and the newcomer hears
// the next call.
class RegisteringInterceptor : public UIApplicationDelegate {
 public:
  explicit RegisteringInterceptor(std::shared_ptr<UIApplicationDelegate> next) : next_(std::move(next)) {}
  bool respondsToOpenURL() const override { return true; }
  bool openURL(UIApplication&, const URL&, const Dictionary&) override {
    // exchange empties next_, so the newcomer is registered only once. Registering during dispatch
    // does not block, because the proxy calls receivers with the mutex released.
    if (next_) QPLAppDelegateSwizzler::registerAppDelegateInterceptor(std::exchange(next_, nullptr));
    return false;
  }

 private:
  std::shared_ptr<UIApplicationDelegate> next_;
};

TEST_F(AppDelegateSwizzlerTest, AnInterceptorMayRegisterAnotherDuringACall) {
  auto app = UIApplication::shared();
  auto later = recorder("later");
  auto registering = std::make_shared<RegisteringInterceptor>(later);
  QPLAppDelegateSwizzler::registerAppDelegateInterceptor(registering);
  QPLAppDelegateSwizzler::proxyOriginalDelegate();
  app->deliverOpenURL(url("myapp://1"));
  // The newcomer was not in the first call's snapshot, and registering journals nothing.
  EXPECT_TRUE(journal_->empty());
  app->deliverOpenURL(url("myapp://2"));
  // The newcomer is in the second call's snapshot; registering answers NO and records nothing.
  EXPECT_EQ(*journal_, std::vector<std::string>{"later:open myapp://2"});
}

}  // namespace
