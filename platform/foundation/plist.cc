/*
 * Converts between Object trees and property-list bytes in two encodings, a binary form and an XML
 * form. objectFromPlistData picks a reader by the input's prefix, plistDataFromObject picks a
 * writer by PlistFormat, and the two file functions wrap them with FileSystem. Each reader and
 * writer is a single-use class that walks the tree recursively and records a reason_ string at the
 * first refusal. The top-level read or write then turns that reason into an Error through
 * readError or writeError. All four bound container nesting by kMaxPlistDepth, and both writers
 * refuse null and instance values.
 */
#include "platform/foundation/plist.h"

#include <locale.h>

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

// The eight bytes a binary document starts with. objectFromPlistData compares only the first six,
// and parseTrailer then requires all eight, so a binary input with any other suffix is reported as
// "unsupported version".
constexpr const char* kBinaryMagic = "bplist00";

// Pairs a fixed description with the reader's specific reason under the NSDebugDescription key, so
// the same error code carries the exact cause.
Error readError(const std::string& reason) {
  return Error(kPlistErrorDomain, kPlistReadCorruptError,
               {{kLocalizedDescriptionKey, Object("The data couldn’t be read because it isn’t in the correct format.")},
                {"NSDebugDescription", Object(reason)}});
}

// Same shape as readError but with the write error code; writers pass the reason they recorded at
// the first value they refused.
Error writeError(const std::string& reason) {
  return Error(kPlistErrorDomain, kPlistWriteInvalidError,
               {{kLocalizedDescriptionKey, Object("The data couldn’t be written because it isn’t a valid property list.")},
                {"NSDebugDescription", Object(reason)}});
}

// Where a value sits, for error messages: "root", "root[\"a\"][2]".
std::string childPath(const std::string& parent, const std::string& key) { return parent + "[\"" + key + "\"]"; }
// Index form of childPath. Writers extend the path on each descent so a refusal names the exact
// value; for example, childPath(childPath("root", "a"), 2) gives root["a"][2].
std::string childPath(const std::string& parent, size_t index) { return parent + "[" + std::to_string(index) + "]"; }

// The reason given for a container nested deeper than kMaxPlistDepth, by readers and writers.
std::string nestedTooDeepReason() { return "containers nested deeper than " + std::to_string(kMaxPlistDepth); }

// Why a writer refuses `object` at `where`: null or an instance, which are no property-list values.
std::string notAPropertyListValueReason(const Object& object, const std::string& where) {
  // Called only for null or instance objects; for an instance it dereferences asInstance() and
  // names its className() in the message.
  std::string what = object.isNull() ? std::string("null") : "instance of " + (*object.asInstance())->className();
  return what + " at " + where + " is not a property-list value";
}

// ============================================================================================
// Binary reading.

class BinaryReader {
 public:
  // Keeps only a view, so the input bytes must stay alive until read() returns.
  explicit BinaryReader(std::string_view data) : data_(data) {}

  // Parses the trailer, decodes the tree from the top object, then checks the total number of
  // values. Shared objects are counted again at every reference, so a small file that points at
  // one large container many times is refused here even though it decodes quickly.
  std::optional<Object> read(Error* error) {
    if (!parseTrailer()) return fail(error);
    uint64_t count = 0;
    std::optional<Object> root = readObject(topObject_, 0, &count);
    if (!root) return fail(error);
    // Allows 32 values per input byte, with a floor of 4096. For example, a 1000-byte input may
    // expand to 32000 values, and any input under 128 bytes gets 4096.
    uint64_t limit = std::max<uint64_t>(4096, 32 * static_cast<uint64_t>(data_.size()));
    if (count > limit) {
      reason_ = "the shared references expand to more than " + std::to_string(limit) + " values";
      return fail(error);
    }
    return root;
  }

 private:
  // Per-object state. kReading marks an object on the current decoding path, so meeting it again
  // means a reference cycle. kDone means the value and count are cached, and later references
  // reuse them instead of decoding again.
  enum class State : uint8_t { kUnread, kReading, kDone };
  struct Slot {
    State state = State::kUnread;
    uint64_t count = 0;  // values of its tree, saturating
    Object value;
  };

  // Wraps reason_ in the caller's Error with a format prefix; it returns nullopt so call sites can
  // write return fail(error).
  std::nullopt_t fail(Error* error) {
    setError(error, readError("binary property list: " + reason_));
    return std::nullopt;
  }

  // Each failing check calls this once and then unwinds, so reason_ holds the first problem found.
  bool bad(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  // Big-endian read of `size` bytes (0 to 8); callers check the bounds first. Example: bytes 01 02
  // with size 2 give 0x0102 = 258.
  uint64_t readUInt(size_t offset, size_t size) const {
    uint64_t v = 0;
    for (size_t k = 0; k < size; ++k) v = (v << 8) | static_cast<uint8_t>(data_[offset + k]);
    return v;
  }

  // The last 32 bytes hold six unused bytes, the offset-entry width, the reference width, then
  // three 8-byte big-endian fields: object count, top object index and offset-table position. The
  // checks make every later table read stay between the header and the trailer.
  bool parseTrailer() {
    // Eight header bytes plus the 32-byte trailer is the smallest input that can hold both.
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
    // Objects lie between the header and the trailer. Every object offset and payload length is
    // checked against this end, never against the full data size.
    objectsEnd_ = t;
    if (tableOffset < 8 || tableOffset > t) return bad("invalid offset table position");
    // Dividing the room instead of multiplying the count keeps a forged count from overflowing.
    // Example: with 2-byte entries and 10 bytes between the table and the trailer, at most 5
    // objects fit.
    if (numObjects_ > (t - tableOffset) / offsetSize_) return bad("offset table out of bounds");
    tableOffset_ = static_cast<size_t>(tableOffset);
    // One slot per object, for caching and cycle detection. The count is already bounded by the
    // table size, so this allocation is bounded by the input length.
    slots_.resize(static_cast<size_t>(numObjects_));
    return true;
  }

  // Offset of object `index`, checked to lie in the object area.
  std::optional<size_t> objectOffset(uint64_t index) {
    // readObject has already checked that index is below numObjects_, and parseTrailer checked
    // that the table holds that many entries, so this read stays inside the table.
    uint64_t offset = readUInt(tableOffset_ + static_cast<size_t>(index) * offsetSize_, offsetSize_);
    // Offsets into the header or at or after the trailer are refused, so the marker byte at a
    // returned offset is always readable.
    if (offset < 8 || offset >= objectsEnd_) {
      bad("object offset out of bounds");
      return std::nullopt;
    }
    return static_cast<size_t>(offset);
  }

  // The count of a variable-length object whose marker is at `pos`; sets `pos` to its first
  // payload byte.
  std::optional<uint64_t> readCount(size_t& pos) {
    // A low nibble below 15 is the count itself. 0xF means an integer object follows, with marker
    // 0x1n and a 2^n-byte big-endian count, n at most 3. Example: 5F 10 14 is an ASCII-string
    // marker followed by a 1-byte count of 20.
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
    // Compares with the bytes remaining instead of computing pos + size, which cannot overflow
    // because pos is at most objectsEnd_ here.
    if (size > objectsEnd_ - pos) {
      bad("truncated count");
      return std::nullopt;
    }
    uint64_t count = readUInt(pos, size);
    pos += size;
    // Only an 8-byte count can have its top bit set; such a count would be negative as a signed
    // value, so it is refused.
    if (size == 8 && count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      bad("negative count");
      return std::nullopt;
    }
    return count;
  }

  // Whether `count` items of `itemSize` bytes fit between pos and the end of the object area.
  bool fits(size_t pos, uint64_t count, uint64_t itemSize) {
    // itemSize is always 1, 2 or a reference width, never zero. Dividing the remaining room avoids
    // overflow of count * itemSize for a huge declared count.
    if (count > (objectsEnd_ - pos) / itemSize) return bad("object extends past the end of the data");
    return true;
  }

  // memcpy reinterprets the 64 bits as a double and keeps the bit pattern exactly, NaN payloads
  // included.
  static double readDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // Decodes an object once and caches it. *count returns the number of values in its tree (1 for a
  // leaf), and callers add these up for the limit in read(). A failure leaves the slot in
  // kReading, which does no harm because the whole read stops.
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
    // Starts at 1 for the object itself; a container's decode adds its children's counts.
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

  // The marker's high nibble selects the type and its low nibble carries a size or count.
  // Containers recurse through readObject, one depth level per container, so leaves never deepen
  // the stack further.
  std::optional<Object> decode(uint64_t index, int depth, uint64_t* count) {
    std::optional<size_t> start = objectOffset(index);
    if (!start) return std::nullopt;
    size_t pos = *start;
    uint8_t marker = static_cast<uint8_t>(data_[pos]);
    uint8_t type = marker >> 4;
    uint8_t info = marker & 0x0F;
    switch (type) {
      // Only false (08) and true (09) are accepted among the simple values; every other simple
      // marker is refused.
      case 0x0:
        if (info == 0x8) return Object::boolean(false);
        if (info == 0x9) return Object::boolean(true);
        bad("unsupported simple value");
        return std::nullopt;
      case 0x1: {
        // info is log2 of the byte width: 0 to 3 give 1, 2, 4 or 8 bytes, and 4 gives 16.
        if (info > 4) {
          bad("invalid integer size");
          return std::nullopt;
        }
        size_t size = size_t{1} << info;
        if (!fits(pos + 1, size, 1)) return std::nullopt;
        // Widths up to 4 bytes always read as non-negative. An 8-byte value is taken as two's
        // complement, so eight FF bytes read as -1.
        if (size <= 4) return Object::integer(static_cast<int64_t>(readUInt(pos + 1, size)));
        if (size == 8) return Object::integer(static_cast<int64_t>(readUInt(pos + 1, 8)));
        // A 16-byte integer is accepted only if it fits 64 bits. A high half of 0 gives a
        // non-negative value, unsigned when the low half's top bit is set. A high half of all ones
        // with such a low half gives a negative int64. Example: high 0 and low 2^63 give
        // unsignedInteger(2^63).
        uint64_t high = readUInt(pos + 1, 8);
        uint64_t low = readUInt(pos + 9, 8);
        bool lowNegative = low > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (high == 0) return lowNegative ? Object::unsignedInteger(low) : Object::integer(static_cast<int64_t>(low));
        if (high == ~uint64_t{0} && lowNegative) return Object::integer(static_cast<int64_t>(low));
        bad("integer out of the 64-bit range");
        return std::nullopt;
      }
      case 0x2: {
        // info 2 is a 4-byte float, widened to double; info 3 is an 8-byte double.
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
        // The stored double counts seconds from the reference date. Adding kPlistReferenceDate
        // gives the seconds-since-1970 value Object::date takes, the reverse of the writer's
        // subtraction.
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
        // Type 5 stores one byte per character. Refusing bytes at or above 0x80 keeps the result
        // valid UTF-8.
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
        // Type 6 counts big-endian 16-bit units, so fits checks 2 bytes per unit; the units are
        // rebuilt as UTF-8.
        std::optional<uint64_t> n = readCount(pos);
        if (!n || !fits(pos, *n, 2)) return std::nullopt;
        std::string text;
        size_t units = static_cast<size_t>(*n);
        text.reserve(units);
        for (size_t k = 0; k < units; ++k) {
          uint32_t unit = static_cast<uint32_t>(readUInt(pos + 2 * k, 2));
          // A high surrogate followed by a low one combines into one code point. Example: D83D
          // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate that stays unpaired,
          // including a high one in the last unit, reaches the error below.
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
        // Checked before any child is read, so recursion never passes kMaxPlistDepth container
        // levels.
        if (depth + 1 > kMaxPlistDepth) {
          bad(nestedTooDeepReason());
          return std::nullopt;
        }
        bool isDictionary = type == 0xD;
        std::optional<uint64_t> n = readCount(pos);
        // A dictionary stores all its key references and then all its value references, so each
        // entry takes two reference widths.
        if (!n || !fits(pos, *n, isDictionary ? 2 * uint64_t{refSize_} : refSize_)) return std::nullopt;
        size_t items = static_cast<size_t>(*n);
        auto ref = [&](size_t k) { return readUInt(pos + k * refSize_, refSize_); };
        // Saturates at the uint64 maximum so that many shared references cannot wrap the total and
        // slip under the limit checked in read().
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
          // Value references follow the `items` key references, so ref(items + k) is the value for
          // key k.
          std::optional<Object> value = readObject(ref(items + k), depth + 1, &childCount);
          if (!value) return std::nullopt;
          addCount(childCount);
          // A repeated key replaces the earlier value, while the count still includes both.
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
  // Start of the offset table, known valid once parseTrailer succeeds.
  size_t tableOffset_ = 0;
  // Start of the trailer, and so the end of the object area.
  size_t objectsEnd_ = 0;
  std::vector<Slot> slots_;
};

// ============================================================================================
// Binary writing.

int bytesFor(uint64_t v) {
  // Smallest width among 1, 2, 4 and 8 bytes that holds v, used for reference, offset-entry and
  // integer widths. Example: 255 gives 1, 256 gives 2, and 70000 gives 4.
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

class BinaryWriter {
 public:
  // Works in two passes. flatten numbers every value and key in preorder, with no sharing. Each
  // node is then written in that order while its offset is recorded, followed by the offset table
  // and the trailer. Node 0 is the root, which the trailer names as the top object.
  std::optional<std::string> write(const Object& root, Error* error) {
    if (!flatten(root, nullptr, 0, "root")) {
      setError(error, writeError(reason_));
      return std::nullopt;
    }
    // References are node indices, so the largest index sets their width. flatten always pushed
    // the root, so nodes_ is never empty. Example: 300 nodes give a largest index of 299 and
    // 2-byte references.
    refSize_ = bytesFor(nodes_.size() - 1);
    out_.assign(kBinaryMagic);
    std::vector<uint64_t> offsets;
    offsets.reserve(nodes_.size());
    for (const Node& node : nodes_) {
      offsets.push_back(out_.size());
      writeNode(node);
    }
    uint64_t tableOffset = out_.size();
    // Every recorded offset is below tableOffset, so a width that holds tableOffset holds them
    // all.
    int offsetSize = bytesFor(tableOffset);
    for (uint64_t offset : offsets) appendUInt(offset, offsetSize);
    // Six unused bytes, then the two width bytes, in the layout parseTrailer reads.
    out_.append(6, '\0');
    out_ += static_cast<char>(offsetSize);
    out_ += static_cast<char>(refSize_);
    appendUInt(nodes_.size(), 8);
    appendUInt(0, 8);  // the root is the first object
    appendUInt(tableOffset, 8);
    return std::move(out_);
  }

 private:
  // One written object. refs are indices into nodes_: for an array its elements, for a dictionary
  // all key nodes and then all value nodes.
  struct Node {
    const Object* object;      // null for a dictionary key
    const std::string* key;    // the key's text
    std::vector<uint64_t> refs;
  };

  // flatten stops at the first refusal, so only one reason is recorded.
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  // Checking here means appendString's utf8ToUTF16 is only ever given valid UTF-8.
  bool checkString(const std::string& s, const std::string& where) {
    if (!isValidUTF8(s)) return fail("string at " + where + " is not valid UTF-8");
    return true;
  }

  // Appends the node of `object` (or of the key) and its descendants in preorder.
  bool flatten(const Object& object, const std::string* key, int depth, const std::string& where) {
    // An index is kept instead of a reference to the entry, because recursive push_back calls may
    // reallocate nodes_.
    size_t index = nodes_.size();
    // Key nodes are leaves that are written as strings, so they have no children to flatten.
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
          // The child's index is taken before it is flattened, since the child takes that slot and
          // its descendants follow it.
          nodes_[index].refs.push_back(child);
        }
        return true;
      }
      case Object::Kind::kDictionary: {
        if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
        const Dictionary& dictionary = *object.asDictionary();
        std::vector<uint64_t> keys;
        // The two loops give the order a binary dictionary needs: all keys, then all values.
        // Passing &k makes flatten add only the key node and ignore v. The second loop adds each
        // value with its descendants. Example: {a:1, b:2} under node 0 gives keys at 1 and 2,
        // values at 3 and 4, and refs [1, 2, 3, 4].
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
    // Reached only if kind() returns a value outside the listed cases.
    return fail("unknown value kind at " + where);
  }

  // Writes the low `size` bytes of v, most significant first.
  void appendUInt(uint64_t v, int size) {
    for (int k = size - 1; k >= 0; --k) out_ += static_cast<char>((v >> (8 * k)) & 0xFF);
  }

  // Counts below 15 fit in the marker's low nibble. Larger counts set the nibble to 0xF and follow
  // it with an integer object. Example: a 15-byte ASCII string starts 5F 10 0F.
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
    // The integer marker's low nibble is log2 of the width: 1 gives 0, 2 gives 1, 4 gives 2, and 8
    // gives 3.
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

  // ASCII text is written as type 5, one byte per character. Any other text is written as type 6,
  // counted in UTF-16 units, so a character beyond U+FFFF counts as two.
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
            // 08 and 09 are the false and true markers that BinaryReader::decode accepts.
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
              // Non-negative values use the shortest width. Example: 300 is written as 11 01 2C.
              appendInteger(static_cast<uint64_t>(n.int64Value()));
            }
            break;
          case Number::Kind::kDouble:
            // Doubles are always written as 8-byte reals with marker 23; 33 below is the date
            // marker with the same layout.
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
        // Dates are stored relative to kPlistReferenceDate, matching the reader's addition.
        appendDouble(0x33, object.asDate()->secondsSince1970 - kPlistReferenceDate);
        return;
      case Object::Kind::kArray:
        appendMarkerAndCount(0xA, node.refs.size());
        for (uint64_t ref : node.refs) appendUInt(ref, refSize_);
        return;
      case Object::Kind::kDictionary:
        // refs holds keys and then values, so the entry count is half its size.
        appendMarkerAndCount(0xD, node.refs.size() / 2);
        for (uint64_t ref : node.refs) appendUInt(ref, refSize_);
        return;
      case Object::Kind::kNull:
      case Object::Kind::kInstance:
        return;  // refused by flatten()
    }
  }

  // Holds pointers into the Object passed to write(), so they are valid only during that call.
  std::vector<Node> nodes_;
  std::string out_;
  std::string reason_;
  int refSize_ = 1;
};

// ============================================================================================
// XML reading.
//
// A strict reader of the XML form: the document is a prolog (XML declaration, comments,
// processing instructions, a document type), one root element (<plist> holding exactly one
// value, or a bare value) and nothing after it but white space, comments and processing
// instructions. Containers hold only their children (and white space and comments between
// them); a dictionary alternates <key> and a value. Every leaf must read as its kind in full:
// integers within [INT64_MIN, UINT64_MAX] (decimal with an optional sign, or 0x hexadecimal),
// reals as decimal text or nan/inf/infinity, dates as YYYY-MM-DDTHH:MM:SSZ, data as padded
// base64 with white space anywhere. Text may use the five predefined entities and character
// references (never to NUL); raw line ends are normalised to line feeds, as any XML reader does.
// Nesting is bounded by kMaxPlistDepth, so a deep document never deepens the stack further.

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Leaf parsers call this so that, for example, "<integer> 5 </integer>" reads as 5.
std::string_view trimXMLSpace(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Any byte at or above 0x80 counts as a name character, so UTF-8 names pass without being decoded.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.' || static_cast<uint8_t>(c) >= 0x80;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Counts years from March, so February and its leap day come last, and floors into 400-year eras
  // of 146097 days. Example: for 1970-01-01, year becomes 1969, era 4, yearOfEra 369, dayOfYear
  // 306, dayOfEra 135080, and 4 × 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  // Days from March 1 to the first of the month, with months counted from March as 0.
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// "[+|-]digits" or "0x" hex digits, within [INT64_MIN, UINT64_MAX].
std::optional<Object> parseXMLInteger(std::string_view text) {
  text = trimXMLSpace(text);
  bool negative = false;
  bool sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = true;
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A sign rules out the hex form, so "-0x10" is refused. A bare "0x" fails the size test, is read
  // in base 10 and fails on the x.
  if (!sign && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses a digit before magnitude * base + digit could pass UINT64_MAX. Example:
    // 1844674407370955161 followed by a 6 is refused, while followed by a 5 it gives UINT64_MAX.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (negative) {
    // Negative magnitudes up to 2^63 are allowed. 2^63 maps to INT64_MIN directly, because
    // negating it as an int64 would overflow.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return Object::integer(magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude));
  }
  // Positive values above INT64_MAX become unsigned numbers, so the full range up to UINT64_MAX is
  // readable.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Object::unsignedInteger(magnitude);
  }
  return Object::integer(static_cast<int64_t>(magnitude));
}

// Decimal text ("1", "-0.5", ".5", "1e300", "2.5E-3") or nan / inf / infinity in any case, with
// an optional sign; a magnitude beyond the double range reads as infinity, as strtod gives it.
std::optional<double> parseXMLReal(std::string_view text) {
  text = trimXMLSpace(text);
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower;
  // Folds only ASCII letters to lowercase, so "NaN", "INF" and "Infinity" all match. The sign is
  // read from text[0], which still holds it.
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "nan" || lower == "inf" || lower == "infinity") {
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The grammar needs at least one mantissa digit, before or after the point, and a digit after
  // any exponent mark. So ".", "e5" and "1e" are refused before strtod_l sees them, and strtod_l
  // never gets a form outside this grammar.
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The C locale is created once, in a function-local static, so '.' is the decimal point whatever
  // the process locale is. The copy supplies the NUL terminator a string_view lacks.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

// "YYYY-MM-DDTHH:MM:SSZ", a real calendar date and time of day.
std::optional<double> parseXMLDate(std::string_view text) {
  text = trimXMLSpace(text);
  // The fixed length and fixed separator positions leave no room for fractional seconds or zone
  // offsets, and each field must be all digits.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t length, int* out) {
    int value = 0;
    for (size_t k = at; k < at + length; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      value = value * 10 + (text[k] - '0');
    }
    *out = value;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, &year) || !number(5, 2, &month) || !number(8, 2, &day) || !number(11, 2, &hour) ||
      !number(14, 2, &minute) || !number(17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  // Gregorian rule: years divisible by 4 are leap years, except century years not divisible by
  // 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int monthDays = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  // A second of 60 is refused. Day count × 86400 plus the time of day gives seconds since 1970,
  // negative for earlier dates.
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return static_cast<double>(daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

// Base64 with white space anywhere, padded to a multiple of four characters.
std::optional<std::string> decodeXMLBase64(std::string_view text) {
  std::string out;
  // Each character adds 6 bits to group; four characters make 24 bits, which go out as three
  // bytes.
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (isXMLSpace(c)) continue;
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') value = -1;
    else return std::nullopt;
    // Two characters hold 12 bits, and "==" completes them into one byte from the top 8. Three
    // characters hold 18 bits, and one "=" completes them into two bytes.
    if (value < 0) {
      // Padding completes the last group: "xx==" or "xxx=".
      if (count < 2 || ++padding + count > 4) return std::nullopt;
      if (padding + count == 4) {
        out += static_cast<char>(group >> (count == 2 ? 4 : 10));
        if (count == 3) out += static_cast<char>((group >> 2) & 0xFF);
        count = 0;
        group = 0;
      }
      continue;
    }
    // Once any '=' has been seen, a further data character is refused, so padding can only end the
    // input.
    if (padding > 0) return std::nullopt;  // data after the padding
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      count = 0;
      group = 0;
    }
  }
  // A partial group, such as two characters with one '=', leaves count nonzero and is refused.
  if (count != 0) return std::nullopt;
  return out;
}

// Recursive-descent reader that only moves pos_ forward through in_. Container depth is checked in
// readValue.
class XMLReader {
 public:
  explicit XMLReader(std::string_view xml) : in_(xml) {}

  std::optional<Object> read(Error* error) {
    std::optional<Object> value = readDocument();
    if (!value) setError(error, readError("XML property list: " + reason_));
    return value;
  }

 private:
  // Attributes are checked for syntax but not kept.
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // Only the first reason is kept. When an inner call has already failed, the more general reason
  // an outer caller passes, such as readDocument's "not a property list", does not replace it.
  std::nullopt_t fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return std::nullopt;
  }
  bool failed(std::string reason) {
    fail(std::move(reason));
    return false;
  }

  bool startsWith(std::string_view prefix) const { return in_.substr(pos_, prefix.size()) == prefix; }

  // Moves pos_ just past the first terminator; a construct with no terminator fails instead of
  // consuming the rest of the input.
  bool skipPast(std::string_view terminator, const char* what) {
    size_t end = in_.find(terminator, pos_);
    if (end == std::string_view::npos) return failed(std::string("unterminated ") + what);
    pos_ = end + terminator.size();
    return true;
  }

  // Skips white space, comments and processing instructions (and, in the prolog, the document
  // type). Stops at any other markup or text.
  bool skipMisc(bool prolog) {
    for (;;) {
      while (pos_ < in_.size() && isXMLSpace(in_[pos_])) ++pos_;
      if (startsWith("<!--")) {
        if (!skipPast("-->", "comment")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>", "processing instruction")) return false;
      } else if (prolog && startsWith("<!DOCTYPE")) {
        // Counts brackets so that a '>' inside an internal subset does not end the document type;
        // the whole thing is skipped, not interpreted. Only the prolog call allows a document
        // type.
        int brackets = 0;
        size_t k = pos_ + 9;
        for (; k < in_.size(); ++k) {
          if (in_[k] == '[') ++brackets;
          else if (in_[k] == ']') --brackets;
          else if (in_[k] == '>' && brackets <= 0) break;
        }
        if (k >= in_.size()) return failed("unterminated document type");
        pos_ = k + 1;
      } else {
        return true;
      }
    }
  }

  // A start, end or empty-element tag at pos_ ('<' there).
  bool readTag(Tag* tag) {
    if (pos_ >= in_.size() || in_[pos_] != '<') return failed("markup expected");
    size_t k = pos_ + 1;
    tag->closing = k < in_.size() && in_[k] == '/';
    if (tag->closing) ++k;
    size_t nameStart = k;
    while (k < in_.size() && isNameChar(in_[k])) ++k;
    if (k == nameStart) return failed("malformed tag");
    tag->name.assign(in_.substr(nameStart, k - nameStart));
    // Attributes (only start tags have them): name="value" or name='value'.
    for (;;) {
      size_t spaceStart = k;
      while (k < in_.size() && isXMLSpace(in_[k])) ++k;
      if (k >= in_.size()) return failed("unterminated tag");
      if (in_[k] == '>') break;
      // "/>" marks an empty element and is accepted only on start tags.
      if (!tag->closing && in_[k] == '/' && k + 1 < in_.size() && in_[k + 1] == '>') {
        tag->empty = true;
        ++k;
        break;
      }
      // Each attribute must be separated from what precedes it by white space, and closing tags
      // may hold only white space before '>'.
      if (tag->closing || k == spaceStart || !isNameChar(in_[k])) return failed("malformed tag <" + tag->name + ">");
      while (k < in_.size() && isNameChar(in_[k])) ++k;
      while (k < in_.size() && isXMLSpace(in_[k])) ++k;
      if (k >= in_.size() || in_[k] != '=') return failed("malformed attribute in <" + tag->name + ">");
      ++k;
      while (k < in_.size() && isXMLSpace(in_[k])) ++k;
      if (k >= in_.size() || (in_[k] != '"' && in_[k] != '\'')) {
        return failed("malformed attribute in <" + tag->name + ">");
      }
      // The value runs to the next quote of the same kind, so the other kind may appear inside it;
      // a '<' in the value is refused.
      size_t close = in_.find(in_[k], k + 1);
      if (close == std::string_view::npos) return failed("unterminated tag");
      if (in_.substr(k + 1, close - k - 1).find('<') != std::string_view::npos) {
        return failed("'<' in an attribute value");
      }
      k = close + 1;
    }
    pos_ = k + 1;
    return true;
  }

  // Appends a character reference or predefined entity at pos_ ('&' there).
  bool readReference(std::string* out) {
    size_t end = in_.find(';', pos_);
    // A reference longer than 12 bytes from '&' to ';' is refused, which also caps leading zeros
    // in numeric references.
    if (end == std::string_view::npos || end - pos_ > 12) return failed("malformed entity reference");
    std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "lt") *out += '<';
    else if (name == "gt") *out += '>';
    else if (name == "amp") *out += '&';
    else if (name == "quot") *out += '"';
    else if (name == "apos") *out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Only a lowercase 'x' marks hex, so "&#X41;" fails on the X.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return failed("malformed character reference");
      uint32_t codePoint = 0;
      for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return failed("malformed character reference");
        codePoint = codePoint * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        // Checking after every digit keeps codePoint from overflowing uint32 on a long digit run.
        if (codePoint > 0x10FFFF) return failed("character reference out of range");
      }
      // Allows tab, LF, CR and the XML character ranges. NUL, other C0 controls, surrogates and
      // FFFE/FFFF are refused.
      const bool allowed = codePoint == 0x9 || codePoint == 0xA || codePoint == 0xD ||
                           (codePoint >= 0x20 && codePoint <= 0xD7FF) || (codePoint >= 0xE000 && codePoint <= 0xFFFD) ||
                           codePoint >= 0x10000;
      if (!allowed) {
        return failed(codePoint == 0 ? "reference to the NUL character" : "reference to a character XML cannot hold");
      }
      appendUTF8(*out, static_cast<char32_t>(codePoint));
    } else {
      return failed("unknown entity &" + std::string(name) + ";");
    }
    return true;
  }

  // Appends raw text, line ends normalised; refuses control characters XML cannot hold.
  bool appendRaw(std::string_view text, std::string* out) {
    for (size_t k = 0; k < text.size(); ++k) {
      char c = text[k];
      // CR LF and a lone CR both become one LF.
      if (c == '\r') {
        *out += '\n';
        if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
      } else if (static_cast<uint8_t>(c) < 0x20 && c != '\t' && c != '\n') {
        return failed(c == '\0' ? "NUL character" : "control character in text");
      } else {
        *out += c;
      }
    }
    return true;
  }

  // The character data of a leaf up to its end tag </name>, comments skipped, CDATA taken as is.
  bool readLeafText(const std::string& name, std::string* out) {
    // Alternates between runs of text and markup until the matching end tag. Comments and CDATA
    // sections may split the text, and every part is appended to out.
    for (;;) {
      size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) return failed("unterminated <" + name + ">");
      // Text before the markup, with its references.
      while (pos_ < lt) {
        size_t amp = in_.find('&', pos_);
        size_t stop = amp < lt ? amp : lt;
        if (!appendRaw(in_.substr(pos_, stop - pos_), out)) return false;
        pos_ = stop;
        // pos_ is at the '&' here, and readReference moves it past the ';'.
        if (pos_ < lt && !readReference(out)) return false;
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->", "comment")) return false;
      } else if (startsWith("<![CDATA[")) {
        size_t start = pos_ + 9;
        size_t end = in_.find("]]>", start);
        if (end == std::string_view::npos) return failed("unterminated CDATA section");
        // CDATA content is appended with no reference handling, but still has its line ends
        // normalised and its control characters checked.
        if (!appendRaw(in_.substr(start, end - start), out)) return false;
        pos_ = end + 3;
      } else {
        Tag tag;
        if (!readTag(&tag)) return false;
        // Leaves hold no child elements, so any start tag before the end tag is an error.
        if (!tag.closing) return failed("element <" + tag.name + "> inside <" + name + ">");
        if (tag.name != name) return failed("</" + tag.name + "> closes <" + name + ">");
        return true;
      }
    }
  }

  // The next child of a container: false with no error at the container's end tag.
  bool nextChild(const std::string& container, Tag* tag, bool* end) {
    *end = false;
    // White space, comments and processing instructions between children are skipped; any other
    // text is an error.
    if (!skipMisc(false)) return false;
    if (pos_ >= in_.size()) return failed("unterminated <" + container + ">");
    if (in_[pos_] != '<') return failed("text inside <" + container + ">");
    // A CDATA section between children counts as text too.
    if (startsWith("<![CDATA[")) return failed("text inside <" + container + ">");
    if (!readTag(tag)) return false;
    if (tag->closing) {
      if (tag->name != container) return failed("</" + tag->name + "> closes <" + container + ">");
      *end = true;
    }
    return true;
  }

  std::optional<Object> readValue(const Tag& tag, int depth) {
    const std::string& name = tag.name;
    if (name == "dict" || name == "array") {
      // depth counts the enclosing containers, starting at 0 for the root value, so a document may
      // nest kMaxPlistDepth containers.
      if (depth + 1 > kMaxPlistDepth) return fail(nestedTooDeepReason());
      return name == "dict" ? readDictionary(tag, depth) : readArray(tag, depth);
    }
    if (name == "true" || name == "false") {
      // "<true/>" needs no text, while "<true></true>" may hold only white space and comments.
      if (!tag.empty) {
        std::string text;
        if (!readLeafText(name, &text)) return std::nullopt;
        if (!trimXMLSpace(text).empty()) return fail("<" + name + "> holds text");
      }
      return Object::boolean(name == "true");
    }
    std::string text;
    // An empty leaf such as <string/> gives empty text. That makes an empty string or empty data,
    // and a parse failure for integer, real and date.
    if (!tag.empty && !readLeafText(name, &text)) return std::nullopt;
    if (name == "string") {
      if (!isValidUTF8(text)) return fail("string is not valid UTF-8");
      return Object(std::move(text));
    }
    if (name == "integer") {
      std::optional<Object> value = parseXMLInteger(text);
      // At most 40 bytes of the text are quoted, so a huge value stays out of the message.
      if (!value) return fail("<integer>" + text.substr(0, 40) + "</integer> is not a 64-bit integer");
      return value;
    }
    if (name == "real") {
      std::optional<double> value = parseXMLReal(text);
      if (!value) return fail("<real>" + text.substr(0, 40) + "</real> is not a number");
      return Object::number(*value);
    }
    if (name == "date") {
      std::optional<double> value = parseXMLDate(text);
      if (!value) return fail("<date>" + text.substr(0, 40) + "</date> is not a date");
      return Object::date(*value);
    }
    if (name == "data") {
      std::optional<std::string> bytes = decodeXMLBase64(text);
      if (!bytes) return fail("<data> is not base64");
      return Object::data(std::string_view(*bytes));
    }
    // Keys are read only by readDictionary, so one reaching here is out of place.
    if (name == "key") return fail("<key> outside a dictionary");
    return fail("unknown element <" + name + ">");
  }

  std::optional<Object> readArray(const Tag& tag, int depth) {
    Array array;
    // <array/> is an empty array with no end tag to consume.
    if (tag.empty) return Object(std::move(array));
    for (;;) {
      Tag child;
      bool end;
      if (!nextChild("array", &child, &end)) return std::nullopt;
      if (end) return Object(std::move(array));
      std::optional<Object> value = readValue(child, depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
  }

  std::optional<Object> readDictionary(const Tag& tag, int depth) {
    Dictionary dictionary;
    if (tag.empty) return Object(std::move(dictionary));
    for (;;) {
      Tag child;
      bool end;
      if (!nextChild("dict", &child, &end)) return std::nullopt;
      if (end) return Object(std::move(dictionary));
      // Entries must alternate <key> and a value, so a value with no key before it is refused.
      if (child.name != "key") return fail("<" + child.name + "> in a dictionary without a key");
      std::string key;
      // <key/> gives the empty key.
      if (!child.empty && !readLeafText("key", &key)) return std::nullopt;
      if (!isValidUTF8(key)) return fail("dictionary key is not valid UTF-8");
      Tag valueTag;
      if (!nextChild("dict", &valueTag, &end)) return std::nullopt;
      // A closing tag or another <key> where a value should be means the key had no value.
      if (end || valueTag.name == "key") return fail("key \"" + key.substr(0, 40) + "\" without a value");
      std::optional<Object> value = readValue(valueTag, depth + 1);
      if (!value) return std::nullopt;
      // A repeated key replaces the earlier value.
      dictionary[std::move(key)] = std::move(*value);
    }
  }

  std::optional<Object> readDocument() {
    if (!skipMisc(true)) return std::nullopt;
    if (pos_ >= in_.size() || in_[pos_] != '<') return fail("not a property list");
    Tag root;
    // readTag's own reason, if it set one, is kept by fail in place of this one.
    if (!readTag(&root) || root.closing) return fail("not a property list");
    std::optional<Object> value;
    // The root is either <plist> holding exactly one value, with its attributes ignored, or a bare
    // value element read at depth 0.
    if (root.name == "plist") {
      if (root.empty) return fail("<plist> holds no value");
      Tag tag;
      bool end;
      if (!nextChild("plist", &tag, &end)) return std::nullopt;
      if (end) return fail("<plist> holds no value");
      value = readValue(tag, 0);
      if (!value) return std::nullopt;
      if (!nextChild("plist", &tag, &end)) return std::nullopt;
      if (!end) return fail("<plist> holds more than one value");
    } else {
      value = readValue(root, 0);
      if (!value) return std::nullopt;
    }
    if (!skipMisc(false)) return std::nullopt;
    // After the root, only white space, comments and processing instructions may follow.
    if (pos_ != in_.size()) return fail("content after the root element");
    return value;
  }

  // A view of the caller's bytes, which must stay alive until read() returns.
  std::string_view in_;
  size_t pos_ = 0;
  std::string reason_;
};

std::optional<Object> readXML(std::string_view bytes, Error* error) {
  // Drops the three-byte prefix shown when the input starts with it, so skipMisc starts at the
  // prolog.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return XMLReader(bytes).read(error);
}

// ============================================================================================
// XML writing.

constexpr const char* kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";

// Character n is the encoding of the 6-bit value n; decodeXMLBase64 maps the same characters back.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Proleptic Gregorian date of a day count from 1970-01-01.
void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Inverse of daysFromCivil. Example: day 0 becomes 719468, era 4, dayOfEra 135080, yearOfEra
  // 369, dayOfYear 306, mp 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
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
  // Writes the header with the opening <plist>, then the tree indented one tab per container level
  // starting at 0, then the closing tag. On failure the partly built output is dropped and only
  // the error is set.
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

  // Validates UTF-8 first, so nothing is appended for an invalid string. Quotes are not escaped
  // because text only ever goes into element content, never into attributes.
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
            // Other control characters cannot be written even as references, because readReference
            // refuses them too.
            return fail("string at " + where + " holds a control character, which XML cannot carry");
          }
          out_ += c;
      }
    }
    return true;
  }

  // Each three input bytes become four characters, with '=' for the bytes missing from a short
  // last group. A line is flushed once it reaches 68 characters (17 groups), and each line is
  // indented to the <data> element's depth.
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
    // Refuses NaN, infinities and out-of-range magnitudes before the floor and the int64
    // conversion; the year test below applies the exact limit of years 1 to 9999.
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 253402300800.0) {
      return fail("date at " + where + " is outside the years 1 to 9999");
    }
    // floor drops any fraction, so only whole seconds are written, which is all parseXMLDate
    // reads.
    int64_t seconds = static_cast<int64_t>(std::floor(secondsSince1970));
    // Floors the division for negative values so that secondOfDay stays in [0, 86399]. Example:
    // seconds = -1 gives days = -1 and secondOfDay = 86399, which is 23:59:59 of the previous day.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t secondOfDay = seconds - days * 86400;
    int64_t year;
    int month, day;
    civilFromDays(days, &year, &month, &day);
    if (year < 1 || year > 9999) return fail("date at " + where + " is outside the years 1 to 9999");
    char buffer[32];
    // %04d pads years below 1000 to four digits, which the fixed 20-character form of parseXMLDate
    // requires.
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
            // Booleans are written as empty elements, which readValue accepts without looking for
            // text.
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
        // Empty containers use the self-closing form, which readArray and readDictionary accept
        // without an end tag.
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
        // Each key is written at the children's indentation, followed by its value. The key's path
        // ends in " (key)", so an invalid key and an invalid value give different messages.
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

// Chooses by the six-byte prefix alone; everything else, including input shorter than six bytes,
// goes to the XML reader.
std::optional<Object> objectFromPlistData(std::string_view bytes, Error* error) {
  if (bytes.substr(0, 6) == "bplist") return BinaryReader(bytes).read(error);
  return readXML(bytes, error);
}

std::optional<std::string> plistDataFromObject(const Object& object, PlistFormat format, Error* error) {
  // Any format other than kBinary produces XML.
  if (format == PlistFormat::kBinary) return BinaryWriter().write(object, error);
  return XMLWriter().write(object, error);
}

std::optional<Object> readPlistFile(const std::string& path, Error* error) {
  // kMaxPlistFileSize is passed to readFile as its size argument; if the read fails, the parser is
  // never called.
  std::optional<std::string> bytes = FileSystem::current().readFile(path, error, kMaxPlistFileSize);
  if (!bytes) return std::nullopt;
  return objectFromPlistData(*bytes, error);
}

bool writePlistFile(const std::string& path, const Object& object, PlistFormat format, Error* error) {
  std::optional<std::string> bytes = plistDataFromObject(object, format, error);
  if (!bytes) return false;
  // The object is serialised before the file is touched, so a value that cannot be written leaves
  // the file as it was. atomic=true is passed to writeFile.
  return FileSystem::current().writeFile(path, *bytes, /*atomic=*/true, error);
}

}  // namespace platform
