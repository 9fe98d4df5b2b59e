/*
 * Runs one matching run as a chain of HTTPS tasks that share an ODCContext.
 * startTaskWithCompletion resets the retry count and calls executeTask, whose subclass override
 * sends a request through send; the response handler parses the body and reports through
 * finishTaskWithError, which passes the completion on to the next task, schedules a retry, or ends
 * the chain. The config fetcher must run first, since it writes PSMClient, PSMRequest,
 * extensionData and candidateRequestPayload into the context. The candidate fetcher reads those
 * and writes matchRequestPayload, which the validator sends before storing aggregateConversionInfo
 * and measurementInfo.
 */
#include "conversion/sdk/ODCAsyncTask.h"

#include <cmath>
#include <utility>

#include "absl/strings/escaping.h"
#include "conversion/messages/APMSerializationUtil.h"
#include "conversion/odm/ODCSerializationUtil.h"
#include "conversion/sdk/ODCConversionStore.h"
#include "conversion/sdk/ODCLogging.h"
#include "platform/core/deployment.h"
#include "platform/foundation/bundle.h"

namespace odm = ads::conversion_tracking::app_conversion::odm;

// ---- ODCContext ----

ODCContext::ODCContext(std::shared_ptr<QPLNetwork> network, std::shared_ptr<platform::DispatchQueue> serialQueue,
                       std::shared_ptr<ODCConversionStore> conversionStore)
    : network(std::move(network)), serialQueue(std::move(serialQueue)), conversionStore(std::move(conversionStore)) {
  // The bundle ID and app version are read once, at construction; an app with no short version
  // string reports an empty app_version.
  const auto bundle = platform::Bundle::main();
  bundleID = bundle->bundleIdentifier();
  appVersion = bundle->shortVersionString().value_or("");
}

// Clears the per-run fields the three tasks write, so a new run cannot reuse an earlier client or
// payload; network, queue, store and bundle fields stay.
void ODCContext::resetRun() {
  PSMClient.reset();
  PSMRequest.reset();
  extensionData.reset();
  candidateRequestPayload.reset();
  matchRequestPayload.reset();
  aggregateConversionInfo.reset();
  measurementInfo.reset();
}

// ---- ODCAsyncTask ----

void ODCAsyncTask::startTaskWithCompletion(Completion completion) {
  // The completion is kept so that a success can hand it on to the next task; the retry count
  // restarts at zero, so retry_count in the query counts this task's retries only.
  completion_ = std::move(completion);
  retryCount_ = 0;
  executeTask();
}

// The base task succeeds at once, so a plain ODCAsyncTask just hands over to its next task or
// calls the completion with no error.
void ODCAsyncTask::executeTask() { finishTaskWithError(std::nullopt); }

void ODCAsyncTask::finishTaskWithError(const std::optional<platform::Error>& error) {
  // On success the next task gets the same completion and this task never calls it, so the
  // completion runs once, at the end of the chain.
  if (!error && nextTask_) {
    nextTask_->startTaskWithCompletion(completion_);
    return;
  }
  if (error && retryCount_ < kMaxRetries) {
    // The delay doubles with each retry: 60 × 2^retryCount, so 60 s at count 0 and 960 s at count
    // 4. At count 5 this branch is skipped, which gives six tries in all.
    const double delay = kFirstRetryDelaySeconds * static_cast<double>(int64_t{1} << retryCount_);
    // The retry holds the task weakly: a task released before the delay runs makes no further try.
    // The count is raised before executeTask, so the retry's query already carries the new count.
    std::weak_ptr<ODCAsyncTask> weak = weak_from_this();
    context_->serialQueue->after(delay, [weak] {
      if (const auto task = weak.lock()) {
        ++task->retryCount_;
        task->executeTask();
      }
    });
    return;
  }
  // Reached on success with no next task, or on an error once the retries are used up.
  finishTaskChainWithError(error);
}

void ODCAsyncTask::finishTaskChainWithError(const std::optional<platform::Error>& error) {
  // The copy keeps the callable alive for the call even if completion_ is changed while it runs.
  Completion completion = completion_;
  if (completion) completion(error);
}

std::string ODCAsyncTask::commonQueryParameters() const {
  // odm2_count is 0 when there is no store or the store holds no count.
  const std::optional<int64_t> count =
      context_->conversionStore ? context_->conversionStore->odm2RetryCount() : std::nullopt;
  return "version=1.1&bundle_id=" + ODCPercentEncoded(context_->bundleID) +
         "&app_version=" + ODCPercentEncoded(context_->appVersion) +
         "&sdk_version=odm-sdk-i-v" + ODCPercentEncoded(context_->SDKVersion) +
         "&retry_count=" + std::to_string(retryCount_) + "&odm2_count=" + std::to_string(count.value_or(0)) +
         "&source=" + (context_->isSourceTOVK ? "tovk" : "aaps");
}

bool ODCAsyncTask::checkHTTPResponse(const std::optional<QPLHTTPResponse>& response, platform::Error* error) {
  // A missing response counts as status 0 and fails. A 204 passes, leaving any body check to the
  // caller; the config fetcher, for example, refuses an empty body.
  const int status = response ? response->statusCode : 0;
  if (status == 200 || status == 204) return true;
  const platform::Error made = ODCErrorWithCode(kODCErrorHTTPStatus, "HTTP status code is not OK or NO_CONTENT.");
  // error may be null here; the result is still false.
  if (error) *error = made;
  return false;
}

std::string ODCAsyncTask::URLWithPath(const std::string& path) const {
  return std::string(platform::deployment::kDeploymentScheme) + "://" +
         platform::deployment::kOnDeviceMeasurementHost + path + "?" + commonQueryParameters();
}

void ODCAsyncTask::send(const std::string& url, const std::optional<platform::Data>& payload, Handler handler) {
  std::weak_ptr<ODCAsyncTask> weak = weak_from_this();
  // The completion holds the task weakly; a response that arrives after the task is gone is
  // dropped.
  QPLNetworkCompletionHandler completion = [weak, handler](std::optional<QPLHTTPResponse> response,
                                                           platform::Data body, std::optional<platform::Error> error) {
    if (const auto task = weak.lock()) handler(*task, response, body, error);
  };
  // A payload makes the request a POST and no payload makes it a GET; either way the completion is
  // delivered on the context's serial queue.
  const std::string session =
      payload ? context_->network->postURL(url, *payload, context_->serialQueue, false, completion)
              : context_->network->getURL(url, {}, context_->serialQueue, false, completion);
  // An empty session means the request never started. The handler is then called synchronously
  // with a transport error, which goes through finishTaskWithError and is retried like any other
  // error.
  if (session.empty()) handler(*this, std::nullopt, {}, platform::Error("QPLNetwork", -1, {}));
}

// ---- ODCConfigFetcher ----

void ODCConfigFetcher::executeTask() {
  ODCLogDebug(kODCLogFetchingConfig, "Fetching config");
  // The count is raised on every config try, retries included, before the request is sent.
  updateODM2RetryCount();
  send(URLWithPath("/odm/config"), std::nullopt,
       [](ODCAsyncTask& task, const std::optional<QPLHTTPResponse>& response, const platform::Data& body,
          const std::optional<platform::Error>& error) {
         static_cast<ODCConfigFetcher&>(task).handlePSMConfigResponse(response, body, error);
       });
}

void ODCConfigFetcher::updateODM2RetryCount() {
  const auto& store = context()->conversionStore;
  if (!store) return;
  const std::optional<int64_t> count = store->odm2RetryCount();
  // The first count stored is 0 and each later call adds 1, so the tries store 0, 1, 2, and so on.
  store->setOdm2RetryCount(count ? *count + 1 : 0);
}

void ODCConfigFetcher::handlePSMConfigResponse(const std::optional<QPLHTTPResponse>& response,
                                               const platform::Data& body,
                                               const std::optional<platform::Error>& error) {
  // Transport errors are passed on unchanged, so they are retried.
  if (error) {
    finishTaskWithError(error);
    return;
  }
  platform::Error failure;
  if (!checkHTTPResponse(response, &failure)) {
    finishTaskWithError(failure);
    return;
  }
  // An empty answer carries no configuration: a failed try, retried like any other, so that a
  // server hiccup never ends matching for the install.
  if (body.empty()) {
    finishTaskWithError(ODCErrorWithCode(kODCErrorEmptyConfig, "Received empty config."));
    return;
  }
  if (!createPSMRequestWithData(body, &failure)) {
    finishTaskWithError(failure);
    return;
  }
  finishTaskWithError(std::nullopt);
}

bool ODCConfigFetcher::parsePSMConfigData(const platform::Data& data, platform::Error* error) {
  // error must point to storage, since the failure branches below write through it without a
  // check.
  const std::optional<platform::Dictionary> json = ODCJSONDictionaryFromData(data, error);
  if (!json) return false;
  auto field = [&](const char* key) -> const platform::Object* {
    const auto found = json->find(key);
    return found == json->end() ? nullptr : &found->second;
  };
  const platform::Object* matchingID = field("matching_id");
  if (!matchingID || !matchingID->isString()) {
    *error = ODCErrorWithCode(kODCErrorMatchingIDNotString, "Matching ID is not a string.");
    return false;
  }
  const platform::Object* bucketedDate = field("bucketed_date");
  if (!bucketedDate || !bucketedDate->isString()) {
    *error = ODCErrorWithCode(kODCErrorBucketedDateNotString, "Bucketed date is not a string.");
    return false;
  }
  // An integral number in range: never truncated, never cast out of range.
  const platform::Object* prefix = field("prefix_length");
  const platform::Number* number = prefix ? prefix->asNumber() : nullptr;
  bool integral = false;
  int64_t value = 0;
  // JSON booleans are refused even when the parser holds them as numbers.
  if (number && !number->isBoolean()) {
    switch (number->kind()) {
      case platform::Number::Kind::kInt64:
        value = number->int64Value();
        integral = value >= 0 && value <= kMaxPrefixLength;
        break;
      case platform::Number::Kind::kUInt64:
        // The unsigned value is compared before the cast, so a huge value is refused rather than
        // wrapped.
        integral = number->uint64Value() <= static_cast<uint64_t>(kMaxPrefixLength);
        value = integral ? static_cast<int64_t>(number->uint64Value()) : 0;
        break;
      default: {
        const double d = number->doubleValue();
        // A double must be finite, whole and within 0..256: 4.0 gives 4, while 4.5, -1 and 1e300
        // are refused.
        integral = std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= static_cast<double>(kMaxPrefixLength);
        value = integral ? static_cast<int64_t>(d) : 0;
      }
    }
  }
  if (!integral) {
    *error = ODCErrorWithCode(kODCErrorPrefixLength, "Prefix length is not a number.");
    return false;
  }
  // The members are written only after every check passes, so a refused config leaves the earlier
  // values in place.
  matchingID_ = *matchingID->asString();
  bucketizedDate_ = *bucketedDate->asString();
  prefixLength_ = static_cast<int32_t>(value);
  // extension_data is optional: a missing or non-string value only logs a warning and clears the
  // field.
  const platform::Object* extension = field("extension_data");
  if (extension && extension->isString()) {
    extensionData_ = *extension->asString();
  } else {
    ODCLogWarning(kODCLogExtensionDataNotString, "Extension data is not a string.");
    extensionData_.reset();
  }
  return true;
}

bool ODCConfigFetcher::createPSMRequestWithData(const platform::Data& data, platform::Error* error) {
  if (!parsePSMConfigData(data, error)) return false;
  ODCContext& context = *this->context();
  // The client is built from the parsed config plus the app's bundle ID, with the metadata
  // deserializer it uses for decrypted values.
  auto client = odm::OnDeviceMeasurementV2Client::Create(matchingID_, bucketizedDate_, context.bundleID,
                                                         prefixLength_, ODCDeserializeUnencryptedMetadata);
  if (!client.ok()) {
    *error = ODCErrorWithCode(kODCErrorCreatePSMClient, "Failed to create PSM client.");
    return false;
  }
  auto request = (*client)->CreateRequest();
  if (!request.ok()) {
    *error = ODCErrorWithCode(kODCErrorCreatePSMRequest, "Failed to create PSM request.");
    return false;
  }
  std::string bytes;
  APMSerializePSMRequest(*request, &bytes);
  // The context's client, request and extension data are set before the checks below, so a later
  // failure leaves them set.
  context.PSMRequest = absl::WebSafeBase64Escape(bytes);
  context.PSMClient = std::move(*client);
  context.extensionData = extensionData_;
  if (!context.PSMRequest) {
    *error = ODCErrorWithCode(kODCErrorPSMRequestString, "Failed to convert PSM request to string.");
    return false;
  }
  if (context.PSMRequest->empty()) {
    *error = ODCErrorWithCode(kODCErrorEmptyPSMRequest, "Empty PSM request.");
    return false;
  }
  // odmed is sent as an empty string when the config had no extension data.
  context.candidateRequestPayload = ODCJSONDataFromDictionary(
      {{"psm_request", platform::Object::string(*context.PSMRequest)},
       {"odmed", platform::Object::string(context.extensionData.value_or(""))}});
  if (!context.candidateRequestPayload) {
    *error = ODCErrorWithCode(kODCErrorCandidatePayload, "Failed to create candidate request payload.");
    return false;
  }
  return true;
}

// ---- ODCCandidateFetcher ----

std::string ODCCandidateFetcher::roundedFirstLaunch(const std::optional<double>& firstLaunch) {
  // The timestamp is cut to whole seconds toward zero, then moved to the next whole minute: 125.7
  // gives (2+1)×60 = 180, and 120 also gives 180.
  const double seconds = firstLaunch ? std::trunc(*firstLaunch) : 0;
  // A NaN, infinite or far-out timestamp gives "60", which keeps the int64 cast and the
  // multiplication in range.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) return "60";
  const int64_t whole = static_cast<int64_t>(seconds);
  return std::to_string((whole / 60 + 1) * 60);
}

void ODCCandidateFetcher::executeTask() {
  ODCLogDebug(kODCLogFetchingCandidates, "Fetching PSM candidates");
  const auto& store = context()->conversionStore;
  const std::string url = URLWithPath("/odm/psm") + "&tfo=" +
                          roundedFirstLaunch(store ? store->firstLaunchTimestamp() : std::nullopt);
  // Without a payload the empty Data still makes an engaged optional, so the request is a POST
  // with an empty body.
  send(url, context()->candidateRequestPayload.value_or(platform::Data()),
       [](ODCAsyncTask& task, const std::optional<QPLHTTPResponse>& response, const platform::Data& body,
          const std::optional<platform::Error>& error) {
         // Transport errors, bad statuses and bodies the parser refuses all go through
         // finishTaskWithError and are retried.
         if (error) return task.finishTaskWithError(error);
         platform::Error failure;
         if (!checkHTTPResponse(response, &failure) ||
             !static_cast<ODCCandidateFetcher&>(task).findPSMMatchesWithData(body, &failure)) {
           return task.finishTaskWithError(failure);
         }
         task.finishTaskWithError(std::nullopt);
       });
}

bool ODCCandidateFetcher::findPSMMatchesWithData(const platform::Data& data, platform::Error* error) {
  const std::optional<platform::Dictionary> json = ODCJSONDictionaryFromData(data, error);
  if (!json) return false;
  const auto found = json->find("psm_response");
  if (found == json->end() || !found->second.isString()) {
    *error = ODCErrorWithCode(kODCErrorPSMResponseNotString, "PSM response is not a string.");
    return false;
  }
  std::string bytes;
  if (!absl::WebSafeBase64Unescape(*found->second.asString(), &bytes)) {
    *error = ODCErrorWithCode(kODCErrorUnescapePSMResponse, "Failed to unescape PSM response.");
    return false;
  }
  auto response = APMDeserializePSMResponse(bytes);
  if (!response.ok()) {
    *error = ODCErrorWithCode(kODCErrorDeserializePSMResponse, "Failed to deserialize PSM response.");
    return false;
  }
  ODCContext& context = *this->context();
  // With no client in the context, for example when no config succeeded in it, processing fails
  // with the same error as a refused response.
  auto values = context.PSMClient ? context.PSMClient->ProcessResponse(*response)
                                  : absl::StatusOr<std::vector<std::string>>(absl::FailedPreconditionError("no client"));
  if (!values.ok()) {
    *error = ODCErrorWithCode(kODCErrorProcessPSMResponse, "Failed to process PSM response.");
    return false;
  }
  // The matched values are serialized and web-safe Base64 escaped; an empty result is refused
  // rather than sent.
  const std::string text = absl::WebSafeBase64Escape(ODCSerializeMVs(*values));
  if (text.empty()) {
    *error = ODCErrorWithCode(kODCErrorEmptyMVs, "Empty MVs from PSM response conversion.");
    return false;
  }
  context.matchRequestPayload =
      ODCJSONDataFromDictionary({{"mvs", platform::Object::string(text)},
                                 {"odmed", platform::Object::string(context.extensionData.value_or(""))}});
  if (!context.matchRequestPayload) {
    *error = ODCErrorWithCode(kODCErrorValidationPayload, "Failed to create validation request data.");
    return false;
  }
  return true;
}

// ---- ODCMatchValidator ----

void ODCMatchValidator::executeTask() {
  ODCLogDebug(kODCLogValidating, "Validating matches");
  // As with candidates, a missing payload is sent as an empty POST body.
  send(URLWithPath("/odm/validate"), context()->matchRequestPayload.value_or(platform::Data()),
       [](ODCAsyncTask& task, const std::optional<QPLHTTPResponse>& response, const platform::Data& body,
          const std::optional<platform::Error>& error) {
         if (error) return task.finishTaskWithError(error);
         platform::Error failure;
         if (!checkHTTPResponse(response, &failure) ||
             !static_cast<ODCMatchValidator&>(task).storeValidatedPSMValue(body, &failure)) {
           return task.finishTaskWithError(failure);
         }
         task.finishTaskWithError(std::nullopt);
       });
}

bool ODCMatchValidator::storeValidatedPSMValue(const platform::Data& data, platform::Error* error) {
  const std::optional<platform::Dictionary> json = ODCJSONDictionaryFromData(data, error);
  if (!json) return false;
  // Both mv_tovk and mv_aaps are checked before either is stored, so a refused answer stores
  // neither.
  const auto tovk = json->find("mv_tovk");
  if (tovk == json->end() || !tovk->second.isString()) {
    *error = ODCErrorWithCode(kODCErrorMeasurementInfoNotString, "Measurement info is not a string.");
    return false;
  }
  const auto aaps = json->find("mv_aaps");
  if (aaps == json->end() || !aaps->second.isString()) {
    *error = ODCErrorWithCode(kODCErrorAggregateInfoNotString, "Aggregate conversion info is not a string.");
    return false;
  }
  context()->aggregateConversionInfo = *aaps->second.asString();
  context()->measurementInfo = *tovk->second.asString();
  return true;
}
