// One upload pass and its answer: raw events become bundles, the oldest queued bundles that belong
// together (same app, same device identifier, same consent) are brought up to the consent of the
// moment and posted as one batch, and the answer deletes them or records the failure.
//
// Faults are handled so that nothing stalls and nothing is sent twice:
//   - every pass that stops with data left and sends nothing re-arms the schedule, counting as a
//     failed attempt so that the retry steps space the next ones (a network client that could not
//     start the request, a queue that cannot be read, an unusable server-side tagging URL, raw
//     events that could not be bundled); raw events that the configuration rejects are no failure:
//     the pass goes on to the data after them;
//   - a 503 or 429 answer stops every upload for the back-off time, also one asked for directly;
//   - a success deletes the uploaded bundles before anything is scheduled; when the deletion fails
//     uploads are suspended (device uptime), so the same bundles are not sent again at once;
//   - the time of the last uploaded event counts only bundles that were sent and acknowledged.
#include <algorithm>
#include <cmath>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/NSData+MD5.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMBundleConsent.h"
#include "measurement/engine/APMBundleRegating.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/storage/APMDatabase.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/clock.h"

namespace {

enum : int64_t {
  kCodeStarting = 23033,
  kCodeRequestPending = 23034,
  kCodeNotConnected = 23035,
  kCodeQueryBundles = 23036,
  kCodeNothingQueued = 23037,
  kCodeElapsed = 23038,
  kCodeSent = 23039,
  kCodeNoSession = 23040,
  kCodeBothDeviceIDs = 23042,
  kCodeUploadFailed = 23043,
  kCodeUploadSucceeded = 23044,
  kCodeDeleteFailed = 23045,
  kCodeEmptyBundleList = 23046,
  kCodeUploadInProgress = 23047,
  kCodeRetryCounts = 23166,
  kCodeNoSQTRURL = 23263,
  kCodeBackingOff = 23148,
  kCodeHeaderDropped = 23149,
  kCodeDataLeft = 23150,
};

constexpr double kUploadSuspensionSeconds = 3600;

bool isSendableHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == ';') return false;
  }
  return true;
}

// A field value may hold visible characters, spaces and tabs; a control character (a line break
// above all) would end the field or forge another.
bool isSendableHeaderValue(const std::string& value) {
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string nonEmptyString(const std::shared_ptr<APMPBMeasurementBundle>& bundle, int32_t field) {
  return NANOGetString(bundle, field).value_or("");
}

}  // namespace

// Adds the entries of `from` to `headers` (later entries replace earlier ones); entries that cannot
// go on the wire are left out and logged.
void APMAddSendableHeaders(const std::optional<platform::Dictionary>& from, QPLNetworkHeaders& headers) {
  if (!from) return;
  for (const auto& [name, value] : *from) {
    const std::string* text = value.asString();
    if (!text || !isSendableHeaderName(name) || !isSendableHeaderValue(*text)) {
      APMLog(2, kCodeHeaderDropped, "Header cannot be sent and is left out. Name", platform::Object(name));
      continue;
    }
    headers[name] = *text;
  }
}

void APMMeasurement::endUploadPassWithoutRequest() {
  uploadingBundleIDs_.clear();
  if (hasDataToUpload() && persistedConfig_) {
    APMLog(3, kCodeDataLeft, "Upload pass ended without sending the data left. Will retry later");
    persistedConfig_->setLastFailedUploadTimestamp(platform::now());
  }
  updateSchedule();
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
}

void APMMeasurement::uploadData() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  if (!database_ || !persistedConfig_) return;
  // Collection off: nothing is sent and nothing fetched for it (the schedule stops too).
  if (!enabled()) {
    updateSchedule();
    return;
  }
  if (uploadSuspensionSecondsLeft() > 0) {
    updateSchedule();
    return;
  }
  APMLog(8, kCodeStarting, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    // The answer of the request in flight schedules the next pass.
    APMLog(8, kCodeRequestPending, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    APMLog(7, kCodeNotConnected, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  if (const double left = backoffSecondsLeft(); left > 0) {
    APMLog(3, kCodeBackingOff, "Server asked to back off. Ignoring upload request. Seconds left",
           platform::Object::number(left));
    updateSchedule();
    return;
  }

  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  // One identity for the whole pass.
  const std::shared_ptr<APMIdentity> identity = this->identity();
  // Whether raw events could not be bundled: the only way the bundling makes a pass a failure.
  bool bundlingFailed = false;
  if (!config->isExpired()) bundlingFailed = bundleRawEventsForUploadPass(config->maxBundlesCreatedPerIteration());

  platform::Error error;
  const auto queued =
      database_->queryBundlesWithCountLimit(config->uploadMaxBundlesLimit(), config->uploadMaxSizeLimitBytes(), &error);
  if (!queued) {
    APMLog(1, kCodeQueryBundles, "Failed to query bundles. Error", error.toObject());
    endUploadPassWithoutRequest();
    return;
  }
  if (queued->empty()) {
    config->activateNewSnapshot();
    APMLog(8, kCodeNothingQueued, "No data to upload");
    if (config->isExpired()) {
      fetchRemoteConfig();
    } else if (bundlingFailed) {
      endUploadPassWithoutRequest();
    } else {
      // Nothing failed: raw events that were rejected are gone, and those the pass's bundle limit
      // left are scheduled as new data.
      updateSchedule();
    }
    return;
  }
  if (!identity) {
    endUploadPassWithoutRequest();
    return;
  }

  // Endpoint.
  std::string url = config->uploadURL().absoluteString();
  QPLNetworkHeaders headers;
  const bool serverSideTagging = config->SQTRUploadEnabled();
  if (serverSideTagging) {
    const std::optional<platform::URL> taggingURL = config->SQTRUploadURL();
    // Batches leave the device encrypted and for a named host only.
    if (!taggingURL || taggingURL->scheme().value_or("") != "https" || taggingURL->host().value_or("").empty()) {
      APMLog(1, kCodeNoSQTRURL, "Unable to get a valid SQTR upload URL.");
      endUploadPassWithoutRequest();
      return;
    }
    url = taggingURL->absoluteString();
    APMAddSendableHeaders(config->SQTRUploadHTTPHeaders(), headers);
    APMAddSendableHeaders(SQTRPreviewHeaders(), headers);
  }

  // Re-gate every queued bundle with the consent of this moment: a bundle loses what the consent
  // now forbids and gains nothing it did not carry when it was stored, but for a refusal of
  // personalised ads. A denial now, or a first open, lets the denials of the moment join the
  // bundles' consent fields from there on.
  tcfClientSetConsentFromData();
  const APMUploadConsent consent = APMUploadConsent::current(*config, database_.get());
  const APMRemoteConfigBundleConsent consentConfig(config);
  bool overwrite = consent.signals.find('0') != std::string::npos;
  UploadBundles bundles;
  bundles.reserve(queued->size());
  for (const auto& entry : *queued) {
    if (!overwrite) overwrite = APMBundleHasFirstOpenEvent(*entry.bundle);
    APMRegateQueuedBundle(*entry.bundle, consent, *identity, consentConfig, overwrite);
    bundles.emplace_back(entry.bundle, entry.rowID);
  }

  const double now = platform::now();
  const double lastSuccess = persistedConfig_->lastSuccessfulUploadTimestamp();
  if (lastSuccess != 0) {
    APMLog(8, kCodeElapsed, "Uploading events. Elapsed time since last successful upload (s)",
           platform::Object::number(std::fabs(now - lastSuccess)));
  }

  // Bundles that belong together: the first bundle's app and the first device identifier found.
  const std::string appID = nonEmptyString(bundles.front().first, APMPBMeasurementBundle::kAppId);
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> vendorDeviceID;
  for (const auto& [bundle, rowID] : bundles) {
    if (auto id = nonEmptyString(bundle, APMPBMeasurementBundle::kResettableDeviceId); !id.empty()) {
      resettableDeviceID = std::move(id);
      break;
    }
    if (auto id = nonEmptyString(bundle, APMPBMeasurementBundle::kVendorDeviceId); !id.empty()) {
      vendorDeviceID = std::move(id);
      break;
    }
  }
  const UploadBundles compatible =
      filteredBundlesWithCompatibleAppID(appID, resettableDeviceID, vendorDeviceID, bundles);

  const int64_t uploadTime = platform::millisecondsFromSeconds(now);
  const int64_t libraryVersion = APMIdentity::varErivuzororuLibraryVersion();
  const std::vector<std::string> dataControls = config->dataControls();
  const bool checksumEnabled = config->checksumEnabled();
  const std::shared_ptr<APMPBMeasurementBundle> reference = compatible.size() >= 2 ? compatible.front().first : nullptr;
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> batchBundles;
  std::vector<int64_t> rowIDs;
  int64_t maxEnd = 0;
  for (const auto& [bundle, rowID] : compatible) {
    NANOSetInt64(bundle, APMPBMeasurementBundle::kUploadingLibraryVersion, libraryVersion);
    NANOSetInt64(bundle, APMPBMeasurementBundle::kUploadTimestamp, uploadTime);
    APMApplyRedactionsToBundle(*bundle, dataControls, *identity);
    if (checksumEnabled) {
      if (const auto bytes = bundle->protoBuffer()) {
        NANOSetInt64(bundle, APMPBMeasurementBundle::kChecksum, apm_64LSBMD5(*bytes));
      }
    }
    // A batch never mixes consent states: the first bundle that differs waits for the next pass.
    if (reference && bundle != reference && !APMBundlesHaveSameConsent(reference, bundle)) break;
    if (NANOHasField(bundle, APMPBMeasurementBundle::kEndTimestamp)) {
      maxEnd = std::max(maxEnd, NANOGetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp));
    }
    batchBundles.push_back(bundle);
    rowIDs.push_back(rowID);
  }

  auto batch = std::make_shared<APMPBMeasurementBatch>();
  NANOSetArray(batch, APMPBMeasurementBatch::kBundles, batchBundles);
  if (serverSideTagging) {
    if (const auto subdomain = config->uploadSubdomain(); subdomain && !subdomain->empty()) {
      NANOSetString(batch, APMPBMeasurementBatch::kUploadSubdomain, *subdomain);
    }
  }
  std::optional<platform::Data> payload = batch->protoBuffer();
  setUploadInProgressWithBundleIDs(rowIDs);
  if (!payload || uploadingBundleIDs_.empty()) {
    endUploadPassWithoutRequest();
    return;
  }
  if (monitor()->willLogWithLevel(7)) {
    APMLog(7, kCodeSent, "Measurement data sent to network. Timestamp (ms), data", platform::Object::integer(uploadTime),
           platform::Object::data(*payload));
  }
  uploadingEndTimestampMsec_ = maxEnd;
  // Written before the request: a pass that never gets its answer (the process is killed) counts
  // as failed at the next start.
  persistedConfig_->setLastFailedUploadTimestamp(now);
  persistedConfig_->synchronizeToDisk();
  isNetworkRequestPending_.store(true);
  network_->setTimeoutInterval(config->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const std::string session = network_->postURL(
      url, headers, *payload, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](std::optional<QPLHTTPResponse> response, platform::Data, std::optional<platform::Error> error) {
        const auto engine = weak.lock();
        if (!engine) return;
        engine->isNetworkRequestPending_.store(false);
        engine->networkUploadCompletionHandlerWithResponse(response, error);
      });
  if (session.empty()) {
    // No request started, so no answer will come.
    APMLog(2, kCodeNoSession, "Unable to create network session.");
    isNetworkRequestPending_.store(false);
    endUploadPassWithoutRequest();
  }
}

APMMeasurement::UploadBundles APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID, const UploadBundles& bundlesToUpload) {
  if (resettableDeviceID && vendorDeviceID) {
    APMLog(2, kCodeBothDeviceIDs, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const int32_t idField =
      resettableDeviceID ? APMPBMeasurementBundle::kResettableDeviceId : APMPBMeasurementBundle::kVendorDeviceId;
  const std::optional<std::string>& wanted = resettableDeviceID ? resettableDeviceID : vendorDeviceID;
  UploadBundles result;
  for (const auto& entry : bundlesToUpload) {
    if (nonEmptyString(entry.first, APMPBMeasurementBundle::kAppId) != appID) break;
    if (wanted) {
      const std::string id = nonEmptyString(entry.first, idField);
      if (!id.empty() && id != *wanted) break;
    }
    result.push_back(entry);
  }
  return result;
}

void APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& rowIDs) {
  if (rowIDs.empty()) {
    APMLog(2, kCodeEmptyBundleList, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    APMLog(2, kCodeUploadInProgress, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = rowIDs;
}

void APMMeasurement::incrementRetryCounter() {
  if (!database_) return;
  platform::Error error;
  if (!database_->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error)) {
    APMLog(2, kCodeRetryCounts, "Failed to update the bundles' retry counts. Error", error.toObject());
  }
}

void APMMeasurement::networkUploadCompletionHandlerWithResponse(const std::optional<QPLHTTPResponse>& response,
                                                                const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("networkUploadCompletionHandlerWithResponse:error:");
  if (!persistedConfig_) return;
  const int status = response ? response->statusCode : 0;
  const double now = platform::now();
  const platform::Object errorObject = error ? error->toObject() : platform::Object::null();
  if (status != kQPLNetworkHTTPStatusOK && status != kQPLNetworkHTTPStatusNoContent) {
    persistedConfig_->setLastFailedUploadTimestamp(now);
    if (status == kQPLNetworkHTTPStatusCodeUnavailable || status == kQPLNetworkHTTPStatusCodeCannotAcceptTraffic) {
      startBackoff(now);
    }
    APMLog(7, kCodeUploadFailed, "Network upload failed. Will retry later. Code, error", platform::Object::integer(status),
           errorObject);
    incrementRetryCounter();
    uploadingBundleIDs_.clear();
    updateSchedule();
    persistedConfig_->synchronizeToDisk();
    return;
  }

  APMLog(7, kCodeUploadSucceeded, "Successful upload. Got network response. Code, size",
         platform::Object::integer(status), platform::Object::integer(response->expectedContentLength()));
  persistedConfig_->setLastSuccessfulUploadTimestamp(now);
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);
  lastEventEndTimestampMsec_ = std::max(lastEventEndTimestampMsec_, uploadingEndTimestampMsec_);
  uploadingEndTimestampMsec_ = 0;
  persistedConfig_->setLastUploadedEventTimestampMillis(
      std::max(persistedConfig_->lastUploadedEventTimestampMillis(), lastEventEndTimestampMsec_));
  SKANRetryCount_ = 0;
  // The uploaded bundles go before anything is scheduled, so the schedule sees what is left.
  if (removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
    suspendedUploadTimestamp_ = 0;
  } else {
    APMLog(1, kCodeDeleteFailed, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
           platform::Object::number(kUploadSuspensionSeconds));
    suspendedUploadTimestamp_ = platform::uptime();
  }
  uploadingBundleIDs_.clear();
  updateSchedule();

  const bool more = network_ && network_->isNetworkConnected() && hasDataToUpload();
  if (more || remoteConfig()->isExpired()) {
    uploadData();
  } else if (ODM1Context_ && ODM1Context_->isPSMRequestPostponed()) {
    ODM1Context_->setIsPSMRequestPostponed(false);
    retrievePSMResponse();
  } else {
    updateSchedule();
    scheduleSKANCVFetchAfterDataUpload();
  }
  persistedConfig_->synchronizeToDisk();
}
