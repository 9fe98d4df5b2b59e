// Hands arbitrary bytes to the engine as the body of a configuration answer (status 200): the
// body is checked, stored with its audiences in one transaction and applied, or refused. The
// engine runs once per process in a temporary container; half of the inputs that decode get this
// app's ID, so that they pass the app check and reach the store and the parser.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "measurement/base/APMScheduler.h"
#include "measurement/config/APMIdentity.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/process_info.h"

namespace {

constexpr const char* kAppID = "1:1234567890:ios:0123456789abcdef";

std::shared_ptr<APMMeasurement> startEngine() {
  char folder[] = "/tmp/vlx-config-fuzz-XXXXXX";
  if (!mkdtemp(folder)) abort();
  platform::ProcessInfo::shared().setEnvironmentValue("APP_CONTAINER", std::string(folder));
  // No request leaves: the engine's hosts lead nowhere.
  platform::ProcessInfo::shared().setEnvironmentValue(kQPLNetworkHostMapVariable,
                                                      std::string("https://") + kAPMReachabilityHost + "=http://[");
  APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
  auto engine = APMMeasurement::sharedInstance();
  if (!engine) abort();
  // The start runs on the worker queue; wait for it.
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz:start", [] {});
  if (!engine->database()) abort();
  APMIdentity::sharedInstance()->setAppIDFromKVQ(kAppID);
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<APMMeasurement> engine = startEngine();
  platform::Data body(data, data + size);
  if (size > 0 && (data[0] & 1)) {
    if (const auto message = APMPBMeasurementConfig::initWithBuffer(data + 1, size - 1)) {
      NANOSetString(message, APMPBMeasurementConfig::kKvqAppId, kAppID);
      if (const auto bytes = message->protoBuffer()) body = *bytes;
    }
  }
  QPLHTTPResponse response;
  response.statusCode = kQPLNetworkHTTPStatusOK;
  response.headers = {{"ETag", "\"fuzz\""}};
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz:answer", [&] {
    engine->networkRemoteConfigFetchCompletionHandler(response, body, std::nullopt);
    (void)engine->engineRemoteConfig()->uploadingInterval();
    (void)engine->engineRemoteConfig()->isEventBlocklisted("purchase");
  });
  return 0;
}
