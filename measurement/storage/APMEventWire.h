// The wire form of events, read and written without building message objects, for the bundling
// road, which handles every stored event once.
//
// Reading: APMReadCanonicalStoredEvent takes the stored bytes of a raw event (the "Event" message
// without its name) and answers its origin, parameters and previous timestamp only when the
// bytes are exactly what encoding those parameters again would give: parameters in strictly
// ascending name order, each with its name and exactly one value (a string, an integer, a double,
// or a non-empty list of items, each a non-empty, name-ordered list of named scalars), every
// string well-formed UTF-8 and within the decoder's length limit, every varint minimal, the
// "_o" parameter a string, then the timestamp and the previous timestamp, and nothing else. For
// such bytes the parameters are those the message decoder and APMEventParametersFromProtoParams
// would give, and the run of encoded parameters can go into a bundle as it is. Any other bytes
// (an older or damaged form) answer false: the caller decodes them the general way.
//
// Writing: an encoded parameter list is a run of "params" entries (field 1 of "Event"); an
// encoded bundle event is the entries, then the name, the timestamp and the previous timestamp,
// in the order the message encoder writes them.
#ifndef MEASUREMENT_STORAGE_APMEVENTWIRE_H_
#define MEASUREMENT_STORAGE_APMEVENTWIRE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/object.h"

class APMValue;

struct APMStoredEventFields {
  std::string origin;
  // Every parameter but "_o", as APMValue objects (left empty by APMCheckCanonicalStoredEvent).
  platform::Dictionary parameters;
  // The number of parameter entries, "_o" included.
  size_t parameterCount = 0;
  // Milliseconds; 0 when absent.
  int64_t previousTimestampMs = 0;
  // The parameter entries as stored ("_o" included), a view into the bytes read.
  std::string_view encodedParams;
  // Whether a "_c" or "_r" parameter is among them.
  bool hasConversionOrRealtime = false;
};

// True, with `fields` filled, when `bytes` are in the canonical stored form (see above).
bool APMReadCanonicalStoredEvent(std::string_view bytes, APMStoredEventFields* fields);
// The same check without building the parameters: every field but `parameters` is filled. The
// entries can be decoded later, when something needs them, by the two functions below.
bool APMCheckCanonicalStoredEvent(std::string_view bytes, APMStoredEventFields* fields);

// The parameters of canonical parameter entries (an `encodedParams` that one of the readers above
// took, and so validated: their text is not validated again), "_o" included, as APMValue objects: what APMReadCanonicalStoredEvent gives.
platform::Dictionary APMDecodeCanonicalParams(std::string_view encodedParams);
// The value of the entry with this name in canonical parameter entries; null when there is none.
std::shared_ptr<const APMValue> APMCanonicalParamValue(std::string_view encodedParams, std::string_view name);
// Whether canonical parameter entries hold one with this name (nothing logged).
bool APMCanonicalParamsHave(std::string_view encodedParams, std::string_view name);

// Appends one "params" entry holding an integer parameter.
void APMAppendEncodedIntParam(std::string* encodedParams, std::string_view name, int64_t value);

// Whether an entry of the encoded parameter list has this name; logs 23156 when it has, as the
// message form of the check does.
bool APMEncodedParamsHaveParameter(std::string_view encodedParams, std::string_view name);

// The int_value of the first entry with this name (0 when it has none); none without such an
// entry.
std::optional<int64_t> APMEncodedParamsInt64(std::string_view encodedParams, std::string_view name);

// The size of one "events" entry (field 2 of the bundle) of these parts, and the entry appended to
// `bytes`: the parameter entries (`params`, then `moreParams`), the name, the timestamp and, when
// positive, the previous timestamp.
size_t APMEncodedBundleEventSize(std::string_view params, std::string_view moreParams, std::string_view name,
                                 int64_t timestampMs, int64_t previousTimestampMs);
void APMAppendEncodedBundleEvent(platform::Data* bytes, std::string_view params, std::string_view moreParams,
                                 std::string_view name, int64_t timestampMs, int64_t previousTimestampMs);

// The stored form of an event (the "Event" message without its name: the parameter entries in
// name order, the timestamp, and the previous timestamp when given), written straight from its
// parameters when every one is a scalar tagged value (a string, an integer or a double); the bytes
// are those the message encoder writes. False, with nothing appended, for any other parameter (an
// items array, an untagged value): the caller builds the message.
bool APMEncodeStoredEvent(const platform::Dictionary& parameters, int64_t timestampMs,
                          std::optional<int64_t> previousTimestampMs, platform::Data* bytes);

// Where in an encoded message the entries of field `fieldNumber` go, the message holding none:
// after every field of a lower number, where the encoder writes them. None when the bytes do not
// parse.
std::optional<size_t> APMEncodedFieldOffset(const platform::Data& message, uint32_t fieldNumber);

#endif  // MEASUREMENT_STORAGE_APMEVENTWIRE_H_
