// The platform's description forms of Object values: what "%@" prints and what log lines show.
//
// Collections use the platform's layout, in which a collection nested as an item or a value is
// itself indented by its level, so its opening bracket carries both the item's and its own
// indentation:
//
//   (                      {
//       1,                     a = 1;
//           (                  b =     {
//           2                      c = "x y";
//       )                      };
//   )                      }
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/foundation/object.h"
#include "platform/foundation/utf8.h"

namespace platform {

namespace {

void appendIndent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 4, ' '); }

// Strings made only of these characters print bare inside collections; any other string (and
// the empty string) prints quoted.
bool isBareCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// A string as it appears inside a collection: bare when it is made of plain characters, else in
// double quotes with the platform's escapes (\" \\ \n \t ..., other control characters in
// octal, and every character outside ASCII as \U followed by its UTF-16 units in hex).
void appendQuotedIfNeeded(std::string& out, const std::string& s) {
  bool bare = !s.empty();
  for (unsigned char c : s) {
    if (!isBareCharacter(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += s;
    return;
  }
  out += '"';
  char buf[16];
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    char32_t cp = decodeUTF8(s, pos, &len);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char32_t v = cp - 0x10000;
      snprintf(buf, sizeof buf, "\\U%04x\\U%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
               static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      out += buf;
    }
  }
  out += '"';
}

void appendHexGroups(std::string& out, const Data& d, size_t from, size_t to) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = from; i < to; ++i) {
    if (i > from && (i - from) % 4 == 0) out += ' ';
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
}

std::string dataDescription(const Data& d) {
  std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
  if (d.size() <= 24) {
    appendHexGroups(out, d, 0, d.size());
  } else {
    // Long data shows its first 16 and last 8 bytes.
    appendHexGroups(out, d, 0, 16);
    out += " ... ";
    appendHexGroups(out, d, d.size() - 8, d.size());
  }
  out += '}';
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

std::string dateDescription(double seconds) {
  // Far beyond any calendar the platform prints: show the raw number rather than overflow.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return numberToText(seconds);
  const int64_t total = static_cast<int64_t>(std::floor(seconds));
  int64_t days = total / 86400;
  int64_t rem = total % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);
  char buf[80];
  snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02d:%02d:%02d +0000", year, month, day,
           static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

void appendDescription(std::string& out, const Object& o, int level, bool topLevel);

void appendItem(std::string& out, const Object& o, int level) {
  if (const std::string* s = o.asString()) {
    appendQuotedIfNeeded(out, *s);
  } else {
    appendDescription(out, o, level, false);
  }
}

void appendDescription(std::string& out, const Object& o, int level, bool topLevel) {
  switch (o.kind()) {
    case Object::Kind::kNull: out += "<null>"; return;
    case Object::Kind::kNumber: out += o.asNumber()->stringValue(); return;
    case Object::Kind::kString:
      if (topLevel) {
        out += *o.asString();
      } else {
        appendQuotedIfNeeded(out, *o.asString());
      }
      return;
    case Object::Kind::kData: out += dataDescription(*o.asData()); return;
    case Object::Kind::kDate: out += dateDescription(o.asDate()->secondsSince1970); return;
    case Object::Kind::kInstance: out += (*o.asInstance())->description(); return;
    case Object::Kind::kArray: {
      const Array& a = *o.asArray();
      appendIndent(out, level);
      out += "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        appendIndent(out, level + 1);
        appendItem(out, a[i], level + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      appendIndent(out, level);
      out += ')';
      return;
    }
    case Object::Kind::kDictionary: {
      appendIndent(out, level);
      out += "{\n";
      for (const auto& [key, value] : *o.asDictionary()) {
        appendIndent(out, level + 1);
        appendQuotedIfNeeded(out, key);
        out += " = ";
        appendItem(out, value, level + 1);
        out += ";\n";
      }
      appendIndent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Object::description() const {
  std::string out;
  appendDescription(out, *this, 0, true);
  return out;
}

}  // namespace platform
