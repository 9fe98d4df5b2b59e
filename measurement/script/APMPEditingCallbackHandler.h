// The registered edit and create callbacks, each table ordered by priority; a root of the garbage
// collector. At most kMaxCallbacks callbacks in all; a priority already taken in a table becomes
// that table's largest plus one, so no callback ever replaces another.
#ifndef MEASUREMENT_SCRIPT_APMPEDITINGCALLBACKHANDLER_H_
#define MEASUREMENT_SCRIPT_APMPEDITINGCALLBACKHANDLER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEventContext.h"
#include "measurement/script/APMPRuntimeValue.h"

class APMPScope;

// The registered edit and create callbacks, by priority. A root of the garbage collector.
class APMPEditingCallbackHandler {
 public:
  static constexpr size_t kMaxCallbacks = 1000;
  static constexpr int64_t kDefaultPriority = 1000;

  // Editing errors 4 (too many) and 3 (type neither "edit" nor "create").
  bool registerWithPriority(int64_t priority, const APMPRuntimeValue& callback, const std::string& ruleType,
                            APMPError& error);
  // A taken priority becomes the table's largest plus one; nothing is ever replaced.
  static void addCallback(const APMPRuntimeValue& callback, std::map<int64_t, APMPRuntimeValue>& table,
                          int64_t priority);
  // Runs the edit callbacks, then the create callbacks, over a snapshot of the tables taken at the
  // start (callbacks registered meanwhile first run for the next event).
  bool triggerCallbacks(APMPScope* scope, APMPEventContext& context, APMPError& error);
  // The callback's answer: 2 when it failed, ToInt32 of a number result, else -1.
  static int32_t invokeCallback(APMPScope* scope, const APMPRuntimeValue& function,
                                const APMPRuntimeValue& eventHandler, APMPError& error);
  void mark(std::vector<APMPHeapObject*>& worklist) const;

  const std::map<int64_t, APMPRuntimeValue>& editCallbacks() const { return edit_; }
  const std::map<int64_t, APMPRuntimeValue>& createCallbacks() const { return create_; }

 private:
  std::map<int64_t, APMPRuntimeValue> edit_;
  std::map<int64_t, APMPRuntimeValue> create_;
};

#endif  // MEASUREMENT_SCRIPT_APMPEDITINGCALLBACKHANDLER_H_
