/*
 * Converts between JSON text and Object trees in both directions. Reading hands the text to
 * nlohmann's SAX parser with ObjectBuilder as the event handler. Each event becomes an Object
 * placed in the innermost open container on an explicit stack, and closing a container makes it a
 * value of its parent or the result. Writing walks an Object recursively in Writer, appending to
 * one output string and stopping at the first value it cannot write. Both sides keep their failure
 * message, which objectFromJSON and jsonFromObject wrap in an Error with the read or write code; a
 * read error also carries a byte index when one is known.
 */
#include "platform/foundation/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/foundation/utf8.h"

namespace platform {

namespace {

// The index key is added only when a position is known, so whitespace-only input and exceptions
// that escape the parser carry no index.
Error readError(std::string message, std::optional<size_t> index) {
  Dictionary info{{kDebugDescriptionKey, Object(std::move(message))}};
  if (index) info[kJSONErrorIndexKey] = Object::unsignedInteger(*index);
  return Error(kCocoaErrorDomain, kJSONReadCorruptError, std::move(info));
}

Error writeError(std::string message) {
  return Error(kCocoaErrorDomain, kJSONWriteInvalidError, Dictionary{{kDebugDescriptionKey, Object(std::move(message))}});
}

// Builds Objects from the parser's events with an explicit stack, so nesting costs no recursion
// and is cut off at kJSONMaxDepth.
class ObjectBuilder {
 public:
  using json = nlohmann::json;

  explicit ObjectBuilder(bool allowFragments) : allowFragments_(allowFragments) {}

  // Each scalar event goes through value(), which places it in the open container or, at top
  // level, checks the fragments option; returning false makes the parser stop at once.
  bool null() { return value(Object::null()); }
  bool boolean(bool v) { return value(Object::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return value(Object::integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser reports every non-negative integer through this callback, so values up to
    // INT64_MAX are stored as int64 and only larger ones keep uint64: 5 becomes integer 5, while
    // 9223372036854775808 becomes an unsigned integer.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value(Object::integer(static_cast<int64_t>(v)));
    return value(Object::unsignedInteger(v));
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    // A literal such as 1e400 reaches here as infinity; it is refused, with the literal's own text
    // in the message.
    if (!std::isfinite(v)) return fail("Number " + text + " is out of range.");
    return value(Object::number(v));
  }
  bool string(json::string_t& v) { return value(Object(std::move(v))); }
  bool binary(json::binary_t&) { return fail("Unexpected binary value."); }

  bool start_object(std::size_t) { return open(true); }
  // The parser calls key only inside an object, so the stack is non-empty; the key waits in the
  // frame until its value arrives and value() moves it out.
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  // Keeps the library's message without its tag, and an index into the caller's text. For "[1,]"
  // the stored index is 3, the offset of the closing bracket; returning false ends the parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's message starts with its own tag ("[json.exception.parse_error.101] ").
    std::string message = ex.what();
    if (size_t end = message.find("] "); message.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    errorMessage_ = std::move(message);
    // The library counts positions from 1 past the offending byte.
    errorIndex_ = position > 0 ? position - 1 : 0;
    return false;
  }

  std::optional<Object>& result() { return result_; }
  const std::string& errorMessage() const { return errorMessage_; }
  std::optional<size_t> errorIndex() const { return errorIndex_; }

 private:
  // One open container: isDictionary decides whether array or dictionary is filled, and key holds
  // the pending dictionary key between key() and its value.
  struct Frame {
    bool isDictionary;
    Array array;
    Dictionary dictionary;
    std::string key;
  };

  bool fail(std::string message) {
    errorMessage_ = std::move(message);
    return false;
  }

  // At top level a scalar is the whole document, accepted only with fragments; its error index is
  // 0 because the refusal concerns the document start. Containers skip this check, since they
  // reach result_ through valueFromContainer.
  bool value(Object o) {
    if (stack_.empty()) {
      if (!allowFragments_) {
        errorIndex_ = 0;
        return fail("JSON text did not start with array or object and option to allow fragments not set.");
      }
      result_ = std::move(o);
    } else if (stack_.back().isDictionary) {
      stack_.back().dictionary[std::move(stack_.back().key)] = std::move(o);  // the last duplicate wins
    } else {
      stack_.back().array.push_back(std::move(o));
    }
    return true;
  }

  // Refuses a container once kJSONMaxDepth are already open, so at most kJSONMaxDepth can nest;
  // the stack is a vector, so even very deep input costs no recursion.
  bool open(bool isDictionary) {
    if (stack_.size() >= static_cast<size_t>(kJSONMaxDepth)) {
      return fail("Too many nested arrays or dictionaries (more than " + std::to_string(kJSONMaxDepth) + ").");
    }
    stack_.push_back(Frame{isDictionary, {}, {}, {}});
    return true;
  }

  bool close() {
    // The finished frame leaves the stack before it is handed on, so value() sees the parent frame
    // as the innermost one.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.isDictionary) return valueFromContainer(Object(std::move(frame.dictionary)));
    return valueFromContainer(Object(std::move(frame.array)));
  }

  // A closed container with no parent is the document, accepted whatever the fragments option;
  // otherwise it is placed in the parent like a scalar.
  bool valueFromContainer(Object o) {
    if (stack_.empty()) {
      result_ = std::move(o);
      return true;
    }
    return value(std::move(o));
  }

  bool allowFragments_;
  std::vector<Frame> stack_;
  std::optional<Object> result_;
  std::string errorMessage_;
  std::optional<size_t> errorIndex_;
};

// Writes Object trees as JSON text into out_, recursing once per container level; the first
// failure stores its message, every caller returns false, and out_ is left unfinished.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // depth counts the containers enclosing o, 0 at top level; it sets the pretty indentation and
  // feeds the depth check.
  bool write(const Object& o, int depth) {
    switch (o.kind()) {
      case Object::Kind::kNull: out_ += "null"; return true;
      case Object::Kind::kNumber: return writeNumber(*o.asNumber());
      case Object::Kind::kString: return writeString(*o.asString());
      case Object::Kind::kArray: {
        if (!enter(depth)) return false;
        const Array& a = *o.asArray();
        // Empty containers are written as [] or {} with no line break, even when pretty printing.
        if (a.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += '[';
        for (size_t i = 0; i < a.size(); ++i) {
          if (i > 0) out_ += ',';
          newline(depth + 1);
          if (!write(a[i], depth + 1)) return false;
        }
        newline(depth);
        out_ += ']';
        return true;
      }
      case Object::Kind::kDictionary: {
        if (!enter(depth)) return false;
        const Dictionary& d = *o.asDictionary();
        if (d.empty()) {
          out_ += "{}";
          return true;
        }
        out_ += '{';
        bool first = true;
        // Dictionaries iterate in key order, so keys come out sorted; keys go through writeString,
        // so a key with invalid UTF-8 is refused like a value.
        for (const auto& [key, value] : d) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (!writeString(key)) return false;
          out_ += pretty_ ? " : " : ":";
          if (!write(value, depth + 1)) return false;
        }
        newline(depth);
        out_ += '}';
        return true;
      }
      case Object::Kind::kData: return fail("Invalid type in JSON write (NSData).");
      case Object::Kind::kDate: return fail("Invalid type in JSON write (NSDate).");
      case Object::Kind::kInstance:
        return fail("Invalid type in JSON write (" + (*o.asInstance())->className() + ").");
    }
    return fail("Invalid type in JSON write.");
  }

  std::string& output() { return out_; }
  const std::string& errorMessage() const { return errorMessage_; }

 private:
  bool fail(std::string message) {
    errorMessage_ = std::move(message);
    return false;
  }

  // Top level is depth 0, so containers at depths 0 through kJSONMaxDepth - 1 are written:
  // kJSONMaxDepth nested arrays pass and one more fails, the same limit the reader applies.
  bool enter(int depth) {
    if (depth >= kJSONMaxDepth) {
      return fail("Too many nested arrays or dictionaries in JSON write (more than " + std::to_string(kJSONMaxDepth) + ").");
    }
    return true;
  }

  // Pretty output puts each element on its own line, indented two spaces per depth level; compact
  // output adds nothing.
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool writeNumber(const Number& n) {
    switch (n.kind()) {
      // Booleans are numbers of kind kBool and come out as true or false, not as 1 or 0.
      case Number::Kind::kBool: out_ += n.boolValue() ? "true" : "false"; return true;
      case Number::Kind::kInt64:
      case Number::Kind::kUInt64: out_ += n.stringValue(); return true;
      case Number::Kind::kDouble: {
        double d = n.doubleValue();
        // NaN and the infinities have no JSON spelling, so they are refused before any text is
        // formatted.
        if (std::isnan(d)) return fail("Invalid number value (NaN) in JSON write.");
        if (std::isinf(d)) return fail("Invalid number value (infinite) in JSON write.");
        out_ += numberToText(d);
        return true;
      }
    }
    return false;
  }

  bool writeString(const std::string& s) {
    // UTF-8 is checked over the whole string before anything is appended.
    if (!isValidUTF8(s)) return fail("Invalid string (not UTF-8) in JSON write.");
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        // The slash is escaped although JSON does not require it, matching the platform's output.
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return true;
  }

  bool pretty_;
  std::string out_;
  std::string errorMessage_;
};

}  // namespace

// Two cases are caught before parsing: whitespace-only input, reported with no index, and any NUL
// byte, reported at its offset.
std::optional<Object> objectFromJSON(std::string_view json, Error* error, JSONReadOptions options) {
  size_t firstNonSpace = json.find_first_not_of(" \t\r\n");
  if (firstNonSpace == std::string_view::npos) {
    setError(error, readError("Unable to parse empty data.", std::nullopt));
    return std::nullopt;
  }
  // A NUL byte is never valid JSON (raw control characters are refused inside strings), and the
  // parser would take one outside a string for the end of the input.
  if (size_t nul = json.find('\0'); nul != std::string_view::npos) {
    setError(error, readError("Invalid character (NUL) in JSON text.", nul));
    return std::nullopt;
  }
  ObjectBuilder builder(options.allowFragments);
  bool ok = false;
  // Strict mode makes any text after the first value an error, and comments stay refused.
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // An exception that escapes the handler is reported with its full message and no index.
    setError(error, readError(e.what(), std::nullopt));
    return std::nullopt;
  }
  // The builder's own message is used when it recorded one; otherwise a generic message stands in.
  if (!ok || !builder.result()) {
    setError(error, readError(builder.errorMessage().empty() ? "Invalid JSON text." : builder.errorMessage(),
                              builder.errorIndex()));
    return std::nullopt;
  }
  return std::move(builder.result());
}

std::optional<std::string> jsonFromObject(const Object& object, Error* error, JSONWriteOptions options) {
  // The top-level check comes first, so a scalar top level is refused even when it would otherwise
  // be writable.
  if (!options.fragmentsAllowed && !object.isArray() && !object.isDictionary()) {
    setError(error, writeError("Invalid top-level type in JSON write."));
    return std::nullopt;
  }
  Writer writer(options.prettyPrinted);
  if (!writer.write(object, 0)) {
    setError(error, writeError(writer.errorMessage()));
    return std::nullopt;
  }
  return std::move(writer.output());
}

}  // namespace platform
