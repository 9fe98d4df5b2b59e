// APMLifetimeValueRecorder: the lifetime value of purchases, one internal user property per
// currency ("_ltv_" + the upper-cased currency code, origin "auto", a 64-bit integer in micros),
// updated inside the engine's write transaction of each purchase event ("_iap", "purchase",
// "ecommerce_purchase"; "refund" subtracts).
//
// Amounts are worked out in decimal arithmetic ("purchase" values x 1,000,000, rounded half away
// from zero; "_iap" values are micros already) and added with checked arithmetic: an amount or a
// sum beyond the 64-bit range is logged and leaves the lifetime value as it was, and the event is
// still stored. At most maxTrackedCurrencies properties are kept: a new currency beyond that
// replaces the least recently set one. Worker queue only (the caller's transaction).
#ifndef MEASUREMENT_REPORTERS_APMLIFETIMEVALUERECORDER_H_
#define MEASUREMENT_REPORTERS_APMLIFETIMEVALUERECORDER_H_

#include <cstdint>

class APMDatabase;
class APMEvent;

enum APMLifetimeValueMessageCode : int64_t {
  kAPMLifetimeValueCodeInvalidCurrency = 22000,
  kAPMLifetimeValueCodeInvalidValue = 22001,
  kAPMLifetimeValueCodeOutOfBounds = 22002,
  kAPMLifetimeValueCodeQueryFailed = 22003,
  kAPMLifetimeValueCodeDeleteFailed = 22004,
  kAPMLifetimeValueCodeUpsertFailed = 22005,
  kAPMLifetimeValueCodeUpdated = 22006,
  kAPMLifetimeValueCodeSumOutOfBounds = 22007,
};

class APMLifetimeValueRecorder {
 public:
  // "_iap", or an e-commerce purchase event.
  static bool isPurchaseEvent(const APMEvent& event);
  // "ecommerce_purchase", "purchase" or "refund".
  static bool isEcommercePurchaseEvent(const APMEvent& event);
  // Adds the event's value to its currency's lifetime value; false only when a database step
  // failed (the caller's transaction then rolls back).
  static bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event);
};

#endif  // MEASUREMENT_REPORTERS_APMLIFETIMEVALUERECORDER_H_
