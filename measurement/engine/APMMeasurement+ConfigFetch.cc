// The configuration fetch: a conditional GET of the app's measurement configuration, whose answer
// is checked (it must decode and belong to this app), stored with its audiences in one
// transaction and made current, after which the upload goes on.
//
// A configuration counts as fresh (the age that decides when it is fetched again) only once an
// answer was taken: a 304, 404, 204 or empty 200 renews the stored one's time, a 200 with a body
// renews it only when that body was checked and committed. A refused body counts as a failed
// attempt, so the retry steps space the next fetches instead of asking again at once. When the
// audiences cannot be stored the transaction rolls back and the configuration in memory, already
// replaced by then, is read again from the database. The fetch shares the upload's one-request
// rule and its failure and back-off times.
#include <cmath>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMTCFClient.h"
#include "measurement/engine/APMAudienceDefinitionStoring.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBAudience.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/script/APMPRuntime.h"
#include "measurement/storage/APMDatabase.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

namespace {

enum : int64_t {
  kCodeNoSession = 23040,
  kCodeInvalidURL = 23125,
  kCodeFetching = 23126,
  kCodeFetched = 23127,
  kCodeFetchFailed = 23128,
  kCodeWillRetry = 23129,
  kCodeNotFound = 23130,
  kCodeNotModified = 23131,
  kCodeTimestampFailed = 23132,
  kCodeFetchedConfig = 23133,
  kCodeSetTimestampFailed = 23134,
  kCodeInvalidData = 23135,
  kCodeForeignAppID = 23136,
  kCodeAudiencesFailed = 23137,
  kCodeUpdateFailed = 23138,
  kCodeBackingOff = 23148,
};

constexpr const char* kPlatformName = "ios";
// The largest configuration answer taken: far above any real configuration, and a bound on what a
// hostile answer can make the engine decode and store.
constexpr size_t kMaxConfigurationBytes = size_t{4} << 20;

platform::Object bodyObject(const platform::Data& body) {
  return platform::Object::data(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

void APMMeasurement::fetchRemoteConfig() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
  if (!persistedConfig_ || !network_ || !scheduler_) return;
  // Collection off: the configuration serves the uploads, and none is made.
  if (!enabled()) {
    updateSchedule();
    return;
  }
  if (const double left = backoffSecondsLeft(); left > 0) {
    APMLog(3, kCodeBackingOff, "Server asked to back off. Ignoring request to fetch configuration. Seconds left",
           platform::Object::number(left));
    updateSchedule();
    return;
  }
  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const int64_t libraryVersion = APMIdentity::varErivuzororuLibraryVersion();
  const std::optional<platform::URL> url =
      config->remoteConfigURLWithPlatform(kPlatformName, libraryVersion, APMPRuntime::runtimeVersion());
  if (!url) {
    APMLog(2, kCodeInvalidURL, "Invalid server URL to get configuration");
    endUploadPassWithoutRequest();
    return;
  }
  APMLog(8, kCodeFetching, "Fetching configuration from the server");

  // Validators only for a configuration this library version stored: a new version always fetches
  // in full.
  platform::Dictionary validators;
  if (persistedConfig_->configKVQVersion() == libraryVersion) {
    if (const auto modified = persistedConfig_->configServerLastModifiedString(); modified && !modified->empty()) {
      validators["If-Modified-Since"] = platform::Object(*modified);
    }
    if (const auto etag = persistedConfig_->configServerETag(); etag && !etag->empty()) {
      validators["If-None-Match"] = platform::Object(*etag);
    }
  }
  QPLNetworkHeaders headers;
  APMAddSendableHeaders(validators, headers);

  isNetworkRequestPending_.store(true);
  network_->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const std::string session = network_->getURL(
      url->absoluteString(), headers, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](std::optional<QPLHTTPResponse> response, platform::Data body, std::optional<platform::Error> error) {
        const auto engine = weak.lock();
        if (!engine) return;
        engine->isNetworkRequestPending_.store(false);
        engine->networkRemoteConfigFetchCompletionHandler(response, body, error);
      });
  if (session.empty()) {
    APMLog(2, kCodeNoSession, "Unable to create network session.");
    isNetworkRequestPending_.store(false);
    endUploadPassWithoutRequest();
  }
}

bool APMMeasurement::storeRemoteConfigFromBody(const platform::Data& body) {
  const std::shared_ptr<APMRemoteConfig> config = engineRemoteConfig();
  if (!config || !database_) return false;
  bool applied = false;
  const bool committed = database_->performTransaction([&] {
    std::shared_ptr<APMPBMeasurementConfig> message =
        body.size() <= kMaxConfigurationBytes ? APMPBMeasurementConfig::initWithBuffer(body) : nullptr;
    if (!message || !message->protoBuffer()) {
      APMLog(2, kCodeInvalidData, "Configuration data is invalid.");
      return false;
    }
    const auto identity = this->identity();
    const std::optional<std::string> appID = identity ? identity->appIDFromKVQ() : std::nullopt;
    const std::optional<std::string> configAppID = NANOGetString(message, APMPBMeasurementConfig::kKvqAppId);
    if (!appID || appID->empty() || configAppID != appID) {
      APMLog(2, kCodeForeignAppID, "Configuration does not have valid Vorlix App ID.");
      return false;
    }
    // The audiences go to the audience evaluator; the stored configuration holds none.
    const auto audiences = NANOGetArray<std::shared_ptr<APMPBAudience>>(message, APMPBMeasurementConfig::kAudiences);
    NANOClearField(message, APMPBMeasurementConfig::kAudiences);
    if (!config->updateMeasurementConfig(message)) {
      APMLog(2, kCodeUpdateFailed, "Failed to update configuration with new server configuration", bodyObject(body));
      return false;
    }
    applied = true;
    updateConsentSettingsUtilWithRemoteConfig();
    if (const auto store = std::dynamic_pointer_cast<APMAudienceDefinitionStoring>(audience_)) {
      if (!store->updateAudiences(audiences)) {
        APMLog(2, kCodeAudiencesFailed, "Failed to update audiences with new server configuration", bodyObject(body));
        return false;
      }
    }
    return true;
  });
  if (!committed && applied) {
    // The new configuration was made current before a later step failed: go back to the one
    // the database still holds (none: the built-in defaults).
    if (const auto stored = config->measurementConfigFromDatabase()) {
      config->parseRemoteConfigFromMeasurementConfig(stored);
    } else {
      config->reset();
    }
    updateConsentSettingsUtilWithRemoteConfig();
  }
  return committed;
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(const std::optional<QPLHTTPResponse>& response,
                                                               const platform::Data& body,
                                                               const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("networkRemoteConfigFetchCompletionHandler:data:error:");
  if (!persistedConfig_ || !database_) return;
  const int status = response ? response->statusCode : 0;
  APMLog(8, kCodeFetched, "Fetched configuration. Status code", platform::Object::integer(status));
  const bool accepted = status == kQPLNetworkHTTPStatusOK || status == kQPLNetworkHTTPStatusNoContent ||
                        status == kQPLNetworkHTTPStatusCodeNotModified || status == kQPLNetworkHTTPStatusCodeNotFound;
  if (!accepted) {
    const platform::Object errorObject = error ? error->toObject() : platform::Object::null();
    APMLog(3, kCodeFetchFailed, "Network request failed to fetch remote config. Code, Error",
           platform::Object::integer(status), errorObject);
    const double now = platform::now();
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (status == kQPLNetworkHTTPStatusCodeUnavailable || status == kQPLNetworkHTTPStatusCodeCannotAcceptTraffic) {
      startBackoff(now);
    }
    APMLog(3, kCodeWillRetry, "Network fetch failed. Will retry later. Code, error", platform::Object::integer(status),
           errorObject);
    updateSchedule();
    persistedConfig_->synchronizeToDisk();
    return;
  }

  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);
  // Renews the stored configuration's time; a failure would leave it expired and fetched again at
  // every pass, so uploads pause instead.
  const auto renew = [this](int64_t code, const char* message) {
    platform::Error timestampError;
    if (database_->updateRemoteConfigSuccessfulTimestamp(platform::now(), &timestampError)) {
      suspendedUploadTimestamp_ = 0;
    } else {
      APMLog(1, code, message, timestampError.toObject());
      suspendedUploadTimestamp_ = platform::uptime();
    }
  };
  bool refused = false;
  if (status == kQPLNetworkHTTPStatusCodeNotModified || status == kQPLNetworkHTTPStatusCodeNotFound) {
    if (status == kQPLNetworkHTTPStatusCodeNotModified) {
      APMLog(8, kCodeNotModified, "Configuration has not been modified. Using the same configuration. Code",
             platform::Object::integer(status));
    } else {
      APMLog(3, kCodeNotFound, "Configuration not found. Using default configuration");
    }
    renew(kCodeTimestampFailed, "Failed to update config last set timestamp. Error");
  } else {
    APMLog(8, kCodeFetchedConfig, "Successfully fetched configuration from the server. Code, size",
           platform::Object::integer(status), platform::Object::integer(response->expectedContentLength()));
    if (body.empty()) {
      renew(kCodeSetTimestampFailed, "Failed to set last set timestamp in database. Error");
    } else if (storeRemoteConfigFromBody(body)) {
      // Stored with the time of now: the configuration is fresh.
      suspendedUploadTimestamp_ = 0;
      persistedConfig_->setConfigServerLastModifiedString(response->valueForHeader("Last-Modified"));
      persistedConfig_->setConfigServerETag(response->valueForHeader("ETag"));
      persistedConfig_->setConfigKVQVersion(APMIdentity::varErivuzororuLibraryVersion());
    } else {
      refused = true;
      persistedConfig_->setLastFailedUploadTimestamp(platform::now());
    }
  }

  updateAdsOnDeviceConversionMeasurement();
  // The consent-string client learns the region before any upload that it affects.
  if (tcfClient_) tcfClient_->setIsDMARegion(remoteConfig()->isDMARegion());
  if (shouldRequestDeferredDeepLinkAfterConfigFetch_) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
    requestDeferredDeepLink();
  } else if (refused) {
    // The configuration is still expired: an upload pass now would fetch it again at once.
    updateSchedule();
  } else {
    uploadDataOrRegisterAlarm();
  }
  persistedConfig_->synchronizeToDisk();
}
