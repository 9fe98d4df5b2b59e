// Test helpers (header-only, for *_test.cc files only): check message classes against libprotobuf,
// an independent encoder and decoder built from the same .proto files (protoc's C++ classes,
// "<stem>.pb.h", namespace apmpb).
//
//   nano_test::fillEveryField(&theirs, seed)       sets every field of a libprotobuf message
//                                                  (reflection), sub-messages to a depth
//   nano_test::compareFields(ours, theirs)         field-by-field differences (by tag); "" if equal
//   nano_test::packedInstance(descriptor)          an empty libprotobuf message of the same type
//                                                  whose repeated integer fields are written packed
//   nano_test::varint, tag, varintField, lengthField   hand-made wire bytes
//   nano_test::checkRoundTrips<M>(theirs)          theirs -> bytes -> ours -> bytes -> libprotobuf,
//                                                  comparing at each step; "" when all agree
//
// Typical use for a message class M with libprotobuf class apmpb::X:
//   apmpb::X theirs;
//   nano_test::fillEveryField(&theirs, 1);
//   EXPECT_EQ(nano_test::checkRoundTrips<M>(theirs), "");
#ifndef MEASUREMENT_MESSAGES_NANOWIRETEST_H_
#define MEASUREMENT_MESSAGES_NANOWIRETEST_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "nano/NANOMessageBase.h"
#include "nano/NANORuntime.h"

namespace nano_test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Hand-made wire bytes: a varint, a field key, a varint field and a length-delimited field.
inline std::string varint(uint64_t v) {
  std::string out;
  // Emits seven bits per byte, lowest group first, with the high bit set on every byte but the
  // last; for example 300 gives 0xAC then 0x02, and any value below 128 is a single byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The key is the field number shifted left three bits, ORed with the wire type, so field 1 with
// wire type 2 gives 0x0A; the number is widened to 64 bits before shifting so that large numbers
// do not overflow an int.
inline std::string tag(int number, int wireType) { return varint((static_cast<uint64_t>(number) << 3) | wireType); }
// Wire type 0; a negative value passed here converts to a 64-bit unsigned value and so is written
// as ten bytes.
inline std::string varintField(int number, uint64_t v) { return tag(number, 0) + varint(v); }
inline std::string lengthField(int number, const std::string& bytes) {
  // Wire type 2: the prefix counts bytes, not characters, so multi-byte UTF-8 text counts each of
  // its bytes.
  return tag(number, 2) + varint(bytes.size()) + bytes;
}

namespace detail {

inline std::string sampleString(int seed, int k) {
  // Cycles on seed plus k through four shapes: empty, short ASCII with a number, text with
  // non-ASCII UTF-8 bytes, and a run of 200 to 206 equal letters whose length prefix needs two
  // varint bytes.
  switch ((seed + k) % 4) {
    case 0: return "";
    case 1: return "value_" + std::to_string(seed * 31 + k);
    case 2: return "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(k);
    default: return std::string(200 + seed % 7, static_cast<char>('a' + k % 26));
  }
}

inline void setSample(Message* message, const FieldDescriptor* field, int seed, int k, int depth) {
  const Reflection* r = message->GetReflection();
  bool repeated = field->is_repeated();
  // Even seeds give a value below minus two to the 40th and odd seeds one above two to the 50th;
  // both need more than 32 bits, so a value cut to 32 bits on either side shows as a mismatch.
  int64_t big = (seed % 2 == 0) ? -(int64_t{1} << 40) - k : (int64_t{1} << 50) + k;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // When seed plus k is a multiple of three the value is negative, which an int32 varint
      // writes as ten bytes; otherwise it is above 65535.
      int32_t v = (seed + k) % 3 == 0 ? -17 - k : 123456 + seed + k;
      repeated ? r->AddInt32(message, field, v) : r->SetInt32(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      // Near the top of the range, so the varint takes five bytes and the value would turn
      // negative if it were read back as signed.
      uint32_t v = (seed + k) % 3 == 0 ? 4294967295u - k : 7u + seed + k;
      repeated ? r->AddUInt32(message, field, v) : r->SetUInt32(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? r->AddInt64(message, field, big) : r->SetInt64(message, field, big);
      break;
    case FieldDescriptor::CPPTYPE_UINT64: {
      // Even sums give values near all ones; odd sums a single set bit at position k modulo 64,
      // for example bit 1 when seed is 0 and k is 1.
      uint64_t v = (seed + k) % 2 == 0 ? ~uint64_t{0} - k : uint64_t{1} << (k % 64);
      repeated ? r->AddUInt64(message, field, v) : r->SetUInt64(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = (seed + k) % 2 == 0;
      repeated ? r->AddBool(message, field, v) : r->SetBool(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Multiples of 1.5 minus 0.25 are exact in binary (seed 1, k 0 gives 1.25), so the equality
      // test in compareValue can use ==.
      float v = 1.5f * static_cast<float>(seed + k) - 0.25f;
      repeated ? r->AddFloat(message, field, v) : r->SetFloat(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      // Odd sums give values up to 1e300, far beyond float range, so a double stored as float
      // would not survive the comparison.
      double v = (seed + k) % 2 == 0 ? -0.1 * (seed + k) : 1e300 / (k + 1);
      repeated ? r->AddDouble(message, field, v) : r->SetDouble(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* type = field->enum_type();
      // Only declared enum values are chosen, by index modulo the value count; seed 2, k 1 on a
      // three-value enum picks index 0.
      const auto* value = type->value((seed + k) % type->value_count());
      repeated ? r->AddEnum(message, field, value) : r->SetEnum(message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = sampleString(seed, k);
      // Bytes fields also get a zero byte and two bytes above 0x7F appended, so a codec that stops
      // at a terminator or checks UTF-8 on bytes would differ.
      if (field->type() == FieldDescriptor::TYPE_BYTES) v += std::string("\0\xFF\x80", 3);
      repeated ? r->AddString(message, field, v) : r->SetString(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The child is created, and so present, before the depth test; at depth 0 it stays empty but
      // is still written.
      Message* child = repeated ? r->AddMessage(message, field) : r->MutableMessage(message, field);
      if (depth > 0) {
        const Descriptor* d = child->GetDescriptor();
        for (int i = 0; i < d->field_count(); ++i) {
          const FieldDescriptor* f = d->field(i);
          // Repeated fields of a child get two elements while depth is above 1 and one at the last
          // filled level; seed plus 1 and e plus i vary the values from those of the parent.
          int n = f->is_repeated() ? (depth > 1 ? 2 : 1) : 1;
          for (int e = 0; e < n; ++e) setSample(child, f, seed + 1, e + i, depth - 1);
        }
      }
      break;
    }
  }
}

// memcpy reads eight bytes at any alignment; callers narrow the result by casting, so an int32
// keeps the low 32 bits.
inline uint64_t cellOf(const void* cell) {
  uint64_t v;
  memcpy(&v, cell, sizeof(v));
  return v;
}

// Two NaNs count as equal, and float values are promoted to double exactly, so this serves both
// float and double.
inline bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// One value of ours (a cell, a byte block or a record) against element `k` (-1: singular) of
// libprotobuf's field.
inline std::string compareValue(const NANOMessageDescriptor& descriptor, uint32_t index,
                                const void* value, const Message& theirs,
                                const FieldDescriptor* field, int k, const std::string& where);

// Walks our descriptor's layout, finds each of libprotobuf's fields by tag and checks the name,
// and adds one text line per difference rather than stopping at the first one.
inline std::string compareRecord(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                                 const Message& theirs, const std::string& path) {
  std::string out;
  const Descriptor* d = theirs.GetDescriptor();
  const Reflection* r = theirs.GetReflection();
  if (record == nullptr) return path + ": no record\n";
  if (d->name() != descriptor.name()) {
    return path + ": message " + descriptor.name() + " against " + d->name() + "\n";
  }
  // A differing field count is reported but the walk goes on; fields only libprotobuf declares
  // show up in no other way.
  if (static_cast<int>(descriptor.fieldCount) != d->field_count()) {
    out += path + ": " + std::to_string(descriptor.fieldCount) + " fields against " +
           std::to_string(d->field_count()) + "\n";
  }
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    // The layout index i also indexes record->fields and descriptor.types, so the three must stay
    // in the same order.
    const NANOFieldLayout& layout = descriptor.layout->fields[i];
    const FieldDescriptor* field = d->FindFieldByNumber(static_cast<int>(layout.tag));
    std::string where = path + "." + layout.name;
    if (field == nullptr || field->name() != layout.name) {
      out += where + ": no field with tag " + std::to_string(layout.tag) + " and this name\n";
      continue;
    }
    void* slot = record->fields[i];
    if (field->is_repeated()) {
      const auto* header = static_cast<const NANOArray*>(slot);
      // A null header counts as -1 items, so it mismatches even an empty libprotobuf field; a
      // repeated field must always carry a header.
      int ours = header != nullptr ? static_cast<int>(header->count) : -1;
      int count = r->FieldSize(theirs, field);
      if (ours != count) {
        out += where + ": " + std::to_string(ours) + " items against " + std::to_string(count) + "\n";
        continue;
      }
      for (int k = 0; k < count; ++k) {
        // The header's data holds one pointer per element, each pointing to a cell, a byte block
        // or a record.
        const void* item = static_cast<void* const*>(header->data)[k];
        out += compareValue(descriptor, i, item, theirs, field, k,
                            where + "[" + std::to_string(k) + "]");
      }
      continue;
    }
    // For a singular field a null slot means absent, and this must agree with libprotobuf's
    // HasField.
    bool present = slot != nullptr;
    if (present != r->HasField(theirs, field)) {
      out += where + (present ? ": present only in ours\n" : ": present only in libprotobuf\n");
      continue;
    }
    if (present) out += compareValue(descriptor, i, slot, theirs, field, -1, where);
  }
  return out;
}

inline std::string compareValue(const NANOMessageDescriptor& descriptor, uint32_t index,
                                const void* value, const Message& theirs,
                                const FieldDescriptor* field, int k, const std::string& where) {
  const Reflection* r = theirs.GetReflection();
  // A null item can reach this point only from a repeated field's pointer array.
  if (value == nullptr) return where + ": null item\n";
  bool rep = k >= 0;
  auto mismatch = [&](const std::string& a, const std::string& b) {
    return where + ": ours " + a + ", libprotobuf " + b + "\n";
  };
  uint64_t c = 0;
  // Strips the optional and repeated flags to get the value kind; only plain scalar kinds are read
  // as an eight-byte cell, while floats are read at their own width and strings, bytes and
  // messages point to blocks or records.
  uint32_t kind = descriptor.types[index] & ~static_cast<uint32_t>(kNANOOptional | kNANORepeated);
  if (kind != kNANOString && kind != kNANOBytes && kind != kNANOMessage && kind != kNANOFloat &&
      kind != kNANODouble) {
    c = cellOf(value);
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t t = rep ? r->GetRepeatedInt32(theirs, field, k) : r->GetInt32(theirs, field);
      int32_t o = static_cast<int32_t>(static_cast<uint32_t>(c));
      return o == t ? "" : mismatch(std::to_string(o), std::to_string(t));
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t t = rep ? r->GetRepeatedUInt32(theirs, field, k) : r->GetUInt32(theirs, field);
      uint32_t o = static_cast<uint32_t>(c);
      return o == t ? "" : mismatch(std::to_string(o), std::to_string(t));
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t t = rep ? r->GetRepeatedInt64(theirs, field, k) : r->GetInt64(theirs, field);
      return static_cast<int64_t>(c) == t ? "" : mismatch(std::to_string(static_cast<int64_t>(c)), std::to_string(t));
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t t = rep ? r->GetRepeatedUInt64(theirs, field, k) : r->GetUInt64(theirs, field);
      return c == t ? "" : mismatch(std::to_string(c), std::to_string(t));
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool t = rep ? r->GetRepeatedBool(theirs, field, k) : r->GetBool(theirs, field);
      // Only the low byte of the cell decides the bool.
      bool o = (c & 0xFF) != 0;
      return o == t ? "" : mismatch(o ? "true" : "false", t ? "true" : "false");
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Compared by number rather than by descriptor, so a value outside the declared enum is
      // still compared.
      int t = rep ? r->GetRepeatedEnumValue(theirs, field, k) : r->GetEnumValue(theirs, field);
      int32_t o = static_cast<int32_t>(static_cast<uint32_t>(c));
      return o == t ? "" : mismatch(std::to_string(o), std::to_string(t));
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float o;
      memcpy(&o, value, sizeof(o));
      float t = rep ? r->GetRepeatedFloat(theirs, field, k) : r->GetFloat(theirs, field);
      // The message names no values, so the printed line shows only that the two floats differed.
      return sameDouble(o, t) ? "" : mismatch("float", "another float");
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double o;
      memcpy(&o, value, sizeof(o));
      double t = rep ? r->GetRepeatedDouble(theirs, field, k) : r->GetDouble(theirs, field);
      return sameDouble(o, t) ? "" : mismatch("double", "another double");
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      const auto* block = static_cast<const NANOArray*>(value);
      if (block->data == nullptr) return where + ": block without bytes\n";
      // The length comes from count, so embedded zero bytes are compared; the report shows at most
      // 40 characters of each string.
      std::string o(static_cast<const char*>(block->data), block->count);
      std::string t = rep ? r->GetRepeatedString(theirs, field, k) : r->GetString(theirs, field);
      return o == t ? "" : mismatch("\"" + o.substr(0, 40) + "\"", "\"" + t.substr(0, 40) + "\"");
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Child descriptors are indexed by the same field index as types; a missing table is
      // reported rather than dereferenced.
      const NANOMessageDescriptor* child =
          descriptor.children != nullptr ? descriptor.children[index] : nullptr;
      if (child == nullptr) return where + ": no child descriptor\n";
      const Message& t = rep ? r->GetRepeatedMessage(theirs, field, k) : r->GetMessage(theirs, field);
      // Recurses with the extended path, so nested differences read like ".a.b[1].c".
      return compareRecord(*child, static_cast<const MessageInfo*>(value), t, where);
    }
  }
  // Reached only for a cpp type that none of the cases above handles.
  return where + ": unknown type\n";
}

}  // namespace detail

// Sets every field of `message`: singular fields once, repeated fields `count` times, sub-messages
// filled to `depth` levels (a sub-message at the last level is present and empty).
inline void fillEveryField(Message* message, int seed, int depth = 3, int count = 3) {
  const Descriptor* d = message->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int n = f->is_repeated() ? count : 1;
    // Adding i to the seed gives each field different samples. Passing depth minus 1 means that
    // with depth 3 children and grandchildren are filled, and great-grandchildren are present but
    // empty.
    for (int k = 0; k < n; ++k) detail::setSample(message, f, seed + i, k, depth - 1);
  }
}

// Field-by-field differences, by tag and name, between our message and libprotobuf's; "" when
// they hold the same fields with the same values (presence included).
inline std::string compareFields(const NANOMessageBase& ours, const Message& theirs) {
  // The root of every reported path is the message ID.
  return detail::compareRecord(ours.descriptor(), ours.messageInfo(), theirs, ours.messageID());
}

// An empty libprotobuf message of `descriptor`'s type in which every repeated integer field is
// declared packed, so that it is written packed. The returned message owns its pool.
class PackedInstance {
 public:
  // If building the pool or finding the type fails, message_ stays null and get() returns null;
  // checkRoundTrips tests for this.
  explicit PackedInstance(const Descriptor* descriptor) {
    if (build(descriptor->file())) {
      const Descriptor* type = pool_.FindMessageTypeByName(descriptor->full_name());
      if (type != nullptr) message_.reset(factory_.GetPrototype(type)->New());
    }
  }
  Message* get() const { return message_.get(); }

 private:
  // Builds `file` and its imports into the pool, with every repeated integer field packed.
  bool build(const google::protobuf::FileDescriptor* source) {
    // A file already in the pool is skipped, so shared imports are built once; imports are built
    // first because BuildFile needs them to exist.
    if (pool_.FindFileByName(source->name()) != nullptr) return true;
    for (int i = 0; i < source->dependency_count(); ++i) {
      if (!build(source->dependency(i))) return false;
    }
    google::protobuf::FileDescriptorProto file;
    source->CopyTo(&file);
    for (auto& message : *file.mutable_message_type()) {
      for (auto& field : *message.mutable_field()) {
        // Everything except string, bytes and message counts here, so float, double, bool and enum
        // fields are packed as well as integer fields; only the file's top-level message types are
        // rewritten.
        bool scalar = field.type() != google::protobuf::FieldDescriptorProto::TYPE_STRING &&
                      field.type() != google::protobuf::FieldDescriptorProto::TYPE_BYTES &&
                      field.type() != google::protobuf::FieldDescriptorProto::TYPE_MESSAGE;
        if (field.label() == google::protobuf::FieldDescriptorProto::LABEL_REPEATED && scalar) {
          field.mutable_options()->set_packed(true);
        }
      }
    }
    // BuildFile returns null when the rewritten file is refused, and that failure passes up
    // through the recursion.
    return pool_.BuildFile(file) != nullptr;
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  // Declared after pool_ and factory_, so it is destroyed first, while the descriptors and
  // prototype it depends on still exist.
  std::unique_ptr<Message> message_;
};

// Copies the bytes, so the string stays valid after data is released.
inline std::string asString(const platform::Data& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// libprotobuf's bytes of `theirs` parsed by M, compared; M's bytes parsed by libprotobuf,
// compared; and the same once more with every repeated integer field written packed. "" when
// everything agrees, else what differs.
template <class M>
std::string checkRoundTrips(const Message& theirs) {
  std::string out;
  // libprotobuf's bytes are the reference against which every later encoding is checked.
  std::string wire = theirs.SerializeAsString();
  auto ours = M::initWithBuffer(wire);
  if (!ours) return "libprotobuf's bytes did not decode\n";
  // Differences are collected and the round trip goes on, so a single call reports every stage
  // that disagrees.
  out += compareFields(*ours, theirs);
  auto bytes = ours->protoBuffer();
  if (!bytes) return out + "did not encode\n";
  std::unique_ptr<Message> back(theirs.New());
  if (!back->ParseFromString(asString(*bytes))) return out + "libprotobuf did not parse our bytes\n";
  out += compareFields(*ours, *back);
  // back keeps any fields it did not recognise and writes them out again, so extra or differently
  // ordered fields in our bytes show here even when the known values compare equal.
  if (back->SerializeAsString() != wire) out += "our bytes differ from libprotobuf's for the same values\n";

  PackedInstance packed(theirs.GetDescriptor());
  if (packed.get() == nullptr) return out + "no packed variant\n";
  // The rewritten type parses the unpacked input, because a parser accepts both forms, and writes
  // it back packed.
  if (!packed.get()->ParseFromString(wire)) return out + "packed variant did not parse\n";
  std::string packedWire = packed.get()->SerializeAsString();
  auto fromPacked = M::initWithBuffer(packedWire);
  if (!fromPacked) return out + "packed bytes did not decode\n";
  out += compareFields(*fromPacked, theirs);
  auto again = fromPacked->protoBuffer();
  // Re-encoding the packed input must give the original reference bytes, so our encoder's output
  // does not depend on how its input was packed.
  if (!again || asString(*again) != wire) out += "packed input re-encoded differently\n";
  return out;
}

}  // namespace nano_test

#endif  // MEASUREMENT_MESSAGES_NANOWIRETEST_H_
