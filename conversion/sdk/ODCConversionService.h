// ODCConversionService: the conversion SDK's process-wide service, which the measurement engine
// finds by its class name and talks to through ODCConversionServiceProtocol. Every call moves onto
// its serial queue "ODCConversionService"; only install conversions (interaction type 0) are
// served, other types are logged and their completion is dropped.
//
// ODCConversionManager is the public facade: it forwards the version, the first-launch time and
// the aggregate conversion info fetch to the shared service.
#ifndef CONVERSION_SDK_ODCCONVERSIONSERVICE_H_
#define CONVERSION_SDK_ODCCONVERSIONSERVICE_H_

#include <memory>
#include <optional>
#include <string>

#include "measurement/odm/ODCConversionServiceProtocol.h"
#include "platform/foundation/class_registry.h"
#include "platform/foundation/dispatch.h"

class ODCConversionStore;
class ODCInstallationConversionService;

inline constexpr const char* kODCConversionServiceQueueLabel = "ODCConversionService";
inline constexpr int64_t kODCConversionServiceVersionNumber = 20100;

class ODCConversionService final : public ODCConversionServiceProtocol,
                                   public std::enable_shared_from_this<ODCConversionService> {
 public:
  // The load hook: records when the library was loaded (the first launch it knows before the
  // engine tells it). Run once from the library's registration.
  static void load();
  // Made once (thread-safe), never destroyed.
  static std::shared_ptr<ODCConversionService> sharedInstance();
  // The class entry the conversion library registers.
  static platform::ClassInfo classInfo();

  std::string className() const override { return kODCConversionServiceClassName; }
  void setFirstLaunchTime(std::optional<double> firstLaunchTime) override;
  void fetchMeasurementInfoForInteraction(int64_t interactionType, Completion completion) override;
  void fetchAggregateConversionInfoForInteraction(int64_t interactionType, Completion completion) override;
  int64_t versionNumber() const override { return kODCConversionServiceVersionNumber; }
  std::string versionString() const override { return "2.1.0"; }

  const std::shared_ptr<platform::DispatchQueue>& serialQueue() const { return serialQueue_; }
  const std::shared_ptr<ODCConversionStore>& conversionStore() const { return conversionStore_; }

 private:
  ODCConversionService();

  std::shared_ptr<platform::DispatchQueue> serialQueue_;
  std::shared_ptr<ODCConversionStore> conversionStore_;
  std::shared_ptr<ODCInstallationConversionService> installationConversionService_;
};

class ODCConversionManager final {
 public:
  static ODCConversionManager& sharedInstance();
  std::string versionString() const;
  void setFirstLaunchTime(std::optional<double> firstLaunchTime);
  void fetchAggregateConversionInfoForInteraction(int64_t interactionType,
                                                  ODCConversionServiceProtocol::Completion completion);
};

#endif  // CONVERSION_SDK_ODCCONVERSIONSERVICE_H_
