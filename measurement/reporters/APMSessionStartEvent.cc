/*
 * Builds the automatic "_s" session-start event. The session ID comes from the timestamp and is
 * stored with the session number. A background start adds the "_aib" flag; a foreground start adds
 * whatever the screen source supplies.
 */
#include "measurement/reporters/APMSessionStartEvent.h"

#include "measurement/reporters/APMSessionReporter.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"

std::shared_ptr<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool inBackground, double timestamp) {
  platform::Dictionary parameters{
      {"_sid", APMValue::initWithInt64(APMSessionReporter::sessionIDWithTimestamp(timestamp))->object()},
      {"_sno", APMValue::initWithInt64(sessionNumber)->object()}};
  if (inBackground) {
    parameters["_aib"] = APMValue::initWithInt64(1)->object();
  } else {
    const APMSessionReporter::ScreenSource source = APMSessionReporter::screenSource();
    // screenParameters is a callable that may be empty, so it is only invoked when set.
    if (source.screenParameters) {
      for (const auto& [name, value] : source.screenParameters()) parameters.emplace(name, value);
    }
  }
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}
