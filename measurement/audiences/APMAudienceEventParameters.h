// The parameters of one event as the audience filters of its name read them.
//
// A pass gives each parameter name that the filters of an event name test a slot number when it
// reads those filters; for each event, a parameter is then looked up once (in the event's stored
// entries, without decoding the others) and its string forms are made once, however many filters
// test it. A name without a slot is looked up each time it is asked for.
//
// Worker queue only; one object serves one event.
#ifndef MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_
#define MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_

#include <cstddef>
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
  };

  // Over a dictionary of tagged (or plain) values, which must outlive this.
  APMAudienceEventParameters(const platform::Dictionary& parameters, size_t slots);
  // Over an event's parameters, which must outlive this.
  APMAudienceEventParameters(const APMEvent& event, size_t slots);
  APMAudienceEventParameters(const APMAudienceEventParameters&) = delete;
  APMAudienceEventParameters& operator=(const APMAudienceEventParameters&) = delete;

  // The parameter of this name; `slot` is the slot the pass gave the name (kNoSlot: none).
  const Parameter& parameter(const std::string& name, size_t slot);

  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

 private:
  void lookUp(const std::string& name, Parameter* parameter) const;

  const platform::Dictionary* dictionary_ = nullptr;
  const APMEvent* event_ = nullptr;
  std::vector<Parameter> slots_;
  std::vector<bool> filled_;
  Parameter scratch_;
};

#endif  // MEASUREMENT_AUDIENCES_APMAUDIENCEEVENTPARAMETERS_H_
