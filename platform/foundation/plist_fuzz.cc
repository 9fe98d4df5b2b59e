// Fuzzes the property-list reader (binary and XML) and checks that whatever it accepts writes
// back to binary and reads again as exactly the same value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/foundation/plist.h"

namespace {

// Equal kinds and values, bit for bit (numbers of different kinds are different here).
bool sameValue(const platform::Object& a, const platform::Object& b) {
  using Kind = platform::Object::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNumber: {
      const platform::Number& x = *a.asNumber();
      const platform::Number& y = *b.asNumber();
      if (x.kind() != y.kind()) return false;
      if (x.isFloating()) {
        double dx = x.doubleValue(), dy = y.doubleValue();
        return std::memcmp(&dx, &dy, sizeof dx) == 0;
      }
      return x.uint64Value() == y.uint64Value();
    }
    case Kind::kDate: {
      double dx = a.asDate()->secondsSince1970, dy = b.asDate()->secondsSince1970;
      // The binary form stores the date relative to 2001, so only the rounding of that
      // subtraction may differ.
      return dx == dy || (dx != dx && dy != dy) || std::memcmp(&dx, &dy, sizeof dx) == 0 ||
             (dx - platform::kPlistReferenceDate) == (dy - platform::kPlistReferenceDate);
    }
    case Kind::kArray: {
      const platform::Array& x = *a.asArray();
      const platform::Array& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kDictionary: {
      const platform::Dictionary& x = *a.asDictionary();
      const platform::Dictionary& y = *b.asDictionary();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !sameValue(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Error error;
  std::optional<platform::Object> value = platform::objectFromPlistData(bytes, &error);
  if (!value) return 0;
  std::optional<std::string> binary = platform::plistDataFromObject(*value, platform::PlistFormat::kBinary, &error);
  if (!binary) __builtin_trap();  // everything the reader accepts is a property list
  std::optional<platform::Object> again = platform::objectFromPlistData(*binary, &error);
  if (!again || !sameValue(*value, *again)) __builtin_trap();
  // XML may refuse some values (control characters, far dates); it must not crash.
  if (std::optional<std::string> xml = platform::plistDataFromObject(*value, platform::PlistFormat::kXML, &error)) {
    platform::objectFromPlistData(*xml, &error);
  }
  return 0;
}
