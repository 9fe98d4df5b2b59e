// APMPRuntime: one interpreter instance. It owns the object manager, the initial scope (root of
// the scope tree) and the global scope (where a program's top level runs and where "require"
// lives), the module registry and the run limits. Later runs take a fresh child of the global
// scope (getRunScope), so script globals persist across runs.
//
// Scripts reach host services only through modules fetched with require(name): a registered
// creator makes the module on first use, and every later require of that name in this runtime
// yields the same object. The modules of this file are "internal.platform" (always registered),
// and the classes the engine uses to build "internal.logger", "internal.remoteConfig" and
// "internal.appMetadata" (APMPMessageLogger, APMPKeyValueStore, APMPObjectProvider).
//
// The evaluation budget is a native counter of the object manager: reset when the runtime is made
// and by its owner before each event. Scripts read it through the reserved name "runtime.counter";
// assigning or declaring that name changes nothing.
//
// Not thread-safe: the owner calls it from one serial queue (the engine's worker queue), and every
// host closure runs synchronously on that queue.
#ifndef MEASUREMENT_SCRIPT_APMPRUNTIME_H_
#define MEASUREMENT_SCRIPT_APMPRUNTIME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/script/APMPDynamicProvider.h"
#include "measurement/script/APMPHostConversion.h"
#include "measurement/script/APMPLoggerDelegate.h"
#include "measurement/script/APMPNativeFunctionValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRequire.h"
#include "measurement/script/APMPRuntimeLimits.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/object.h"

class APMPBRuntimeEntity;

// "internal.platform": getVersion() yields the runtime version.
APMPNativeFunctionValue* APMPMakeRuntimePlatform(APMPObjectManager& manager);
// "internal.logger": log, silent.log and unmonitored.log.
APMPNativeFunctionValue* APMPMakeMessageLogger(APMPObjectManager& manager, std::shared_ptr<APMPLoggerDelegate> logger);
// A key-value module (the engine's "internal.remoteConfig"): getValue(key, default).
using APMPGetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;
APMPNativeFunctionValue* APMPMakeKeyValueStore(APMPObjectManager& manager, const std::string& functionName,
                                               APMPGetValueBlock block);
// A module that, when called, converts a fresh host dictionary into a map ("internal.appMetadata").
using APMPObjectProviderBlock = std::function<platform::Object::Dictionary()>;
APMPNativeFunctionValue* APMPMakeObjectProvider(APMPObjectManager& manager, const std::string& functionName,
                                                APMPObjectProviderBlock block);

class APMPRuntime {
 public:
  static int64_t runtimeVersion() { return 0; }

  explicit APMPRuntime(APMPRuntimeLimits limits = {});
  ~APMPRuntime();
  APMPRuntime(const APMPRuntime&) = delete;
  APMPRuntime& operator=(const APMPRuntime&) = delete;

  void setModuleCreator(APMPModuleCreator creator, const std::string& name);
  // Converts and runs each entity in the global scope; the first failure stops with undefined.
  // The result is the last entity's value (which may be a control marker).
  APMPRuntimeValue executeStatements(const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& entities,
                                     APMPError& error);
  // A new child scope of the global scope.
  APMPRef<APMPScope> getRunScope();

  int64_t getInstructionCount() const { return manager_.instructionCount(); }
  // Resets the evaluation budget and the native work budget.
  void resetInstructionCount();

  APMPScope* initialScope() const { return initialScope_.get(); }
  APMPScope* globalScope() const { return globalScope_.get(); }
  APMPObjectManager& objectManager() { return manager_; }
  void addGarbageCollectionRoot(APMPHeapObject* root) { manager_.addRoot(root); }
  void addGarbageCollectionRootMarker(APMPObjectManager::RootMarker marker) {
    manager_.addRootMarker(std::move(marker));
  }
  void collectGarbage() { manager_.collectGarbage(); }
  // Whether statements run through their bound handlers (the default) or all through the
  // reference dispatch (for differential tests; see APMPObjectManager::setBindsStatements).
  void setBindsStatements(bool binds) { manager_.setBindsStatements(binds); }

 private:
  // Declared first so that it goes last: it empties whatever the scopes still reach.
  APMPObjectManager manager_;
  APMPDynamicProvider provider_;
  APMPRef<APMPScope> initialScope_;
  APMPRef<APMPScope> globalScope_;
  APMPRef<APMPRequire> require_;
};

#endif  // MEASUREMENT_SCRIPT_APMPRUNTIME_H_
