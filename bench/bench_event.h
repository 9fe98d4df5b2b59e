// The event the engine benchmarks store, bundle and upload: a public event with 10 parameters of
// the usual kinds (integers, strings, doubles).
#ifndef BENCH_BENCH_EVENT_H_
#define BENCH_BENCH_EVENT_H_

#include <memory>
#include <string>

#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/object.h"

inline std::shared_ptr<APMEvent> benchEvent() {
  platform::Dictionary parameters;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "param_" + platform::Object::integer(i).description();
    if (i % 3 == 0) {
      parameters[name] = APMValue::initWithInt64(1000 + i)->object();
    } else if (i % 3 == 1) {
      parameters[name] = APMValue::initWithString("value of parameter " + name)->object();
    } else {
      parameters[name] = APMValue::initWithDouble(2.5 * i)->object();
    }
  }
  return APMEvent::initWithOrigin("app", true, "level_up", platform::now(), 0, parameters);
}

#endif  // BENCH_BENCH_EVENT_H_
