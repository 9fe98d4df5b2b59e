// ODCAsyncTask: one HTTPS step of the conversion SDK's matching run. A task tries its request;
// a failed try is retried on the context's serial queue after 60, 120, 240, 480 and 960 seconds
// (at most six tries), a successful one starts the next task with the same completion, and the
// end of the chain (success, or the last try's error) reaches the completion exactly once.
//
// The three steps: ODCConfigFetcher (GET /odm/config: the run's configuration and its
// private-set-membership request), ODCCandidateFetcher (POST /odm/psm: the encrypted candidates,
// decrypted into matched values) and ODCMatchValidator (POST /odm/validate: the validated
// results). Every URL is on the on-device measurement host and carries the common query, whose
// values are percent-encoded. Tasks hold themselves weakly in network completions and retry
// blocks; the installation service owns them. Used on the context's serial queue only.
#ifndef CONVERSION_SDK_ODCASYNCTASK_H_
#define CONVERSION_SDK_ODCASYNCTASK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conversion/sdk/ODCContext.h"
#include "platform/foundation/error.h"
#include "platform/utilities/QPLNetwork.h"

class ODCAsyncTask : public std::enable_shared_from_this<ODCAsyncTask> {
 public:
  using Completion = std::function<void(const std::optional<platform::Error>& error)>;
  // Tries of one task: the first and this many retries.
  static constexpr int64_t kMaxRetries = 5;
  static constexpr double kFirstRetryDelaySeconds = 60;

  explicit ODCAsyncTask(std::shared_ptr<ODCContext> context) : context_(std::move(context)) {}
  virtual ~ODCAsyncTask() = default;

  void startTaskWithCompletion(Completion completion);
  // One try; the base class succeeds at once.
  virtual void executeTask();
  void finishTaskWithError(const std::optional<platform::Error>& error);
  void finishTaskChainWithError(const std::optional<platform::Error>& error);

  // "version=1.1&bundle_id=...&app_version=...&sdk_version=odm-sdk-i-v...&retry_count=N&odm2_count=N&source=..."
  std::string commonQueryParameters() const;
  // False (error 4000) unless the status is 200 or 204.
  static bool checkHTTPResponse(const std::optional<QPLHTTPResponse>& response, platform::Error* error);

  const std::shared_ptr<ODCContext>& context() const { return context_; }
  const std::shared_ptr<ODCAsyncTask>& nextTask() const { return nextTask_; }
  void setNextTask(std::shared_ptr<ODCAsyncTask> task) { nextTask_ = std::move(task); }
  int64_t retryCount() const { return retryCount_; }

 protected:
  // "https://<on-device measurement host><path>?<common query>".
  std::string URLWithPath(const std::string& path) const;
  using Handler = std::function<void(ODCAsyncTask& task, const std::optional<QPLHTTPResponse>& response,
                                     const platform::Data& body, const std::optional<platform::Error>& error)>;
  // One request on the context's network, answered on its serial queue while the task lives; a
  // request that cannot start is answered at once with a transport error.
  void send(const std::string& url, const std::optional<platform::Data>& payload, Handler handler);

 private:
  std::shared_ptr<ODCContext> context_;
  Completion completion_;
  int64_t retryCount_ = 0;
  std::shared_ptr<ODCAsyncTask> nextTask_;
};

class ODCConfigFetcher final : public ODCAsyncTask {
 public:
  using ODCAsyncTask::ODCAsyncTask;
  // The prefix lengths a configuration may give.
  static constexpr int64_t kMaxPrefixLength = 256;

  void executeTask() override;
  void updateODM2RetryCount();
  void handlePSMConfigResponse(const std::optional<QPLHTTPResponse>& response, const platform::Data& body,
                               const std::optional<platform::Error>& error);
  bool createPSMRequestWithData(const platform::Data& data, platform::Error* error);
  bool parsePSMConfigData(const platform::Data& data, platform::Error* error);

 private:
  std::string matchingID_;
  std::string bucketizedDate_;
  int32_t prefixLength_ = 0;
  std::optional<std::string> extensionData_;
};

class ODCCandidateFetcher final : public ODCAsyncTask {
 public:
  using ODCAsyncTask::ODCAsyncTask;
  void executeTask() override;
  // The first launch in whole seconds, rounded up to the next whole minute (a whole minute moves
  // to the next one); 60 without a first launch.
  static std::string roundedFirstLaunch(const std::optional<double>& firstLaunch);
  bool findPSMMatchesWithData(const platform::Data& data, platform::Error* error);
};

class ODCMatchValidator final : public ODCAsyncTask {
 public:
  using ODCAsyncTask::ODCAsyncTask;
  void executeTask() override;
  bool storeValidatedPSMValue(const platform::Data& data, platform::Error* error);
};

#endif  // CONVERSION_SDK_ODCASYNCTASK_H_
