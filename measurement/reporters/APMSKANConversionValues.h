// SKAdNetwork conversion values: after its uploads the engine asks the analytics service which
// postback conversion value the uploaded events earned ("/skan"), hands the answer to the
// platform's SKAdNetwork and records each successful update as the internal event "_skan".
//
// The fetch runs on iOS 16.1 or later only, while updates are switched on, within 35 days of
// first open, with an app instance ID and one request at a time. After an upload it waits a delay
// (alarm "SKAN conversion value delay fetch"); a failed fetch is retried after an interval (alarm
// "SKAN conversion value fetch timer") up to a retry limit, which is 1 while the server's back-off
// is in force. Shorter delays, intervals and limits apply during the first postback window (two
// days from first open). A fetch asked while the network is offline runs once it is back.
//
// Expiry compares whole seconds as 64-bit numbers: a result time after 2038 is not cut to 32 bits.
//
// Everything runs on the engine's worker queue: the network answer arrives there, both alarms fire
// there, and the platform's completion hops back there (block "APMMeasurement:429"). Blocks that
// outlive a call hold the object weakly; the engine is reached through APMSKANHost, held weakly.
#ifndef MEASUREMENT_REPORTERS_APMSKANCONVERSIONVALUES_H_
#define MEASUREMENT_REPORTERS_APMSKANCONVERSIONVALUES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"
#include "platform/storekit/SKAdNetwork.h"
#include "platform/utilities/QPLNetwork.h"

class APMAlarm;
class APMEvent;
class APMIdentity;
class APMPBSkAdNetworkConversionValueResponse;
class APMPersistedConfig;
class APMRemoteConfig;

inline constexpr const char* kAPMSKANPath = "/skan";
inline constexpr const char* kAPMSKANEventName = "_skan";
inline constexpr const char* kAPMSKANDelayAlarmName = "SKAN conversion value delay fetch";
inline constexpr const char* kAPMSKANRetryAlarmName = "SKAN conversion value fetch timer";
inline constexpr int64_t kAPMSKANFirstWindowMillis = 172800000;   // 2 days
inline constexpr int64_t kAPMSKANLastWindowMillis = 3024000000;   // 35 days

enum APMSKANMessageCode : int64_t {
  kAPMSKANCodeNetworkPending = 23240,
  kAPMSKANCodeRequestFailed = 23241,
  kAPMSKANCodeNoData = 23242,
  kAPMSKANCodeInvalidData = 23243,
  kAPMSKANCodeMissingEventTime = 23244,
  kAPMSKANCodeInvalidFineValue = 23245,
  kAPMSKANCodeExpired = 23246,
  kAPMSKANCodeOutdated = 23247,
  kAPMSKANCodeUpdating = 23248,
  kAPMSKANCodeUpdateFailed = 23249,
  kAPMSKANCodeRetryLimit = 23250,
  kAPMSKANCodeMissingValues = 23251,
  kAPMSKANCodeMissingResultTime = 23255,
  // A request the network refused to start (the fetch is retried like a failed one).
  kAPMSKANCodeRequestNotStarted = 23341,
};

// What the conversion values need of the engine. Called on the worker queue.
class APMSKANHost {
 public:
  virtual ~APMSKANHost() = default;
  virtual std::shared_ptr<platform::DispatchQueue> workerQueue() = 0;
  // Posts `block` to the worker queue under `blockID`.
  virtual void scheduleOnWorkerQueue(const std::string& blockID, std::function<void()> block) = 0;
  virtual std::shared_ptr<QPLNetwork> network() = 0;
  virtual std::shared_ptr<APMPersistedConfig> persistedConfig() = 0;
  virtual std::shared_ptr<APMRemoteConfig> remoteConfig() = 0;
  virtual std::shared_ptr<APMIdentity> identity() = 0;
  virtual bool isNetworkReadyForRequest() = 0;
  virtual void setIsNetworkRequestPending(bool pending) = 0;
  // The engine is to hear of reachability changes (a fetch waits for the network).
  virtual void listenForReachability() = 0;
  // The failed fetches since the last reset (the engine also resets it after each upload).
  virtual int32_t SKANRetryCount() = 0;
  virtual void setSKANRetryCount(int32_t count) = 0;
  virtual void handleInternalEvent(const std::shared_ptr<APMEvent>& event) = 0;
};

class APMSKANConversionValues : public std::enable_shared_from_this<APMSKANConversionValues> {
 public:
  explicit APMSKANConversionValues(std::weak_ptr<APMSKANHost> host);

  // "4.0" from iOS 16.1, "3.0" from 14.6, "2.2" from 14.5, "2.1" from 14.0, "1.0" from 13.7, else "0".
  static std::string SKANVersion();
  static bool isSKAN4Available();
  bool isInFirstSKANPostbackWindow();
  bool isPastAllSKANPostbackWindows();
  static bool isValidFineConversionValue(int64_t value) { return value >= 0 && value <= 63; }
  static platform::SKAdNetworkCoarseConversionValue convertCoarseConversionValueFromProtoValue(int64_t value);
  int32_t SKANFetchRetryLimit();
  bool shouldFetchSKANConversionValue();

  void scheduleSKANCVFetchAfterDataUpload();
  void fetchSKANCV();
  void handleSKANFetchResponse(const std::optional<QPLHTTPResponse>& response, const platform::Data& data,
                               const std::optional<platform::Error>& error);
  void updateSKANPostbackConversionValueFromResponse(
      const std::shared_ptr<APMPBSkAdNetworkConversionValueResponse>& response);
  void handleSKANUpdatePostbackCompletion(const std::shared_ptr<APMPBSkAdNetworkConversionValueResponse>& response,
                                          const std::optional<platform::Error>& error);
  void maybeScheduleSKANCVFetchRetry();
  void stopProcessingSKANResponseAndResetRetryCount();
  void maybeFetchSKANCVAfterReachabilityChange();

  // Tests: called on the worker queue after each answer of the service was handled (the network
  // answers from a thread of its own). An empty function removes it.
  static void setResponseObserverForTesting(std::function<void()> observer);

  bool isSKANRequestInProgress() const { return isSKANRequestInProgress_; }
  bool fetchSKANWhenNetworkConnected() const { return fetchSKANWhenNetworkConnected_; }
  const std::shared_ptr<APMAlarm>& SKANDelayAlarm() const { return SKANDelayAlarm_; }
  const std::shared_ptr<APMAlarm>& SKANRetryAlarm() const { return SKANRetryAlarm_; }

 private:
  void runFetchWeakly(const std::shared_ptr<APMAlarm>& alarm, double delay);

  const std::weak_ptr<APMSKANHost> host_;
  bool isSKANRequestInProgress_ = false;
  bool fetchSKANWhenNetworkConnected_ = false;
  std::shared_ptr<APMAlarm> SKANDelayAlarm_;
  std::shared_ptr<APMAlarm> SKANRetryAlarm_;
};

#endif  // MEASUREMENT_REPORTERS_APMSKANCONVERSIONVALUES_H_
