#include "platform/foundation/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/utf8.h"

namespace platform {

namespace {

constexpr const char* kBinaryMagic = "bplist00";

Error readError(const std::string& reason) {
  return Error(kPlistErrorDomain, kPlistReadCorruptError,
               {{kLocalizedDescriptionKey, Object("The data couldn’t be read because it isn’t in the correct format.")},
                {"NSDebugDescription", Object(reason)}});
}

Error writeError(const std::string& reason) {
  return Error(kPlistErrorDomain, kPlistWriteInvalidError,
               {{kLocalizedDescriptionKey, Object("The data couldn’t be written because it isn’t a valid property list.")},
                {"NSDebugDescription", Object(reason)}});
}

// Where a value sits, for error messages: "root", "root[\"a\"][2]".
std::string childPath(const std::string& parent, const std::string& key) { return parent + "[\"" + key + "\"]"; }
std::string childPath(const std::string& parent, size_t index) { return parent + "[" + std::to_string(index) + "]"; }

// The reason given for a container nested deeper than kMaxPlistDepth, by readers and writers.
std::string nestedTooDeepReason() { return "containers nested deeper than " + std::to_string(kMaxPlistDepth); }

// Why a writer refuses `object` at `where`: null or an instance, which are no property-list values.
std::string notAPropertyListValueReason(const Object& object, const std::string& where) {
  std::string what = object.isNull() ? std::string("null") : "instance of " + (*object.asInstance())->className();
  return what + " at " + where + " is not a property-list value";
}

// ============================================================================================
// Binary reading.

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view data) : data_(data) {}

  std::optional<Object> read(Error* error) {
    if (!parseTrailer()) return fail(error);
    uint64_t count = 0;
    std::optional<Object> root = readObject(topObject_, 0, &count);
    if (!root) return fail(error);
    uint64_t limit = std::max<uint64_t>(4096, 32 * static_cast<uint64_t>(data_.size()));
    if (count > limit) {
      reason_ = "the shared references expand to more than " + std::to_string(limit) + " values";
      return fail(error);
    }
    return root;
  }

 private:
  enum class State : uint8_t { kUnread, kReading, kDone };
  struct Slot {
    State state = State::kUnread;
    uint64_t count = 0;  // values of its tree, saturating
    Object value;
  };

  std::nullopt_t fail(Error* error) {
    setError(error, readError("binary property list: " + reason_));
    return std::nullopt;
  }

  bool bad(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  uint64_t readUInt(size_t offset, size_t size) const {
    uint64_t v = 0;
    for (size_t k = 0; k < size; ++k) v = (v << 8) | static_cast<uint8_t>(data_[offset + k]);
    return v;
  }

  bool parseTrailer() {
    if (data_.size() < 8 + 32) return bad("too short");
    if (data_.substr(0, 8) != kBinaryMagic) return bad("unsupported version");
    size_t t = data_.size() - 32;
    offsetSize_ = static_cast<uint8_t>(data_[t + 6]);
    refSize_ = static_cast<uint8_t>(data_[t + 7]);
    numObjects_ = readUInt(t + 8, 8);
    topObject_ = readUInt(t + 16, 8);
    uint64_t tableOffset = readUInt(t + 24, 8);
    auto validSize = [](uint8_t s) { return s == 1 || s == 2 || s == 4 || s == 8; };
    if (!validSize(offsetSize_) || !validSize(refSize_)) return bad("invalid trailer sizes");
    if (numObjects_ == 0 || topObject_ >= numObjects_) return bad("invalid object count");
    objectsEnd_ = t;
    if (tableOffset < 8 || tableOffset > t) return bad("invalid offset table position");
    if (numObjects_ > (t - tableOffset) / offsetSize_) return bad("offset table out of bounds");
    tableOffset_ = static_cast<size_t>(tableOffset);
    slots_.resize(static_cast<size_t>(numObjects_));
    return true;
  }

  // Offset of object `index`, checked to lie in the object area.
  std::optional<size_t> objectOffset(uint64_t index) {
    uint64_t offset = readUInt(tableOffset_ + static_cast<size_t>(index) * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= objectsEnd_) {
      bad("object offset out of bounds");
      return std::nullopt;
    }
    return static_cast<size_t>(offset);
  }

  // The count of a variable-length object whose marker is at `pos`; sets `pos` to its first
  // payload byte.
  std::optional<uint64_t> readCount(size_t& pos) {
    uint8_t info = static_cast<uint8_t>(data_[pos]) & 0x0F;
    ++pos;
    if (info != 0x0F) return info;
    if (pos >= objectsEnd_) {
      bad("truncated count");
      return std::nullopt;
    }
    uint8_t marker = static_cast<uint8_t>(data_[pos]);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      bad("invalid count");
      return std::nullopt;
    }
    size_t size = size_t{1} << (marker & 0x0F);
    ++pos;
    if (size > objectsEnd_ - pos) {
      bad("truncated count");
      return std::nullopt;
    }
    uint64_t count = readUInt(pos, size);
    pos += size;
    if (size == 8 && count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      bad("negative count");
      return std::nullopt;
    }
    return count;
  }

  // Whether `count` items of `itemSize` bytes fit between pos and the end of the object area.
  bool fits(size_t pos, uint64_t count, uint64_t itemSize) {
    if (count > (objectsEnd_ - pos) / itemSize) return bad("object extends past the end of the data");
    return true;
  }

  static double readDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  std::optional<Object> readObject(uint64_t index, int depth, uint64_t* count) {
    if (index >= numObjects_) {
      bad("object reference out of bounds");
      return std::nullopt;
    }
    Slot& slot = slots_[static_cast<size_t>(index)];
    if (slot.state == State::kDone) {
      *count = slot.count;
      return slot.value;
    }
    if (slot.state == State::kReading) {
      bad("cyclic object reference");
      return std::nullopt;
    }
    slot.state = State::kReading;
    uint64_t ownCount = 1;
    std::optional<Object> value = decode(index, depth, &ownCount);
    if (!value) return std::nullopt;
    // `slots_` does not grow while reading, so the reference is still valid.
    slot.state = State::kDone;
    slot.count = ownCount;
    slot.value = *value;
    *count = ownCount;
    return value;
  }

  std::optional<Object> decode(uint64_t index, int depth, uint64_t* count) {
    std::optional<size_t> start = objectOffset(index);
    if (!start) return std::nullopt;
    size_t pos = *start;
    uint8_t marker = static_cast<uint8_t>(data_[pos]);
    uint8_t type = marker >> 4;
    uint8_t info = marker & 0x0F;
    switch (type) {
      case 0x0:
        if (info == 0x8) return Object::boolean(false);
        if (info == 0x9) return Object::boolean(true);
        bad("unsupported simple value");
        return std::nullopt;
      case 0x1: {
        if (info > 4) {
          bad("invalid integer size");
          return std::nullopt;
        }
        size_t size = size_t{1} << info;
        if (!fits(pos + 1, size, 1)) return std::nullopt;
        if (size <= 4) return Object::integer(static_cast<int64_t>(readUInt(pos + 1, size)));
        if (size == 8) return Object::integer(static_cast<int64_t>(readUInt(pos + 1, 8)));
        uint64_t high = readUInt(pos + 1, 8);
        uint64_t low = readUInt(pos + 9, 8);
        bool lowNegative = low > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (high == 0) return lowNegative ? Object::unsignedInteger(low) : Object::integer(static_cast<int64_t>(low));
        if (high == ~uint64_t{0} && lowNegative) return Object::integer(static_cast<int64_t>(low));
        bad("integer out of the 64-bit range");
        return std::nullopt;
      }
      case 0x2: {
        if (info == 2) {
          if (!fits(pos + 1, 4, 1)) return std::nullopt;
          uint32_t bits = static_cast<uint32_t>(readUInt(pos + 1, 4));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          return Object::number(static_cast<double>(f));
        }
        if (info == 3) {
          if (!fits(pos + 1, 8, 1)) return std::nullopt;
          return Object::number(readDouble(readUInt(pos + 1, 8)));
        }
        bad("invalid real size");
        return std::nullopt;
      }
      case 0x3: {
        if (info != 3) {
          bad("invalid date");
          return std::nullopt;
        }
        if (!fits(pos + 1, 8, 1)) return std::nullopt;
        return Object::date(readDouble(readUInt(pos + 1, 8)) + kPlistReferenceDate);
      }
      case 0x4: {
        std::optional<uint64_t> n = readCount(pos);
        if (!n || !fits(pos, *n, 1)) return std::nullopt;
        return Object::data(data_.substr(pos, static_cast<size_t>(*n)));
      }
      case 0x5: {
        std::optional<uint64_t> n = readCount(pos);
        if (!n || !fits(pos, *n, 1)) return std::nullopt;
        std::string_view text = data_.substr(pos, static_cast<size_t>(*n));
        for (char c : text) {
          if (static_cast<uint8_t>(c) >= 0x80) {
            bad("non-ASCII byte in an ASCII string");
            return std::nullopt;
          }
        }
        return Object(text);
      }
      case 0x6: {
        std::optional<uint64_t> n = readCount(pos);
        if (!n || !fits(pos, *n, 2)) return std::nullopt;
        std::string text;
        size_t units = static_cast<size_t>(*n);
        text.reserve(units);
        for (size_t k = 0; k < units; ++k) {
          uint32_t unit = static_cast<uint32_t>(readUInt(pos + 2 * k, 2));
          if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units) {
            uint32_t next = static_cast<uint32_t>(readUInt(pos + 2 * (k + 1), 2));
            if (next >= 0xDC00 && next <= 0xDFFF) {
              appendUTF8(text, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
              ++k;
              continue;
            }
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) {
            bad("unpaired surrogate in a UTF-16 string");
            return std::nullopt;
          }
          appendUTF8(text, static_cast<char32_t>(unit));
        }
        return Object(std::move(text));
      }
      case 0x8:
        bad("UID values are not property-list values");
        return std::nullopt;
      case 0xA:
      case 0xD: {
        if (depth + 1 > kMaxPlistDepth) {
          bad(nestedTooDeepReason());
          return std::nullopt;
        }
        bool isDictionary = type == 0xD;
        std::optional<uint64_t> n = readCount(pos);
        if (!n || !fits(pos, *n, isDictionary ? 2 * uint64_t{refSize_} : refSize_)) return std::nullopt;
        size_t items = static_cast<size_t>(*n);
        auto ref = [&](size_t k) { return readUInt(pos + k * refSize_, refSize_); };
        auto addCount = [count](uint64_t c) {
          *count = (*count > std::numeric_limits<uint64_t>::max() - c) ? std::numeric_limits<uint64_t>::max() : *count + c;
        };
        if (!isDictionary) {
          Array array;
          array.reserve(items);
          for (size_t k = 0; k < items; ++k) {
            uint64_t childCount = 0;
            std::optional<Object> child = readObject(ref(k), depth + 1, &childCount);
            if (!child) return std::nullopt;
            addCount(childCount);
            array.push_back(std::move(*child));
          }
          return Object(std::move(array));
        }
        Dictionary dictionary;
        for (size_t k = 0; k < items; ++k) {
          uint64_t keyCount = 0;
          std::optional<Object> key = readObject(ref(k), depth + 1, &keyCount);
          if (!key) return std::nullopt;
          if (!key->isString()) {
            bad("dictionary key is not a string");
            return std::nullopt;
          }
          addCount(keyCount);
          uint64_t childCount = 0;
          std::optional<Object> value = readObject(ref(items + k), depth + 1, &childCount);
          if (!value) return std::nullopt;
          addCount(childCount);
          dictionary[*key->asString()] = std::move(*value);
        }
        return Object(std::move(dictionary));
      }
      default:
        bad("unsupported object type");
        return std::nullopt;
    }
  }

  std::string_view data_;
  std::string reason_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t topObject_ = 0;
  size_t tableOffset_ = 0;
  size_t objectsEnd_ = 0;
  std::vector<Slot> slots_;
};

// ============================================================================================
// Binary writing.

int bytesFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

class BinaryWriter {
 public:
  std::optional<std::string> write(const Object& root, Error* error) {
    if (!flatten(root, nullptr, 0, "root")) {
      setError(error, writeError(reason_));
      return std::nullopt;
    }
    refSize_ = bytesFor(nodes_.size() - 1);
    out_.assign(kBinaryMagic);
    std::vector<uint64_t> offsets;
    offsets.reserve(nodes_.size());
    for (const Node& node : nodes_) {
      offsets.push_back(out_.size());
      writeNode(node);
    }
    uint64_t tableOffset = out_.size();
    int offsetSize = bytesFor(tableOffset);
    for (uint64_t offset : offsets) appendUInt(offset, offsetSize);
    out_.append(6, '\0');
    out_ += static_cast<char>(offsetSize);
    out_ += static_cast<char>(refSize_);
    appendUInt(nodes_.size(), 8);
    appendUInt(0, 8);  // the root is the first object
    appendUInt(tableOffset, 8);
    return std::move(out_);
  }

 private:
  struct Node {
    const Object* object;      // null for a dictionary key
    const std::string* key;    // the key's text
    std::vector<uint64_t> refs;
  };

  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool checkString(const std::string& s, const std::string& where) {
    if (!isValidUTF8(s)) return fail("string at " + where + " is not valid UTF-8");
    return true;
  }

  // Appends the node of `object` (or of the key) and its descendants in preorder.
  bool flatten(const Object& object, const std::string* key, int depth, const std::string& where) {
    size_t index = nodes_.size();
    if (key) {
      if (!checkString(*key, where + " (key)")) return false;
      nodes_.push_back(Node{nullptr, key, {}});
      return true;
    }
    nodes_.push_back(Node{&object, nullptr, {}});
    switch (object.kind()) {
      case Object::Kind::kNull:
      case Object::Kind::kInstance:
        return fail(notAPropertyListValueReason(object, where));
      case Object::Kind::kString:
        return checkString(*object.asString(), where);
      case Object::Kind::kNumber:
      case Object::Kind::kData:
      case Object::Kind::kDate:
        return true;
      case Object::Kind::kArray: {
        if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
        const Array& array = *object.asArray();
        for (size_t k = 0; k < array.size(); ++k) {
          uint64_t child = nodes_.size();
          if (!flatten(array[k], nullptr, depth + 1, childPath(where, k))) return false;
          nodes_[index].refs.push_back(child);
        }
        return true;
      }
      case Object::Kind::kDictionary: {
        if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
        const Dictionary& dictionary = *object.asDictionary();
        std::vector<uint64_t> keys;
        for (const auto& [k, v] : dictionary) {
          keys.push_back(nodes_.size());
          if (!flatten(v, &k, depth + 1, childPath(where, k))) return false;
        }
        std::vector<uint64_t> values;
        for (const auto& [k, v] : dictionary) {
          values.push_back(nodes_.size());
          if (!flatten(v, nullptr, depth + 1, childPath(where, k))) return false;
        }
        std::vector<uint64_t>& refs = nodes_[index].refs;
        refs = std::move(keys);
        refs.insert(refs.end(), values.begin(), values.end());
        return true;
      }
    }
    return fail("unknown value kind at " + where);
  }

  void appendUInt(uint64_t v, int size) {
    for (int k = size - 1; k >= 0; --k) out_ += static_cast<char>((v >> (8 * k)) & 0xFF);
  }

  void appendMarkerAndCount(uint8_t type, uint64_t count) {
    if (count < 15) {
      out_ += static_cast<char>((type << 4) | count);
      return;
    }
    out_ += static_cast<char>((type << 4) | 0x0F);
    appendInteger(count);
  }

  // A non-negative integer in the shortest form (1, 2, 4 or 8 bytes).
  void appendInteger(uint64_t v) {
    int size = bytesFor(v);
    int log2 = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
    out_ += static_cast<char>(0x10 | log2);
    appendUInt(v, size);
  }

  void appendDouble(uint8_t marker, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    out_ += static_cast<char>(marker);
    appendUInt(bits, 8);
  }

  void appendString(const std::string& s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) {
      appendMarkerAndCount(0x5, s.size());
      out_ += s;
      return;
    }
    std::u16string units = utf8ToUTF16(s);  // validated in flatten()
    appendMarkerAndCount(0x6, units.size());
    for (char16_t unit : units) appendUInt(unit, 2);
  }

  void writeNode(const Node& node) {
    if (node.key) {
      appendString(*node.key);
      return;
    }
    const Object& object = *node.object;
    switch (object.kind()) {
      case Object::Kind::kNumber: {
        const Number& n = *object.asNumber();
        switch (n.kind()) {
          case Number::Kind::kBool:
            out_ += static_cast<char>(n.boolValue() ? 0x09 : 0x08);
            break;
          case Number::Kind::kInt64:
          case Number::Kind::kUInt64:
            if (n.kind() == Number::Kind::kUInt64 && n.uint64Value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              // 16 bytes, so that every reader sees it as positive.
              out_ += static_cast<char>(0x14);
              appendUInt(0, 8);
              appendUInt(n.uint64Value(), 8);
            } else if (n.int64Value() < 0) {
              out_ += static_cast<char>(0x13);
              appendUInt(static_cast<uint64_t>(n.int64Value()), 8);
            } else {
              appendInteger(static_cast<uint64_t>(n.int64Value()));
            }
            break;
          case Number::Kind::kDouble:
            appendDouble(0x23, n.doubleValue());
            break;
        }
        return;
      }
      case Object::Kind::kString:
        appendString(*object.asString());
        return;
      case Object::Kind::kData: {
        const Data& data = *object.asData();
        appendMarkerAndCount(0x4, data.size());
        out_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return;
      }
      case Object::Kind::kDate:
        appendDouble(0x33, object.asDate()->secondsSince1970 - kPlistReferenceDate);
        return;
      case Object::Kind::kArray:
        appendMarkerAndCount(0xA, node.refs.size());
        for (uint64_t ref : node.refs) appendUInt(ref, refSize_);
        return;
      case Object::Kind::kDictionary:
        appendMarkerAndCount(0xD, node.refs.size() / 2);
        for (uint64_t ref : node.refs) appendUInt(ref, refSize_);
        return;
      case Object::Kind::kNull:
      case Object::Kind::kInstance:
        return;  // refused by flatten()
    }
  }

  std::vector<Node> nodes_;
  std::string out_;
  std::string reason_;
  int refSize_ = 1;
};

// ============================================================================================
// XML reading (libplist).

// Checks an XML text before libplist sees it: no NUL character (raw or referenced), and an
// element nesting within `limit`, counted conservatively (comments, CDATA, processing
// instructions and the document type are skipped; an unterminated one counts as malformed), so
// that a nesting bomb never reaches libplist.
bool checkXML(std::string_view xml, int limit, std::string* reason) {
  // XML cannot hold a NUL character, raw or as a reference; libplist would stop with an
  // assertion on a string holding one.
  if (xml.find('\0') != std::string_view::npos) {
    *reason = "NUL character";
    return false;
  }
  for (size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
    size_t k = at + 2;
    bool hex = k < xml.size() && (xml[k] == 'x' || xml[k] == 'X');
    if (hex) ++k;
    bool nonZero = false;
    for (; k < xml.size() && xml[k] != ';'; ++k) nonZero = nonZero || xml[k] != '0';
    if (!nonZero) {
      *reason = "reference to the NUL character";
      return false;
    }
  }
  int depth = 0;
  size_t i = 0;
  auto skipPast = [&](std::string_view terminator) {
    size_t end = xml.find(terminator, i);
    if (end == std::string_view::npos) return false;
    i = end + terminator.size();
    return true;
  };
  while (i < xml.size()) {
    size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt;
    std::string_view rest = xml.substr(i);
    bool ok = true;
    if (rest.substr(0, 4) == "<!--") {
      ok = skipPast("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      ok = skipPast("]]>");
    } else if (rest.substr(0, 2) == "<?") {
      ok = skipPast("?>");
    } else if (rest.substr(0, 2) == "<!") {
      // A document type declaration, possibly with an internal subset in brackets.
      int brackets = 0;
      size_t k = i + 2;
      for (; k < xml.size(); ++k) {
        if (xml[k] == '[') ++brackets;
        else if (xml[k] == ']') --brackets;
        else if (xml[k] == '>' && brackets <= 0) break;
      }
      ok = k < xml.size();
      i = k + 1;
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      ok = skipPast(">");
    } else {
      // A start tag; attribute values may hold '>'.
      size_t k = i + 1;
      char quote = 0;
      for (; k < xml.size(); ++k) {
        char c = xml[k];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      ok = k < xml.size();
      if (ok && xml[k - 1] != '/' && ++depth > limit) {
        *reason = nestedTooDeepReason();
        return false;
      }
      i = k + 1;
    }
    if (!ok) {
      *reason = "unterminated markup";
      return false;
    }
  }
  return true;
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

class XMLNodeReader {
 public:
  std::optional<Object> convert(plist_t node, int depth) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return Object::boolean(v != 0);
      }
      case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && writtenUnsigned(node)) {
          return Object::unsignedInteger(v);
        }
        return Object::integer(static_cast<int64_t>(v));
      }
      case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return Object::number(v);
      }
      case PLIST_STRING:
      case PLIST_KEY: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        std::string value = text ? text : "";
        std::free(text);
        if (!isValidUTF8(value)) return bad("string is not valid UTF-8");
        return Object(std::move(value));
      }
      case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Object value = Object::data(std::string_view(bytes ? bytes : "", bytes ? static_cast<size_t>(length) : 0));
        std::free(bytes);
        return value;
      }
      case PLIST_DATE: {
        // libplist keeps the date as a double but hands it out only as 32-bit seconds (wrong
        // outside 1901-2038 around 2001, and for fractions before 2001); its binary writer
        // keeps the double.
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &bytes, &length);
        std::optional<Object> date;
        if (bytes) date = BinaryReader(std::string_view(bytes, length)).read(nullptr);
        plist_to_bin_free(bytes);
        if (!date || !date->isDate()) return bad("unreadable date");
        return date;
      }
      case PLIST_ARRAY: {
        if (depth + 1 > kMaxPlistDepth) return bad(nestedTooDeepReason());
        Array array;
        uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (uint32_t k = 0; k < size; ++k) {
          std::optional<Object> child = convert(plist_array_get_item(node, k), depth + 1);
          if (!child) return std::nullopt;
          array.push_back(std::move(*child));
        }
        return Object(std::move(array));
      }
      case PLIST_DICT: {
        if (depth + 1 > kMaxPlistDepth) return bad(nestedTooDeepReason());
        Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, iter, &key, &value);
          if (!value) {
            std::free(key);
            break;
          }
          std::string keyText = key ? key : "";
          std::free(key);
          if (!isValidUTF8(keyText)) {
            std::free(iter);
            return bad("dictionary key is not valid UTF-8");
          }
          std::optional<Object> child = convert(value, depth + 1);
          if (!child) {
            std::free(iter);
            return std::nullopt;
          }
          dictionary[keyText] = std::move(*child);
        }
        std::free(iter);
        return Object(std::move(dictionary));
      }
      case PLIST_UID:
        return bad("UID values are not property-list values");
      default:
        return bad("unsupported value");
    }
  }

  const std::string& reason() const { return reason_; }

 private:
  std::nullopt_t bad(std::string reason) {
    reason_ = std::move(reason);
    return std::nullopt;
  }

  // libplist keeps whether an integer above INT64_MAX was written unsigned (16-byte) or as a
  // negative number, but shows it only through its own XML writer.
  static bool writtenUnsigned(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) return false;
    std::string_view text(xml, length);
    size_t open = text.find("<integer>");
    bool negative = open != std::string_view::npos && open + 9 < text.size() && text[open + 9] == '-';
    plist_to_xml_free(xml);
    return !negative;
  }

  std::string reason_;
};

std::optional<Object> readXML(std::string_view bytes, Error* error) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string reason;
  // The plist element and a leaf element add two levels to the container nesting.
  if (!checkXML(bytes, kMaxPlistDepth + 2, &reason)) {
    setError(error, readError("XML property list: " + reason));
    return std::nullopt;
  }
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    setError(error, readError("XML property list: too large"));
    return std::nullopt;
  }
  // A terminated copy: libplist must never read past the input.
  std::string text(bytes);
  plist_t root = nullptr;
  plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &root);
  PlistPtr owner(root);
  if (!root) {
    setError(error, readError("not a property list"));
    return std::nullopt;
  }
  XMLNodeReader reader;
  std::optional<Object> value = reader.convert(root, 0);
  if (!value) setError(error, readError("XML property list: " + reader.reason()));
  return value;
}

// ============================================================================================
// XML writing.

constexpr const char* kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Proleptic Gregorian date of a day count from 1970-01-01.
void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

class XMLWriter {
 public:
  std::optional<std::string> write(const Object& root, Error* error) {
    out_ = kXMLHeader;
    if (!writeValue(root, 0, "root")) {
      setError(error, writeError(reason_));
      return std::nullopt;
    }
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

  bool appendEscaped(const std::string& s, const std::string& where) {
    if (!isValidUTF8(s)) return fail("string at " + where + " is not valid UTF-8");
    for (char c : s) {
      switch (c) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        // A raw carriage return would come back as a line feed from any XML reader.
        case '\r': out_ += "&#13;"; break;
        case '\t':
        case '\n':
          out_ += c;
          break;
        default:
          if (static_cast<uint8_t>(c) < 0x20) {
            return fail("string at " + where + " holds a control character, which XML cannot carry");
          }
          out_ += c;
      }
    }
    return true;
  }

  void appendBase64(const Data& data, int depth) {
    std::string line;
    auto flush = [&]() {
      indent(depth);
      out_ += line;
      out_ += '\n';
      line.clear();
    };
    for (size_t i = 0; i < data.size(); i += 3) {
      uint32_t n = static_cast<uint32_t>(data[i]) << 16;
      if (i + 1 < data.size()) n |= static_cast<uint32_t>(data[i + 1]) << 8;
      if (i + 2 < data.size()) n |= data[i + 2];
      line += kBase64Alphabet[(n >> 18) & 63];
      line += kBase64Alphabet[(n >> 12) & 63];
      line += i + 1 < data.size() ? kBase64Alphabet[(n >> 6) & 63] : '=';
      line += i + 2 < data.size() ? kBase64Alphabet[n & 63] : '=';
      if (line.size() >= 68) flush();
    }
    if (!line.empty()) flush();
  }

  bool appendDate(double secondsSince1970, const std::string& where) {
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 253402300800.0) {
      return fail("date at " + where + " is outside the years 1 to 9999");
    }
    int64_t seconds = static_cast<int64_t>(std::floor(secondsSince1970));
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t secondOfDay = seconds - days * 86400;
    int64_t year;
    int month, day;
    civilFromDays(days, &year, &month, &day);
    if (year < 1 || year > 9999) return fail("date at " + where + " is outside the years 1 to 9999");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    out_ += buffer;
    return true;
  }

  bool writeValue(const Object& object, int depth, const std::string& where) {
    switch (object.kind()) {
      case Object::Kind::kNull:
      case Object::Kind::kInstance:
        return fail(notAPropertyListValueReason(object, where));
      case Object::Kind::kNumber: {
        const Number& n = *object.asNumber();
        indent(depth);
        switch (n.kind()) {
          case Number::Kind::kBool:
            out_ += n.boolValue() ? "<true/>\n" : "<false/>\n";
            break;
          case Number::Kind::kInt64:
          case Number::Kind::kUInt64:
            out_ += "<integer>" + n.stringValue() + "</integer>\n";
            break;
          case Number::Kind::kDouble:
            out_ += "<real>" + numberToText(n.doubleValue()) + "</real>\n";
            break;
        }
        return true;
      }
      case Object::Kind::kString:
        indent(depth);
        out_ += "<string>";
        if (!appendEscaped(*object.asString(), where)) return false;
        out_ += "</string>\n";
        return true;
      case Object::Kind::kData:
        indent(depth);
        out_ += "<data>\n";
        appendBase64(*object.asData(), depth);
        indent(depth);
        out_ += "</data>\n";
        return true;
      case Object::Kind::kDate:
        indent(depth);
        out_ += "<date>";
        if (!appendDate(object.asDate()->secondsSince1970, where)) return false;
        out_ += "</date>\n";
        return true;
      case Object::Kind::kArray: {
        if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
        const Array& array = *object.asArray();
        indent(depth);
        if (array.empty()) {
          out_ += "<array/>\n";
          return true;
        }
        out_ += "<array>\n";
        for (size_t k = 0; k < array.size(); ++k) {
          if (!writeValue(array[k], depth + 1, childPath(where, k))) return false;
        }
        indent(depth);
        out_ += "</array>\n";
        return true;
      }
      case Object::Kind::kDictionary: {
        if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
        const Dictionary& dictionary = *object.asDictionary();
        indent(depth);
        if (dictionary.empty()) {
          out_ += "<dict/>\n";
          return true;
        }
        out_ += "<dict>\n";
        for (const auto& [key, value] : dictionary) {
          std::string path = childPath(where, key);
          indent(depth + 1);
          out_ += "<key>";
          if (!appendEscaped(key, path + " (key)")) return false;
          out_ += "</key>\n";
          if (!writeValue(value, depth + 1, path)) return false;
        }
        indent(depth);
        out_ += "</dict>\n";
        return true;
      }
    }
    return fail("unknown value kind at " + where);
  }

  std::string out_;
  std::string reason_;
};

}  // namespace

std::optional<Object> objectFromPlistData(std::string_view bytes, Error* error) {
  if (bytes.substr(0, 6) == "bplist") return BinaryReader(bytes).read(error);
  return readXML(bytes, error);
}

std::optional<std::string> plistDataFromObject(const Object& object, PlistFormat format, Error* error) {
  if (format == PlistFormat::kBinary) return BinaryWriter().write(object, error);
  return XMLWriter().write(object, error);
}

std::optional<Object> readPlistFile(const std::string& path, Error* error) {
  std::optional<std::string> bytes = FileSystem::current().readFile(path, error);
  if (!bytes) return std::nullopt;
  return objectFromPlistData(*bytes, error);
}

bool writePlistFile(const std::string& path, const Object& object, PlistFormat format, Error* error) {
  std::optional<std::string> bytes = plistDataFromObject(object, format, error);
  if (!bytes) return false;
  return FileSystem::current().writeFile(path, *bytes, /*atomic=*/true, error);
}

}  // namespace platform
