/*
 * Implements the process-wide conversion service and its facade. `load` records the library's load
 * time once, and the lazily made shared instance uses it to seed the first-launch timestamp when
 * the store holds none. The instance owns a serial queue, the store and an installation service
 * that shares both. Every protocol call is queued as an async task, and only the installation
 * interaction type reaches the installation service. `ODCConversionManager` holds no state and
 * forwards each call to the shared instance.
 */
#include "conversion/sdk/ODCConversionService.h"

#include <atomic>
#include <mutex>

#include "conversion/sdk/ODCConversionStore.h"
#include "conversion/sdk/ODCInstallationConversionService.h"
#include "conversion/sdk/ODCLogging.h"
#include "platform/foundation/clock.h"

namespace {

// Zero until `load` runs; the constructor reads it only when `gLoaded` is true, so this default is
// never stored.
std::atomic<double> gLoadTimestamp{0};
std::atomic<bool> gLoaded{false};

}  // namespace

void ODCConversionService::load() {
  bool expected = false;
  // The compare-exchange lets only the first call record a time; later calls keep the original
  // load timestamp.
  if (gLoaded.compare_exchange_strong(expected, true)) gLoadTimestamp.store(platform::now());
}

std::shared_ptr<ODCConversionService> ODCConversionService::sharedInstance() {
  // Heap-allocated and never deleted, so the instance outlives static destruction; the static
  // initializer runs once even under concurrent first calls.
  static std::shared_ptr<ODCConversionService>* instance = [] {
    return new std::shared_ptr<ODCConversionService>(new ODCConversionService());
  }();
  return *instance;
}

ODCConversionService::ODCConversionService()
    : serialQueue_(platform::DispatchQueue::serial(kODCConversionServiceQueueLabel)),
      conversionStore_(ODCConversionStore::create()) {
  // Seeds only when no valid first launch is stored, so a time from an earlier launch is kept;
  // without `load` it falls back to now.
  if (conversionStore_ && !conversionStore_->firstLaunchTimestamp()) {
    conversionStore_->setFirstLaunchTimestamp(gLoaded.load() ? gLoadTimestamp.load() : platform::now());
  }
  // The installation service gets the same queue and the same store, which may be null.
  installationConversionService_ = ODCInstallationConversionService::initWithSerialQueue(serialQueue_, conversionStore_);
}

void ODCConversionService::setFirstLaunchTime(std::optional<double> firstLaunchTime) {
  // A none value is skipped here rather than passed on, because `setFirstLaunchTimestamp(none)`
  // would remove the stored time.
  serialQueue_->async([store = conversionStore_, firstLaunchTime] {
    if (store && firstLaunchTime) store->setFirstLaunchTimestamp(firstLaunchTime);
  });
}

void ODCConversionService::fetchMeasurementInfoForInteraction(int64_t interactionType, Completion completion) {
  serialQueue_->async([installation = installationConversionService_, interactionType, completion] {
    // Returns without calling `completion`, so a waiter for another type is never answered.
    if (interactionType != kODCInteractionTypeInstallation) {
      ODCLogError(kODCLogUnknownMeasurementInteraction,
                  "Skipping measurement fetch. Unknown ODCInteractionType value %ld.", interactionType);
      return;
    }
    installation->fetchMeasurementInfoWithCompletion(completion);
  });
}

void ODCConversionService::fetchAggregateConversionInfoForInteraction(int64_t interactionType, Completion completion) {
  serialQueue_->async([installation = installationConversionService_, interactionType, completion] {
    if (interactionType != kODCInteractionTypeInstallation) {
      ODCLogError(kODCLogUnknownAggregateInteraction,
                  "Skipping aggregate fetch. Unknown ODCInteractionType value %ld.", interactionType);
      return;
    }
    installation->fetchAggregateConversionInfoWithCompletion(completion);
  });
}

platform::ClassInfo ODCConversionService::classInfo() {
  platform::ClassInfo info;
  info.name = kODCConversionServiceClassName;
  // The engine's class-method lookup gets the shared instance wrapped as a `platform::Object`; the
  // argument array is ignored.
  info.classMethods[kODCConversionServiceSharedInstanceSelector] = [](const platform::Array&) {
    return platform::Object(std::shared_ptr<const platform::Instance>(sharedInstance()));
  };
  info.instanceSelectors = {"setFirstLaunchTime:", "fetchMeasurementInfoForInteraction:completion:",
                            "fetchAggregateConversionInfoForInteraction:completion:",
                            kODCConversionServiceVersionNumberSelector, "versionString"};
  info.protocols = {kODCConversionServiceProtocolName};
  return info;
}

ODCConversionManager& ODCConversionManager::sharedInstance() {
  static ODCConversionManager* manager = new ODCConversionManager();
  return *manager;
}

// The manager keeps no state; every call goes through the shared service.
std::string ODCConversionManager::versionString() const { return ODCConversionService::sharedInstance()->versionString(); }

void ODCConversionManager::setFirstLaunchTime(std::optional<double> firstLaunchTime) {
  ODCConversionService::sharedInstance()->setFirstLaunchTime(firstLaunchTime);
}

void ODCConversionManager::fetchAggregateConversionInfoForInteraction(
    int64_t interactionType, ODCConversionServiceProtocol::Completion completion) {
  ODCConversionService::sharedInstance()->fetchAggregateConversionInfoForInteraction(interactionType,
                                                                                     std::move(completion));
}
