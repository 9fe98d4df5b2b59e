// Applies arbitrary bytes as a measurement configuration of the app (its program loaded and run
// on one event) and reads everything the configuration hands out.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "measurement/config/APMRemoteConfig.h"
#include "measurement/config/APMRemoteConfigDatabase.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/script/APMPEventEditing.h"
#include "nano/NANOAccessors.h"

namespace {

// The same ID is given to the configuration and written into every parsed message, so the
// message's app ID matches the instance's.
constexpr const char* kAppID = "1:1:ios:f";

class NoDatabase : public APMRemoteConfigDatabase {
 public:
  bool lastRemoteConfigUpdateTimestamp(std::optional<double>* timestamp, platform::Error*) override {
    timestamp->reset();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once on the first input and reused for all later ones, so settings left by one input can
  // carry over into the next.
  static const std::shared_ptr<APMRemoteConfig> config =
      APMRemoteConfig::initWithAppID(kAppID, std::make_shared<NoDatabase>(), nullptr);
  // Inputs the message parser rejects are skipped.
  const auto message = APMPBMeasurementConfig::initWithBuffer(data, size);
  if (!message) return 0;
  // The app ID is overwritten with the instance's own before parsing, whatever the input held.
  NANOSetString(message, APMPBMeasurementConfig::kKvqAppId, kAppID);
  config->parseRemoteConfigFromMeasurementConfig(message);
  (void)config->uploadingInterval();
  (void)config->hashPrefixBitLengthEmail();
  (void)config->isEventBlocklisted("_vs");
  (void)config->samplingRateForEvent("purchase");
  (void)config->consentDefaults();
  (void)config->uploadURL();
  (void)config->SQTRUploadURL();
  (void)config->SQTRUploadHTTPHeaders();
  // An event runs only when the parsed configuration yields an editing program, and its error is
  // discarded.
  if (const auto editing = config->eventEditing()) {
    platform::Error error;
    editing->handleEvent(APMPEvent("purchase", 1700000000, {{"value", platform::Object::integer(1)}}), &error);
  }
  return 0;
}
