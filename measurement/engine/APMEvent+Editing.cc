/*
 * Converts between engine events and the events that editing scripts work on. editEvent maps the
 * internal name to a public one through a name table. It keeps parameters that decode as tagged
 * values: scalars become plain numbers or strings, and item arrays become arrays of plain
 * dictionaries holding only their scalar entries. eventFromEditEvent maps the name back, takes the
 * origin from the origin parameter (or "app"), and hands the name, timestamp and parameters to the
 * event initialiser.
 */
#include "measurement/engine/APMEvent+Editing.h"

#include <optional>
#include <string>
#include <utility>

#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"

namespace {

// A scalar tagged value as a plain platform value; none for arrays.
std::optional<platform::Object> plainScalar(const APMValue& value) {
  // The return after the switch covers a tag value outside the enum.
  switch (value.valueType()) {
    case kAPMValueTypeDouble: return platform::Object::number(value.doubleValue());
    // Integers stay integer-kind and doubles stay floating, so scripts can tell 2 from 2.0.
    case kAPMValueTypeInt64: return platform::Object::integer(value.int64Value());
    case kAPMValueTypeString: return platform::Object(*value.stringPointer());
    case kAPMValueTypeArray: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

APMPEvent editEvent(const APMEvent& event) {
  const std::string* publicName = APMNameTableLookup(APMInternalToPublicEventNames(), event.name());
  platform::Dictionary plain;
  for (const auto& [key, object] : event.parameters()) {
    auto value = APMValue::fromObject(object);
    // Parameters that do not decode as tagged values are dropped silently.
    if (!value) continue;
    if (auto scalar = plainScalar(*value)) {
      plain.emplace(key, std::move(*scalar));
      continue;
    }
    platform::Array items;
    // Only array values reach this point. Items that are not dictionaries are skipped, and inside
    // an item any array yields no scalar and is left out.
    for (const platform::Object& item : *value->arrayPointer()) {
      const platform::Dictionary* itemParameters = item.asDictionary();
      if (itemParameters == nullptr) continue;
      platform::Dictionary plainItem;
      for (const auto& [itemKey, itemObject] : *itemParameters) {
        auto itemValue = APMValue::fromObject(itemObject);
        if (!itemValue) continue;
        if (auto scalar = plainScalar(*itemValue)) plainItem.emplace(itemKey, std::move(*scalar));
      }
      items.push_back(platform::Object(std::move(plainItem)));
    }
    plain.emplace(key, platform::Object(std::move(items)));
  }
  // Events without a public name keep their internal name.
  return APMPEvent(publicName ? *publicName : event.name(), event.timestamp(), std::move(plain));
}

std::shared_ptr<APMEvent> eventFromEditEvent(const APMPEvent& editEvent) {
  const std::string* internalName = APMNameTableLookup(APMPublicToInternalEventNames(), editEvent.name());
  const platform::Object* origin = editEvent.parameterForName(kAPMParameterOrigin);
  // A missing or non-string origin falls back to "app". The previous timestamp is 0, and the
  // origin parameter stays among the parameters passed on.
  return APMEvent::initWithOrigin(origin && origin->isString() ? *origin->asString() : std::string("app"), false,
                                  internalName ? *internalName : editEvent.name(), editEvent.timestamp(), 0,
                                  editEvent.parameters());
}
