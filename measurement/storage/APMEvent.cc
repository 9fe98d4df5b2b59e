/*
 * Makes, checks, copies and converts measurement events. Fresh events come through initWithOrigin,
 * which sanitises the parameters. Stored events come either from a dictionary or from encoded
 * entries (initStoredWithOrigin, StoredBlock::add); the encoded ones keep their bytes and are
 * decoded into a dictionary once, on demand. Readers test decoded_ to choose between looking up
 * the encoded entries and the dictionary. Writers go through mutableParameters, which also
 * un-shares parameters handed out by copyOfFreshEvent. Thread-local caches keep the last accepted
 * origin and name pair and the last tagged origin, and protoEvent and initWithEventProto map
 * events to and from the wire message.
 */
#include "measurement/storage/APMEvent.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "nano/NANOAccessors.h"
#include "measurement/storage/APMDataTypeValidator.h"
#include "measurement/base/APMEventErrorCode.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMEventWire.h"
#include "measurement/base/APMNameTables.h"
#include "measurement/storage/APMValue.h"
#include "platform/foundation/clock.h"

namespace {

// Declared ahead so the cache wrapper below can call it.
bool checkOriginAndName(const std::string& origin, bool isPublic, const std::string& name);

// Only a tagged int64 of exactly 1 counts; a double 1.0 or the string "1" does not.
bool holdsIntegerOne(const std::shared_ptr<const APMValue>& value) {
  return value && value->isInt64() && value->int64Value() == 1;
}

// The origin and name checks that every initialiser shares. They follow fixed rules and log only
// a refusal, so the last pair this thread had accepted is accepted again without them (a pair
// accepted as public passes the internal checks too).
bool isValidOriginAndName(const std::string& origin, bool isPublic, const std::string& name) {
  thread_local bool hasAccepted = false;
  thread_local bool acceptedAsPublic = false;
  thread_local std::string acceptedOrigin;
  thread_local std::string acceptedName;
  // One cached pair per thread. A pair accepted as internal is checked again when asked for as
  // public, because the public check is stricter. For example, ("app", public, "foo") then ("app",
  // internal, "foo") hits the cache, but the reverse order does not.
  if (hasAccepted && (acceptedAsPublic || !isPublic) && acceptedName == name && acceptedOrigin == origin) return true;
  // Refusals are not cached, so an invalid pair is checked, and logged, every time.
  if (!checkOriginAndName(origin, isPublic, name)) return false;
  hasAccepted = true;
  acceptedAsPublic = isPublic;
  acceptedOrigin = origin;
  acceptedName = name;
  return true;
}

bool checkOriginAndName(const std::string& origin, bool isPublic, const std::string& name) {
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) {
    // Only a missing-forwarded-suffix failure falls back to the internal-origin rule; any other
    // failure refuses the origin.
    if (failure != kAPMDataTypeValidatorFailureCodeMissingForwardedSuffix) return false;
    if (!APMDataTypeValidator::isValidInternalEventOrigin(origin, nullptr)) return false;
  }
  // A public name has to pass both the public and the internal name checks.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(name, nullptr)) return false;
  return APMDataTypeValidator::isValidInternalEventName(name, nullptr);
}

// The timestamp log that every initialiser shares.
void checkPreviousTimestamp(double timestamp, double previousTimestamp) {
  // This only logs: the event is still made.
  if (previousTimestamp > timestamp) {
    APMLog(5, kAPMEventCodePreviousTimestampAfterTimestamp, "Event created with previous timestamp after current timestamp");
  }
}

bool acceptsOriginAndName(const std::string& origin, bool isPublic, const std::string& name, double timestamp,
                          double previousTimestamp) {
  // Used by the dictionary initialisers. The encoded-entry paths call the two halves separately,
  // so that a check already made by the caller can be skipped.
  if (!isValidOriginAndName(origin, isPublic, name)) return false;
  checkPreviousTimestamp(timestamp, previousTimestamp);
  return true;
}

// The tagged origin every event carries in "_o": tagged values never change, so events of one
// origin (nearly all of a thread's events) share one.
platform::Object taggedOrigin(const std::string& origin) {
  thread_local std::string lastOrigin;
  thread_local platform::Object lastValue;
  // lastValue starts out null, so the first call builds a value even when the origin is empty and
  // therefore equals the empty lastOrigin.
  if (lastValue.isNull() || lastOrigin != origin) {
    lastValue = APMValue::initWithString(origin)->object();
    lastOrigin = origin;
  }
  return lastValue;
}

// Fills the value field of a parameter message from a scalar tagged value.
void setScalar(const std::shared_ptr<APMPBEventParam>& param, const APMValue& value) {
  switch (value.valueType()) {
    case kAPMValueTypeDouble: NANOSetDouble(param, APMPBEventParam::kDoubleValue, value.doubleValue()); break;
    case kAPMValueTypeInt64: NANOSetInt64(param, APMPBEventParam::kIntValue, value.int64Value()); break;
    case kAPMValueTypeString: NANOSetString(param, APMPBEventParam::kStringValue, *value.stringPointer()); break;
    // An array leaves the value field unset; protoEvent writes arrays through the nested parameter
    // list instead.
    case kAPMValueTypeArray: break;
  }
}

// The scalar value of a parameter message: string, else integer, else double; null when it has
// none of them.
std::shared_ptr<const APMValue> scalarFromProto(const APMPBEventParam& param) {
  // When more than one field is set, the string wins, then the integer.
  if (auto text = NANOGetString(param, APMPBEventParam::kStringValue)) return APMValue::initWithString(*text);
  if (NANOHasField(param, APMPBEventParam::kIntValue)) {
    return APMValue::initWithInt64(NANOGetInt64(param, APMPBEventParam::kIntValue));
  }
  if (NANOHasField(param, APMPBEventParam::kDoubleValue)) {
    return APMValue::initWithDouble(NANOGetDouble(param, APMPBEventParam::kDoubleValue));
  }
  // A null result makes initWithEventProto treat the parameter as an items array.
  return nullptr;
}

}  // namespace

APMEvent::APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
                   platform::Dictionary parameters)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      timestamp_(timestamp),
      previousTimestamp_(previousTimestamp),
      parameters_(std::make_shared<platform::Dictionary>(std::move(parameters))) {}

// Adopts the pointer as given; the stored-entry paths pass null and leave parameters_ unset until
// decoding.
APMEvent::APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
                   std::shared_ptr<platform::Dictionary> parameters)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      timestamp_(timestamp),
      previousTimestamp_(previousTimestamp),
      parameters_(std::move(parameters)) {}

std::shared_ptr<APMEvent> APMEvent::make(std::string origin, std::string name, double timestamp,
                                         double previousTimestamp, platform::Dictionary parameters) {
  return std::allocate_shared<APMEvent>(platform::PrivateConstructionAllocator<APMEvent>(), std::move(origin), std::move(name), timestamp,
                                        previousTimestamp, std::move(parameters));
}

std::shared_ptr<APMEvent> APMEvent::make(std::string origin, std::string name, double timestamp,
                                         double previousTimestamp, std::shared_ptr<platform::Dictionary> parameters) {
  return std::allocate_shared<APMEvent>(platform::PrivateConstructionAllocator<APMEvent>(), std::move(origin), std::move(name), timestamp,
                                        previousTimestamp, std::move(parameters));
}

platform::Dictionary& APMEvent::mutableParameters() {
  // Called first so that a stored event's parameters_ is in place before it is used below.
  parameters();
  // Parameters shared with a copy are never changed in place, whether or not the copy still
  // holds them: the first change works on a copy of them, which is this event's alone.
  if (parametersShared_.exchange(false, std::memory_order_relaxed)) {
    // exchange clears the flag, so only the first change copies; later calls work in place on this
    // event's own copy.
    parameters_ = std::make_shared<platform::Dictionary>(*parameters_);
  }
  return *parameters_;
}

std::shared_ptr<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                   double timestamp, double previousTimestamp,
                                                   const platform::Dictionary& parameters) {
  // A refused origin or name gives null before any sanitising.
  if (!acceptsOriginAndName(origin, isPublic, name, timestamp, previousTimestamp)) return nullptr;
  return madeWithSanitized(
      origin, name, timestamp, previousTimestamp,
      APMSanitizeEventParameters(&parameters, name, isPublic, /*isItem=*/false).value_or(platform::Dictionary()));
}

std::shared_ptr<APMEvent> APMEvent::initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                   double timestamp, double previousTimestamp,
                                                   platform::Dictionary&& parameters) {
  if (!acceptsOriginAndName(origin, isPublic, name, timestamp, previousTimestamp)) return nullptr;
  return madeWithSanitized(origin, name, timestamp, previousTimestamp,
                           APMSanitizeEventParameters(std::move(parameters), name, isPublic, /*isItem=*/false)
                               .value_or(platform::Dictionary()));
}

std::shared_ptr<APMEvent> APMEvent::madeWithSanitized(const std::string& origin, const std::string& name,
                                                      double timestamp, double previousTimestamp,
                                                      platform::Dictionary sanitized) {
  // Set after sanitising, so any "_o" the caller passed is always replaced.
  sanitized[kAPMParameterOrigin] = taggedOrigin(origin);
  std::shared_ptr<APMEvent> event = make(origin, name, timestamp, previousTimestamp, std::move(sanitized));
  // When the value and currency check fails, only the conversion flag is dropped; the event is
  // still returned.
  if (event->shouldValidateParams() && !APMCheckValueAndCurrency(*event->parameters_)) {
    event->parameters_->erase(kAPMParameterConversion);
  }
  return event;
}

std::shared_ptr<APMEvent> APMEvent::initStoredWithOrigin(const std::string& origin, const std::string& name,
                                                         double timestamp, double previousTimestamp,
                                                         platform::Dictionary parameters) {
  // Checked as internal and not sanitised: stored parameters are taken as they are.
  if (!acceptsOriginAndName(origin, false, name, timestamp, previousTimestamp)) return nullptr;
  parameters[kAPMParameterOrigin] = taggedOrigin(origin);
  std::shared_ptr<APMEvent> event = make(origin, name, timestamp, previousTimestamp, std::move(parameters));
  if (event->shouldValidateParams() && !APMCheckValueAndCurrency(*event->parameters_)) {
    event->parameters_->erase(kAPMParameterConversion);
  }
  return event;
}

std::shared_ptr<APMEvent> APMEvent::initStoredWithOrigin(const std::string& origin, const std::string& name,
                                                         double timestamp, double previousTimestamp,
                                                         std::string_view encodedParameters, size_t parameterCount,
                                                         bool hasConversionOrRealtime, bool originAndNameChecked) {
  // The name check is skipped when the caller has already done it (see
  // isValidStoredOriginAndName); the timestamp log still runs.
  if (!originAndNameChecked && !isValidOriginAndName(origin, false, name)) return nullptr;
  checkPreviousTimestamp(timestamp, previousTimestamp);
  std::shared_ptr<APMEvent> event =
      make(origin, name, timestamp, previousTimestamp, std::shared_ptr<platform::Dictionary>());
  // The event owns the bytes, and storedEntries_ views them; the view holds as long as
  // ownedEntries_ is not reassigned.
  event->ownedEntries_.assign(encodedParameters);
  event->storedEntries_ = event->ownedEntries_;
  finishStoredEvent(*event, parameterCount, hasConversionOrRealtime);
  return event;
}

void APMEvent::finishStoredEvent(APMEvent& event, size_t parameterCount, bool hasConversionOrRealtime) {
  event.stored_ = true;
  event.storedCount_ = parameterCount;
  // The caller reports whether the entries hold "_c" or "_r"; while this flag is false,
  // isConversion and isRealtime answer false without reading the entries.
  event.noPassThrough_ = hasConversionOrRealtime;
  // The entries hold "_o" (the origin, as the dictionary form adds it). The value-and-currency rule
  // needs the whole dictionary: only the events it applies to are decoded now.
  if (event.shouldValidateParams()) {
    platform::Dictionary& parameters = event.mutableParameters();
    if (!APMCheckValueAndCurrency(parameters)) {
      parameters.erase(kAPMParameterConversion);
      // After the erase the stored bytes no longer match the parameters, so they may not be passed
      // through.
      event.noPassThrough_ = true;
    }
  }
}

// The events of a block in slabs of raw memory, each event made in place and never moved, and
// their entries in chunks of bytes; both grow by doubling, so a run of n events costs about
// 2 log2(n) allocations.
struct APMEvent::StoredBlock::Storage {
  struct Slab {
    APMEvent* events = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };
  // First slab size cap, in events; the first chunk of entry bytes is 8192 bytes.
  static constexpr size_t kFirstSlab = 32;
  static constexpr size_t kFirstChunk = 8192;

  explicit Storage(size_t expected) : expected(expected) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    for (Slab& slab : slabs) {
      // Destroys only the constructed events, last first; the raw memory is then freed by the
      // operator matching operator new.
      for (size_t i = slab.used; i > 0; --i) slab.events[i - 1].~APMEvent();
      ::operator delete(static_cast<void*>(slab.events));
    }
  }

  // Room for one more event; the caller constructs it there and then counts it (used).
  Slab& slabWithRoom() {
    if (slabs.empty() || slabs.back().used == slabs.back().capacity) {
      // The first slab holds min(32, max(expected, 1)) events: expected 0 gives 1, 10 gives 10,
      // 100 gives 32. Each later slab doubles the last, but is at least 32: after 10 comes 32,
      // then 64.
      const size_t capacity = slabs.empty() ? std::min(kFirstSlab, std::max<size_t>(expected, 1))
                                            : std::max(slabs.back().capacity * 2, kFirstSlab);
      static_assert(alignof(APMEvent) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "events fit the allocator's alignment");
      Slab slab;
      // Raw memory, with no events constructed in it; add constructs each one in place.
      slab.events = static_cast<APMEvent*>(::operator new(capacity * sizeof(APMEvent)));
      slab.capacity = capacity;
      slabs.push_back(slab);
    }
    return slabs.back();
  }

  // A copy of `bytes` that lives as long as the storage.
  std::string_view keep(std::string_view bytes) {
    // Empty bytes give an empty view without touching the chunks.
    if (bytes.empty()) return {};
    if (bytes.size() > chunkLeft) {
      // A new chunk is at least as big as the bytes and otherwise double the last chunk. Whatever
      // was left in the old chunk is abandoned: with 100 bytes left in an 8192-byte chunk, a
      // 300-byte entry opens a 16384-byte chunk.
      const size_t size = std::max(bytes.size(), chunks.empty() ? kFirstChunk : lastChunkSize * 2);
      // Left uninitialised; the memcpy below fills exactly the bytes handed out.
      chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
      lastChunkSize = size;
      chunkAt = chunks.back().get();
      chunkLeft = size;
    }
    std::memcpy(chunkAt, bytes.data(), bytes.size());
    const std::string_view kept(chunkAt, bytes.size());
    chunkAt += bytes.size();
    chunkLeft -= bytes.size();
    return kept;
  }

  // Only a sizing hint for the first slab, not a limit.
  const size_t expected;
  std::vector<Slab> slabs;
  std::vector<std::unique_ptr<char[]>> chunks;
  char* chunkAt = nullptr;
  size_t chunkLeft = 0;
  size_t lastChunkSize = 0;
};

// The storage is held through a shared pointer so that every event returned can share its
// ownership.
APMEvent::StoredBlock::StoredBlock(size_t capacity) : storage_(std::make_shared<Storage>(capacity)) {}

std::shared_ptr<APMEvent> APMEvent::StoredBlock::add(const std::string& origin, const std::string& name,
                                                     double timestamp, double previousTimestamp,
                                                     std::string_view encodedParameters, size_t parameterCount,
                                                     bool hasConversionOrRealtime, bool originAndNameChecked) {
  if (!originAndNameChecked && !isValidOriginAndName(origin, false, name)) return nullptr;
  checkPreviousTimestamp(timestamp, previousTimestamp);
  Storage::Slab& slab = storage_->slabWithRoom();
  // used is counted only after the constructor returns, so the storage destructor never destroys a
  // slot that failed to construct.
  APMEvent* event = ::new (static_cast<void*>(slab.events + slab.used))
      APMEvent(origin, name, timestamp, previousTimestamp, std::shared_ptr<platform::Dictionary>());
  ++slab.used;
  // The entries are copied into the block's chunks, so the caller's buffer may go away after this
  // call.
  event->storedEntries_ = storage_->keep(encodedParameters);
  finishStoredEvent(*event, parameterCount, hasConversionOrRealtime);
  // Shares the storage's ownership and points at the event.
  return std::shared_ptr<APMEvent>(storage_, event);
}

bool APMEvent::isValidStoredOriginAndName(const std::string& origin, const std::string& name) {
  // Lets a caller check a pair once, on this thread's cache, and then pass originAndNameChecked
  // for the rest of the run.
  return isValidOriginAndName(origin, false, name);
}

void APMEvent::decodeStoredParameters() const {
  // call_once makes concurrent readers decode only once. The release store pairs with the acquire
  // loads in the readers, so a reader that sees decoded_ as true also sees parameters_.
  std::call_once(decodeOnce_, [this] {
    parameters_ = std::make_shared<platform::Dictionary>(APMDecodeCanonicalParams(storedEntries_));
    decoded_.store(true, std::memory_order_release);
  });
}

std::shared_ptr<const APMValue> APMEvent::parameterValue(std::string_view key) const {
  // Before decoding, reads go to the encoded entries; afterwards to the dictionary, so changes
  // made after decoding are visible.
  if (stored_ && !decoded_.load(std::memory_order_acquire)) return APMCanonicalParamValue(storedEntries_, key);
  return APMParameterValue(*parameters_, key);
}

bool APMEvent::hasParameter(std::string_view key) const {
  if (stored_ && !decoded_.load(std::memory_order_acquire)) return APMCanonicalParamsHave(storedEntries_, key);
  return parameters_->find(std::string(key)) != parameters_->end();
}

const std::string_view* APMEvent::storedParametersIfUnchanged() const {
  // Null tells the caller to encode the parameters afresh.
  if (!stored_ || noPassThrough_) return nullptr;
  if (!decoded_.load(std::memory_order_acquire)) return &storedEntries_;
  // The engine changes a read event only through its flag setters, which add or remove "_c" and
  // "_r" (and "_err" beside "_c").
  if (parameters_->size() != storedCount_ || parameters_->count(kAPMParameterConversion) ||
      parameters_->count(kAPMParameterRealtime)) {
    return nullptr;
  }
  return &storedEntries_;
}

std::shared_ptr<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // Every copy goes through initWithOrigin as internal, so it is sanitised again and gets a fresh
  // "_o" and the value check.
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters());
}

std::shared_ptr<APMEvent> APMEvent::copyWithParameters(const platform::Dictionary& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::shared_ptr<APMEvent> APMEvent::copy() const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters());
}

std::shared_ptr<APMEvent> APMEvent::copyOfFreshEvent() const {
  // Only fresh events that need no validation and whose timestamps are in order share their
  // parameters; every other event is copied in full.
  if (stored_ || shouldValidateParams() || previousTimestamp_ > timestamp_) return copy();
  // Sharing the parameters: each of the two copies them before its first change.
  std::shared_ptr<APMEvent> copy = make(origin_, name_, timestamp_, previousTimestamp_, parameters_);
  // Both sides are flagged, so whichever of the two changes first makes its own copy.
  parametersShared_.store(true, std::memory_order_relaxed);
  copy->parametersShared_.store(true, std::memory_order_relaxed);
  return copy;
}

bool APMEvent::isConversion() const {
  // Stored entries without "_c" or "_r" (pass-through on) need no look-up.
  if (stored_ && !noPassThrough_ && !decoded_.load(std::memory_order_acquire)) return false;
  return holdsIntegerOne(parameterValue(kAPMParameterConversion));
}

void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    platform::Dictionary& parameters = mutableParameters();
    // Conversion is not set when the value and currency check fails; by this point the parameters
    // are already this event's own.
    if (!APMCheckValueAndCurrency(parameters)) return;
    parameters[kAPMParameterConversion] = APMValue::initWithInt64(1)->object();
    auto error = APMParameterValue(parameters, kAPMParameterError);
    // Only the conversion-limit error code is cleared; any other error code is kept.
    if (error && error->isInt64() && error->int64Value() == kAPMEventErrorCodeConversionEventLimitReached) {
      parameters.erase(kAPMParameterError);
    }
    return;
  }
  // hasParameter keeps an event without "_c" from being decoded or copied just to clear it.
  if (!hasParameter(kAPMParameterConversion)) return;
  platform::Dictionary& parameters = mutableParameters();
  parameters.erase(kAPMParameterConversion);
  // Clearing the flag records that the conversion limit was reached.
  APMSetErrorCode(parameters, kAPMEventErrorCodeConversionEventLimitReached);
}

bool APMEvent::isRealtime() const {
  std::shared_ptr<const APMValue> value;
  if (stored_ && !decoded_.load(std::memory_order_acquire)) {
    if (!noPassThrough_) return false;
    // Stored entries hold tagged values only: null is absent.
    value = APMCanonicalParamValue(storedEntries_, kAPMParameterRealtime);
    // Stored entries hold only tagged values, so null here means the parameter is absent.
    if (!value) return false;
  } else {
    auto it = parameters_->find(kAPMParameterRealtime);
    if (it == parameters_->end()) return false;
    value = APMValue::fromObject(it->second);
  }
  // A present value that is not int64, such as the string "1", is logged and treated as false.
  if (!value || !value->isInt64()) {
    APMLog(2, kAPMEventCodeRealtimeNotInt64, "Realtime parameter must be an int64. Event name", platform::Object(name_));
    return false;
  }
  return value->int64Value() == 1;
}

void APMEvent::setRealtime(bool realtime) {
  if (realtime) {
    mutableParameters()[kAPMParameterRealtime] = APMValue::initWithInt64(1)->object();
  } else if (hasParameter(kAPMParameterRealtime)) {
    mutableParameters().erase(kAPMParameterRealtime);
  }
}

void APMEvent::setDebug(bool debug) {
  if (debug) {
    mutableParameters()[kAPMParameterDebug] = APMValue::initWithInt64(1)->object();
  } else if (hasParameter(kAPMParameterDebug)) {
    mutableParameters().erase(kAPMParameterDebug);
  }
}

bool APMEvent::shouldValidateParams() const {
  // For an undecoded stored event, isConversion can answer from the caller's flag alone, so this
  // call may skip reading the entries.
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

void APMEvent::applyParameters(const platform::Dictionary& parameters, bool isPublic) {
  if (parameters.empty()) return;
  std::optional<platform::Dictionary> defaults = APMSanitizeParameters(&parameters, isPublic);
  // Nothing changes when the sanitiser returns no parameters or an empty set.
  if (!defaults || defaults->empty()) return;
  // The event's own value wins on a name clash. The result replaces the parameters (a copy that
  // shared them keeps what it had).
  for (const auto& [key, value] : this->parameters()) (*defaults)[key] = value;
  parameters_ = std::make_shared<platform::Dictionary>(std::move(*defaults));
  // The merged dictionary is new and belongs to this event alone, so the sharing flag is cleared.
  parametersShared_.store(false, std::memory_order_relaxed);
}

bool APMEvent::addScreenParameters(const platform::Dictionary& screenParameters) {
  const platform::Dictionary& current = parameters();
  // Refused when the input is empty or when the event already has any screen key.
  if (screenParameters.empty() || current.count(kAPMParameterScreenName) ||
      current.count(kAPMParameterScreenClass) || current.count(kAPMParameterScreenID)) {
    return false;
  }
  auto screenID = screenParameters.find(kAPMParameterScreenID);
  if (screenID == screenParameters.end()) return false;

  // A screen class or name: a plain or tagged string that passes the screen-value rule.
  auto checkText = [&](const char* key, int64_t code, const char* message) {
    auto it = screenParameters.find(key);
    if (it == screenParameters.end()) return true;
    std::optional<platform::Object> text;
    if (it->second.isString()) {
      text = it->second;
    } else if (auto value = APMValue::fromObject(it->second); value && value->isString()) {
      text = platform::Object(*value->stringPointer());
    }
    if (!text) return false;
    if (!APMDataTypeValidator::isValidScreenParameterValue(&*text, nullptr)) {
      APMLog(3, code, message, *text);
      return false;
    }
    return true;
  };
  if (!checkText(kAPMParameterScreenClass, kAPMEventCodeInvalidScreenClass, "Received invalid screen class")) {
    return false;
  }
  auto taggedID = APMValue::fromObject(screenID->second);
  // A tagged ID must hold an int64; a plain ID only needs to be a number.
  if (!(taggedID ? taggedID->isInt64() : screenID->second.isNumber())) return false;
  if (!checkText(kAPMParameterScreenName, kAPMEventCodeInvalidScreenName, "Received invalid screen name")) {
    return false;
  }

  auto idValue = APMValue::valueFromObject(screenID->second);
  // Every false return comes before the event's parameters are touched, so a refusal leaves the
  // event unchanged.
  if (!idValue) return false;
  platform::Dictionary& parameters = mutableParameters();
  parameters[kAPMParameterScreenID] = idValue->object();
  for (const char* key : {kAPMParameterScreenClass, kAPMParameterScreenName}) {
    auto it = screenParameters.find(key);
    if (it == screenParameters.end()) continue;
    // A class or name that does not convert is skipped silently, after the ID has already been
    // written.
    if (auto value = APMValue::valueFromObject(it->second)) parameters[key] = value->object();
  }
  return true;
}

std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto event = std::make_shared<APMPBEvent>();
  NANOSetString(event, APMPBEvent::kName, name_);
  // A previous timestamp of zero, or one not above DBL_EPSILON, is left out of the message.
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(event, APMPBEvent::kPreviousTimestamp, platform::millisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(event, APMPBEvent::kTimestamp, platform::millisecondsFromSeconds(timestamp_));

  std::vector<std::shared_ptr<APMPBEventParam>> params;
  for (const auto& [key, object] : parameters()) {
    auto value = APMValue::fromObject(object);
    // Untagged values cannot be encoded, so they are logged and dropped; the other parameters are
    // still sent.
    if (!value) {
      APMLog(2, kAPMEventCodeInvalidParameterValue, "Invalid event param value. Event name, param name",
          platform::Object(name_), platform::Object(key));
      continue;
    }
    auto param = std::make_shared<APMPBEventParam>();
    NANOSetString(param, APMPBEventParam::kName, key);
    if (!value->isArray()) {
      setScalar(param, *value);
      params.push_back(std::move(param));
      continue;
    }
    std::vector<std::shared_ptr<APMPBEventParam>> items;
    for (const platform::Object& item : *value->arrayPointer()) {
      const platform::Dictionary* itemParameters = item.asDictionary();
      // Items that are not dictionaries are logged and dropped; the rest of the array is kept.
      if (itemParameters == nullptr) {
        APMLog(2, kAPMEventCodeInvalidParameterValue, "Invalid event param value. Event name, param name",
            platform::Object(name_), platform::Object(key));
        continue;
      }
      std::vector<std::shared_ptr<APMPBEventParam>> itemParams;
      for (const auto& [itemKey, itemObject] : *itemParameters) {
        auto itemValue = APMValue::fromObject(itemObject);
        if (!itemValue) {
          APMLog(2, kAPMEventCodeInvalidParameterValue, "Invalid event param value. Event name, param name",
              platform::Object(name_), platform::Object(itemKey));
          continue;
        }
        // Only one level of nesting is encoded: arrays inside items are logged and dropped.
        if (itemValue->isArray()) {
          APMLog(2, kAPMEventCodeNestedParameters, "Nested params cannot have more than 1 level. Event name, param name",
              platform::Object(name_), platform::Object(itemKey));
          continue;
        }
        auto itemParam = std::make_shared<APMPBEventParam>();
        NANOSetString(itemParam, APMPBEventParam::kName, itemKey);
        setScalar(itemParam, *itemValue);
        itemParams.push_back(std::move(itemParam));
      }
      // Item messages carry no name, only their own list of named parameters.
      auto itemMessage = std::make_shared<APMPBEventParam>();
      NANOSetArray(itemMessage, APMPBEventParam::kParamValue, itemParams);
      items.push_back(std::move(itemMessage));
    }
    NANOSetArray(param, APMPBEventParam::kParamValue, items);
    params.push_back(std::move(param));
  }
  NANOSetArray(event, APMPBEvent::kParams, params);
  return event;
}

std::shared_ptr<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  // A missing name becomes empty and is then refused by the name checks in initWithOrigin.
  const std::string name = NANOGetString(proto, APMPBEvent::kName).value_or("");
  // Milliseconds back to seconds: 1500 becomes 1.5.
  const double timestamp = static_cast<double>(NANOGetInt64(proto, APMPBEvent::kTimestamp)) / 1000.0;
  const double previousTimestamp = static_cast<double>(NANOGetInt64(proto, APMPBEvent::kPreviousTimestamp)) / 1000.0;
  std::string origin;
  platform::Dictionary parameters;
  for (const auto& param : NANOGetArray<std::shared_ptr<APMPBEventParam>>(proto, APMPBEvent::kParams)) {
    std::optional<std::string> paramName = NANOGetString(param, APMPBEventParam::kName);
    if (!paramName) {
      APMLog(2, kAPMEventCodeProtoParameterWithoutName, "Ignoring parameter. Parameter name is nil. Event name",
          platform::Object(name));
      continue;
    }
    // "_o" is taken out as the origin and not kept as a parameter; initWithOrigin adds it back.
    if (*paramName == kAPMParameterOrigin) {
      std::optional<std::string> text = NANOGetString(param, APMPBEventParam::kStringValue);
      if (!text) {
        APMLog(2, kAPMEventCodeProtoOriginNotString,
            "Cannot create an event from event proto. Origin parameter is not a string. Event name",
            platform::Object(name));
        // A non-string origin fails the whole conversion.
        return nullptr;
      }
      origin = *text;
      continue;
    }
    if (auto value = scalarFromProto(*param)) {
      parameters.emplace(*paramName, value->object());
      continue;
    }
    // An items array: each nameless item lists its own named scalar parameters. Read back as a
    // tagged array, so the items written by protoEvent survive storage.
    auto items = NANOGetArray<std::shared_ptr<APMPBEventParam>>(param, APMPBEventParam::kParamValue);
    // A parameter with neither a scalar nor any items is logged and dropped.
    if (items.empty()) {
      APMLog(5, kAPMEventCodeProtoUnknownParameterType,
          "Unknown event parameter type from converting an event proto into APMEvent instance. Event param name",
          platform::Object(*paramName));
      continue;
    }
    platform::Array array;
    for (const auto& item : items) {
      platform::Dictionary itemParameters;
      for (const auto& itemParam : NANOGetArray<std::shared_ptr<APMPBEventParam>>(item, APMPBEventParam::kParamValue)) {
        std::optional<std::string> itemName = NANOGetString(itemParam, APMPBEventParam::kName);
        // An item parameter without a name is dropped; the log then shows the enclosing
        // parameter's name.
        auto itemValue = itemName ? scalarFromProto(*itemParam) : nullptr;
        if (!itemValue) {
          APMLog(5, kAPMEventCodeProtoUnknownParameterType,
              "Unknown event parameter type from converting an event proto into APMEvent instance. Event param name",
              platform::Object(itemName.value_or(*paramName)));
          continue;
        }
        itemParameters.emplace(*itemName, itemValue->object());
      }
      array.push_back(platform::Object(std::move(itemParameters)));
    }
    parameters.emplace(*paramName, APMValue::initWithArray(std::move(array))->object());
  }
  // Validated and sanitised again as internal; a message without "_o" leaves the origin empty, and
  // it must still pass the origin checks.
  return initWithOrigin(origin, false, name, timestamp, previousTimestamp, parameters);
}
