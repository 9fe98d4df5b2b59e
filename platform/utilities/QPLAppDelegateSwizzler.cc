/*
 * Keeps a process-wide list of weakly held delegate interceptors, plus a proxy delegate that
 * passes the open-URL, user-activity and background-session calls to those interceptors before the
 * app's own delegate. Registering and unregistering edit the list under one mutex. Each dispatched
 * call copies the live interceptors under that mutex and then calls them with it released.
 * proxyOriginalDelegate installs the proxy through the shared state's once_flag, and only when the
 * Info.plist switch allows it.
 */
#include "platform/utilities/QPLAppDelegateSwizzler.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/foundation/bundle.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::UIApplication;
using platform::UIApplicationDelegate;
using platform::URL;
using platform::UserActivity;

// The ID lets unregistering find the entry. The interceptor is held weakly, so registering never
// extends its life.
struct Registration {
  std::string id;
  std::weak_ptr<UIApplicationDelegate> interceptor;
};

struct Interceptors {
  std::mutex mutex;
  std::vector<Registration> registrations;  // in registration order
  // Starts at 1 and only grows, so no ID is reused within a process, even after unregistering.
  uint64_t nextID = 1;
  std::once_flag proxyInstalled;
};

Interceptors& interceptors() {
  // Allocated and never freed, so the state outlives static destruction and calls made during exit
  // still find it.
  static Interceptors* i = new Interceptors();
  return *i;
}

// The live interceptors, in order; drops those that have been destroyed.
std::vector<std::shared_ptr<UIApplicationDelegate>> liveInterceptors() {
  Interceptors& all = interceptors();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::vector<std::shared_ptr<UIApplicationDelegate>> live;
  // One pass both prunes expired entries and collects strong references. The strong copies keep
  // each interceptor alive while it is called after the lock is released.
  std::erase_if(all.registrations, [&](const Registration& r) {
    auto strong = r.interceptor.lock();
    if (!strong) return true;
    live.push_back(std::move(strong));
    return false;
  });
  return live;
}

// Sits in front of the app's delegate in the application object.
class AppDelegateProxy : public UIApplicationDelegate {
 public:
  // Launch is not fanned out. The proxy reports and forwards it exactly as the app's current
  // delegate would.
  bool respondsToDidFinishLaunching() const override {
    auto original = UIApplication::shared()->delegate();
    return original && original->respondsToDidFinishLaunching();
  }
  bool didFinishLaunching(UIApplication& application, const Dictionary& launchOptions) override {
    auto original = application.delegate();
    return original && original->respondsToDidFinishLaunching() && original->didFinishLaunching(application, launchOptions);
  }

  // Always claims the call so that it reaches the proxy even when the app's delegate lacks it;
  // each receiver is then asked on its own.
  bool respondsToOpenURL() const override { return true; }
  bool openURL(UIApplication& application, const URL& url, const Dictionary& options) override {
    bool handled = false;
    for (const auto& receiver : receivers(application)) {
      // The receiver is called before the ||, so every receiver hears the URL even after one has
      // answered YES. For example, NO, then YES, then NO gives YES.
      if (receiver->respondsToOpenURL()) handled = receiver->openURL(application, url, options) || handled;
    }
    return handled;
  }

  bool respondsToContinueUserActivity() const override { return true; }
  bool continueUserActivity(UIApplication& application, const UserActivity& userActivity,
                            const platform::RestorationHandler& restorationHandler) override {
    bool handled = false;
    for (const auto& receiver : receivers(application)) {
      if (receiver->respondsToContinueUserActivity()) {
        handled = receiver->continueUserActivity(application, userActivity, restorationHandler) || handled;
      }
    }
    return handled;
  }

  bool respondsToHandleEventsForBackgroundURLSession() const override { return true; }
  void handleEventsForBackgroundURLSession(UIApplication& application, const std::string& identifier,
                                           const platform::Block& completionHandler) override {
    // No result is combined; every implementing receiver gets the same identifier and the same
    // completion handler.
    for (const auto& receiver : receivers(application)) {
      if (receiver->respondsToHandleEventsForBackgroundURLSession()) {
        receiver->handleEventsForBackgroundURLSession(application, identifier, completionHandler);
      }
    }
  }

 private:
  // The interceptors, then the app's own delegate.
  static std::vector<std::shared_ptr<UIApplicationDelegate>> receivers(UIApplication& application) {
    // A fresh snapshot is taken per call, so a registration made during dispatch takes effect from
    // the next call. The delegate is read at call time, so replacing or clearing it is seen at
    // once.
    auto list = liveInterceptors();
    if (auto original = application.delegate()) list.push_back(std::move(original));
    return list;
  }
};

}  // namespace

bool QPLAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  auto bundle = platform::Bundle::main();
  // A missing bundle, a missing key, or a value that is neither a number nor a string leaves the
  // proxy on. Only a number or string that reads false, such as integer 0 or string NO, turns it
  // off.
  if (!bundle) return true;
  auto value = bundle->objectForInfoDictionaryKey(kQPLAppDelegateProxyEnabledKey);
  if (!value || !(value->isNumber() || value->isString())) return true;
  return value->boolValue();
}

void QPLAppDelegateSwizzler::proxyOriginalDelegate() {
  // Checked before call_once, so a call made while disabled does not use up the flag, and a later
  // call after re-enabling can still install the proxy.
  if (!isAppDelegateProxyEnabled()) return;
  std::call_once(interceptors().proxyInstalled,
                 [] { UIApplication::shared()->setDelegateProxy(std::make_shared<AppDelegateProxy>()); });
}

QPLAppDelegateSwizzler::InterceptorID QPLAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<UIApplicationDelegate>& interceptor) {
  // A null interceptor gets the empty ID, which no registration ever carries.
  if (!interceptor) return {};
  Interceptors& all = interceptors();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Gives a fixed prefix, then 1, 2, and so on. The counter advances under the lock, so concurrent
  // registrations get distinct IDs.
  InterceptorID id = "QPLAppDelegateInterceptor-" + std::to_string(all.nextID++);
  all.registrations.push_back({id, interceptor});
  return id;
}

void QPLAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const InterceptorID& interceptorID) {
  Interceptors& all = interceptors();
  std::lock_guard<std::mutex> lock(all.mutex);
  // An unknown or already removed ID removes nothing.
  std::erase_if(all.registrations, [&](const Registration& r) { return r.id == interceptorID; });
}
