/*
 * Reports screen views for the app. One shared reporter keeps the current screen, together with a
 * cached dictionary of its parameters, behind screenMutex_, and turns each change into a
 * screen-view event through the reporter host. Changes come from three places: the appearance
 * hooks, which update the key window's stack and pick its visible trackable view controller; the
 * app's manual screen views; and setScreenName. Listener calls and event logging run on the serial
 * queue, reached synchronously through syncOnQueue or asynchronously for manual screen views.
 * Application notifications on the main thread maintain isAppActive_, which holds back logging
 * while the app is away; becoming active logs a screen that changed in the meantime.
 */
#include "measurement/reporters/APMScreenViewReporter.h"

#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMNumericUtil.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/reporters/APMReporterHost.h"
#include "measurement/reporters/APMScreenAdExposureListener.h"
#include "measurement/reporters/APMScreenClassName.h"
#include "measurement/reporters/APMScreenSessionListener.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/utf8.h"
#include "platform/uikit/application.h"

using platform::Dictionary;
using platform::Object;
using platform::UIViewController;

namespace {

bool isValidScreenValue(const Object& value) {
  return APMDataTypeValidator::isValidScreenParameterValue(&value, nullptr);
}

// A null object stands for a missing value, so the log arguments keep their positions whether or
// not a name or class was given.
Object optionalText(const std::optional<std::string>& text) { return text ? Object(*text) : Object::null(); }

// "_si", and "_sc" and "_sn" when non-empty, of a screen as the current one (empty for none).
std::shared_ptr<const Dictionary> parametersOfCurrentScreen(const std::shared_ptr<APMScreen>& screen) {
  // A new dictionary is made on each call and is only ever handed out as const, so a snapshot
  // taken by a caller never changes afterwards.
  auto parameters = std::make_shared<Dictionary>();
  if (!screen) return parameters;
  (*parameters)[kAPMParameterScreenID] = APMValue::initWithInt64(screen->instanceID())->object();
  // Example: a screen with class "Home", no name and ID 1001 yields only the ID and class keys; an
  // empty string is dropped just like a missing one.
  if (const auto& screenClass = screen->screenClassName(); screenClass && !screenClass->empty()) {
    (*parameters)[kAPMParameterScreenClass] = APMValue::initWithString(*screenClass)->object();
  }
  if (const auto& name = screen->name(); name && !name->empty()) {
    (*parameters)[kAPMParameterScreenName] = APMValue::initWithString(*name)->object();
  }
  return parameters;
}

// The session reporter, while the engine exists and its components have started.
std::shared_ptr<APMScreenSessionListener> sessionListener(APMReporterHost& host) {
  // Checks both conditions, so no resolver is consulted before the engine's components have
  // started.
  if (!host.engineExists() || !host.engineComponentsInitialized()) return nullptr;
  return APMScreenSessionListener::forHost(host);
}

}  // namespace

// Reads the first key and falls back to the second only when the first is absent. A present but
// non-numeric value, such as a string, leaves reporting on, and so does having neither key.
bool APMIsScreenReportingEnabled() {
  auto bundle = platform::Bundle::main();
  auto value = bundle->objectForInfoDictionaryKey(kAPMScreenReportingEnabledKey);
  if (!value) value = bundle->objectForInfoDictionaryKey(kAPMAutomaticScreenReportingEnabledKey);
  if (value && value->isNumber()) return value->asNumber()->boolValue();
  return true;
}

bool APMScreenViewReporterIsAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

// ---- Life ----

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  // Made once and kept for the life of the process.
  static std::shared_ptr<APMScreenViewReporter>* const instance = [] {
    // The heap pointer is never freed, so the reporter outlives static destruction. Observers are
    // added only after the shared_ptr owns the object, because weak_from_this is empty until then.
    auto* made = new std::shared_ptr<APMScreenViewReporter>(new APMScreenViewReporter());
    (*made)->observeNotifications();
    return made;
  }();
  return *instance;
}

// The screen instance ID starts at a random 64-bit value. The cached parameters start as the empty
// dictionary that means no screen.
APMScreenViewReporter::APMScreenViewReporter()
    : queue_(platform::DispatchQueue::serial(kAPMScreenViewReporterQueueLabel)),
      screenInstanceID_(static_cast<uint64_t>(APMNumericUtil::randomInt64())),
      currentScreenParameters_(parametersOfCurrentScreen(nullptr)) {}

APMScreenViewReporter::~APMScreenViewReporter() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// Each handler is registered with this as its observer token, which the destructor uses for
// removal. The block itself holds only a weak pointer, so a notification that arrives after the
// reporter is gone does nothing.
void APMScreenViewReporter::observeNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  auto observe = [&](const char* name, void (APMScreenViewReporter::*handler)(const platform::Notification&)) {
    center.addObserver(
        name, nullptr,
        [weak, handler](const platform::Notification& notification) {
          if (auto self = weak.lock()) ((*self).*handler)(notification);
        },
        this);
  };
  observe(platform::kUIWindowDidResignKeyNotification, &APMScreenViewReporter::handleWindowDidResign);
  observe(platform::kUIApplicationDidBecomeActiveNotification, &APMScreenViewReporter::handleApplicationDidBecomeActive);
  observe(platform::kUIApplicationWillResignActiveNotification,
          &APMScreenViewReporter::handleApplicationWillResignActive);
  observe(platform::kUIApplicationDidEnterBackgroundNotification,
          &APMScreenViewReporter::handleApplicationDidEnterBackground);
}

// Runs the block inline when already on the queue, because a synchronous dispatch onto the current
// serial queue would deadlock. Otherwise the caller blocks until the queue has run the block.
void APMScreenViewReporter::syncOnQueue(const std::function<void()>& block) {
  if (queue_->isCurrent()) {
    block();
  } else {
    queue_->sync(block);
  }
}

// fetch_add returns the old value, so the new ID is one higher: after 41 the next screen gets 42,
// and after the largest uint64 value it gets 0.
int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  // Unsigned, so that passing the largest value wraps around instead of overflowing.
  return static_cast<int64_t>(screenInstanceID_.fetch_add(1) + 1);
}

void APMScreenViewReporter::setScreenInstanceIDForTesting(int64_t value) {
  screenInstanceID_.store(static_cast<uint64_t>(value));
}

// ---- The current screen ----

std::shared_ptr<APMScreen> APMScreenViewReporter::currentScreen() const {
  std::lock_guard<std::mutex> lock(screenMutex_);
  return currentScreen_;
}

// The caller holds screenMutex_. The parameters are rebuilt together with the screen, so a
// snapshot never pairs one screen with another screen's parameters.
void APMScreenViewReporter::setCurrentScreenLocked(std::shared_ptr<APMScreen> screen) {
  currentScreenParameters_ = parametersOfCurrentScreen(screen);
  currentScreen_ = std::move(screen);
}

std::shared_ptr<const Dictionary> APMScreenViewReporter::screenParametersSnapshot() {
  std::shared_ptr<const Dictionary> parameters;
  {
    std::lock_guard<std::mutex> lock(screenMutex_);
    parameters = currentScreenParameters_;
  }
  // Once the app has been active at least once, an inactive app yields the empty dictionary.
  // Before the first activation the current parameters are returned even though the app is not
  // active.
  if (!isAppActive_ && appHasBeenInitialized_) {
    // Allocated once and never freed, so every inactive call returns the same empty dictionary.
    static const auto* const kNone = new std::shared_ptr<const Dictionary>(std::make_shared<const Dictionary>());
    return *kNone;
  }
  return parameters;
}

Dictionary APMScreenViewReporter::screenParameters() { return *screenParametersSnapshot(); }

// Either output may be null to skip it. Both are filled from a single read of the current screen,
// so name and class always belong to the same screen.
void APMScreenViewReporter::getScreenName(std::optional<std::string>* name, std::optional<std::string>* screenClass) {
  const std::shared_ptr<APMScreen> screen = currentScreen();
  if (name) *name = screen ? screen->name() : std::nullopt;
  if (screenClass) *screenClass = screen ? screen->screenClassName() : std::nullopt;
}

// ---- The app's screen views ----

void APMScreenViewReporter::trackScreenWithParameters(const Dictionary& parameters, double timestamp) {
  // A screen view is refused only after the app has been active once; before the first activation,
  // manual screen views are accepted.
  if (!isAppActive_ && appHasBeenInitialized_) {
    APMLog(3, kAPMScreenViewReporterCodeScreenViewInactive, "Cannot log screen view event when the app is not active");
    return;
  }
  // An absent or null name or class counts as not given.
  Dictionary rest = parameters;
  // Removes the key from rest even when its value is null, so neither name nor class is passed on
  // as an ordinary parameter; a null value yields nullopt.
  auto take = [&rest](const char* key) -> std::optional<Object> {
    auto it = rest.find(key);
    if (it == rest.end()) return std::nullopt;
    std::optional<Object> value;
    if (!it->second.isNull()) value = it->second;
    rest.erase(it);
    return value;
  };
  const std::optional<Object> nameObject = take(kAPMScreenNameParameter);
  const std::optional<Object> classObject = take(kAPMScreenClassParameter);
  if (nameObject && !isValidScreenValue(*nameObject)) {
    APMLog(3, kAPMScreenViewReporterCodeInvalidManualName, "Received invalid name for screen", *nameObject);
    return;
  }
  if (classObject && !isValidScreenValue(*classObject)) {
    APMLog(3, kAPMScreenViewReporterCodeInvalidManualClass, "Received invalid class for screen", *classObject);
    return;
  }
  std::optional<std::string> name;
  if (nameObject) name = *nameObject->asString();
  std::optional<std::string> screenClass;
  // The class is chosen in this order: the class the caller gave; off the main thread, the current
  // screen's class, and only when screen reporting is on; on the main thread, the class of the key
  // window's root view controller without its module prefix. Otherwise there is no class.
  if (classObject) {
    screenClass = *classObject->asString();
  } else if (!platform::isMainThread()) {
    if (APMIsScreenReportingEnabled()) {
      if (const auto current = currentScreen()) screenClass = current->screenClassName();
    }
  } else if (auto window = APMKeyWindow()) {
    if (auto root = window->rootViewController()) screenClass = APMScreenClassName(root->className());
  }

  // Every manual screen view gets a new ID, even when its name and class match the current screen;
  // unlike setScreenName, duplicates are not dropped.
  auto screen = std::make_shared<APMScreen>(name, screenClass, incrementScreenInstanceID());
  screen->setIsManuallyTracked(true);
  screen->setEventTimestamp(timestamp);
  APMLog(7, kAPMScreenViewReporterCodeLoggingScreenView, "Logging screen view with screen name and screen class",
         optionalText(name), optionalText(screenClass));
  const std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // The swap and the hand-over to the queue under one lock, so that screen views from several
  // threads reach the queue in the order in which they became current.
  std::lock_guard<std::mutex> lock(screenMutex_);
  std::shared_ptr<APMScreen> previous = currentScreen_;
  setCurrentScreenLocked(screen);
  // The block captures a weak pointer and the two screens; previous is null for the first screen
  // ever.
  queue_->async([weak, previous, screen, rest = std::move(rest)] {
    auto self = weak.lock();
    if (!self) return;
    self->postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    // Sanitizing happens on the queue, and a failed sanitization leaves no extra parameters. Name
    // and class are erased so that the event takes them only from the screen.
    Dictionary sanitized =
        APMSanitizeEventParameters(&rest, kAPMPublicScreenViewEventName, /*isPublic=*/true, /*isItem=*/false)
            .value_or(Dictionary{});
    sanitized.erase(kAPMScreenNameParameter);
    sanitized.erase(kAPMScreenClassParameter);
    self->logViewScreenEventWithPreviousScreen(previous, screen, std::move(sanitized));
  });
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  // Refused outright when screen reporting is off, whereas trackScreenWithParameters works either
  // way.
  if (!APMIsScreenReportingEnabled()) {
    APMLog(3, kAPMScreenViewReporterCodeLegacyReportingDisabled,
           "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  if (screenName && !isValidScreenValue(Object(*screenName))) {
    APMLog(3, kAPMScreenViewReporterCodeInvalidScreenName, "Received invalid screen name", Object(*screenName));
    return;
  }
  if (screenClass && !isValidScreenValue(Object(*screenClass))) {
    APMLog(3, kAPMScreenViewReporterCodeInvalidScreenClass, "Received invalid screen class", Object(*screenClass));
    return;
  }
  // Runs synchronously on the queue, so the captured references to the arguments stay valid and
  // the event has already been handed on when the call returns.
  syncOnQueue([&] {
    auto stack = APMKeyWindowStack();
    // Gone entries are dropped first, so a stack that holds only released view controllers counts
    // as empty.
    if (stack) stack->compact();
    if (!stack || stack->count() == 0) {
      APMLog(3, kAPMScreenViewReporterCodeNoViewControllerYet,
             "setScreenName:screenClass: must be called after a view controller has appeared");
      return;
    }
    // The top entry is the trackable view controller that appeared most recently.
    auto top = stack->at(stack->count() - 1);
    // Example: with no screenClass and a top view controller of class "MyApp.Home", the class is
    // "Home".
    const std::optional<std::string> className = screenClass ? screenClass : APMScreenClassName(top->className());
    const std::shared_ptr<APMScreen> current = currentScreen();
    // Both values must match the current screen's, and nullopt matches only nullopt, so a
    // different name alone is enough to make a new screen.
    if (current && current->name() == screenName && current->screenClassName() == className) {
      APMLog(7, kAPMScreenViewReporterCodeDuplicateScreen, "Ignoring duplicate screen name and screen class");
      return;
    }
    auto screen = std::make_shared<APMScreen>(screenName, className, incrementScreenInstanceID());
    screen->setIsManuallySet(true);
    // Attaching the screen lets later appearances of this view controller reuse it, keeping the
    // name. Recording top as the current view controller makes a repeated setCurrentViewController
    // for it return early while collecting.
    APMSetViewControllerScreen(*top, screen);
    currentViewController_ = top;
    APMLog(7, kAPMScreenViewReporterCodeSetScreenName, "Set screen name and screen class", optionalText(screenName),
           optionalText(className));
    std::shared_ptr<APMScreen> previous;
    {
      std::lock_guard<std::mutex> lock(screenMutex_);
      previous = currentScreen_;
      setCurrentScreenLocked(screen);
    }
    postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
    logViewScreenEventWithPreviousScreen(previous, screen, {});
  });
}

// ---- View controllers ----

void APMScreenViewReporter::chooseCurrentViewController(const std::shared_ptr<APMViewControllerStack>& stack) {
  // The visible view controller may be untrackable, for example when it lies outside the key
  // window; in that case the current screen is left unchanged.
  auto visible = APMVisibleViewController(stack);
  if (visible && APMIsTrackableViewController(visible)) setCurrentViewController(visible);
}

void APMScreenViewReporter::viewControllerDidAppear(const std::shared_ptr<UIViewController>& controller) {
  if (!controller) return;
  const bool trackable = APMIsTrackableViewController(controller);
  // Without a key window the stack is not touched, but the performance delegate is still told.
  if (auto stack = APMKeyWindowStack()) {
    // The root appearing again starts the window's history afresh.
    auto window = APMKeyWindow();
    // Example: with stack [Root, A], when Root appears again as the window's root, A is at index 1
    // and entry 0 is still Root, so the stack is kept. A fresh empty stack replaces it only when
    // entry 0 is no longer the root.
    if (window && window->rootViewController() == controller && stack->count() > 0 && stack->at(0) != controller) {
      stack = std::make_shared<APMViewControllerStack>();
      APMSetWindowStack(*window, stack);
    }
    // Removing and re-adding moves the view controller to the top; an untrackable view controller
    // is only removed.
    if (size_t index = APMIndexOfPointer(controller.get(), *stack); index != kAPMNotFound) stack->removeAt(index);
    if (trackable) stack->add(controller);
    stack->compact();
    chooseCurrentViewController(stack);
  }
  if (auto delegate = tamsorelPerfDelegate()) delegate->viewControllerDidAppear(controller, trackable);
}

void APMScreenViewReporter::viewControllerDidDisappear(const std::shared_ptr<UIViewController>& controller) {
  if (!controller) return;
  if (auto stack = APMKeyWindowStack()) {
    // The root stays.
    if (size_t index = APMIndexOfPointer(controller.get(), *stack); index != kAPMNotFound && index != 0) {
      // Because entry 0 is never removed here, the stack never becomes empty through
      // disappearances alone.
      stack->removeAt(index);
    }
    stack->compact();
    // Choosing again after a removal makes the view controller now on top current once the former
    // top has disappeared.
    chooseCurrentViewController(stack);
  }
  if (auto delegate = tamsorelPerfDelegate()) delegate->viewControllerDidDisappear(controller);
}

void APMScreenViewReporter::setCurrentViewController(const std::shared_ptr<UIViewController>& controller) {
  if (!controller) {
    APMLog(3, kAPMScreenViewReporterCodeNilViewController, "Received nil view controller");
    return;
  }
  // Synchronous, so the current screen has already changed when this returns.
  syncOnQueue([&] { setCurrentViewControllerOnQueue(controller); });
}

void APMScreenViewReporter::setCurrentViewControllerOnQueue(const std::shared_ptr<UIViewController>& controller) {
  auto host = APMReporterHost::current();
  const bool collecting = host->engineExists() && host->isCollectionEnabled();
  const std::string className = APMScreenClassName(controller->className());
  // The early return applies only while collecting; with collection off, the same view controller
  // goes on to the screen comparison below.
  if (collecting && currentViewController_.lock() == controller) {
    const std::shared_ptr<APMScreen> current = currentScreen();
    APMLog(7, kAPMScreenViewReporterCodeAlreadyTracked, "View controller already tracked. Class, ID", Object(className),
           current ? Object::integer(current->instanceID()) : Object::null());
    return;
  }
  std::string defaultClass = className;
  // A negative configured length counts as 0. Length is measured in code points: with a limit of
  // 3, class "Settings" becomes "Set".
  const auto maxLength =
      static_cast<size_t>(std::max(0, APMRemoteConfig::measurementRemoteConfig()->maxPublicEventParameterValueLength()));
  if (platform::utf32Length(defaultClass) > maxLength) {
    defaultClass = platform::truncateToCodePoints(className, maxLength);
    APMLog(7, kAPMScreenViewReporterCodeTrimmedDefaultClass,
           "Trimmed name of default screen class. Original screen class, trimmed screen class", Object(className),
           Object(defaultClass));
  }
  if (!isValidScreenValue(Object(defaultClass))) {
    APMLog(3, kAPMScreenViewReporterCodeInvalidDefaultClass, "Received invalid default screen class",
           Object(defaultClass));
    return;
  }
  // An attached screen is reused, keeping its ID and any name set by setScreenName. Only a view
  // controller without one gets a fresh screen with the default class.
  auto screen = APMViewControllerScreen(*controller);
  if (!screen) {
    screen = std::make_shared<APMScreen>(std::nullopt, defaultClass, incrementScreenInstanceID());
    APMSetViewControllerScreen(*controller, screen);
  }
  currentViewController_ = controller;
  std::shared_ptr<APMScreen> previous;
  {
    std::lock_guard<std::mutex> lock(screenMutex_);
    // When this screen is already current, nothing is posted or logged, even though
    // currentViewController_ was updated above.
    if (screen == currentScreen_) return;
    previous = currentScreen_ ? currentScreen_->copy() : nullptr;
    setCurrentScreenLocked(screen);
  }
  if (collecting) {
    APMLog(7, kAPMScreenViewReporterCodeTrackingViewController, "Tracking view controller. Class, ID",
           optionalText(screen->screenClassName()), Object::integer(screen->instanceID()));
  }
  postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
  // Listeners are told of the change even when screen reporting is off; the event is logged only
  // when it is on.
  if (APMIsScreenReportingEnabled()) logViewScreenEventWithPreviousScreen(previous, screen, {});
}

// ---- The performance-tracing client ----

void APMScreenViewReporter::setTamsorelPerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate) {
  // A delegate that lacks either callback is rejected, and any existing delegate stays in place.
  if (delegate &&
      (!delegate->respondsToViewControllerDidAppear() || !delegate->respondsToViewControllerDidDisappear())) {
    APMLog(0, kAPMScreenViewReporterCodeIncompatibleDelegate,
           "Incompatible versions of Vorlix Analytics for Tamsorel and Tamsorel Performance detected. Automatic "
           "screen traces will not be captured.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    // A null delegate always clears the slot. A new delegate is accepted only when no live one is
    // held, because delegate_ is weak and a released delegate frees the slot.
    if (!delegate || !delegate_.lock()) {
      delegate_ = delegate;
      return;
    }
  }
  APMLog(3, kAPMScreenViewReporterCodeDelegateOverride, "Tried to override screen reporter delegate");
}

std::shared_ptr<APMScreenViewReporterDelegate> APMScreenViewReporter::tamsorelPerfDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

// ---- Screen changes and "_vs" (queue) ----

void APMScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(
    const std::shared_ptr<APMScreen>& previousScreen, const std::shared_ptr<APMScreen>& newScreen) {
  // Nothing is posted while isAppActive_ is false.
  if (!isAppActive_) return;
  // The session listener hears only of changes that have a previous screen; the ad-exposure
  // listener also hears of the first screen, with a null previous.
  if (previousScreen) {
    auto host = APMReporterHost::current();
    if (auto session = sessionListener(*host)) session->handleScreenDidChangeFromScreen(previousScreen, newScreen);
  }
  if (auto adExposure = APMScreenAdExposureListener::current()) {
    adExposure->handleScreenDidChangeFromScreen(previousScreen, newScreen);
  }
}

void APMScreenViewReporter::logViewScreenEventWithPreviousScreen(const std::shared_ptr<APMScreen>& previousScreen,
                                                                 const std::shared_ptr<APMScreen>& newScreen,
                                                                 Dictionary parameters) {
  if (!newScreen) return;
  if (!isAppActive_ && appHasBeenInitialized_) {
    APMLog(7, kAPMScreenViewReporterCodeNotActive, "Screen view event not logged. App is not active.");
    return;
  }
  // Screen parameters overwrite any keys of the same name in the caller's parameters.
  for (auto& [key, value] : APMScreenParametersForScreen(newScreen.get())) parameters[key] = std::move(value);
  auto host = APMReporterHost::current();
  if (previousScreen) {
    for (auto& [key, value] : APMPreviousScreenParameters(previousScreen.get())) parameters[key] = std::move(value);
    // Engagement time is requested only when there is a previous screen. A cut that returns 0 adds
    // nothing; one that returns 1500 adds 1500 milliseconds.
    if (host->engineComponentsInitialized() &&
        APMRemoteConfig::measurementRemoteConfig()->efficientEngagementReportingEnabled()) {
      if (auto session = APMScreenSessionListener::forHost(*host)) {
        const int64_t milliseconds = session->cutFreerideEngagementTimeMillis();
        if (milliseconds >= 1) parameters[kAPMParameterEngagementTime] = Object::integer(milliseconds);
      }
    }
  }
  // Marks events that are logged while screen reporting is off.
  if (!APMIsScreenReportingEnabled()) parameters[kAPMParameterManualScreenTracking] = Object::integer(1);
  // Set only once an event gets past the activity check. A screen skipped while inactive therefore
  // differs from previousScreen_ and is logged at the next activation.
  previousScreen_ = newScreen;
  if (newScreen->isManuallyTracked()) {
    // Manual screen views keep the timestamp the app gave; automatic ones leave the timestamp to
    // the host.
    host->logInternalEventWithOrigin(kAPMOriginApp, kAPMScreenViewEventName, newScreen->eventTimestamp(), parameters);
  } else {
    host->logInternalEventWithOrigin(kAPMOriginAuto, kAPMScreenViewEventName, parameters);
  }
}

// ---- Notifications (main thread) ----

void APMScreenViewReporter::handleWindowDidResign(const platform::Notification&) {
  auto stack = APMKeyWindowStack();
  if (stack && stack->count() > 0) chooseCurrentViewController(stack);
}

void APMScreenViewReporter::handleApplicationDidBecomeActive(const platform::Notification&) {
  isAppActive_ = true;
  appHasBeenInitialized_ = true;
  auto host = APMReporterHost::current();
  if (auto session = sessionListener(*host)) session->handleAppDidBecomeActive();
  if (auto adExposure = APMScreenAdExposureListener::current()) adExposure->handleAppDidBecomeActive();
  // A screen that became current while the app was away is logged now.
  const std::weak_ptr<APMScreenViewReporter> weak = weak_from_this();
  // Example: screen B became current while the app was in the background, so its event was skipped
  // and previousScreen_ is still A; on activation B is logged with A as the previous screen.
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    const std::shared_ptr<APMScreen> current = self->currentScreen();
    if (self->previousScreen_ == current || !APMIsScreenReportingEnabled()) return;
    self->logViewScreenEventWithPreviousScreen(self->previousScreen_, current, {});
  });
}

void APMScreenViewReporter::handleApplicationWillResignActive(const platform::Notification&) {
  std::shared_ptr<APMScreen> screen;
  // The screen stays null when reporting is off or the app is already inactive.
  if (APMIsScreenReportingEnabled() && isAppActive_) screen = currentScreen();
  auto host = APMReporterHost::current();
  if (auto session = sessionListener(*host)) session->handleAppWillResignActiveWithScreen(screen);
  if (auto adExposure = APMScreenAdExposureListener::current()) adExposure->handleAppWillResignActiveWithScreen(screen);
}

void APMScreenViewReporter::handleApplicationDidEnterBackground(const platform::Notification&) {
  // Only entering the background clears the flag; resigning active alone leaves isAppActive_ true.
  isAppActive_ = false;
}
