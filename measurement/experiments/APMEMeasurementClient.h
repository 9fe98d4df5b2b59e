// APMEMeasurementClient: the measurement engine's own experiments client, registered with the
// manager under "app_measurement" with no default flags. The remote configuration reads flags,
// activates snapshots, reads experiment IDs and resets through it (APMRemoteConfigExperiments),
// and hears about new snapshots and fetch errors from it: a new snapshot is announced to the
// configuration, which activates it between uploads (so snapshots of this client wait in the
// pending table for manual activation). A fetch runs only while the engine wants one.
#ifndef MEASUREMENT_EXPERIMENTS_APMEMEASUREMENTCLIENT_H_
#define MEASUREMENT_EXPERIMENTS_APMEMEASUREMENTCLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigExperiments.h"
#include "measurement/experiments/APMEClient.h"
#include "measurement/experiments/APMEExperimentObserverDelegate.h"
#include "measurement/experiments/APMEManager.h"

inline constexpr const char* kAPMEMeasurementSDKName = "app_measurement";

class APMEMeasurementClient : public APMRemoteConfigExperiments,
                              public APMEExperimentObserverDelegate,
                              public std::enable_shared_from_this<APMEMeasurementClient> {
 public:
  // The configuration to tell (null: none yet, the news is dropped), and whether a fetch is
  // wanted now (the engine exists and is enabled).
  using RemoteConfigProvider = std::function<std::shared_ptr<APMRemoteConfig>()>;
  using FetchPolicy = std::function<bool()>;

  // Registers "app_measurement" with the manager; null when there is no manager or the
  // registration is refused.
  static std::shared_ptr<APMEMeasurementClient> registerWithManager(const std::shared_ptr<APMEManager>& manager,
                                                                    RemoteConfigProvider remoteConfig,
                                                                    FetchPolicy shouldFetch);

  // APMRemoteConfigExperiments.
  std::optional<platform::Object> valueForFlag(const std::string& flagName) override;
  bool activateLatestSnapshot(platform::Error* error) override;
  void reset() override;
  std::vector<uint32_t> experimentIDs() override;

  // APMEExperimentObserverDelegate.
  bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(APMEClient& client) override;
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(APMEClient& client, const platform::Error& error) override;
  bool respondsToShouldFetchExperimentsForClient() const override { return true; }
  bool shouldFetchExperimentsForClient(APMEClient& client) override;

  const std::shared_ptr<APMEClient>& client() const { return client_; }

  APMEMeasurementClient(std::shared_ptr<APMEManager> manager, RemoteConfigProvider remoteConfig,
                        FetchPolicy shouldFetch)
      : manager_(std::move(manager)), remoteConfig_(std::move(remoteConfig)), shouldFetch_(std::move(shouldFetch)) {}

 private:
  const std::shared_ptr<APMEManager> manager_;
  const RemoteConfigProvider remoteConfig_;
  const FetchPolicy shouldFetch_;
  std::shared_ptr<APMEClient> client_;
};

#endif  // MEASUREMENT_EXPERIMENTS_APMEMEASUREMENTCLIENT_H_
