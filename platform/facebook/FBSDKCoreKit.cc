/*
 * Keeps the SDK's state in process memory inside singletons that are never freed, each guarded by
 * its own mutex. Setters, events, delegate and reporter calls, graph requests and login calls each
 * append a text line to FBSDKCallRecorder, so that tests can check order and arguments. Settings
 * read their Info.plist defaults lazily on first query. Tokens and profile live in per-type
 * Current slots. Graph requests ask a responder set from outside and answer on the main queue.
 * FBSDKResetForTesting returns all of this, plus the login flows, to the initial state.
 */
#include "platform/facebook/FBSDKCoreKit.h"

#include "platform/facebook/FBSDKLoginKit.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace {

// Stricter than the VLXOptions switch: the number must be Boolean-typed, so a value that is not
// Boolean gives nullopt and the caller's default applies.
std::optional<bool> infoBool(const char* key) {
  const auto value = platform::Bundle::main()->objectForInfoDictionaryKey(key);
  if (!value || !value->isNumber() || !value->asNumber()->isBoolean()) return std::nullopt;
  return value->asNumber()->boolValue();
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// One shared slot per value type T. The mutex makes get and set whole swaps of the shared_ptr, and
// a reader keeps its object alive after a later set replaces it.
template <typename T>
struct Current {
  std::mutex mutex;
  std::shared_ptr<const T> value;
  std::shared_ptr<const T> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  void set(std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> lock(mutex);
    value = std::move(v);
  }
};

template <typename T>
Current<T>& current() {
  // Allocated once and never deleted, so the slot stays valid during static destruction at process
  // exit.
  static Current<T>* c = new Current<T>();
  return *c;
}

// Holds the graph responder. start copies it out under the lock and calls it unlocked, so a
// responder that itself calls setResponder does not deadlock on this non-recursive mutex.
struct GraphState {
  std::mutex mutex;
  FBSDKGraphRequest::Responder responder;
};

GraphState& graphState() {
  static GraphState* s = new GraphState();
  return *s;
}

}  // namespace

// ---- FBSDKCallRecorder ----

FBSDKCallRecorder& FBSDKCallRecorder::shared() {
  static FBSDKCallRecorder* recorder = new FBSDKCallRecorder();
  return *recorder;
}

void FBSDKCallRecorder::record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The record is for checking the order of calls; a long-running process keeps only the latest.
  if (calls_.size() >= 4096) calls_.erase(calls_.begin(), calls_.begin() + 2048);
  // Worked: with 4096 entries, one call keeps 2048, adds the new one and leaves 2049, so the list
  // never exceeds 4096.
  calls_.push_back(std::move(call));
}

std::vector<std::string> FBSDKCallRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can inspect it while other threads keep recording.
  return calls_;
}

void FBSDKCallRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// ---- FBSDKSettings ----

FBSDKSettings& FBSDKSettings::shared() {
  static FBSDKSettings* settings = new FBSDKSettings();
  return *settings;
}

// Called with mutex_ held. It runs once until resetForTesting clears loaded_, and it fills only
// the switches no setter has set yet, so a value set before the first read wins over the
// Info.plist.
void FBSDKSettings::loadDefaultsLocked() const {
  if (loaded_) return;
  loaded_ = true;
  if (!autoLogAppEvents_) autoLogAppEvents_ = infoBool("FacebookAutoLogAppEventsEnabled").value_or(true);
  if (!advertiserIDCollection_) {
    advertiserIDCollection_ = infoBool("FacebookAdvertiserIDCollectionEnabled").value_or(true);
  }
}

bool FBSDKSettings::isAutoLogAppEventsEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  // loadDefaultsLocked guarantees a value here, either the one a setter stored or the Info.plist
  // value with fallback true.
  return *autoLogAppEvents_;
}

void FBSDKSettings::setAutoLogAppEventsEnabled(bool enabled) {
  // Recorded under the getter's name with the new value, e.g.
  // "Settings.isAutoLogAppEventsEnabled=true".
  FBSDKCallRecorder::shared().record("Settings.isAutoLogAppEventsEnabled=" + boolText(enabled));
  std::lock_guard<std::mutex> lock(mutex_);
  autoLogAppEvents_ = enabled;
}

bool FBSDKSettings::isAdvertiserTrackingEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not read from the Info.plist; it starts false and changes only through the setter.
  return advertiserTracking_;
}

void FBSDKSettings::setAdvertiserTrackingEnabled(bool enabled) {
  FBSDKCallRecorder::shared().record("Settings.isAdvertiserTrackingEnabled=" + boolText(enabled));
  std::lock_guard<std::mutex> lock(mutex_);
  advertiserTracking_ = enabled;
}

bool FBSDKSettings::isAdvertiserIDCollectionEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  return *advertiserIDCollection_;
}

void FBSDKSettings::setAdvertiserIDCollectionEnabled(bool enabled) {
  FBSDKCallRecorder::shared().record("Settings.isAdvertiserIDCollectionEnabled=" + boolText(enabled));
  std::lock_guard<std::mutex> lock(mutex_);
  advertiserIDCollection_ = enabled;
}

void FBSDKSettings::enableLoggingBehavior(const std::string& behavior) {
  FBSDKCallRecorder::shared().record("Settings.enableLoggingBehavior(" + behavior + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  // A set, so enabling the same behaviour twice keeps one entry even though both calls are
  // recorded.
  loggingBehaviors_.insert(behavior);
}

std::set<std::string> FBSDKSettings::loggingBehaviors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loggingBehaviors_;
}

void FBSDKSettings::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing loaded_ and both optionals makes the next read consult the Info.plist again.
  loaded_ = false;
  autoLogAppEvents_.reset();
  advertiserIDCollection_.reset();
  advertiserTracking_ = false;
  loggingBehaviors_.clear();
}

// ---- FBSDKApplicationDelegate ----

FBSDKApplicationDelegate& FBSDKApplicationDelegate::shared() {
  static FBSDKApplicationDelegate* delegate = new FBSDKApplicationDelegate();
  return *delegate;
}

bool FBSDKApplicationDelegate::didFinishLaunching(platform::UIApplication&,
                                                  const std::optional<platform::Dictionary>& launchOptions) {
  FBSDKCallRecorder::shared().record(std::string("ApplicationDelegate.didFinishLaunching(") +
                                     (launchOptions ? "options" : "nil") + ")");
  // Answers true whatever the options; the record notes only whether options were given.
  return true;
}

bool FBSDKApplicationDelegate::openURL(platform::UIApplication&, const platform::URL& url,
                                       const std::optional<std::string>& sourceApplication,
                                       const std::optional<platform::Object>& annotation) {
  FBSDKCallRecorder::shared().record("ApplicationDelegate.openURL(" + url.absoluteString() + ", source=" +
                                     sourceApplication.value_or("nil") +
                                     ", annotation=" + (annotation ? annotation->description() : "nil") + ")");
  const auto appID = platform::Bundle::main()->objectForInfoDictionaryKey("FacebookAppID");
  // Answers false when the app-ID key is absent, not a string or empty, or when the URL has no
  // scheme.
  if (!appID || !appID->isString() || appID->asString()->empty() || !url.scheme()) return false;
  // Example: with app ID 123, scheme "fb123" answers true, while "fb1234" and "FB123" answer
  // false, because the comparison is exact.
  return *url.scheme() == "fb" + *appID->asString();
}

// ---- FBSDKAppEvents ----

FBSDKAppEvents& FBSDKAppEvents::shared() {
  static FBSDKAppEvents* events = new FBSDKAppEvents();
  return *events;
}

void FBSDKAppEvents::activateApp() {
  FBSDKCallRecorder::shared().record("AppEvents.activateApp");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only counted; activations() exposes the tally.
  ++activations_;
}

void FBSDKAppEvents::logEvent(const std::string& eventName) {
  FBSDKCallRecorder::shared().record("AppEvents.logEvent(" + eventName + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  // Same trimming as the call recorder: at 4096 entries the oldest 2048 are dropped before the new
  // event is added.
  if (events_.size() >= 4096) events_.erase(events_.begin(), events_.begin() + 2048);
  events_.push_back(eventName);
}

int FBSDKAppEvents::activations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activations_;
}

std::vector<std::string> FBSDKAppEvents::loggedEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void FBSDKAppEvents::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  activations_ = 0;
  events_.clear();
}

// ---- FBAEMReporter ----

void FBAEMReporter::configure(const void* networker, const std::string& appID, const void* reporter) {
  // Only whether each pointer is set is recorded, never what it points to.
  FBSDKCallRecorder::shared().record(std::string("AEMReporter.configure(networker=") + (networker ? "set" : "nil") +
                                     ", appID=" + appID + ", reporter=" + (reporter ? "set" : "nil") + ")");
}

void FBAEMReporter::enable() { FBSDKCallRecorder::shared().record("AEMReporter.enable"); }

void FBAEMReporter::handle(const platform::URL& url) {
  FBSDKCallRecorder::shared().record("AEMReporter.handle(" + url.absoluteString() + ")");
}

// ---- tokens and profile ----

FBSDKAccessToken::FBSDKAccessToken(std::string tokenString, std::string userID, double expirationDate,
                                   double dataAccessExpirationDate, std::vector<std::string> permissions)
    : tokenString_(std::move(tokenString)),
      userID_(std::move(userID)),
      expirationDate_(expirationDate),
      dataAccessExpirationDate_(dataAccessExpirationDate),
      permissions_(std::move(permissions)) {}

// Null when signed out; the copy handed back stays valid after a later setCurrent.
std::shared_ptr<const FBSDKAccessToken> FBSDKAccessToken::current() { return ::current<FBSDKAccessToken>().get(); }
void FBSDKAccessToken::setCurrent(std::shared_ptr<const FBSDKAccessToken> token) {
  ::current<FBSDKAccessToken>().set(std::move(token));
}
// Expired from the instant the clock reaches expirationDate, inclusive; the dates use the units of
// platform::now().
bool FBSDKAccessToken::isExpired() const { return platform::now() >= expirationDate_; }
bool FBSDKAccessToken::isDataAccessExpired() const { return platform::now() >= dataAccessExpirationDate_; }

std::shared_ptr<const FBSDKAuthenticationToken> FBSDKAuthenticationToken::current() {
  return ::current<FBSDKAuthenticationToken>().get();
}
void FBSDKAuthenticationToken::setCurrent(std::shared_ptr<const FBSDKAuthenticationToken> token) {
  ::current<FBSDKAuthenticationToken>().set(std::move(token));
}

std::shared_ptr<const FBSDKProfile> FBSDKProfile::current() { return ::current<FBSDKProfile>().get(); }
void FBSDKProfile::setCurrent(std::shared_ptr<const FBSDKProfile> profile) {
  ::current<FBSDKProfile>().set(std::move(profile));
}

// ---- FBSDKGraphRequest ----

void FBSDKGraphRequest::start(Completion completion) const {
  // Copied under the lock and called after it is released, so a slow or re-entrant responder does
  // not hold graphState's mutex.
  FBSDKGraphRequest::Responder responder;
  {
    std::lock_guard<std::mutex> lock(graphState().mutex);
    responder = graphState().responder;
  }
  std::string fields;
  // Only the "fields" parameter appears in the record, as its description; without it the text is
  // empty.
  if (const auto it = parameters_.find("fields"); it != parameters_.end()) fields = it->second.description();
  FBSDKCallRecorder::shared().record("GraphRequest.start(" + graphPath_ + ", fields=" + fields + ")");
  Answer answer;
  if (responder) {
    answer = responder(graphPath_, parameters_);
  } else {
    // Without a responder the answer is an error with code 1 in kFBSDKErrorDomain and no result.
    answer.error = platform::Error(kFBSDKErrorDomain, 1,
                                   {{platform::kLocalizedDescriptionKey, "The graph API cannot be reached"}});
  }
  // The responder has already run and the call is recorded, so a null completion still counts as a
  // request.
  if (!completion) return;
  // The answer moves into the block, and the completion runs later on the main queue, not inside
  // start, even when start is called from the main thread.
  platform::DispatchQueue::main()->async([completion = std::move(completion), answer = std::move(answer)] {
    completion(answer.result, answer.error);
  });
}

void FBSDKGraphRequest::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(graphState().mutex);
  graphState().responder = std::move(responder);
}

// The record is cleared first, and the calls that follow do not record, so the record ends up
// empty.
void FBSDKResetForTesting() {
  FBSDKCallRecorder::shared().clear();
  FBSDKSettings::shared().resetForTesting();
  FBSDKAppEvents::shared().resetForTesting();
  FBSDKAccessToken::setCurrent(nullptr);
  FBSDKAuthenticationToken::setCurrent(nullptr);
  FBSDKProfile::setCurrent(nullptr);
  FBSDKGraphRequest::setResponder(nullptr);
  FBSDKLoginManager::setLoginFlow(nullptr);
  FBSDKLoginManager::setReauthorizeFlow(nullptr);
}
