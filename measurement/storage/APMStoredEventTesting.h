#ifndef MEASUREMENT_STORAGE_APMSTOREDEVENTTESTING_H_
#define MEASUREMENT_STORAGE_APMSTOREDEVENTTESTING_H_

// Helpers the storage tests share: tagged values as the engine stores them, and an event's stored
// form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "measurement/messages/APMPBEvent.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANOAccessors.h"
#include "platform/foundation/object.h"

namespace apm_storage_testing {

inline platform::Object tagged(int64_t v) { return APMValue::initWithInt64(v)->object(); }
inline platform::Object tagged(int v) { return tagged(static_cast<int64_t>(v)); }
inline platform::Object tagged(double v) { return APMValue::initWithDouble(v)->object(); }
inline platform::Object tagged(const char* s) { return APMValue::initWithString(s)->object(); }
inline platform::Object tagged(platform::Array items) { return APMValue::initWithArray(std::move(items))->object(); }

// The stored form of an event, as the raw-event write makes it: its message without the name.
inline std::string storedBytes(const APMEvent& event) {
  auto message = event.protoEvent();
  NANOSetString(message, APMPBEvent::kName, std::nullopt);
  const auto bytes = message->protoBuffer();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace apm_storage_testing

#endif  // MEASUREMENT_STORAGE_APMSTOREDEVENTTESTING_H_
