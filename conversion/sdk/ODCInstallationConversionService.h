// ODCInstallationConversionService: decides whether a matching run is due, runs the task chain
// (configuration -> candidates -> validation) at most once at a time, stores its results and
// hands the stored results to every waiting caller. Runs are tried only within 604800 s (7 days)
// of the first launch and end for good once a match time is stored (by a finished run or by a
// refusal for a closed window, never by a refusal for want of a first launch); stored results are
// dropped 7776000 s (90 days) after the match. Used on the service's serial queue only;
// completions run on the global queue with the stored values (never the run's own), plus the
// run's error.
#ifndef CONVERSION_SDK_ODCINSTALLATIONCONVERSIONSERVICE_H_
#define CONVERSION_SDK_ODCINSTALLATIONCONVERSIONSERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/sdk/ODCAsyncTask.h"
#include "conversion/sdk/ODCContext.h"

class ODCConversionStore;

class ODCInstallationConversionService : public std::enable_shared_from_this<ODCInstallationConversionService> {
 public:
  using Completion =
      std::function<void(const std::optional<std::string>& value, const std::optional<platform::Error>& error)>;
  static constexpr double kMatchingWindowSeconds = 604800.0;
  static constexpr double kValueLifetimeSeconds = 7776000.0;

  static std::shared_ptr<ODCInstallationConversionService> initWithSerialQueue(
      std::shared_ptr<platform::DispatchQueue> serialQueue, std::shared_ptr<ODCConversionStore> conversionStore);
  // A new network client for the on-device measurement host.
  static std::shared_ptr<QPLNetwork> network();

  void fetchAggregateConversionInfoWithCompletion(Completion completion);
  void fetchMeasurementInfoWithCompletion(Completion completion);
  void retrievePSMValue();
  bool shouldStartPSMMatching();
  void completePSMMatchingWithError(const std::optional<platform::Error>& error);
  void persistPSMValue();
  void removeExpiredPSMValue();
  void notifyCompletionsWithError(const std::optional<platform::Error>& error);
  void resetPSMMatchingMembers();

  bool isMatching() const { return isMatching_; }
  const std::shared_ptr<ODCContext>& context() const { return context_; }

 private:
  ODCInstallationConversionService() = default;
  void fetch(Completion completion, bool measurement);
  // The end of a run or of a refused fetch; `recordsMatch` false leaves the match time unstored.
  void endRunWithError(const std::optional<platform::Error>& error, bool recordsMatch);

  std::shared_ptr<platform::DispatchQueue> serialQueue_;
  std::shared_ptr<ODCConversionStore> conversionStore_;
  std::shared_ptr<QPLNetwork> network_;
  std::shared_ptr<ODCContext> context_;
  std::shared_ptr<ODCConfigFetcher> configFetcher_;
  std::shared_ptr<ODCCandidateFetcher> candidateFetcher_;
  std::shared_ptr<ODCMatchValidator> matchValidator_;
  std::vector<Completion> aggregateConversionInfoCompletions_;
  std::vector<Completion> measurementInfoCompletions_;
  bool isMatching_ = false;
};

#endif  // CONVERSION_SDK_ODCINSTALLATIONCONVERSIONSERVICE_H_
