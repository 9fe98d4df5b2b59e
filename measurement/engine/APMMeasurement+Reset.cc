// The engine's reset and data wipe, and the writing of user properties.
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
  kCodeUserPropertyDisabled = 23081,
  kCodeUserPropertyExistence = 23082,
  kCodeUserPropertyCount = 23083,
  kCodeUserPropertyLimit = 23084,
  kCodeUserPropertySetFailed = 23085,
  kCodeUserPropertySet = 23087,
  kCodeEmptyResetID = 23167,
  kCodeResetDone = 23168,
  kCodeResetting = 23171,
  kCodeResetDatabase = 23209,
  kCodeResetWithoutID = 23218,
};

constexpr int64_t kMaxInternalUserPropertiesPerOrigin = 25;

}  // namespace

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  if (!appInstanceID || appInstanceID->empty()) {
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      APMLog(1, kCodeEmptyResetID, "Cannot reset with an empty app instance ID");
      return false;
    }
    APMLog(7, kCodeResetWithoutID, "Resetting with an empty app instance ID");
  }
  const double loadTimestamp = APMAnalyticsState::loadTimestamp();
  bool answer = false;
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3406", [&] {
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
    persistedConfig_->clearValues();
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
    sessionReporter_ = factory.makeSessionReporter ? factory.makeSessionReporter(persistedConfig_) : nullptr;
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

void APMMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  if (!attribute) return;
  if (!enabled()) {
    APMLog(7, kCodeUserPropertyDisabled, "Analytics is disabled. User property not set");
    return;
  }
  setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<const APMUserAttribute>& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  if (!attribute || !database_) return false;
  const platform::Object displayName(APMUserPropertyNameForDisplay(platform::Object(attribute->name())));
  platform::Error error;
  const auto exists = database_->containsUserAttributeWithName(attribute->name(), &error);
  if (!exists) {
    APMLog(1, kCodeUserPropertyExistence, "Unable to query existence of user property. Name, error", displayName,
           error.toObject());
    return false;
  }
  if (attribute->name() == "_npa" && attribute->value()) {
    updateAdPersonalizationConsentFromNPAValue(platform::Number::int64(attribute->value()->int64Value()));
  }
  if (!*exists) {
    platform::Error countError;
    const auto count = attribute->isPublic() ? database_->publicUserAttributeCount(&countError)
                                             : database_->userAttributeCountForOrigin(attribute->origin(), &countError);
    if (!count) {
      APMLog(1, kCodeUserPropertyCount, "Unable to query user property count. Origin, error",
             platform::Object(attribute->origin()), countError.toObject());
      return false;
    }
    const int64_t limit =
        attribute->isPublic() ? remoteConfig()->maxPublicUserProperties() : kMaxInternalUserPropertiesPerOrigin;
    if (*count >= limit) {
      APMLog(3, kCodeUserPropertyLimit,
             "Unable to set user property. Reached limit on set user properties for origin. Origin, name, value",
             platform::Array{platform::Object(attribute->origin()), displayName,
                             attribute->value() ? attribute->value()->object() : platform::Object::null()});
      return false;
    }
  }
  platform::Error updateError;
  if (!database_->updateUserAttribute(attribute, &updateError)) {
    APMLog(1, kCodeUserPropertySetFailed, "Unable to set user property. Name, value, error",
           platform::Array{displayName, attribute->value() ? attribute->value()->object() : platform::Object::null(),
                           updateError.toObject()});
    return false;
  }
  APMLog(7, kCodeUserPropertySet, "User property set. Name, value", displayName,
         attribute->value() ? attribute->value()->object() : platform::Object::null());
  return true;
}
