// APMEvent: an event as it travels through the engine: origin, internal name, timestamp and the
// previous timestamp of an event of that name (seconds since 1970; 0 when there is none), and a
// parameter dictionary of name to tagged value (APMValue, as platform objects).
//
// Every event that exists has a valid origin and name and sanitised parameters: construction
// refuses a bad origin or name (null) and sanitises the parameters, dropping bad ones and
// recording the first error in "_err", "_ev" and "_el". Flags travel as reserved parameters ("_o"
// origin, always present; "_c" conversion, "_r" realtime, "_dbg" debug).
//
// An event read back from the store in the form this engine writes keeps its parameters encoded
// until something needs them: the bundling road reads most stored events once and passes their
// stored parameters into the bundle as they are. Lookups of one parameter read the encoded entries;
// parameters() and every change decode them all first (once). A reader of many stored events makes
// them in a StoredBlock, which holds the events and their entries for all of them.
//
// No lock: an event is made on any thread and then owned by whoever holds it; the flag setters,
// applyParameters and addScreenParameters are used by the engine on its worker queue, where the
// event is not shared. Reads of a shared event from several threads are safe (the decoding of
// stored parameters happens once).
#ifndef MEASUREMENT_STORAGE_APMEVENT_H_
#define MEASUREMENT_STORAGE_APMEVENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/allocator.h"
#include "platform/foundation/object.h"

class APMPBEvent;
class APMValue;

enum APMEventMessageCode : int64_t {
  kAPMEventCodeProtoParameterWithoutName = 15000,
  kAPMEventCodeProtoOriginNotString = 15001,
  kAPMEventCodeProtoUnknownParameterType = 15002,
  kAPMEventCodePreviousTimestampAfterTimestamp = 16002,
  kAPMEventCodeInvalidScreenClass = 16003,
  kAPMEventCodeInvalidScreenName = 16004,
  kAPMEventCodeInvalidParameterValue = 16005,
  kAPMEventCodeRealtimeNotInt64 = 16006,
  kAPMEventCodeNestedParameters = 16007,
};

class APMEvent {
 public:
  // The designated initialiser. The origin must be a forwarded origin ("...+qtr") or an internal
  // origin (at most 32 letters, digits and underscores); a public event's name must pass the
  // public event-name rule, every name the internal one. Parameters may hold tagged values or
  // plain strings, numbers and arrays. A previous timestamp after the timestamp logs 16002.
  static std::shared_ptr<APMEvent> initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                  double timestamp, double previousTimestamp,
                                                  const platform::Dictionary& parameters);
  // The same with parameters the caller hands over: sanitising works on their entries in place
  // instead of building a new dictionary. Left as they were when the origin or name is refused
  // (null), taken otherwise.
  static std::shared_ptr<APMEvent> initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                  double timestamp, double previousTimestamp,
                                                  platform::Dictionary&& parameters);

  // An event read back from the store: the origin and name are checked as by initWithOrigin (a
  // stored row that fails them is refused the same way), but the parameters, sanitised when the
  // event was made, are taken as they are stored (tagged values), apart from the origin entry
  // and the value-and-currency rule, which apply as in initWithOrigin.
  static std::shared_ptr<APMEvent> initStoredWithOrigin(const std::string& origin, const std::string& name,
                                                        double timestamp, double previousTimestamp,
                                                        platform::Dictionary parameters);

  // The same for an event whose stored parameter entries are in the canonical form
  // (APMCheckCanonicalStoredEvent took them; "_o" included, `parameterCount` entries): they are
  // kept encoded and decoded when first needed.
  // `originAndNameChecked`: the caller has already had this origin and name accepted by
  // isValidStoredOriginAndName (a reader of many rows of few names checks each pair once).
  static std::shared_ptr<APMEvent> initStoredWithOrigin(const std::string& origin, const std::string& name,
                                                        double timestamp, double previousTimestamp,
                                                        std::string_view encodedParameters, size_t parameterCount,
                                                        bool hasConversionOrRealtime,
                                                        bool originAndNameChecked = false);
  // The origin and name checks of initStoredWithOrigin.
  static bool isValidStoredOriginAndName(const std::string& origin, const std::string& name);

  // Stored events read together (a run of raw events): the events and their stored parameter
  // entries live in storage that all of them share, made with a few allocations for the whole
  // run instead of several for each event. Each event keeps the whole storage alive; the events
  // are as initStoredWithOrigin makes them. Made and filled on one thread; the events it hands
  // out are then like any other.
  class StoredBlock {
   public:
    // `capacity`: the number of events expected (more may be added).
    explicit StoredBlock(size_t capacity);
    // initStoredWithOrigin of canonical entries, the event and a copy of the entries kept here.
    std::shared_ptr<APMEvent> add(const std::string& origin, const std::string& name, double timestamp,
                                  double previousTimestamp, std::string_view encodedParameters,
                                  size_t parameterCount, bool hasConversionOrRealtime,
                                  bool originAndNameChecked = false);

   private:
    struct Storage;
    std::shared_ptr<Storage> storage_;
  };

  // Copies go through the initialiser as non-public events (parameters sanitised again).
  std::shared_ptr<APMEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  std::shared_ptr<APMEvent> copyWithParameters(const platform::Dictionary& parameters) const;
  std::shared_ptr<APMEvent> copy() const;
  // What copy() gives, for an event that the initialiser has just made (not read from the store,
  // parameters as sanitising left them, changed since by nothing but addScreenParameters): the
  // fields are taken as they are, since sanitising them again as a non-public event keeps every
  // parameter, changes none and logs nothing. Events whose value is checked (shouldValidateParams)
  // and stored events go through copy().
  std::shared_ptr<APMEvent> copyOfFreshEvent() const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const platform::Dictionary& parameters() const {
    if (stored_ && !decoded_.load(std::memory_order_acquire)) decodeStoredParameters();
    return *parameters_;
  }
  // One parameter's tagged value (null when absent or not a tagged value), and whether it is
  // present, without decoding the others.
  std::shared_ptr<const APMValue> parameterValue(std::string_view key) const;
  bool hasParameter(std::string_view key) const;
  // The stored parameter entries when the event was read from canonical entries without "_c" or
  // "_r" and still has the parameters it was read with as far as the engine's in-place changes go
  // (none added or removed, no "_c" or "_r" set); null otherwise.
  const std::string_view* storedParametersIfUnchanged() const;

  // "_c" holds the integer 1.
  bool isConversion() const;
  // YES: when the value-and-currency rule passes, "_c" = 1 and an "_err" of 10 is removed. NO: a
  // present "_c" is removed and error 10 recorded.
  void setConversion(bool conversion);
  // "_r" holds the integer 1; an "_r" of another kind logs 16006 and counts as NO.
  bool isRealtime() const;
  void setRealtime(bool realtime);
  void setDebug(bool debug);
  // Conversion events and ad impressions ("ad_impression", "_ai") have their value checked.
  bool shouldValidateParams() const;

  // Default event parameters: sanitised, then the event's own parameters laid over them.
  void applyParameters(const platform::Dictionary& parameters, bool isPublic);
  // Adds "_si", "_sc" and "_sn" from a screen-parameter dictionary (tagged or plain values);
  // answers whether anything was added.
  bool addScreenParameters(const platform::Dictionary& screenParameters);

  // The "Event" message: timestamps in whole milliseconds (the previous one only when positive).
  std::shared_ptr<APMPBEvent> protoEvent() const;
  // From an "Event" message; null without a string "_o" parameter or when the initialiser
  // refuses the origin or name.
  static std::shared_ptr<APMEvent> initWithEventProto(const APMPBEvent& proto);

 private:
  APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
           platform::Dictionary parameters);
  APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
           std::shared_ptr<platform::Dictionary> parameters);
  // The event and its share count in one allocation (an event is made for every event logged and
  // again for the copy its listeners get).
  template <typename>
  friend struct platform::PrivateConstructionAllocator;
  static std::shared_ptr<APMEvent> make(std::string origin, std::string name, double timestamp,
                                        double previousTimestamp, platform::Dictionary parameters);
  static std::shared_ptr<APMEvent> make(std::string origin, std::string name, double timestamp,
                                        double previousTimestamp, std::shared_ptr<platform::Dictionary> parameters);
  // The part of initWithOrigin that follows the origin and name checks and the sanitising.
  static std::shared_ptr<APMEvent> madeWithSanitized(const std::string& origin, const std::string& name,
                                                     double timestamp, double previousTimestamp,
                                                     platform::Dictionary sanitized);
  // Fills parameters_ from the stored entries (once).
  void decodeStoredParameters() const;
  // The part of initStoredWithOrigin of canonical entries that follows the origin and name checks,
  // for an event whose entries are already in place.
  static void finishStoredEvent(APMEvent& event, size_t parameterCount, bool hasConversionOrRealtime);
  // The parameters for a change: decoded first, and made this event's own when a copy shares them.
  platform::Dictionary& mutableParameters();

  const std::string origin_;
  const std::string name_;
  const double timestamp_;
  const double previousTimestamp_;
  // Never null, except with stored_ set: then null until decoded_ (see parameters()), since most
  // stored events are never decoded. A copy of a fresh event shares them until one of the two
  // changes its own (copy on write): most events are never changed after the copy that their
  // listeners get.
  mutable std::shared_ptr<platform::Dictionary> parameters_;
  mutable std::atomic<bool> parametersShared_{false};
  // The stored parameter entries, kept encoded (see above), and their number. They are in
  // ownedEntries_, or in the StoredBlock storage that holds this event.
  bool stored_ = false;
  std::string_view storedEntries_;
  std::string ownedEntries_;
  size_t storedCount_ = 0;
  // Pass-through is off: the stored entries hold "_c" or "_r", or the read-back check changed the
  // parameters.
  bool noPassThrough_ = false;
  mutable std::once_flag decodeOnce_;
  mutable std::atomic<bool> decoded_{false};
};

#endif  // MEASUREMENT_STORAGE_APMEVENT_H_
