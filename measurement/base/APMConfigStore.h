// APMConfigStore: the key-value interface shared by the engine's two small stores, the
// preferences-backed APMUserDefaults and the plist-backed APMPersistentDictionary, so that a
// component can be handed either.
//
// Keys are non-empty strings; values are property-list objects (string, number, array,
// dictionary, date, data, recursively). A store refuses anything else with its own warning and
// keeps the value it had. Getters answer nothing (or 0 / false) for absent keys and for values of
// another kind.
#ifndef MEASUREMENT_BASE_APMCONFIGSTORE_H_
#define MEASUREMENT_BASE_APMCONFIGSTORE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/object.h"

class APMConfigStore {
 public:
  virtual ~APMConfigStore() = default;

  virtual std::optional<platform::Object> objectForKey(const std::string& key) = 0;
  virtual std::optional<platform::Array> arrayForKey(const std::string& key) = 0;
  virtual std::optional<platform::Dictionary> dictionaryForKey(const std::string& key) = 0;
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual std::optional<platform::Number> numberForKey(const std::string& key) = 0;
  virtual int64_t integerForKey(const std::string& key) = 0;
  virtual float floatForKey(const std::string& key) = 0;
  virtual double doubleForKey(const std::string& key) = 0;
  virtual bool boolForKey(const std::string& key) = 0;

  // No value (std::nullopt) removes the key.
  virtual void setObject(const std::optional<platform::Object>& object, const std::string& forKey) = 0;
  virtual void setFloat(float value, const std::string& forKey) = 0;
  virtual void setDouble(double value, const std::string& forKey) = 0;
  virtual void setInteger(int64_t value, const std::string& forKey) = 0;
  virtual void setBool(bool value, const std::string& forKey) = 0;
  virtual void removeObjectForKey(const std::string& key) = 0;

  // Removes every key of the store.
  virtual void clearAllData() = 0;
  // Writes what is held in memory to the store's file.
  virtual void synchronize() = 0;
};

#endif  // MEASUREMENT_BASE_APMCONFIGSTORE_H_
