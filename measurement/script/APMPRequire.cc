/*
 * Evaluates require's single argument and converts it to a string, which keys a cache of modules
 * held in a property map of this instance. A miss asks the provider for the module and stores
 * whatever it returns. The cache values are marked during collection and dropped when the object
 * is swept.
 */
#include "measurement/script/APMPRequire.h"

#include <string>
#include <vector>

#include "measurement/script/APMPDynamicProvider.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

namespace {

std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

}  // namespace

APMPRequire::APMPRequire(APMPDynamicProvider* provider) : APMPNativeFunctionValue(u"require"), provider_(provider) {}

APMPRuntimeValue APMPRequire::invokeWithArguments(const APMPRuntimeValueList& arguments, APMPScope* scope,
                                                  APMPError& error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return {};
  APMPRuntimeValueList values = APMPEvaluateArguments(arguments, scope, error);
  if (error) return {};
  APMPObjectManager& m = *scope->objectManager();
  std::u16string name = APMPStringValueOrError(values[0], m, error);
  if (error) return {};
  // A name cached with an undefined module still counts as a hit, because find tests only whether
  // the name is present.
  if (const APMPRuntimeValue* cached = modules_.find(name)) return *cached;
  APMPRuntimeValue module = provider_->moduleForName(u8(name), m, error);
  if (error) return {};
  // Stored only after the provider succeeded, so a failed load is tried again on the next call.
  modules_.setValue(module, name);
  return module;
}

void APMPRequire::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPNativeFunctionValue::markChildren(worklist);
  modules_.forEach([&](const std::u16string&, const APMPRuntimeValue& v) { APMPPushForMarking(v, worklist); });
}

void APMPRequire::clearContents() {
  APMPNativeFunctionValue::clearContents();
  modules_.clear();
}
