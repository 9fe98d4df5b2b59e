// The parameters of one event as the audience filters of its name read them.
//
// A pass gives each parameter name that the filters of an event name test a slot number when it
// reads those filters; for each event, a parameter is then looked up once (in the event's stored
// entries, without decoding the others) and its string forms are made once, however many filters
// test it. A name without a slot is looked up each time it is asked for. Filters of several
// audiences that test one parameter with the same value filter share a check: the first one's
// answer serves the others.
//
// Worker queue only; one object serves one event at a time.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/audiences/APMAudienceFilterMatching.h"
#include "platform/foundation/object.h"

class APMEvent;
class APMValue;

class APMAudienceEventParameters {
 public:
  struct Parameter {
    bool present = false;
    // The parameter as a tagged value (plain strings and numbers of a dictionary are taken as
    // such); null for a value of another kind.
    std::shared_ptr<const APMValue> value;
    // The value's text when it is a string.
    APMAudienceText text;
    // The value's number when it is an integer or a double, read once for every filter.
    enum class Number : uint8_t { kNone, kInt64, kDouble };
    Number number = Number::kNone;
    int64_t int64 = 0;
    double dbl = 0;
    bool filled = false;  // looked up (slots only)
  };

  // Over a dictionary of tagged (or plain) values, which must outlive this. `checks`: how many
  // distinct (parameter, value filter) pairs the filters test.
  APMAudienceEventParameters(const platform::Dictionary& parameters, size_t slots, size_t checks = 0);
  // Over an event's parameters, which must outlive this.
  APMAudienceEventParameters(const APMEvent& event, size_t slots, size_t checks = 0);
  // Over nothing until reset.
  APMAudienceEventParameters() = default;
  // Over another event's parameters (`event`, else `dictionary`), forgetting what was looked up:
  // one object serves event after event and keeps its buffers.
  void reset(const platform::Dictionary* dictionary, const APMEvent* event, size_t slots, size_t checks);
  APMAudienceEventParameters(const APMAudienceEventParameters&) = delete;
  APMAudienceEventParameters& operator=(const APMAudienceEventParameters&) = delete;

  // The parameter of this name; `slot` is the slot the pass gave the name (kNoSlot: none).
  const Parameter& parameter(const std::string& name, size_t slot) {
    if (slot < slots_.size() && slots_[slot].filled) return slots_[slot];
    return lookUpSlot(name, slot);
  }

  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  // The answer a value filter gave for this event's parameter under `check` (none: not asked
  // yet, or no such check). Only true and false are kept: a filter that is not evaluated logs why,
  // and is asked again each time so that it does.
  std::optional<bool> checkAnswer(size_t check) const {
    if (check >= checks_.size() || checks_[check] < 0) return std::nullopt;
    return checks_[check] != 0;
  }
  void setCheckAnswer(size_t check, bool answer) {
    if (check < checks_.size()) checks_[check] = answer ? 1 : 0;
  }
  static constexpr size_t kNoCheck = static_cast<size_t>(-1);

 private:
  void lookUp(const std::string& name, Parameter* parameter) const;
  const Parameter& lookUpSlot(const std::string& name, size_t slot);

  const platform::Dictionary* dictionary_ = nullptr;
  const APMEvent* event_ = nullptr;
  std::vector<Parameter> slots_;
  std::vector<int8_t> checks_;  // -1: not asked yet; 0 false; 1 true
  Parameter scratch_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_
