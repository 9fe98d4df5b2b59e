#include "platform/foundation/format.h"

#include <clocale>
#include <cstdio>
#include <limits>
#include <locale.h>

#include "platform/foundation/utf8.h"

namespace platform {

FormatArg::FormatArg(const Instance& i) : value_(i.description()) {}

namespace {

// Widths and precisions beyond this are clamped: a hostile or mistaken format must not make us
// allocate gigabytes.
constexpr int kMaxWidth = 100000;

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kPtrDiff, kIntMax, kLongDouble };

struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  Length length = Length::kNone;
  char conversion = 0;
};

const FormatArg::Value kMissing{};

class ArgReader {
 public:
  ArgReader(const FormatArg* begin, const FormatArg* end) : it_(begin), end_(end) {}
  // The next argument, or a missing one (monostate) past the end.
  const FormatArg::Value& next() { return it_ == end_ ? kMissing : (it_++)->value(); }

 private:
  const FormatArg* it_;
  const FormatArg* end_;
};

int64_t saturatingInt64(double d) {
  if (d != d) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The argument as a 64-bit integer bit pattern. Text and other non-numbers give 0.
uint64_t integerBits(const FormatArg::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (auto* d = std::get_if<double>(&v)) return static_cast<uint64_t>(saturatingInt64(*d));
  if (auto* p = std::get_if<const void*>(&v)) return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*p));
  if (auto* o = std::get_if<Object>(&v)) {
    if (const Number* n = o->asNumber()) {
      return n->kind() == Number::Kind::kUInt64 ? n->uint64Value() : static_cast<uint64_t>(n->int64Value());
    }
  }
  return 0;
}

double floatingValue(const FormatArg::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (auto* o = std::get_if<Object>(&v)) {
    if (const Number* n = o->asNumber()) return n->doubleValue();
  }
  return 0;
}

// Text of an argument for %@ (its description) and %s.
std::string textOf(const FormatArg::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "(null)";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* o = std::get_if<Object>(&v)) return o->description();
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return numberToText(*d);
  if (auto* p = std::get_if<const void*>(&v)) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", *p);
    return buf;
  }
  return "";
}

// Pads `body` to the directive's width; `units` is the body's length in the unit the conversion counts.
void appendPadded(std::string& out, const Directive& directive, const std::string& body, size_t units) {
  size_t pad = directive.width > 0 && static_cast<size_t>(directive.width) > units ? directive.width - units : 0;
  if (!directive.left) out.append(pad, ' ');
  out += body;
  if (directive.left) out.append(pad, ' ');
}

// Runs one numeric C conversion through snprintf with a format we build ourselves from the parsed
// flags, width and precision, and exactly one argument. The C locale is in force for the call,
// so the decimal mark is always ".".
template <typename T>
void appendNumeric(std::string& out, const Directive& directive, const char* lengthModifier, T value) {
  std::string f = "%";
  if (directive.left) f += '-';
  if (directive.plus) f += '+';
  if (directive.space) f += ' ';
  if (directive.alt) f += '#';
  if (directive.zero) f += '0';
  if (directive.width >= 0) f += std::to_string(directive.width);
  if (directive.precision >= 0) f += "." + std::to_string(directive.precision);
  f += lengthModifier;
  f += directive.conversion;

  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  locale_t previous = cLocale ? uselocale(cLocale) : static_cast<locale_t>(0);
  int n = snprintf(nullptr, 0, f.c_str(), value);
  if (n > 0) {
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    snprintf(buf.data(), buf.size(), f.c_str(), value);
    buf.resize(static_cast<size_t>(n));
    out += buf;
  }
  if (previous) uselocale(previous);
}

void appendSigned(std::string& out, const Directive& directive, uint64_t bits) {
  long long v;
  switch (directive.length) {
    case Length::kChar: v = static_cast<int8_t>(bits); break;
    case Length::kShort: v = static_cast<int16_t>(bits); break;
    case Length::kNone: v = static_cast<int32_t>(bits); break;
    default: v = static_cast<int64_t>(bits); break;
  }
  appendNumeric(out, directive, "ll", v);
}

void appendUnsigned(std::string& out, const Directive& directive, uint64_t bits) {
  unsigned long long v;
  switch (directive.length) {
    case Length::kChar: v = static_cast<uint8_t>(bits); break;
    case Length::kShort: v = static_cast<uint16_t>(bits); break;
    case Length::kNone: v = static_cast<uint32_t>(bits); break;
    default: v = bits; break;
  }
  appendNumeric(out, directive, "ll", v);
}

// Cuts at most `maxBytes` bytes without splitting a character.
std::string cutBytes(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t pos = 0;
  for (size_t len = 0; pos < s.size(); pos += len) {
    decodeUTF8(s, pos, &len);
    if (pos + len > maxBytes) break;
  }
  return s.substr(0, pos);
}

// Parses the directive that starts after '%' at fmt[i]; advances i past it. Returns false when
// the format ends inside the directive.
bool parseSpec(std::string_view fmt, size_t& i, Directive& directive, ArgReader& args) {
  for (; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '-') directive.left = true;
    else if (c == '+') directive.plus = true;
    else if (c == ' ') directive.space = true;
    else if (c == '#') directive.alt = true;
    else if (c == '0') directive.zero = true;
    else if (c == '\'') continue;  // digit grouping: the C locale has none
    else break;
  }
  if (i < fmt.size() && fmt[i] == '*') {
    int64_t w = static_cast<int64_t>(integerBits(args.next()));
    w = static_cast<int32_t>(w);
    if (w < 0) {
      directive.left = true;
      w = -w;
    }
    directive.width = static_cast<int>(std::min<int64_t>(w, kMaxWidth));
    ++i;
  } else {
    int64_t w = -1;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) w = std::min<int64_t>((w < 0 ? 0 : w) * 10 + (fmt[i] - '0'), kMaxWidth);
    directive.width = static_cast<int>(w);
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    if (i < fmt.size() && fmt[i] == '*') {
      int32_t p = static_cast<int32_t>(integerBits(args.next()));
      directive.precision = p < 0 ? -1 : std::min<int>(p, kMaxWidth);  // a negative precision is none
      ++i;
    } else {
      int64_t p = 0;
      for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) p = std::min<int64_t>(p * 10 + (fmt[i] - '0'), kMaxWidth);
      directive.precision = static_cast<int>(p);
    }
  }
  if (i < fmt.size()) {
    switch (fmt[i]) {
      case 'h':
        ++i;
        if (i < fmt.size() && fmt[i] == 'h') {
          directive.length = Length::kChar;
          ++i;
        } else {
          directive.length = Length::kShort;
        }
        break;
      case 'l':
        ++i;
        if (i < fmt.size() && fmt[i] == 'l') {
          directive.length = Length::kLongLong;
          ++i;
        } else {
          directive.length = Length::kLong;
        }
        break;
      case 'q': directive.length = Length::kLongLong; ++i; break;
      case 'z': directive.length = Length::kSize; ++i; break;
      case 't': directive.length = Length::kPtrDiff; ++i; break;
      case 'j': directive.length = Length::kIntMax; ++i; break;
      case 'L': directive.length = Length::kLongDouble; ++i; break;
      default: break;
    }
  }
  if (i >= fmt.size()) return false;
  directive.conversion = fmt[i++];
  return true;
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> argList) {
  std::string out;
  out.reserve(fmt.size() + 16);
  ArgReader args(argList.begin(), argList.end());
  size_t i = 0;
  while (i < fmt.size()) {
    size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, percent - i));
    size_t start = percent;
    i = percent + 1;
    Directive directive;
    if (!parseSpec(fmt, i, directive, args)) {
      out.append(fmt.substr(start));  // the format ends inside a directive: keep it as text
      break;
    }
    const char conv = directive.conversion;
    if (conv == '%') {
      out += '%';
      continue;
    }
    static constexpr std::string_view kKnown = "diDuoxXUOfFeEgGaAcCs@p";
    if (kKnown.find(conv) == std::string_view::npos) {
      // Unknown conversions (and %n, which would write through a pointer) are copied as text and
      // take no argument.
      out.append(fmt.substr(start, i - start));
      continue;
    }
    const FormatArg::Value& v = args.next();
    if (std::holds_alternative<std::monostate>(v)) {
      appendPadded(out, directive, "(null)", 6);
      continue;
    }
    switch (conv) {
      case 'd':
      case 'i':
        appendSigned(out, directive, integerBits(v));
        break;
      case 'D':  // the platform's synonym of %ld
        directive.conversion = 'd';
        directive.length = Length::kLong;
        appendSigned(out, directive, integerBits(v));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        appendUnsigned(out, directive, integerBits(v));
        break;
      case 'U':  // synonyms of %lu and %lo
      case 'O':
        directive.conversion = static_cast<char>(conv - 'A' + 'a');
        directive.length = Length::kLong;
        appendUnsigned(out, directive, integerBits(v));
        break;
      case 'c':
      case 'C': {
        // %c takes a byte (read as Latin-1), %C and %lc a UTF-16 unit.
        bool wide = conv == 'C' || directive.length == Length::kLong;
        uint64_t bits = integerBits(v);
        char32_t cp = wide ? static_cast<char16_t>(bits) : static_cast<unsigned char>(bits);
        std::string body;
        if (cp != 0) appendUTF8(body, cp);
        appendPadded(out, directive, body, cp != 0 ? 1 : 0);
        break;
      }
      case 's': {
        // C-string semantics: width and precision count bytes; the cut never splits a character.
        std::string text = textOf(v);
        if (directive.precision >= 0) text = cutBytes(text, static_cast<size_t>(directive.precision));
        appendPadded(out, directive, text, text.size());
        break;
      }
      case '@': {
        // The platform's string semantics: width and precision count UTF-16 units.
        std::string text = textOf(v);
        if (directive.precision >= 0) text = truncateToUTF16Units(text, static_cast<size_t>(directive.precision));
        appendPadded(out, directive, text, directive.width > 0 ? utf16Length(text) : 0);
        break;
      }
      case 'p': {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(integerBits(v)));
        std::string body = buf;
        appendPadded(out, directive, body, body.size());
        break;
      }
      default:  // the floating conversions
        appendNumeric(out, directive, "", floatingValue(v));
        break;
    }
  }
  return out;
}

void appendOnOneLine(std::string_view text, std::string* line) {
  line->reserve(line->size() + text.size());
  for (const char c : text) {
    if (c == '\n') {
      *line += "\\n";
    } else if (c == '\r') {
      *line += "\\r";
    } else {
      *line += c;
    }
  }
}

}  // namespace platform
