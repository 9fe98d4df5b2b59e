// What the event pipeline and the event write transaction ask of other components, each behind
// one narrow seam so that the pipeline's decisions are testable alone:
//
//  - APMEventConfigQueries: the configuration's answers about one event name (block-listed,
//    custom conversion), its event-editing instance and its core platform services: the getters
//    of the configuration in force, unless a test installed answers of its own.
//  - APMSessionExtending: a session reporter that can extend the running session. The pipeline
//    asks the engine's session reporter for it; a reporter without it is not extended.
//  - APMLifetimeValueRecording: the lifetime-value recorder of purchase events: the purchase
//    reporters' APMLifetimeValueRecorder, unless a test installed one of its own.
//
// Everything here may be called on any thread; installations are guarded by a lock and take
// effect for the next call.
#ifndef MEASUREMENT_ENGINE_APMPIPELINESERVICES_H_
#define MEASUREMENT_ENGINE_APMPIPELINESERVICES_H_

#include <functional>
#include <memory>
#include <set>
#include <string>

class APMDatabase;
class APMEvent;
class APMPEventEditing;
class APMRemoteConfig;

class APMEventConfigQueries {
 public:
  // An answer left empty falls back to the built-in one.
  struct Answers {
    std::function<bool(const std::string& eventName)> isEventBlocklisted;
    std::function<bool(const std::string& eventName)> isEventCustomConversion;
    std::function<std::shared_ptr<APMPEventEditing>()> eventEditing;
    std::function<std::set<std::string>()> corePlatformServices;
  };

  static bool isEventBlocklisted(APMRemoteConfig& config, const std::string& eventName);
  static bool isEventCustomConversion(APMRemoteConfig& config, const std::string& eventName);
  // Null when no editing program is configured.
  static std::shared_ptr<APMPEventEditing> eventEditing(APMRemoteConfig& config);
  static std::set<std::string> corePlatformServices(APMRemoteConfig& config);

  static void setAnswersForTesting(Answers answers);
  static void resetForTesting();
};

class APMSessionExtending {
 public:
  virtual ~APMSessionExtending() = default;
  // Marks session activity now, so that the running session lasts on.
  virtual void extendSession() = 0;
};

class APMLifetimeValueRecording {
 public:
  virtual ~APMLifetimeValueRecording() = default;
  // Whether the event is a purchase whose value counts towards the lifetime value.
  virtual bool isPurchaseEvent(const APMEvent& event) = 0;
  // Records the event's value inside the caller's transaction; false when a database step failed.
  virtual bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) = 0;

  // The installed recorder, else the built-in one (never null).
  static std::shared_ptr<APMLifetimeValueRecording> current();
  // Null restores the built-in recorder.
  static void install(std::shared_ptr<APMLifetimeValueRecording> recorder);
};

#endif  // MEASUREMENT_ENGINE_APMPIPELINESERVICES_H_
