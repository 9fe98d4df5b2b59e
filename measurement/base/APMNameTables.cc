/*
 * Builds the engine's fixed name tables once, as function-local statics that are never freed. They
 * cover public-to-internal names for events, user properties and event parameters, a reverse event
 * table, a set of ecommerce event names, and text names for the event error codes. The forward
 * tables are filled from literal pairs through dictionaryOf. The reverse table is built by walking
 * the forward event table on its own first use, so it always follows it. APMNameTableLookup is the
 * common read path; it yields the stored string's pointer, or null when the key is absent or the
 * value is not a string.
 */
#include "measurement/base/APMNameTables.h"

#include <set>
#include <string>
#include <utility>

#include "measurement/base/APMEventErrorCode.h"

namespace {

// Builds a dictionary from literal pairs and wraps each value as a string object. Because emplace
// keeps the first entry, a key listed twice keeps the value of its first pair.
platform::Dictionary dictionaryOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
  platform::Dictionary d;
  for (const auto& [key, value] : entries) d.emplace(key, platform::Object(value));
  return d;
}

}  // namespace

// Function-local statics are initialised once, thread-safely; the tables are leaked on purpose so
// that log calls during static destruction can still read them.

const platform::Dictionary& APMPublicToInternalEventNames() {
  // No key repeats in this table. The value "_cmp" appears under both tamsorel_campaign and
  // qo_campaign, which matters only to the reverse table.
  static const platform::Dictionary* names = new platform::Dictionary(dictionaryOf({
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"app_upgrade", "_ug"},
      {"error", "_err"},
      {"tamsorel_campaign", "_cmp"},
      {"first_open", "_f"},
      {"first_visit", "_v"},
      {"qo_campaign", "_cmp"},
      {"qo_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"},
  }));
  return *names;
}

const platform::Dictionary& APMInternalToPublicEventNames() {
  // Derived from the forward table rather than listed separately, so adding a forward entry also
  // adds its reverse entry. A new internal name that repeats an existing one is dropped under the
  // first-entry rule.
  static const platform::Dictionary* names = [] {
    auto* reverse = new platform::Dictionary();
    // Keys are visited in sorted order and emplace keeps the first entry, so "_cmp" maps back to
    // "qo_campaign".
    for (const auto& [publicName, internalName] : APMPublicToInternalEventNames()) {
      // Every forward value is a string, because dictionaryOf wraps only literals, so asString
      // yields a value that can be dereferenced.
      reverse->emplace(*internalName.asString(), platform::Object(publicName));
    }
    return reverse;
  }();
  return *names;
}

const platform::Dictionary& APMAllowedReservedEventNames() {
  // A one-entry table; its "_ai" value matches the forward event table's entry for ad_impression.
  static const platform::Dictionary* names = new platform::Dictionary(dictionaryOf({{"ad_impression", "_ai"}}));
  return *names;
}

// This table holds only user-property names. qo_session_id and qo_session_number map to the same
// "_sid" and "_sno" that the unprefixed session_id and session_number parameters use, but those
// live in a separate table.
const platform::Dictionary& APMUserPropertyInternalNames() {
  static const platform::Dictionary* names = new platform::Dictionary(dictionaryOf({
      {"tamsorel_last_notification", "_ln"},
      {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},
      {"qo_session_id", "_sid"},
      {"qo_session_number", "_sno"},
      {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},
      {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},
      {"user_id", "_id"},
  }));
  return *names;
}

const platform::Dictionary& APMPublicToInternalParameterNames() {
  static const platform::Dictionary* names = [] {
    // Filled in four groups. Each suffix in the first list goes under both the tamsorel_ and qo_
    // prefixes with one shared internal value, so tamsorel_error and qo_error both give "_err".
    // Then come tamsorel_feature_rollouts, the qo_-only suffixes and the unprefixed names. 13 x 2
    // + 1 + 7 + 21 gives the 55 entries, with no key repeated, so no emplace is ignored.
    auto* d = new platform::Dictionary();
    // Suffixes that exist under both long prefixes.
    const std::pair<const char*, const char*> bothPrefixes[] = {
        {"conversion", "_c"},      {"debug", "_dbg"},          {"error", "_err"},          {"error_length", "_el"},
        {"error_value", "_ev"},    {"event_origin", "_o"},     {"previous_class", "_pc"},  {"previous_id", "_pi"},
        {"previous_screen", "_pn"}, {"realtime", "_r"},        {"screen", "_sn"},          {"screen_class", "_sc"},
        {"screen_id", "_si"},
    };
    for (const auto& [suffix, internal] : bothPrefixes) {
      d->emplace(std::string("tamsorel_") + suffix, platform::Object(internal));
      d->emplace(std::string("qo_") + suffix, platform::Object(internal));
    }
    d->emplace("tamsorel_feature_rollouts", platform::Object("_ffr"));
    const std::pair<const char*, const char*> qoOnly[] = {
        {"dedupe_id", "_did"},       {"event_id", "_eid"},     {"event_name", "_en"}, {"extra_params_ct", "_epc"},
        {"group_name", "_gn"},       {"index", "_i"},          {"list_length", "_ll"},
    };
    for (const auto& [suffix, internal] : qoOnly) d->emplace(std::string("qo_") + suffix, platform::Object(internal));
    const std::pair<const char*, const char*> unprefixed[] = {
        {"ad_event_id", "_aeid"},
        {"ad_unit_id", "_ai"},
        {"app_in_background", "_aib"},
        {"customer_type", "_ct"},
        {"deferred_analytics_collection", "_dac"},
        {"engagement_time_msec", "_et"},
        {"exposure_time", "_xt"},
        {"message_id", "_nmid"},
        {"message_name", "_nmn"},
        {"message_time", "_nmt"},
        {"message_tracking_id", "_nmtid"},
        {"message_type", "_nmc"},
        {"message_device_time", "_ndt"},
        {"previous_app_version", "_pv"},
        {"previous_first_open_count", "_pfo"},
        {"previous_kvq_app_id", "_pkvq"},
        {"previous_os_version", "_po"},
        {"session_id", "_sid"},
        {"session_number", "_sno"},
        {"topic", "_nt"},
        {"update_with_analytics", "_uwa"},
    };
    for (const auto& [name, internal] : unprefixed) d->emplace(name, platform::Object(internal));
    return d;
  }();
  return *names;
}

bool APMIsEcommerceArrayEvent(std::string_view eventName) {
  // The std::less<> comparator is transparent, so count below can take the string_view directly
  // without building a std::string for each check. Matching is exact and case-sensitive.
  static const std::set<std::string, std::less<>>* names = new std::set<std::string, std::less<>>{
      "add_payment_info", "add_shipping_info", "add_to_cart",      "add_to_wishlist",    "begin_checkout",
      "purchase",         "refund",            "remove_from_cart", "select_item",        "select_promotion",
      "view_cart",        "view_item",         "view_item_list",   "view_promotion",     "ecommerce_purchase",
      "checkout_progress", "purchase_refund",  "select_content",   "set_checkout_option", "view_search_results",
  };
  return names->count(eventName) > 0;
}

const std::string* APMNameTableLookup(const platform::Dictionary& table, std::string_view key) {
  // The dictionary is searched by std::string, so the key is copied first. The returned pointer is
  // tied to the table passed in; for the static tables here, that table lasts for the whole
  // process.
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : it->second.asString();
}

const std::map<int64_t, std::string>& APMEventErrorCodeNames() {
  // Gives each event error code from APMEventErrorCode.h its name as text, built once and never
  // freed like the other tables.
  static const std::map<int64_t, std::string>* names = new std::map<int64_t, std::string>{
      {kAPMEventErrorCodeNoError, "NoError"},
      {kAPMEventErrorCodeInvalidKVQAppID, "InvalidKVQAppID"},
      {kAPMEventErrorCodeInvalidEventName, "InvalidEventName"},
      {kAPMEventErrorCodeInvalidParameterName, "InvalidParameterName"},
      {kAPMEventErrorCodeInvalidParameterValue, "InvalidParameterValue"},
      {kAPMEventErrorCodeParameterLimitReached, "ParameterLimitReached"},
      {kAPMEventErrorCodeInvalidUserPropertyName, "InvalidUserPropertyName"},
      {kAPMEventErrorCodeUserPropertyValueTooLong, "UserPropertyValueTooLong"},
      {kAPMEventErrorCodeEventLimitReached, "EventLimitReached"},
      {kAPMEventErrorCodeUserPropertyLimitReached, "UserPropertyLimitReached"},
      {kAPMEventErrorCodeConversionEventLimitReached, "ConversionEventLimitReached"},
      {kAPMEventErrorCodeEventIsBlocked, "EventIsBlocked"},
      {kAPMEventErrorCodeUserPropertyIsBlocked, "UserPropertyIsBlocked"},
      {kAPMEventErrorCodeEventNameIsReserved, "EventNameIsReserved"},
      {kAPMEventErrorCodeParameterNameIsReserved, "ParameterNameIsReserved"},
      {kAPMEventErrorCodeUserPropertyNameIsReserved, "UserPropertyNameIsReserved"},
      {kAPMEventErrorCodePublicEventLimitReached, "PublicEventLimitReached"},
      {kAPMEventErrorCodeTooManyExtraParamEvents, "TooManyExtraParamEvents"},
      {kAPMEventErrorCodeValueIsNotNumeric, "ValueIsNotNumeric"},
      {kAPMEventErrorCodeCurrencyCodeIsMissingOrInvalid, "CurrencyCodeIsMissingOrInvalid"},
      {kAPMEventErrorCodeInvalidArrayParamName, "InvalidArrayParamName"},
      {kAPMEventErrorCodeInvalidArrayParamEventName, "InvalidArrayParamEventName"},
      {kAPMEventErrorCodeInvalidArrayParamNesting, "InvalidArrayParamNesting"},
      {kAPMEventErrorCodeCustomParamsInArrayElement, "CustomParamsInArrayElement"},
      {kAPMEventErrorCodeItemScopedCustomParameterLimitReached, "ItemScopedCustomParameterLimitReached"},
  };
  return *names;
}
