/*
 * Supplies the monitor's outside inputs: the numeric library version parsed once from the version
 * string, two replaceable hooks (the App Store check and a view into tagged values), and the name
 * tables used for display. The hooks live in one leaked struct guarded by a mutex. Each setter
 * swaps a function under the lock, and each reader copies the function under the lock, then calls
 * it after the lock is released. Each table is built on first use into a heap object that is never
 * freed and never changed afterward, so references handed out stay valid for the life of the
 * process.
 */
#include "measurement/core/APMMonitorDependencies.h"

#include <mutex>
#include <utility>

namespace {

// The version string of this library: major, minor and patch in two digits each, then three
// build digits that the numeric version leaves out.
constexpr const char* kLibraryVersionString = "111500000";

// The mutex guards both the App Store check and the tagged-value view.
struct Hooks {
  std::mutex mutex;
  std::function<bool()> isFAS;
  APMMonitorDependencies::TaggedValueView taggedValueView;
};

// Leaked on purpose: log calls may run during static destruction.
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// Wraps each C-string value in a platform::Object keyed by its name.
platform::Dictionary dictionaryOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
  platform::Dictionary d;
  for (const auto& [key, value] : entries) d.emplace(key, platform::Object(value));
  return d;
}

}  // namespace

int64_t APMMonitorDependencies::varErivuzororuLibraryVersion() {
  // Parsed once through a function-local static, whose initialisation C++ runs only once even when
  // several threads call this at the same time.
  static const int64_t version = [] {
    const std::string text = kLibraryVersionString;
    // A string of fewer than four characters would leave at most zero digits after dropping the
    // build digits, so it reads as 0.
    if (text.size() < 4) return int64_t{0};
    int64_t value = 0;
    // The build digits are dropped and the rest is read as a decimal number with no check for
    // non-digit characters. For "111500000", "111500" is parsed as 1, 11, 111, 1115, 11150,
    // 111500.
    for (char c : text.substr(0, text.size() - 3)) value = value * 10 + (c - '0');
    return value;
  }();
  return version;
}

bool APMMonitorDependencies::isFAS() {
  // Copying the function and calling it after the lock is released means a slow hook never blocks
  // other readers or setters, and a hook that calls back into these functions cannot deadlock on
  // the non-recursive mutex.
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hook = hooks().isFAS;
  }
  // An unset or emptied hook reads as not installed from the App Store.
  return hook ? hook() : false;
}

void APMMonitorDependencies::setIsFASHook(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(hooks().mutex);
  hooks().isFAS = std::move(hook);
}

void APMMonitorDependencies::setTaggedValueView(TaggedValueView view) {
  std::lock_guard<std::mutex> lock(hooks().mutex);
  // Replaces both members of the view at once. Readers pick up the new functions on their next
  // call.
  hooks().taggedValueView = std::move(view);
}

std::optional<platform::Array> APMMonitorDependencies::taggedArrayValue(const platform::Object& object) {
  std::function<std::optional<platform::Array>(const platform::Object&)> view;
  {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    view = hooks().taggedValueView.arrayValue;
  }
  // If no array function is installed, nothing is treated as a tagged array.
  return view ? view(object) : std::nullopt;
}

std::optional<int64_t> APMMonitorDependencies::taggedInt64Value(const platform::Object& object) {
  std::function<std::optional<int64_t>(const platform::Object&)> view;
  {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    view = hooks().taggedValueView.int64Value;
  }
  // If no integer function is installed, "_err" values fall back to description() when displayed.
  return view ? view(object) : std::nullopt;
}

const platform::Dictionary& APMMonitorDependencies::publicToInternalEventNames() {
  // Two public names, "tamsorel_campaign" and "qo_campaign", share "_cmp". The display lookup
  // settles which one is shown.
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

const platform::Dictionary& APMMonitorDependencies::publicToInternalParameterNames() {
  static const platform::Dictionary* names = [] {
    auto* d = new platform::Dictionary();
    // Suffixes that exist under both long prefixes.
    const std::pair<const char*, const char*> bothPrefixes[] = {
        {"conversion", "_c"},         {"debug", "_dbg"},          {"error", "_err"},
        {"error_length", "_el"},      {"error_value", "_ev"},     {"event_origin", "_o"},
        {"previous_class", "_pc"},    {"previous_id", "_pi"},     {"previous_screen", "_pn"},
        {"realtime", "_r"},           {"screen", "_sn"},          {"screen_class", "_sc"},
        {"screen_id", "_si"},
    };
    // Each shared suffix is entered under both prefixes, e.g. "error" yields "tamsorel_error" and
    // "qo_error", both mapping to "_err".
    for (const auto& [suffix, internal] : bothPrefixes) {
      d->emplace(std::string("tamsorel_") + suffix, platform::Object(internal));
      d->emplace(std::string("qo_") + suffix, platform::Object(internal));
    }
    // This entry exists only under the "tamsorel_" prefix, so its internal name always displays
    // with that alias.
    d->emplace("tamsorel_feature_rollouts", platform::Object("_ffr"));
    const std::pair<const char*, const char*> qoOnly[] = {
        {"dedupe_id", "_did"},   {"event_id", "_eid"},  {"event_name", "_en"},
        {"extra_params_ct", "_epc"}, {"group_name", "_gn"}, {"index", "_i"},
        {"list_length", "_ll"},
    };
    // These suffixes are entered only under "qo_".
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
    // These names carry no prefix. Some internal names here, such as "_ai", also appear in the
    // event table, but each lookup searches only its own table.
    for (const auto& [name, internal] : unprefixed) d->emplace(name, platform::Object(internal));
    return d;
  }();
  return *names;
}

const platform::Dictionary& APMMonitorDependencies::userPropertyInternalNames() {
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

const std::map<int64_t, std::string>& APMMonitorDependencies::eventErrorCodeNames() {
  // Codes 24 to 27 have no entry, so display shows them as bare numbers.
  static const std::map<int64_t, std::string>* names = new std::map<int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidKVQAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlocked"},
      {12, "UserPropertyIsBlocked"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
      {20, "InvalidArrayParamName"},
      {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"},
      {23, "CustomParamsInArrayElement"},
      {28, "ItemScopedCustomParameterLimitReached"},
  };
  return *names;
}
