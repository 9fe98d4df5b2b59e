// APMPSMContext: the state of the engine's private-set-membership run, held by the engine for the
// life of the process (a data wipe replaces it with a new one). Used only on the worker queue.
//
// A run: no client -> a client set by a user-data call (start count + 1, retry count 0) -> a
// request in progress -> answered (client cleared) or failed (retry timer armed, client kept for
// the retry, so every attempt sends the same request) -> ... at most the retry limit of failures.
// A request that meets a busy network waits as postponed until the next upload completion.
#ifndef MEASUREMENT_ODM_APMPSMCONTEXT_H_
#define MEASUREMENT_ODM_APMPSMCONTEXT_H_

#include <cstdint>
#include <memory>

class APMAlarm;
class APMPrivateSetMembershipClient;
class ODCConversionServiceProtocol;

class APMPSMContext {
 public:
  // A request is on the network.
  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  void setIsPSMRequestInProgress(bool value) { isPSMRequestInProgress_ = value; }
  // A request waits until the engine's network client is free.
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  void setIsPSMRequestPostponed(bool postponed) { isPSMRequestPostponed_ = postponed; }
  // Runs started in this process.
  int32_t PSMStartCount() const { return PSMStartCount_; }
  void setPSMStartCount(int32_t value) { PSMStartCount_ = value; }
  // Failed attempts of the current run.
  int32_t PSMRetryCount() const { return PSMRetryCount_; }
  void setPSMRetryCount(int32_t value) { PSMRetryCount_ = value; }
  // The current run's client; null when no run is pending.
  const std::shared_ptr<APMPrivateSetMembershipClient>& PSMClient() const { return PSMClient_; }
  void setPSMClient(std::shared_ptr<APMPrivateSetMembershipClient> client) { PSMClient_ = std::move(client); }
  // The retry timer, made on first use.
  const std::shared_ptr<APMAlarm>& PSMRetryAlarm() const { return PSMRetryAlarm_; }
  void setPSMRetryAlarm(std::shared_ptr<APMAlarm> alarm) { PSMRetryAlarm_ = std::move(alarm); }

  // The conversion service found by reflection (null too once looked up), kept after the first
  // look-up.
  bool didLookUpConversionService() const { return didLookUpConversionService_; }
  const std::shared_ptr<ODCConversionServiceProtocol>& conversionService() const { return conversionService_; }
  void setConversionService(std::shared_ptr<ODCConversionServiceProtocol> service) {
    conversionService_ = std::move(service);
    didLookUpConversionService_ = true;
  }

 private:
  bool isPSMRequestInProgress_ = false;
  bool isPSMRequestPostponed_ = false;
  int32_t PSMStartCount_ = 0;
  int32_t PSMRetryCount_ = 0;
  std::shared_ptr<APMPrivateSetMembershipClient> PSMClient_;
  std::shared_ptr<APMAlarm> PSMRetryAlarm_;
  bool didLookUpConversionService_ = false;
  std::shared_ptr<ODCConversionServiceProtocol> conversionService_;
};

#endif  // MEASUREMENT_ODM_APMPSMCONTEXT_H_
