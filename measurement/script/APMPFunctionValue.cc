#include "measurement/script/APMPFunctionValue.h"

#include "measurement/script/APMPHeapObject.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPRef.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"

APMPFunctionValue::APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     APMPRuntimeValueList statements, APMPScope* definingScope)
    : APMPObjectValue(APMPRuntimeValue::Kind::kFunction),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::make_shared<const APMPRuntimeValueList>(std::move(statements))),
      definingScope_(definingScope) {}

APMPFunctionValue::~APMPFunctionValue() = default;

void APMPFunctionValue::markChildren(std::vector<APMPHeapObject*>& worklist) {
  APMPObjectValue::markChildren(worklist);
  if (definingScope_) worklist.push_back(definingScope_.get());
}

void APMPFunctionValue::clearContents() {
  APMPObjectValue::clearContents();
  statements_ = std::make_shared<const APMPRuntimeValueList>();
  definingScope_ = APMPRef<APMPScope>();
}
