/*
 * Builds a runtime: a root scope tied to the object manager, the global scope as its child, and a
 * require function bound to the runtime's provider. All three are collection roots and are held by
 * strong references. The platform module is registered at construction. executeStatements then
 * converts and evaluates each entity in turn in the global scope.
 */
#include "measurement/script/APMPRuntime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBRuntimeEntity.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPEvaluator.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRequire.h"
#include "measurement/script/APMPRuntimeEntityConverter.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

APMPRuntime::APMPRuntime(APMPRuntimeLimits limits) : manager_(limits) {
  initialScope_ = APMPRef<APMPScope>(new APMPScope(nullptr));
  initialScope_->setObjectManager(&manager_);
  globalScope_ = initialScope_->createChildScope();
  // Registering both scopes as roots keeps them, and what they reach, live across collections.
  manager_.addRoot(initialScope_.get());
  manager_.addRoot(globalScope_.get());
  // adopt hands the new object to the manager, and the reference then retains it.
  require_ = APMPRef<APMPRequire>(manager_.adopt(new APMPRequire(&provider_)));
  // The module cache stays reachable even when a script rebinds "require".
  manager_.addRoot(require_.get());
  globalScope_->setValue(APMPRuntimeValue(require_.get()), u"require");
  provider_.setModuleCreator(
      [](APMPObjectManager& manager) -> std::optional<APMPRuntimeValue> {
        return APMPRuntimeValue(APMPMakeRuntimePlatform(manager));
      },
      "internal.platform");
  // The first run starts with fresh evaluation and work budgets.
  resetInstructionCount();
}

APMPRuntime::~APMPRuntime() = default;

void APMPRuntime::setModuleCreator(APMPModuleCreator creator, const std::string& name) {
  provider_.setModuleCreator(std::move(creator), name);
}

APMPRuntimeValue APMPRuntime::executeStatements(const std::vector<std::shared_ptr<APMPBRuntimeEntity>>& entities,
                                                APMPError& error) {
  APMPRuntimeValue last;
  for (const auto& entity : entities) {
    // Each entity is converted just before it runs. A conversion error in a later entity therefore
    // stops the loop after earlier entities have already taken effect.
    APMPRuntimeValue statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error);
    if (error) return {};
    last = APMPEvaluator::evaluateStatement(statement, globalScope_.get(), error);
    if (error) return {};
  }
  return last;
}

// Each call makes a new child scope, kept alive by the returned reference.
APMPRef<APMPScope> APMPRuntime::getRunScope() { return globalScope_->createChildScope(); }

void APMPRuntime::resetInstructionCount() {
  manager_.resetInstructionCount();
  manager_.resetWork();
}
