/*
 * Runs sign-in and data-access reauthorization through flows installed from outside, and publishes
 * a successful outcome as the current access token, authentication token and profile. logIn and
 * reauthorizeDataAccess each record the call, copy the installed flow out under the shared lock
 * and run it unlocked. They then update the current slots and post the completion to the main
 * queue. Configurations are checked when created, so a null configuration stands for rejected
 * input.
 */
#include "platform/facebook/FBSDKLoginKit.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/dispatch.h"

namespace {

// Both seams share one mutex; an empty function means that no flow is installed.
struct Flows {
  std::mutex mutex;
  FBSDKLoginManager::LoginFlow login;
  FBSDKLoginManager::ReauthorizeFlow reauthorize;
};

Flows& flows() {
  static Flows* f = new Flows();
  return *f;
}

bool hasWhiteSpace(const std::string& text) {
  // Treats space and the controls tab through carriage return (\t \n \v \f \r) as white space.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

platform::Error loginError(const std::string& text) {
  // All login errors share code 308 in kFBSDKErrorDomain and differ only in their description.
  return platform::Error(kFBSDKErrorDomain, 308, {{platform::kLocalizedDescriptionKey, text}});
}

// Sets all three slots from the outcome, so a success that lacks a token or profile clears the
// previous one.
void makeCurrent(const FBSDKLoginOutcome& outcome) {
  FBSDKAccessToken::setCurrent(outcome.accessToken);
  FBSDKAuthenticationToken::setCurrent(outcome.authenticationToken);
  FBSDKProfile::setCurrent(outcome.profile);
}

}  // namespace

std::shared_ptr<const FBSDKLoginConfiguration> FBSDKLoginConfiguration::create(std::vector<std::string> permissions,
                                                                               FBSDKLoginTracking tracking,
                                                                               std::optional<std::string> nonce) {
  for (const auto& permission : permissions) {
    // Example: {"email", "public profile"} returns null because of the space; an empty permission
    // list is accepted.
    if (permission.empty() || hasWhiteSpace(permission)) return nullptr;
  }
  // An absent nonce is allowed; a present one must be non-empty and contain no white space.
  if (nonce && (nonce->empty() || hasWhiteSpace(*nonce))) return nullptr;
  auto configuration = std::shared_ptr<FBSDKLoginConfiguration>(new FBSDKLoginConfiguration());
  configuration->permissions_ = std::move(permissions);
  configuration->tracking_ = tracking;
  configuration->nonce_ = std::move(nonce);
  return configuration;
}

void FBSDKLoginManager::logIn(const std::shared_ptr<platform::UIViewController>& viewController,
                              const std::shared_ptr<const FBSDKLoginConfiguration>& configuration,
                              LoginCompletion completion) {
  std::string permissions;
  if (configuration) {
    // Joins with commas, e.g. {"email", "public_profile"} gives "email,public_profile".
    for (const auto& p : configuration->permissions()) permissions += (permissions.empty() ? "" : ",") + p;
  }
  // Any tracking other than kLimited is recorded as "enabled", and a missing configuration records
  // empty permissions and nonce=nil.
  FBSDKCallRecorder::shared().record(
      std::string("LoginManager.logIn(viewController=") + (viewController ? "set" : "nil") + ", permissions=" +
      permissions + ", tracking=" +
      (configuration && configuration->tracking() == FBSDKLoginTracking::kLimited ? "limited" : "enabled") +
      ", nonce=" + (configuration && configuration->nonce() ? *configuration->nonce() : "nil") + ")");
  // With a configuration but no installed flow, this default outcome is what the completion gets.
  FBSDKLoginOutcome outcome;
  if (!configuration) {
    outcome.kind = FBSDKLoginOutcome::Kind::kFailed;
    outcome.error = loginError("No login configuration");
  } else {
    LoginFlow flow;
    {
      std::lock_guard<std::mutex> lock(flows().mutex);
      flow = flows().login;
    }
    if (flow) outcome = flow(*configuration);
  }
  // Only a success touches the current slots; any other kind keeps the existing sign-in.
  if (outcome.kind == FBSDKLoginOutcome::Kind::kSuccess) makeCurrent(outcome);
  if (!completion) return;
  // The outcome is copied into the block, so the completion sees the same value that was made
  // current.
  platform::DispatchQueue::main()->async([completion = std::move(completion), outcome] { completion(outcome); });
}

void FBSDKLoginManager::reauthorizeDataAccess(const std::shared_ptr<platform::UIViewController>& viewController,
                                              ReauthorizeHandler handler) {
  FBSDKCallRecorder::shared().record(std::string("LoginManager.reauthorizeDataAccess(viewController=") +
                                     (viewController ? "set" : "nil") + ")");
  FBSDKLoginOutcome outcome;
  // Starts as a failure, so each path without a flow result reports an error.
  outcome.kind = FBSDKLoginOutcome::Kind::kFailed;
  if (!viewController) {
    outcome.error = loginError("Reauthorization needs a view controller to present from");
  } else {
    ReauthorizeFlow flow;
    {
      std::lock_guard<std::mutex> lock(flows().mutex);
      flow = flows().reauthorize;
    }
    if (flow) {
      outcome = flow();
    } else {
      outcome.error = loginError("Reauthorization needs a sign-in screen, which this platform does not have");
    }
  }
  // A success without an access token leaves the current sign-in untouched, and the handler then
  // gets a null token.
  if (outcome.kind == FBSDKLoginOutcome::Kind::kSuccess && outcome.accessToken) makeCurrent(outcome);
  if (!handler) return;
  platform::DispatchQueue::main()->async([handler = std::move(handler), outcome] {
    // A non-success outcome never passes its token to the handler, even if the flow set one.
    handler(outcome.kind == FBSDKLoginOutcome::Kind::kSuccess ? outcome.accessToken : nullptr, outcome.error);
  });
}

void FBSDKLoginManager::logOut() {
  FBSDKCallRecorder::shared().record("LoginManager.logOut");
  // Clears the same three slots that a successful sign-in sets.
  FBSDKAccessToken::setCurrent(nullptr);
  FBSDKAuthenticationToken::setCurrent(nullptr);
  FBSDKProfile::setCurrent(nullptr);
}

// An empty function removes the flow, as FBSDKResetForTesting does.
void FBSDKLoginManager::setLoginFlow(LoginFlow flow) {
  std::lock_guard<std::mutex> lock(flows().mutex);
  flows().login = std::move(flow);
}

void FBSDKLoginManager::setReauthorizeFlow(ReauthorizeFlow flow) {
  std::lock_guard<std::mutex> lock(flows().mutex);
  flows().reauthorize = std::move(flow);
}
