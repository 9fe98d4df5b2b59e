/*
 * Builds the control markers. Break and continue each come from one heap object, made on first use
 * and kept immortal, so every call hands back the same marker. Each return makes a fresh marker
 * that owns its data. The collector reaches a marker's data through markChildren.
 */
#include "measurement/script/APMPControlValue.h"

#include <vector>

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"

namespace {

// Sets the object immortal and returns it, so a static initializer can do both in one expression.
APMPHeapObject* immortal(APMPHeapObject* o) {
  o->makeImmortal();
  return o;
}

}  // namespace

APMPRuntimeValue APMPControlValue::breakValue() {
  // The function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe. The data is an empty value.
  static APMPHeapObject* shared = immortal(new APMPControlValue(Type::kBreak, APMPRuntimeValue()));
  return APMPRuntimeValue(shared);
}
APMPRuntimeValue APMPControlValue::continueValue() {
  static APMPHeapObject* shared = immortal(new APMPControlValue(Type::kContinue, APMPRuntimeValue()));
  return APMPRuntimeValue(shared);
}
APMPRuntimeValue APMPControlValue::returnValueWithData(APMPRuntimeValue data) {
  return APMPRuntimeValue(new APMPControlValue(Type::kReturn, std::move(data)));
}
const char* APMPControlValue::typeName() const {
  switch (type_) {
    case Type::kBreak:
      return "break";
    case Type::kContinue:
      return "continue";
    case Type::kReturn:
      return "return";
  }
  // Reached only for a value outside the three enumerators, such as an integer cast into Type.
  return "";
}

// The data is the only child. The shared break and continue markers hold an empty value, so only
// return markers add anything here.
void APMPControlValue::markChildren(std::vector<APMPHeapObject*>& worklist) { APMPPushForMarking(data_, worklist); }
