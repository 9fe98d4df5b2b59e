// The engine's reset and data wipe.
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMStorePaths.h"
#include "measurement/config/APMConsentSettingsUtil.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMAnalyticsState.h"
#include "measurement/engine/APMEngineComponents.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMDisplay.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/format.h"

#include <cerrno>

namespace {

enum : int64_t {
  kCodeDeleteDatabaseFile = 23014,
  kCodeEmptyResetID = 23167,
  kCodeResetDone = 23168,
  kCodeResetting = 23171,
  kCodeResetDatabase = 23209,
  kCodeResetWithoutID = 23218,
};

}  // namespace

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  const double loadTimestamp = APMAnalyticsState::loadTimestamp();
  bool answer = false;
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", [&] {
    // The consent is read on the worker queue: the engine's start settles the consent there
    // (prospective consent may replace or clear it), and a reset that reaches the engine after
    // the start was posted must see what the start left, not race it from the caller's queue.
    if (!appInstanceID || appInstanceID->empty()) {
      if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
        APMLog(1, kCodeEmptyResetID, "Cannot reset with an empty app instance ID");
        return;
      }
      APMLog(7, kCodeResetWithoutID, "Resetting with an empty app instance ID");
    }
    if (!wipeoutAnalyticsDataAndResetComponents()) return;
    if (persistedConfig_) persistedConfig_->setAppInstanceID(appInstanceID);
    updatePersistedAppIDFromKVQ();
    APMLog(6, kCodeResetDone, "Analytics data has been reset");
    if (!isAnalyticsCollectionDeactivated_ && !APMAnalyticsState::deferredAnalyticsCollection()) {
      APMAnalyticsState::setDeferredAnalyticsCollection(platform::Number::int64(enabled() ? 0 : 1));
    }
    initTimestamp_.store(loadTimestamp);
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(platform::Number::floating(loadTimestamp));
    if (enabled()) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      reportFirstOpenOnWorkerQueue();
    }
    answer = true;
  });
  return answer;
}

bool APMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("wipeoutAnalyticsDataAndResetComponents");
  APMLog(6, kCodeResetting, "Resetting App Measurement data");
  ODM1Context_ = std::make_shared<APMPSMContext>();
  if (persistedConfig_) {
    previousKVQAppID_ = persistedConfig_->appIDFromKVQ();
    // The app's personalised-ads setting outlives the wipe: an app that said no keeps saying it,
    // so the new data is not collected for personalised ads until the app says otherwise.
    const std::optional<platform::Number> allowPersonalizedAds = persistedConfig_->allowPersonalizedAds();
    persistedConfig_->clearValues();
    if (allowPersonalizedAds) persistedConfig_->setAllowPersonalizedAds(allowPersonalizedAds);
  }
  monitor()->clearMonitoringData();
  if (APMConsentSettingsUtil::adPersonalization()) {
    APMConsentSettingsUtil::unsetAdPersonalization();
    APMConsentSettingsUtil::setDefaultSettings(std::nullopt);
    APMConsentSettingsUtil::setDelegatedSettings(std::nullopt);
  }
  if (database_) {
    platform::Error error;
    if (!database_->reset(&error)) {
      APMLog(1, kCodeResetDatabase, "Failed to reset database", error.toObject());
      return false;
    }
    if (const auto config = engineRemoteConfig()) config->reset();
    const APMEngineComponentFactory factory = APMEngineComponentFactory::current();
    // The new reporter keeps the timeout the app set on the one it replaces.
    sessionReporter_ =
        factory.makeSessionReporter ? factory.makeSessionReporter(persistedConfig_, sessionReporter_) : nullptr;
    if (sessionReporter_) sessionReporter_->setReportingEnabled(enabled());
  } else {
    platform::Error error;
    const std::string path = APMMeasurementFilePath(databaseName_);
    if (!APMDeleteFile(path, &error) && !error.domain().empty()) {
      // A database that was never created is not an error.
      if (!(error.domain() == "NSPOSIXErrorDomain" && error.code() == ENOENT)) {
        APMLog(1, kCodeDeleteDatabaseFile, "Failed to delete old database file. Error", error.toObject());
      }
    }
  }
  if (const auto identity = this->identity()) {
    identity->updateIdentifiersAndWait();
    identity->resetEphemeralAppInstanceID();
    identity->resetSessionStitchingToken();
  }
  return true;
}
