/*
 * Converts recursively between host objects and runtime values, charging the object manager's work
 * budget as it goes. The host-to-runtime direction builds fresh maps, arrays and strings. It fails
 * with the unsupported-host-object error past kMaxDepth or on host kinds it does not handle. The
 * runtime-to-host direction walks maps and arrays while keeping a stack of the containers still
 * being converted, so a container that contains itself fails instead of looping. Scalars leave as
 * numbers, or as text when their number is NaN.
 */
#include "measurement/script/APMPHostConversion.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/script/APMPArrayValue.h"
#include "measurement/script/APMPError.h"
#include "measurement/script/APMPMapValue.h"
#include "measurement/script/APMPObjectManager.h"
#include "measurement/script/APMPObjectValue.h"
#include "measurement/script/APMPPropertyMap.h"
#include "measurement/script/APMPRuntimeValue.h"
#include "measurement/script/APMPScope.h"
#include "platform/foundation/utf8.h"

namespace {

std::u16string u16(std::string_view s) { return platform::utf8ToUTF16(s); }
std::string u8(std::u16string_view s) { return platform::utf16ToUTF8(s); }

// depth is 0 for the top object and rises by one per nested dictionary or array. The check runs
// before anything is built, so depth 33 fails.
APMPRuntimeValue fromObject(const platform::Object& object, APMPScope* scope, int depth, APMPError& error) {
  if (depth > APMPHostConversion::kMaxDepth) {
    error.set(APMPErrorCodeUnsupportedHostObject);
    return {};
  }
  APMPObjectManager* m = scope->objectManager();
  switch (object.kind()) {
    case platform::Object::Kind::kNull:
      return APMPRuntimeValue::null();
    case platform::Object::Kind::kString:
      // One work unit per UTF-8 byte of the host string.
      if (!m->countWork(static_cast<int64_t>(object.asString()->size()), error)) return {};
      return m->makeString(u16(*object.asString()), error);
    case platform::Object::Kind::kNumber: {
      const platform::Number* n = object.asNumber();
      // Host booleans stay booleans rather than becoming 0 or 1.
      if (n->isBoolean()) return APMPRuntimeValue::boolean(n->boolValue());
      return APMPRuntimeValue::number(n->doubleValue());
    }
    case platform::Object::Kind::kDictionary: {
      APMPRuntimeValue map = m->makeMap();
      for (const auto& [key, value] : *object.asDictionary()) {
        // One unit per entry plus one per key byte: key "id" costs 3. The check runs before the
        // value is converted.
        if (!m->countWork(1 + static_cast<int64_t>(key.size()), error)) return {};
        APMPRuntimeValue v = fromObject(value, scope, depth + 1, error);
        // A failing child abandons the partly built map; the caller only sees the error.
        if (error) return {};
        map.asMap()->setValue(v, u16(key));
      }
      return map;
    }
    case platform::Object::Kind::kArray: {
      APMPRuntimeValueList elements;
      for (const auto& value : *object.asArray()) {
        if (!m->countWork(1, error)) return {};
        elements.push_back(fromObject(value, scope, depth + 1, error));
        if (error) return {};
      }
      return m->makeArray(std::move(elements), error);
    }
    default:
      error.set(APMPErrorCodeUnsupportedHostObject);
      return {};
  }
}

// Declared ahead because toDictionary and toObject call each other.
std::optional<platform::Object> toObject(const APMPRuntimeValue& value, int depth, std::vector<const void*>& inProgress,
                                         APMPObjectManager& m, APMPError& error);

platform::Object::Dictionary toDictionary(const APMPRuntimeValue& map, int depth, std::vector<const void*>& inProgress,
                                          APMPObjectManager& m, APMPError& error) {
  platform::Object::Dictionary out;
  // The cast relies on callers passing only map values.
  const APMPPropertyMap& properties = static_cast<APMPObjectValue*>(map.object())->properties();
  std::vector<std::pair<std::u16string, APMPRuntimeValue>> entries;
  // Entries are copied out first, each value retained, and converted afterwards, outside forEach.
  properties.forEach([&](const std::u16string& name, const APMPRuntimeValue& v) { entries.emplace_back(name, v); });
  for (const auto& [name, v] : entries) {
    // One unit plus two per code unit of the name: "ab" costs 5. On failure the partial dictionary
    // is returned with error set, and callers test error.
    if (!m.countWork(1 + 2 * static_cast<int64_t>(name.size()), error)) return out;
    std::optional<platform::Object> o = toObject(v, depth + 1, inProgress, m, error);
    if (error) return out;
    // Values that convert to nothing (nulls) are left out: a map {a: null} becomes an empty
    // dictionary.
    if (o) out[u8(name)] = std::move(*o);
  }
  return out;
}

std::optional<platform::Object> toObject(const APMPRuntimeValue& value, int depth, std::vector<const void*>& inProgress,
                                         APMPObjectManager& m, APMPError& error) {
  if (value.isNull()) return std::nullopt;
  // Undefined leaves as an empty string, not as nothing.
  if (value.isUndefined()) return platform::Object(std::string());
  if (value.isMap() || value.isArray()) {
    // Both the depth limit and a repeat of a container still in progress fail. inProgress holds
    // only the current chain of ancestors, so one array placed in two sibling fields converts
    // twice without error.
    if (depth > APMPHostConversion::kMaxDepth ||
        std::find(inProgress.begin(), inProgress.end(), value.object()) != inProgress.end()) {
      error.set(APMPErrorCodeUnsupportedHostObject);
      return std::nullopt;
    }
    // Pushed before the children are visited and popped after them, so the stack always matches
    // the recursion path.
    inProgress.push_back(value.object());
    std::optional<platform::Object> result;
    if (value.isMap()) {
      result = platform::Object(toDictionary(value, depth, inProgress, m, error));
    } else {
      platform::Object::Array list;
      for (const APMPRuntimeValue& element : value.asArray()->allElements()) {
        // A break leaves error set. The partial list is still wrapped, but the caller sees the
        // error.
        if (!m.countWork(1, error)) break;
        std::optional<platform::Object> o = toObject(element, depth + 1, inProgress, m, error);
        if (error) break;
        if (o) list.push_back(std::move(*o));
      }
      result = platform::Object(std::move(list));
    }
    inProgress.pop_back();
    return result;
  }
  // Anything other than null, undefined, a map or an array is asked for its number. Only a NaN
  // result falls back to text, charged two units per code unit.
  double d = APMPDoubleValueOrError(value, m, error);
  if (error) return std::nullopt;
  if (!std::isnan(d)) return platform::Object::number(d);
  APMPRuntimeValue text = APMPToStringValue(value, m, error);
  if (error || !m.countWork(2 * static_cast<int64_t>(APMPTextOf(text).size()), error)) return std::nullopt;
  // Lone surrogates leave the runtime as U+FFFD.
  return platform::Object(u8(APMPTextOf(text)));
}

}  // namespace

APMPRuntimeValue APMPHostConversion::runtimeValueFromObject(const std::optional<platform::Object>& object,
                                                            APMPScope* scope, APMPError& error) {
  // An empty optional converts to null, the same as a host null.
  if (!object) return APMPRuntimeValue::null();
  return fromObject(*object, scope, 0, error);
}

std::optional<platform::Object> APMPHostConversion::objectFromRuntimeValue(const APMPRuntimeValue& value,
                                                                           APMPObjectManager& m, APMPError& error) {
  // A fresh ancestor stack for each top-level conversion.
  std::vector<const void*> inProgress;
  return toObject(value, 0, inProgress, m, error);
}

platform::Object::Dictionary APMPHostConversion::dictionaryFromMapValue(const APMPRuntimeValue& map,
                                                                        APMPObjectManager& m, APMPError& error) {
  // A non-map gives an empty dictionary and leaves error untouched.
  if (!map.isMap()) return {};
  // The top map is seeded as in progress, because toDictionary converts its children directly and
  // never pushes it. A child that refers back to it is then caught as a cycle.
  std::vector<const void*> inProgress{map.object()};
  return toDictionary(map, 0, inProgress, m, error);
}
