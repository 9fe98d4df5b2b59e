// Test helpers shared by the plist and user-defaults tests: a canonical text of a property-list
// value that keeps kinds apart, and the same text computed by Python's plistlib (an outside
// reader and writer of property lists).
#ifndef PLATFORM_FOUNDATION_PLIST_TEST_UTIL_H_
#define PLATFORM_FOUNDATION_PLIST_TEST_UTIL_H_

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/object.h"
#include "platform/foundation/plist.h"
#include "tests/support/temp_files.h"

namespace platform::testing {

inline std::string hexOf(const void* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// One line per value: "<path> <kind> <value>". Integers in decimal (int64 and uint64 alike),
// reals as the hex of their IEEE bits, strings and data as hex, dates as whole microseconds
// since 1970, containers as their size; dictionary children in sorted key order, their path
// segment the key's hex.
inline void canonicalLines(const Object& value, const std::string& path, std::string& out) {
  switch (value.kind()) {
    case Object::Kind::kNumber: {
      const Number& n = *value.asNumber();
      if (n.isBoolean()) {
        out += path + " bool " + (n.boolValue() ? "true" : "false") + "\n";
      } else if (n.isFloating()) {
        double d = n.doubleValue();
        unsigned char bits[8];
        uint64_t raw;
        std::memcpy(&raw, &d, 8);
        for (int k = 0; k < 8; ++k) bits[k] = static_cast<unsigned char>(raw >> (56 - 8 * k));
        out += path + " real " + hexOf(bits, 8) + "\n";
      } else {
        out += path + " int " + n.stringValue() + "\n";
      }
      return;
    }
    case Object::Kind::kString:
      out += path + " string " + hexOf(value.asString()->data(), value.asString()->size()) + "\n";
      return;
    case Object::Kind::kData:
      out += path + " data " + hexOf(value.asData()->data(), value.asData()->size()) + "\n";
      return;
    case Object::Kind::kDate: {
      long long micros = std::llround((value.asDate()->secondsSince1970 - kPlistReferenceDate) * 1e6) +
                         978307200000000LL;
      out += path + " date " + std::to_string(micros) + "\n";
      return;
    }
    case Object::Kind::kArray: {
      const Array& array = *value.asArray();
      out += path + " array " + std::to_string(array.size()) + "\n";
      for (size_t i = 0; i < array.size(); ++i) canonicalLines(array[i], path + "/" + std::to_string(i), out);
      return;
    }
    case Object::Kind::kDictionary: {
      const Dictionary& dictionary = *value.asDictionary();
      out += path + " dict " + std::to_string(dictionary.size()) + "\n";
      for (const auto& [key, child] : dictionary) canonicalLines(child, path + "/" + hexOf(key.data(), key.size()), out);
      return;
    }
    default:
      out += path + " " + kindName(value.kind()) + "\n";
  }
}

inline std::string canonical(const Object& value) {
  std::string out;
  canonicalLines(value, "", out);
  return out;
}

// Python source defining canon(value) -> the same text as canonical().
inline const char* pythonCanonical() {
  return R"PY(
import datetime, plistlib, struct, sys
EPOCH = datetime.datetime(1970, 1, 1)
def canon_lines(v, path, out):
    if isinstance(v, bool):
        out.append(f"{path} bool {'true' if v else 'false'}")
    elif isinstance(v, int):
        out.append(f"{path} int {v}")
    elif isinstance(v, float):
        out.append(f"{path} real {struct.pack('>d', v).hex()}")
    elif isinstance(v, str):
        out.append(f"{path} string {v.encode('utf-8').hex()}")
    elif isinstance(v, bytes):
        out.append(f"{path} data {v.hex()}")
    elif isinstance(v, datetime.datetime):
        micros = (v.replace(tzinfo=None) - EPOCH) // datetime.timedelta(microseconds=1)
        out.append(f"{path} date {micros}")
    elif isinstance(v, list):
        out.append(f"{path} array {len(v)}")
        for i, x in enumerate(v):
            canon_lines(x, f"{path}/{i}", out)
    elif isinstance(v, dict):
        out.append(f"{path} dict {len(v)}")
        for k in sorted(v):
            canon_lines(v[k], f"{path}/{k.encode('utf-8').hex()}", out)
    else:
        out.append(f"{path} unknown {type(v).__name__}")
def canon(v):
    out = []
    canon_lines(v, "", out)
    return "".join(line + "\n" for line in out)
)PY";
}

// Runs the Python `script`, with canon() defined before it, on the arguments; answers its
// standard output and sets *exitStatus.
inline std::string runPython(const std::string& script, const std::vector<std::string>& arguments, int* exitStatus) {
  return vlx::test::pythonOutput(std::string(pythonCanonical()) + "\n" + script, arguments, exitStatus);
}

}  // namespace platform::testing

#endif  // PLATFORM_FOUNDATION_PLIST_TEST_UTIL_H_
