/*
 * Builds the conversion service's chain of three tasks and drives one matching run at a time. Each
 * fetch queues its completion and asks for a run, and shouldStartPSMMatching decides from the
 * store whether the run may start. Every finished run or refusal goes through endRunWithError,
 * which persists the context's values, drops stored values past their lifetime, hands the stored
 * values to every queued completion on the global queue, and then clears the context and the
 * running flag. isMatching_ is the only guard against overlapping runs, so all calls must come
 * from one serial queue.
 */
#include "conversion/sdk/ODCInstallationConversionService.h"

#include <utility>

#include "conversion/sdk/ODCConversionStore.h"
#include "conversion/sdk/ODCLogging.h"
#include "platform/core/deployment.h"
#include "platform/foundation/clock.h"

std::shared_ptr<QPLNetwork> ODCInstallationConversionService::network() {
  return QPLNetwork::create(platform::deployment::kOnDeviceMeasurementHost);
}

std::shared_ptr<ODCInstallationConversionService> ODCInstallationConversionService::initWithSerialQueue(
    std::shared_ptr<platform::DispatchQueue> serialQueue, std::shared_ptr<ODCConversionStore> conversionStore) {
  // The constructor is private, so make_shared cannot be used here; the shared owner is what lets
  // retrievePSMValue take weak_from_this.
  std::shared_ptr<ODCInstallationConversionService> service(new ODCInstallationConversionService());
  service->serialQueue_ = std::move(serialQueue);
  service->conversionStore_ = std::move(conversionStore);
  service->network_ = network();
  // One context is shared by all three tasks and carries the network client, the queue, the store
  // and each run's results.
  service->context_ = std::make_shared<ODCContext>(service->network_, service->serialQueue_, service->conversionStore_);
  service->configFetcher_ = std::make_shared<ODCConfigFetcher>(service->context_);
  service->candidateFetcher_ = std::make_shared<ODCCandidateFetcher>(service->context_);
  service->matchValidator_ = std::make_shared<ODCMatchValidator>(service->context_);
  // Starting the config fetcher runs the chain in order: configuration, then candidates, then
  // validation.
  service->configFetcher_->setNextTask(service->candidateFetcher_);
  service->candidateFetcher_->setNextTask(service->matchValidator_);
  return service;
}

void ODCInstallationConversionService::fetchAggregateConversionInfoWithCompletion(Completion completion) {
  fetch(std::move(completion), false);
}

void ODCInstallationConversionService::fetchMeasurementInfoWithCompletion(Completion completion) {
  fetch(std::move(completion), true);
}

void ODCInstallationConversionService::fetch(Completion completion, bool measurement) {
  if (completion) {
    (measurement ? measurementInfoCompletions_ : aggregateConversionInfoCompletions_).push_back(std::move(completion));
  }
  // The source flag changes only between runs. A fetch made during a run keeps that run's mode and
  // starts nothing; its completion waits for the running one to end.
  if (!isMatching_) context_->isSourceTOVK = measurement;
  retrievePSMValue();
}

void ODCInstallationConversionService::retrievePSMValue() {
  if (isMatching_) return;
  if (!shouldStartPSMMatching()) {
    // A match already stored or a window that has closed ends runs for good. A first launch not
    // known yet decides nothing: the callers get the stored values, and a later call, once the
    // first launch is given, may still run.
    const bool windowKnown = conversionStore_ && conversionStore_->firstLaunchTimestamp();
    // No error is passed here, so with a known (closed) window persistPSMValue stores a match time
    // now, along with whatever values the context holds.
    endRunWithError(std::nullopt, /*recordsMatch=*/windowKnown);
    return;
  }
  isMatching_ = true;
  // If the service is destroyed during a run, the task's completion does nothing and no queued
  // caller is ever notified.
  std::weak_ptr<ODCInstallationConversionService> weak = weak_from_this();
  configFetcher_->startTaskWithCompletion([weak](const std::optional<platform::Error>& error) {
    if (const auto service = weak.lock()) service->completePSMMatchingWithError(error);
  });
}

bool ODCInstallationConversionService::shouldStartPSMMatching() {
  if (conversionStore_ && conversionStore_->matchFoundTimestamp()) {
    ODCLogDebug(kODCLogMatchAlreadyFound, "Skipping aggregate fetch. Match already found.");
    return false;
  }
  const std::optional<double> firstLaunch = conversionStore_ ? conversionStore_->firstLaunchTimestamp() : std::nullopt;
  if (!firstLaunch) {
    ODCLogDebug(kODCLogNoFirstLaunch, "Skipping aggregate fetch. No first launch timestamp found.");
    return false;
  }
  // The boundary counts as closed: a first launch exactly 604800 s ago is refused, and one second
  // less still runs.
  if (platform::now() - *firstLaunch >= kMatchingWindowSeconds) {
    ODCLogDebug(kODCLogFirstLaunchTooOld, "Skipping aggregate fetch. First launch timestamp is too old.");
    return false;
  }
  return true;
}

void ODCInstallationConversionService::completePSMMatchingWithError(const std::optional<platform::Error>& error) {
  endRunWithError(error, /*recordsMatch=*/true);
}

void ODCInstallationConversionService::endRunWithError(const std::optional<platform::Error>& error,
                                                       bool recordsMatch) {
  // A run that ended in error writes nothing, but expired values are still removed and callers
  // still notified.
  if (!error && recordsMatch) persistPSMValue();
  removeExpiredPSMValue();
  notifyCompletionsWithError(error);
  resetPSMMatchingMembers();
}

void ODCInstallationConversionService::persistPSMValue() {
  if (!conversionStore_) return;
  if (conversionStore_->matchFoundTimestamp()) {
    ODCLogDebug(kODCLogAlreadyStored, "Skip persisting PSM values. Already stored.");
    return;
  }
  conversionStore_->setMatchFoundTimestamp(platform::now());
  conversionStore_->setAggregateConversionInfo(context_->aggregateConversionInfo);
  conversionStore_->setMeasurementInfo(context_->measurementInfo);
}

void ODCInstallationConversionService::removeExpiredPSMValue() {
  if (!conversionStore_) return;
  // If neither value is stored there is nothing to expire, and no store write happens.
  if (!conversionStore_->aggregateConversionInfo() && !conversionStore_->measurementInfo()) return;
  const std::optional<double> matchFound = conversionStore_->matchFoundTimestamp();
  // Values with no match time are dropped at once. Otherwise they are dropped once more than
  // kValueLifetimeSeconds have passed, so a match stored 7776001 s ago clears both.
  if (!matchFound || platform::now() - *matchFound > kValueLifetimeSeconds) {
    conversionStore_->setAggregateConversionInfo(std::nullopt);
    conversionStore_->setMeasurementInfo(std::nullopt);
  }
}

void ODCInstallationConversionService::notifyCompletionsWithError(const std::optional<platform::Error>& error) {
  std::vector<Completion> aggregate;
  std::vector<Completion> measurement;
  // Swapping empties the member queues before the dispatch, so a completion added by a later fetch
  // waits for a later end.
  aggregate.swap(aggregateConversionInfoCompletions_);
  measurement.swap(measurementInfoCompletions_);
  // Values are read from the store, not the context, so callers also get results kept from an
  // earlier run.
  const std::optional<std::string> aggregateValue =
      conversionStore_ ? conversionStore_->aggregateConversionInfo() : std::nullopt;
  const std::optional<std::string> measurementValue =
      conversionStore_ ? conversionStore_->measurementInfo() : std::nullopt;
  platform::DispatchQueue::global()->async([aggregate = std::move(aggregate), measurement = std::move(measurement),
                                            aggregateValue, measurementValue, error] {
    for (const Completion& completion : aggregate) completion(aggregateValue, error);
    for (const Completion& completion : measurement) completion(measurementValue, error);
  });
}

void ODCInstallationConversionService::resetPSMMatchingMembers() {
  // Clearing the context runs before the flag drops, so the next run starts from an empty context.
  context_->resetRun();
  isMatching_ = false;
}
