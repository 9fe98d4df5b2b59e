#include "measurement/storage/APMEventWire.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/storage/APMEventClassifiers.h"
#include "measurement/storage/APMEventParameters.h"
#include "measurement/storage/APMValue.h"
#include "nano/NANORuntime.h"
#include "nano/NANOVarint.h"
#include "platform/foundation/utf8.h"

namespace {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;

// Field numbers of "Event" and "EventParam".
constexpr uint32_t kEventParams = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventTimestamp = 3;
constexpr uint32_t kEventPreviousTimestamp = 4;
constexpr uint32_t kParamName = 1;
constexpr uint32_t kParamString = 2;
constexpr uint32_t kParamInt = 3;
constexpr uint32_t kParamDouble = 5;
constexpr uint32_t kParamItems = 6;

// A cursor over encoded bytes that accepts only the minimal encodings the encoder writes.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return at_ == end_; }
  const char* position() const { return at_; }

  // A minimal varint of at most 64 bits.
  bool varint(uint64_t* value) {
    // Most varints the encoder writes (keys, lengths, small integers) are one byte.
    if (at_ != end_ && static_cast<uint8_t>(*at_) < 0x80) {
      *value = static_cast<uint8_t>(*at_++);
      return true;
    }
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_ == end_) return false;
      const auto byte = static_cast<uint8_t>(*at_++);
      if (i == 9 && byte > 1) return false;
      result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        // A last byte of zero after others is a longer form than needed.
        if (i > 0 && byte == 0) return false;
        *value = result;
        return true;
      }
    }
    return false;
  }

  bool key(uint32_t* field, uint32_t* wireType) {
    uint64_t value = 0;
    if (!varint(&value) || value > UINT32_MAX) return false;
    *field = static_cast<uint32_t>(value >> 3);
    *wireType = static_cast<uint32_t>(value & 7);
    return *field != 0;
  }

  bool lengthDelimited(std::string_view* value) {
    uint64_t length = 0;
    if (!varint(&length) || length > static_cast<uint64_t>(end_ - at_)) return false;
    *value = std::string_view(at_, static_cast<size_t>(length));
    at_ += length;
    return true;
  }

  bool fixed64(uint64_t* value) {
    if (end_ - at_ < 8) return false;
    std::memcpy(value, at_, 8);  // little-endian host
    at_ += 8;
    return true;
  }

  // Skips a value of any wire type the encoder writes (for scanning bytes of our own).
  bool skip(uint32_t wireType) {
    uint64_t ignored = 0;
    std::string_view view;
    switch (wireType) {
      case kVarint: return varint(&ignored);
      case kFixed64: return fixed64(&ignored);
      case kLengthDelimited: return lengthDelimited(&view);
      case 5:
        if (end_ - at_ < 4) return false;
        at_ += 4;
        return true;
      default: return false;
    }
  }

 private:
  const char* at_;
  const char* end_;
};

// Whether the bytes hold no byte above 0x7f (eight at a time): such text is valid UTF-8 as it is.
bool isASCII(std::string_view text) {
  const char* at = text.data();
  size_t left = text.size();
  uint64_t bits = 0;
  for (; left >= 8; at += 8, left -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, at, 8);
    bits |= word;
  }
  for (; left > 0; ++at, --left) bits |= static_cast<uint8_t>(*at);
  return (bits & 0x8080808080808080ULL) == 0;
}

bool isText(std::string_view text) {
  return text.size() <= kNANOMaxStringLength && (isASCII(text) || platform::isValidUTF8(text));
}

// One named scalar or items parameter in canonical form: its name and, when `value` is given, its
// value as an APMValue (null `value`: the entry is only checked). `nested`: an item's parameter,
// which may not hold items. `textChecked`: the entry was checked before (its strings are known to
// be text), so its strings are not validated again.
bool readParam(std::string_view bytes, bool nested, std::string_view* name, std::shared_ptr<const APMValue>* value,
               std::optional<std::string_view>* stringValue, bool textChecked = false) {
  Reader reader(bytes);
  uint32_t field = 0;
  uint32_t wireType = 0;
  if (!reader.key(&field, &wireType) || field != kParamName || wireType != kLengthDelimited ||
      !reader.lengthDelimited(name) || !(textChecked || isText(*name)) || reader.done()) {
    return false;
  }
  if (!reader.key(&field, &wireType)) return false;
  const bool build = value != nullptr;
  std::shared_ptr<const APMValue> made;
  if (field == kParamString && wireType == kLengthDelimited) {
    std::string_view text;
    if (!reader.lengthDelimited(&text) || !(textChecked || isText(text))) return false;
    *stringValue = text;
    if (build) made = APMValue::initWithString(text);
  } else if (field == kParamInt && wireType == kVarint) {
    uint64_t bits = 0;
    if (!reader.varint(&bits)) return false;
    if (build) made = APMValue::initWithInt64(static_cast<int64_t>(bits));
  } else if (field == kParamDouble && wireType == kFixed64) {
    uint64_t bits = 0;
    if (!reader.fixed64(&bits)) return false;
    double number = 0;
    std::memcpy(&number, &bits, sizeof(number));
    if (build) made = APMValue::initWithDouble(number);
  } else if (field == kParamItems && wireType == kLengthDelimited && !nested) {
    // Items: each a non-empty list of named scalars in ascending name order, nothing else.
    platform::Array items;
    for (;;) {
      std::string_view item;
      if (!reader.lengthDelimited(&item)) return false;
      Reader itemReader(item);
      if (itemReader.done()) return false;
      platform::Dictionary itemParameters;
      std::string_view previous;
      bool first = true;
      while (!itemReader.done()) {
        std::string_view child;
        if (!itemReader.key(&field, &wireType) || field != kParamItems || wireType != kLengthDelimited ||
            !itemReader.lengthDelimited(&child)) {
          return false;
        }
        std::string_view childName;
        std::shared_ptr<const APMValue> childValue;
        std::optional<std::string_view> ignored;
        if (!readParam(child, true, &childName, build ? &childValue : nullptr, &ignored, textChecked)) return false;
        if (!first && !(previous < childName)) return false;
        first = false;
        previous = childName;
        if (build) itemParameters.emplace_hint(itemParameters.end(), std::string(childName), childValue->object());
      }
      if (build) items.emplace_back(std::move(itemParameters));
      if (reader.done()) break;
      if (!reader.key(&field, &wireType) || field != kParamItems || wireType != kLengthDelimited) return false;
    }
    if (build) made = APMValue::initWithArray(std::move(items));
  } else {
    return false;
  }
  if ((build && !made) || !reader.done()) return false;
  if (build) *value = std::move(made);
  return true;
}

// A length of one or two bytes (what entries of stored events use); false for any other form,
// which the general reader decides on.
inline bool shortLength(const uint8_t*& at, const uint8_t* end, size_t* length) {
  if (at == end) return false;
  if (at[0] < 0x80) {
    *length = *at++;
    return true;
  }
  if (end - at < 2 || at[1] == 0 || at[1] >= 0x80) return false;
  *length = static_cast<size_t>(at[0] & 0x7f) | (static_cast<size_t>(at[1]) << 7);
  at += 2;
  return true;
}

// The high bits of every byte of `text` or-ed into `bits` (eight bytes at a time): text whose
// bytes leave no high bit set is ASCII, and so well-formed UTF-8.
inline void orBytes(const uint8_t* at, size_t length, uint64_t* bits) {
  uint64_t word = 0;
  for (; length >= 8; at += 8, length -= 8) {
    std::memcpy(&word, at, 8);
    *bits |= word;
  }
  if (length >= 4) {
    uint32_t half = 0;
    std::memcpy(&half, at, 4);
    *bits |= half;
    at += 4;
    length -= 4;
  }
  for (; length > 0; ++at, --length) *bits |= *at;
}

// The usual entry checked without the general reader: a name of fewer than 128 bytes, then one
// string (shorter than 16384 bytes), integer or double value. True only when readParam would accept
// the entry and answer the same name and string, provided its text is ASCII: the bytes of the name
// and of the string are or-ed into `textBits` for the caller to check once for the whole event.
// False for any other entry, which readParam then checks (and may still accept: items, longer names
// and strings).
bool quickCheckParam(std::string_view entry, std::string_view* name, std::optional<std::string_view>* stringValue,
                     uint64_t* textBits) {
  const auto* at = reinterpret_cast<const uint8_t*>(entry.data());
  const auto* end = at + entry.size();
  // Name: key 0x0a (field 1, length-delimited), a one-byte length.
  if (end - at < 3 || at[0] != 0x0a || at[1] >= 0x80) return false;
  const size_t nameLength = at[1];
  at += 2;
  if (static_cast<size_t>(end - at) < nameLength + 1) return false;
  const std::string_view parsedName(reinterpret_cast<const char*>(at), nameLength);
  orBytes(at, nameLength, textBits);
  at += nameLength;
  const uint8_t key = *at++;
  std::optional<std::string_view> text;
  if (key == 0x12) {
    // A string value (field 2) that ends the entry; its length is below the decoder's limit.
    size_t length = 0;
    if (!shortLength(at, end, &length) || static_cast<size_t>(end - at) != length) return false;
    static_assert(kNANOMaxStringLength >= 16384, "a two-byte length is within the decoder's limit");
    text = std::string_view(reinterpret_cast<const char*>(at), length);
    orBytes(at, length, textBits);
  } else if (key == 0x18) {
    // An integer value (field 3): a minimal varint that ends the entry.
    Reader reader(std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)));
    uint64_t ignored = 0;
    if (!reader.varint(&ignored) || !reader.done()) return false;
  } else if (key == 0x29) {
    // A double value (field 5, fixed 64 bits) that ends the entry.
    if (end - at != 8) return false;
  } else {
    return false;
  }
  *name = parsedName;
  *stringValue = text;
  return true;
}

// The stored event's fields; the parameters are built only when `build` is set.
bool readStoredEvent(std::string_view bytes, APMStoredEventFields* fields, bool build) {
  Reader reader(bytes);
  APMStoredEventFields result;
  const char* paramsBegin = reader.position();
  const char* paramsEnd = paramsBegin;
  std::string_view previous;
  bool first = true;
  bool haveOrigin = false;
  uint32_t lastField = kEventParams;
  while (!reader.done()) {
    uint32_t field = 0;
    uint32_t wireType = 0;
    if (!reader.key(&field, &wireType)) return false;
    if (field == kEventParams) {
      if (lastField != kEventParams || wireType != kLengthDelimited) return false;
      std::string_view entry;
      if (!reader.lengthDelimited(&entry)) return false;
      std::string_view name;
      std::shared_ptr<const APMValue> value;
      std::optional<std::string_view> text;
      uint64_t textBits = 0;
      if (!(!build && quickCheckParam(entry, &name, &text, &textBits) && (textBits & 0x8080808080808080ULL) == 0) &&
          !readParam(entry, false, &name, build ? &value : nullptr, &text)) {
        return false;
      }
      if (!first && !(previous < name)) return false;
      first = false;
      previous = name;
      paramsEnd = reader.position();
      ++result.parameterCount;
      if (name == kAPMParameterOrigin) {
        if (!text) return false;
        result.origin = std::string(*text);
        haveOrigin = true;
        continue;
      }
      if (name == kAPMParameterConversion || name == kAPMParameterRealtime) result.hasConversionOrRealtime = true;
      if (build) result.parameters.emplace_hint(result.parameters.end(), std::string(name), value->object());
      continue;
    }
    if (field <= lastField || wireType != kVarint) return false;
    uint64_t bits = 0;
    if (!reader.varint(&bits)) return false;
    if (field == kEventTimestamp) {
      lastField = field;
    } else if (field == kEventPreviousTimestamp) {
      lastField = field;
      result.previousTimestampMs = static_cast<int64_t>(bits);
    } else {
      return false;
    }
  }
  if (!haveOrigin || result.origin.empty()) return false;
  result.encodedParams = std::string_view(paramsBegin, static_cast<size_t>(paramsEnd - paramsBegin));
  *fields = std::move(result);
  return true;
}

// Whether `a` sorts before `b` as bytes (the order of std::string_view), compared in place: names
// of neighbouring entries mostly differ in their first bytes.
inline bool sortsBefore(std::string_view a, std::string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// A minimal varint that ends at or before `end`; false for anything else.
inline bool skipVarint(const uint8_t*& at, const uint8_t* end) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)));
  uint64_t ignored = 0;
  if (!reader.varint(&ignored)) return false;
  at = reinterpret_cast<const uint8_t*>(reader.position());
  return true;
}

// The check of readStoredEvent (without building parameters) for the bytes this engine writes
// for scalar parameters, in one pass over them. True only where readStoredEvent answers true with
// the same fields; false for anything else (items, an unusual form, bytes it refuses), which
// readStoredEvent then decides on.
bool quickCheckStoredEvent(std::string_view bytes, APMStoredEventFields* fields) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* at = begin;
  const auto* end = begin + bytes.size();
  const uint8_t* paramsEnd = begin;
  std::string_view previous;
  std::optional<std::string_view> origin;
  size_t count = 0;
  bool conversionOrRealtime = false;
  uint64_t textBits = 0;
  while (at != end && *at == 0x0a) {
    ++at;
    size_t length = 0;
    if (!shortLength(at, end, &length) || static_cast<size_t>(end - at) < length) return false;
    std::string_view name;
    std::optional<std::string_view> text;
    if (!quickCheckParam(std::string_view(reinterpret_cast<const char*>(at), length), &name, &text, &textBits)) {
      return false;
    }
    at += length;
    if (count > 0 && !sortsBefore(previous, name)) return false;
    previous = name;
    ++count;
    paramsEnd = at;
    if (name.size() == 2 && name[0] == '_') {
      if (name[1] == 'o') {
        if (!text) return false;
        origin = text;
      } else if (name[1] == 'c' || name[1] == 'r') {
        conversionOrRealtime = true;
      }
    }
  }
  int64_t previousTimestampMs = 0;
  if (at != end && *at == 0x18) {
    ++at;
    if (!skipVarint(at, end)) return false;
  }
  if (at != end && *at == 0x20) {
    ++at;
    Reader reader(std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)));
    uint64_t bits = 0;
    if (!reader.varint(&bits)) return false;
    previousTimestampMs = static_cast<int64_t>(bits);
    at = reinterpret_cast<const uint8_t*>(reader.position());
  }
  // Text that is not all ASCII is left to the general reader, which validates each string.
  if (at != end || !origin || origin->empty() || (textBits & 0x8080808080808080ULL) != 0) return false;
  // Filled in place: a reader of many rows hands the same fields in each time.
  fields->origin.assign(origin->data(), origin->size());
  fields->parameters.clear();
  fields->parameterCount = count;
  fields->previousTimestampMs = previousTimestampMs;
  fields->encodedParams = std::string_view(bytes.data(), static_cast<size_t>(paramsEnd - begin));
  fields->hasConversionOrRealtime = conversionOrRealtime;
  return true;
}

template <class Bytes>
void appendKey(Bytes* out, uint32_t field, uint32_t wireType) {
  NANOAppendVarint(out, (field << 3) | wireType);
}

void appendLengthDelimited(std::string* out, uint32_t field, std::string_view bytes) {
  appendKey(out, field, kLengthDelimited);
  NANOAppendVarint(out, bytes.size());
  out->append(bytes);
}

// Calls `visit(name, entry)` for each well-formed entry of an encoded parameter list, in order,
// until it answers false.
template <class Visit>
void forEachEncodedParam(std::string_view encodedParams, Visit visit) {
  Reader reader(encodedParams);
  while (!reader.done()) {
    uint32_t field = 0;
    uint32_t wireType = 0;
    if (!reader.key(&field, &wireType)) return;
    if (field != kEventParams || wireType != kLengthDelimited) {
      if (!reader.skip(wireType)) return;
      continue;
    }
    std::string_view entry;
    if (!reader.lengthDelimited(&entry)) return;
    // The name is the entry's first field when the encoder wrote it.
    Reader entryReader(entry);
    std::string_view name;
    bool named = false;
    while (!entryReader.done()) {
      if (!entryReader.key(&field, &wireType)) break;
      if (field == kParamName && wireType == kLengthDelimited) {
        named = entryReader.lengthDelimited(&name);
        break;
      }
      if (!entryReader.skip(wireType)) break;
    }
    if (named && !visit(name, entry)) return;
  }
}

}  // namespace

bool APMReadCanonicalStoredEvent(std::string_view bytes, APMStoredEventFields* fields) {
  return readStoredEvent(bytes, fields, true);
}

bool APMCheckCanonicalStoredEvent(std::string_view bytes, APMStoredEventFields* fields) {
  return quickCheckStoredEvent(bytes, fields) || readStoredEvent(bytes, fields, false);
}

platform::Dictionary APMDecodeCanonicalParams(std::string_view encodedParams) {
  platform::Dictionary parameters;
  forEachEncodedParam(encodedParams, [&](std::string_view, std::string_view entry) {
    std::string_view name;
    std::shared_ptr<const APMValue> value;
    std::optional<std::string_view> ignored;
    // The entries were checked when they were read: their text is not validated again.
    if (readParam(entry, false, &name, &value, &ignored, true)) {
      parameters.emplace_hint(parameters.end(), std::string(name), value->object());
    }
    return true;
  });
  return parameters;
}

// Canonical entries are in ascending name order: a lookup ends at the first name past the one it
// looks for.
std::shared_ptr<const APMValue> APMCanonicalParamValue(std::string_view encodedParams, std::string_view name) {
  std::shared_ptr<const APMValue> found;
  forEachEncodedParam(encodedParams, [&](std::string_view entryName, std::string_view entry) {
    if (entryName < name) return true;
    if (entryName != name) return false;
    std::string_view ignoredName;
    std::optional<std::string_view> ignored;
    if (!readParam(entry, false, &ignoredName, &found, &ignored, true)) found = nullptr;
    return false;
  });
  return found;
}

bool APMCanonicalParamsHave(std::string_view encodedParams, std::string_view name) {
  bool found = false;
  forEachEncodedParam(encodedParams, [&](std::string_view entryName, std::string_view) {
    found = entryName == name;
    return entryName < name;
  });
  return found;
}

void APMAppendEncodedIntParam(std::string* encodedParams, std::string_view name, int64_t value) {
  std::string entry;
  appendLengthDelimited(&entry, kParamName, name);
  appendKey(&entry, kParamInt, kVarint);
  NANOAppendVarint(&entry, static_cast<uint64_t>(value));
  appendLengthDelimited(encodedParams, kEventParams, entry);
}

bool APMEncodedParamsHaveParameter(std::string_view encodedParams, std::string_view name) {
  bool found = false;
  forEachEncodedParam(encodedParams, [&](std::string_view entryName, std::string_view) {
    found = entryName == name;
    return !found;
  });
  if (found) {
    if (const auto& monitor = APMMonitor::sharedMonitor()) {
      monitor->logWithLevel(4, kAPMEventClassifiersCodeDuplicateParameter,
                            "Event parameter already exists. Parameter name", platform::Object(std::string(name)));
    }
  }
  return found;
}

std::optional<int64_t> APMEncodedParamsInt64(std::string_view encodedParams, std::string_view name) {
  std::optional<int64_t> result;
  forEachEncodedParam(encodedParams, [&](std::string_view entryName, std::string_view entry) {
    if (entryName != name) return true;
    result = 0;
    Reader reader(entry);
    uint32_t field = 0;
    uint32_t wireType = 0;
    while (!reader.done() && reader.key(&field, &wireType)) {
      if (field == kParamInt && wireType == kVarint) {
        uint64_t bits = 0;
        if (reader.varint(&bits)) result = static_cast<int64_t>(bits);
        // The last value of a field is the one a decoder keeps.
        continue;
      }
      if (!reader.skip(wireType)) break;
    }
    return false;
  });
  return result;
}

namespace {

constexpr uint32_t kBundleEvents = 2;

// The length of an event message of these parts.
size_t eventSize(std::string_view params, std::string_view moreParams, std::string_view name, int64_t timestampMs,
                 int64_t previousTimestampMs) {
  size_t size = params.size() + moreParams.size() + 1 + NANOVarintSize(name.size()) + name.size() + 1 +
                NANOVarintSize(static_cast<uint64_t>(timestampMs));
  if (previousTimestampMs > 0) size += 1 + NANOVarintSize(static_cast<uint64_t>(previousTimestampMs));
  return size;
}

}  // namespace

size_t APMEncodedBundleEventSize(std::string_view params, std::string_view moreParams, std::string_view name,
                                 int64_t timestampMs, int64_t previousTimestampMs) {
  const size_t size = eventSize(params, moreParams, name, timestampMs, previousTimestampMs);
  return 1 + NANOVarintSize(size) + size;
}

void APMAppendEncodedBundleEvent(platform::Data* bytes, std::string_view params, std::string_view moreParams,
                                 std::string_view name, int64_t timestampMs, int64_t previousTimestampMs) {
  // The entry's size is known before a byte is written: the buffer grows once and the bytes go in
  // through a pointer (a bundle holds up to a thousand events).
  const size_t size = eventSize(params, moreParams, name, timestampMs, previousTimestampMs);
  const size_t start = bytes->size();
  bytes->resize(start + 1 + NANOVarintSize(size) + size);
  uint8_t* at = bytes->data() + start;
  auto putVarint = [&at](uint64_t value) { at = NANOWriteVarint(at, value); };
  auto putBytes = [&at](std::string_view part) {
    if (part.empty()) return;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  *at++ = static_cast<uint8_t>((kBundleEvents << 3) | kLengthDelimited);
  putVarint(size);
  putBytes(params);
  putBytes(moreParams);
  *at++ = static_cast<uint8_t>((kEventName << 3) | kLengthDelimited);
  putVarint(name.size());
  putBytes(name);
  *at++ = static_cast<uint8_t>((kEventTimestamp << 3) | kVarint);
  putVarint(static_cast<uint64_t>(timestampMs));
  if (previousTimestampMs > 0) {
    *at++ = static_cast<uint8_t>((kEventPreviousTimestamp << 3) | kVarint);
    putVarint(static_cast<uint64_t>(previousTimestampMs));
  }
}

std::optional<size_t> APMEncodedFieldOffset(const platform::Data& message, uint32_t fieldNumber) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  const char* begin = reader.position();
  const char* at = begin;
  while (!reader.done()) {
    uint32_t field = 0;
    uint32_t wireType = 0;
    if (!reader.key(&field, &wireType)) return std::nullopt;
    if (field >= fieldNumber) break;
    if (!reader.skip(wireType)) return std::nullopt;
    at = reader.position();
  }
  return static_cast<size_t>(at - begin);
}

namespace {

// The encoded length of one scalar value field of a parameter entry.
size_t scalarFieldSize(const APMValue& value) {
  switch (value.valueType()) {
    case kAPMValueTypeString: return 1 + NANOVarintSize(value.stringPointer()->size()) + value.stringPointer()->size();
    case kAPMValueTypeInt64: return 1 + NANOVarintSize(static_cast<uint64_t>(value.int64Value()));
    case kAPMValueTypeDouble: return 1 + 8;
    case kAPMValueTypeArray: break;
  }
  return 0;
}

}  // namespace

namespace {

// Writes protobuf pieces at a cursor inside space already made for them.
struct Cursor {
  uint8_t* at;
  void varint(uint64_t value) { at = NANOWriteVarint(at, value); }
  void key(uint32_t field, uint32_t wireType) { varint((field << 3) | wireType); }
  void bytes(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
};

}  // namespace

bool APMEncodeStoredEvent(const platform::Dictionary& parameters, int64_t timestampMs,
                          std::optional<int64_t> previousTimestampMs, platform::Data* bytes) {
  // One pass over the parameters: each entry is sized (every key here is of a field below 16: one
  // byte) and written through a cursor into room made ahead, which grows when an entry needs more; a
  // byte at a time through the vector would cost a capacity check for each. A refusal takes back
  // what was written, leaving `bytes` as it was.
  const size_t start = bytes->size();
  // The timestamps' keys and varints at most.
  constexpr size_t kTimestampsRoom = 2 * (1 + 10);
  size_t used = start;
  bytes->resize(start + kTimestampsRoom + parameters.size() * 48);
  for (const auto& [name, object] : parameters) {
    const APMValue* found = APMValue::borrowFromObject(object);
    if (!found || found->isArray()) {
      bytes->resize(start);
      return false;
    }
    const APMValue& value = *found;
    const size_t entry = 1 + NANOVarintSize(name.size()) + name.size() + scalarFieldSize(value);
    const size_t piece = 1 + NANOVarintSize(entry) + entry;
    if (bytes->size() < used + piece + kTimestampsRoom) {
      bytes->resize(std::max(used + piece + kTimestampsRoom, 2 * bytes->size()));
    }
    Cursor out{bytes->data() + used};
    out.key(kEventParams, kLengthDelimited);
    out.varint(entry);
    out.key(kParamName, kLengthDelimited);
    out.varint(name.size());
    out.bytes(name);
    switch (value.valueType()) {
      case kAPMValueTypeString:
        out.key(kParamString, kLengthDelimited);
        out.varint(value.stringPointer()->size());
        out.bytes(*value.stringPointer());
        break;
      case kAPMValueTypeInt64:
        out.key(kParamInt, kVarint);
        out.varint(static_cast<uint64_t>(value.int64Value()));
        break;
      case kAPMValueTypeDouble: {
        out.key(kParamDouble, kFixed64);
        const double number = value.doubleValue();
        std::memcpy(out.at, &number, 8);  // little-endian host, as the reader assumes
        out.at += 8;
        break;
      }
      case kAPMValueTypeArray: break;
    }
    // The size above is that of the piece written; a difference would be a fault of this code.
    if (out.at != bytes->data() + used + piece) {
      bytes->resize(start);
      return false;
    }
    used += piece;
  }
  Cursor out{bytes->data() + used};
  out.key(kEventTimestamp, kVarint);
  out.varint(static_cast<uint64_t>(timestampMs));
  if (previousTimestampMs) {
    out.key(kEventPreviousTimestamp, kVarint);
    out.varint(static_cast<uint64_t>(*previousTimestampMs));
  }
  bytes->resize(static_cast<size_t>(out.at - bytes->data()));
  return true;
}
