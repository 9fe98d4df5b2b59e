// An array value: ordered slots (a hole marks an empty one) and named properties. Keys that are
// array indices (a number, or a string that reads as a non-negative integer) address slots, the
// string "length" the slot count, any other key a named property. Arrays hold at most
// kAPMPMaxArrayLength slots (error 11 past it). Operations that touch many elements or convert
// text (join, searches, sort, key conversion) count their work against the manager's budget.
#ifndef MEASUREMENT_SCRIPT_APMPARRAYVALUE_H_
#define MEASUREMENT_SCRIPT_APMPARRAYVALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/APMPObjectValue.h"

class APMPFunctionValue;
class APMPScope;

class APMPArrayValue : public APMPObjectValue {
 public:
  APMPArrayValue() : APMPObjectValue(APMPRuntimeValue::Kind::kArray) {}
  ~APMPArrayValue() override;

  const APMPRuntimeValueList& elements() const { return elements_; }
  size_t count() const { return elements_.size(); }
  // Replaces the slots (holes stay holes). Fails with error 11 beyond the length limit.
  bool setElements(APMPRuntimeValueList elements, APMPError& error);
  // The elements with holes as undefined.
  APMPRuntimeValueList allElements() const;
  const APMPRuntimeValue& slot(size_t i) const { return elements_[i]; }

  // Joins the string conversions (holes, undefined and null give nothing), spending one unit of
  // work per element visited and one per code unit joined. A cyclic array gives "" where it meets
  // itself; nesting beyond a fixed depth fails with error 18.
  std::u16string stringValueWithSeparator(std::u16string_view separator, APMPObjectManager& m,
                                          APMPError& error) const;
  // Fails with error 11 beyond the length limit.
  bool setLength(uint64_t length, APMPError& error);
  // Property keys: a number is an index; a string "length", an index or a name (converting and
  // looking up a key spends its length).
  bool setValueForProperty(APMPRuntimeValue value, const APMPRuntimeValue& property, APMPObjectManager& m,
                           APMPError& error);
  APMPRuntimeValue valueForProperty(const APMPRuntimeValue& property, APMPObjectManager& m, APMPError& error) const;
  void removeValueForProperty(const APMPRuntimeValue& property, APMPObjectManager& m, APMPError& error);
  bool hasProperty(const APMPRuntimeValue& property, APMPObjectManager& m, APMPError& error) const;
  // Named properties first, then the indices of non-hole slots as decimal text.
  std::vector<std::u16string> allPropertyNames() const;

  // Sorts in place (merge sort of a copy, so any comparator is safe). Holes last, then undefined.
  void sortUsingFunctionValue(APMPFunctionValue* compare, APMPScope* scope, APMPError& error);
  APMPRuntimeValueList spliceFrom(int64_t start, int64_t deleteCount, const APMPRuntimeValueList& values,
                                  APMPError& error);
  bool concat(const APMPRuntimeValue& value, APMPError& error);
  // Room for `count` slots in all, so that appending up to that many copies nothing again.
  void reserveSlots(size_t count) { elements_.reserve(count); }
  void reverse();
  APMPRuntimeValue removeFirstElement();
  APMPRuntimeValue removeLastElement();
  bool appendElements(const APMPRuntimeValueList& values, APMPError& error);
  bool prependElements(const APMPRuntimeValueList& values, APMPError& error);
  // Strict-equality searches; each element visited and each code unit compared is work.
  int64_t indexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPObjectManager& m, APMPError& error) const;
  int64_t lastIndexOfValue(const APMPRuntimeValue& value, int64_t fromIndex, APMPObjectManager& m,
                           APMPError& error) const;

 protected:
  void markChildren(std::vector<APMPHeapObject*>& worklist) override;
  void clearContents() override;

 private:
  void accountSlots();
  APMPRuntimeValueList elements_;
  size_t accountedSlots_ = 0;
};

#endif  // MEASUREMENT_SCRIPT_APMPARRAYVALUE_H_
