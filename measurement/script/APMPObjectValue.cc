/*
 * Stores named properties with heap accounting, pushes every property value onto the collector's
 * worklist when marking, and on sweep flags the object and empties its properties.
 */
#include "measurement/script/APMPObjectValue.h"

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"

namespace {

// Rough bytes held per property entry, for the heap budget.
constexpr int64_t kEntryBytes = 64;

}  // namespace

void APMPObjectValue::setProperty(APMPRuntimeValue value, std::u16string_view name) {
  size_t before = properties_.size();
  properties_.setValue(std::move(value), name);
  // A charge applies only when a new name was added: kEntryBytes plus two bytes per UTF-16 code
  // unit, so a 5-unit name costs 74. A replaced value, or a write the map ignores, charges
  // nothing.
  if (properties_.size() != before) account(kEntryBytes + 2 * static_cast<int64_t>(name.size()));
}

void APMPObjectValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  properties_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
}

void APMPObjectValue::clearContents() {
  swept_ = true;
  properties_.clear();
}
