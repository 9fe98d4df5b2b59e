#include "platform/utilities/QPLSwizzler.h"

#include <map>
#include <mutex>
#include <tuple>

namespace {

using Key = std::tuple<std::string, std::string, bool>;

struct MethodTable {
  std::mutex mutex;
  std::map<Key, QPLSwizzler::Implementation> implementations;
};

MethodTable& table() {
  static MethodTable* t = new MethodTable();
  return *t;
}

}  // namespace

QPLSwizzler::Implementation QPLSwizzler::currentImplementationForClass(const std::string& className,
                                                                       const std::string& selector,
                                                                       bool isClassSelector) {
  MethodTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.implementations.find(Key(className, selector, isClassSelector));
  return it == t.implementations.end() ? Implementation() : it->second;
}

void QPLSwizzler::swizzleClass(const std::string& className, const std::string& selector, bool isClassSelector,
                               Implementation implementation) {
  if (!implementation) return;
  MethodTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.implementations[Key(className, selector, isClassSelector)] = std::move(implementation);
}

void QPLSwizzler::removeImplementationForClass(const std::string& className, const std::string& selector,
                                               bool isClassSelector) {
  MethodTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.implementations.erase(Key(className, selector, isClassSelector));
}
