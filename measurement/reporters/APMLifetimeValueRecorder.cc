/*
 * Validates a purchase event's currency and value, turns the value into a 64-bit micros amount,
 * and creates or increases that currency's "_ltv_" user attribute in the database. Invalid input,
 * out-of-range amounts and overflowing sums are logged and return true, so the caller still stores
 * the event; a failed query, delete or upsert returns false.
 */
#include "measurement/reporters/APMLifetimeValueRecorder.h"

#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/config/APMRemoteConfig.h"
#include "measurement/storage/APMDatabase.h"
#include "measurement/storage/APMEvent.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMUserAttribute.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/decimal.h"
#include "platform/foundation/utf8.h"

namespace {

using platform::Decimal;
using platform::Object;

constexpr const char* kLifetimeValuePrefix = "_ltv_";

// The decimal as an int64, or none beyond the range.
std::optional<int64_t> toInt64(const Decimal& value) {
  if (value.isNaN()) return std::nullopt;
  if (value < Decimal::fromInt64(std::numeric_limits<int64_t>::min()) ||
      Decimal::fromInt64(std::numeric_limits<int64_t>::max()) < value) {
    return std::nullopt;
  }
  return value.int64Value();
}

// Wraps an error in an Object so it can be attached to a monitor log entry.
Object errorObject(const platform::Error& error) { return Object(std::make_shared<platform::Error>(error)); }


}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  const std::string& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event) {
  if (!isPurchaseEvent(event)) return true;
  const auto currency = APMParameterValue(event.parameters(), "currency");
  // The currency must be a string of exactly 3 code points, so "US" or "USDX" is logged and
  // skipped without touching the database.
  if (!currency || !currency->isString() || platform::utf32Length(currency->stringValue().value_or("")) != 3) {
    APMLog(1, kAPMLifetimeValueCodeInvalidCurrency, "Cannot record transaction with invalid currency code",
           currency ? currency->object() : Object::null());
    return true;
  }
  const auto value = APMParameterValue(event.parameters(), "value");
  if (!value || !(value->isDouble() || value->isInt64())) {
    APMLog(1, kAPMLifetimeValueCodeInvalidValue, "Cannot record transaction with invalid transaction value");
    return true;
  }
  // Integers enter Decimal exactly; a double is converted once, and every later step is decimal
  // arithmetic.
  const Decimal decimal = value->isInt64() ? Decimal::fromInt64(value->int64Value()) : Decimal::fromDouble(value->doubleValue());
  std::optional<int64_t> amount;
  if (isEcommercePurchaseEvent(event)) {
    Decimal::CalculationError error = Decimal::CalculationError::kNone;
    // E-commerce values are in currency units: 1.5 becomes 1500000 micros, and an overflow while
    // scaling leaves the amount absent.
    const Decimal scaled = decimal.multiplyByPowerOf10(6, &error).round(0, Decimal::RoundingMode::kPlain);
    if (error != Decimal::CalculationError::kOverflow) amount = toInt64(scaled);
    if (amount && event.name() == "refund") {
      // A refund amount of INT64_MIN cannot be negated, so it is treated as out of bounds rather
      // than wrapped.
      amount = *amount == std::numeric_limits<int64_t>::min() ? std::nullopt : std::optional<int64_t>(-*amount);
    }
  } else {
    // Micros already; a fraction is cut off.
    amount = toInt64(decimal.round(0, decimal.isNegative() ? Decimal::RoundingMode::kUp : Decimal::RoundingMode::kDown));
  }
  if (!amount) {
    APMLog(1, kAPMLifetimeValueCodeOutOfBounds, "Cannot record transaction with value that is out of bounds",
           value->object());
    return true;
  }

  std::string code = currency->stringValue().value_or("");
  // Upper-casing byte by byte makes "usd" and "USD" share the property "_ltv_USD".
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name = kLifetimeValuePrefix + code;
  platform::Error error;
  const auto properties = database.allLifetimeValueUserAttributes(&error);
  if (!properties) {
    APMLog(1, kAPMLifetimeValueCodeQueryFailed, "Failed to query all Lifetime Value User properties. Error",
           errorObject(error));
    return false;
  }
  std::shared_ptr<const APMUserAttribute> existing;
  for (const auto& property : *properties) {
    // If several properties have this name, the last one found is used.
    if (property && property->name() == name) existing = property;
  }
  int64_t total = *amount;
  if (existing) {
    // A stored property without a value counts as 0.
    const int64_t stored = existing->value() ? existing->value()->int64Value() : 0;
    // On overflow the stored total is left unchanged and true is returned, so the event itself is
    // still kept.
    if (__builtin_add_overflow(stored, *amount, &total)) {
      APMLog(1, kAPMLifetimeValueCodeSumOutOfBounds,
             "Lifetime value would leave the 64-bit range. Not updated. Name, amount", Object(name),
             Object::integer(*amount));
      return true;
    }
  } else {
    const int64_t limit = APMRemoteConfig::measurementRemoteConfig()->maxTrackedCurrencies();
    // Only a new currency arriving when the limit is reached deletes the last property in the
    // query result to make room; with no properties at all, nothing is deleted.
    if (!properties->empty() && static_cast<int64_t>(properties->size()) >= limit) {
      const auto& oldest = properties->back();
      if (!database.deleteUserAttributeWithName(oldest->name(), &error)) {
        APMLog(1, kAPMLifetimeValueCodeDeleteFailed, "Unable to delete Lifetime Value User property. Name, error",
               Object(oldest->name()), errorObject(error));
        return false;
      }
    }
  }
  const auto attribute =
      APMUserAttribute::initWithOrigin("auto", name, APMValue::initWithInt64(total), platform::now());
  if (!attribute || !database.updateUserAttribute(attribute, &error)) {
    APMLog(1, kAPMLifetimeValueCodeUpsertFailed, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
           Object(name), errorObject(error));
    return false;
  }
  APMLog(7, kAPMLifetimeValueCodeUpdated, "Lifetime value has been updated in database");
  return true;
}
