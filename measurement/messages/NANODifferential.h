// Differential check of one input (header-only, for tests and fuzz targets only): the same bytes
// parsed by the records' own codec (production), by nanopb with the runtime's callbacks, and by
// libprotobuf, then each accepted message encoded again.
//
//   nano_diff::Checker checker;                         // libprotobuf's side, built once
//   std::string problem = checker.check(APMPBEvent::kDescriptor, bytes, size);   // "" when fine
//
// The three agree, except where this runtime documents a difference (NANORuntime.h):
//   - the first occurrence of a singular string or bytes field wins (libprotobuf keeps the last):
//     libprotobuf is given the input without the later occurrences;
//   - undeclared tags are dropped: libprotobuf's unknown fields are discarded before it encodes;
//   - enumerations are plain 32-bit numbers and repeated integers 64-bit cells: libprotobuf reads
//     the same .proto files with enum fields as uint32 and repeated uint32 fields as uint64;
//   - the runtime refuses what nanopb's wire reader refuses and libprotobuf takes: a value of a
//     wire type its declared field does not take (libprotobuf keeps it as an unknown field), a
//     uint32 or enum value above 32 bits, a bool value above 32 bits, a varint whose tenth byte
//     carries bits beyond 64, a group, a string or bytes value over kNANOMaxStringLength bytes;
//     such an input may be accepted by libprotobuf and refused here;
//   - nanopb reads a tag or a length written in more than five bytes (zero or sign extension
//     bytes) and skips an undeclared varint of any length, which libprotobuf refuses; such an
//     input may be accepted here and refused by libprotobuf;
//   - nanopb's callbacks cannot tell a fixed32 or fixed64 value of a repeated integer field whose
//     bytes read as one varint from that varint (NANOCallbacks.h), where the records' codec
//     refuses it.
// Everything the runtime accepts must also encode to exactly libprotobuf's bytes.
#ifndef MEASUREMENT_MESSAGES_NANODIFFERENTIAL_H_
#define MEASUREMENT_MESSAGES_NANODIFFERENTIAL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/NANOWireTest.h"
#include "nano/NANOCallbacks.h"
#include "nano/NANORuntime.h"
#include "audience.nano.h"
#include "experiment.nano.h"
#include "measurement_config.nano.h"
#include "program.nano.h"
#include "skadnetwork.nano.h"
#include "upload.nano.h"
#include "audience.pb.h"
#include "experiment.pb.h"
#include "measurement_config.pb.h"
#include "program.pb.h"
#include "skadnetwork.pb.h"
#include "upload.pb.h"

namespace nano_diff {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What the input holds that the runtime treats differently from libprotobuf.
struct Findings {
  bool laterStringDropped = false;  // a singular string occurred again in one message
  bool refusedHere = false;         // something nanopb's reader refuses (see above)
  const char* refusal = "";
  bool fixedReadsAsVarint = false;  // a repeated integer's fixed value that reads as one varint
  bool refusedByLibprotobuf = false;  // what nanopb reads and libprotobuf refuses (see above)
  bool malformed = false;           // the walk stopped: both refuse (or libprotobuf alone, above)
};

namespace detail {

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // A varint as nanopb reads it; false for a truncated one or more than ten bytes. `overflow`
  // is set for a tenth byte with bits beyond 64.
  bool varint(uint64_t* value, bool* overflow) {
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p >= end) return false;
      uint8_t byte = *p++;
      if (i == 9 && (byte & 0xFE) != 0) *overflow = true;
      result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        *value = result;
        return true;
      }
    }
    return false;
  }
};

// A 32-bit varint (tags, lengths, bools) as nanopb reads it: up to ten bytes, where the bytes
// past the 32 bits may only extend the value (zero bytes, or 0xFF bytes after a negative value);
// false for a truncated or overflowing one. `bytes` is its length.
inline bool nanopbVarint32(Reader* r, uint32_t* value, size_t* bytes) {
  const uint8_t* start = r->p;
  uint32_t result = 0;
  unsigned bitpos = 0;
  uint8_t byte;
  do {
    if (r->p >= r->end) return false;
    byte = *r->p++;
    if (bitpos >= 32) {
      uint8_t signExtension = bitpos < 63 ? 0xFF : 0x01;
      bool valid = (byte & 0x7F) == 0 || ((result >> 31) != 0 && byte == signExtension);
      if (bitpos >= 64 || !valid) return false;
    } else if (bitpos == 28) {
      if ((byte & 0x70) != 0 && (byte & 0x78) != 0x78) return false;
      result |= static_cast<uint32_t>(byte & 0x0F) << bitpos;
    } else {
      result |= static_cast<uint32_t>(byte & 0x7F) << bitpos;
    }
    bitpos += 7;
  } while ((byte & 0x80) != 0);
  *value = result;
  *bytes = static_cast<size_t>(r->p - start);
  return true;
}

using nano_test::varint;

// Whether the bytes are exactly one varint.
inline bool isOneVarint(const uint8_t* p, size_t n) {
  if (n == 0 || n > 10) return false;
  for (size_t i = 0; i + 1 < n; ++i) {
    if ((p[i] & 0x80) == 0) return false;
  }
  return (p[n - 1] & 0x80) == 0;
}

// The singular strings already taken in one message, and its singular children, whose
// occurrences merge into one.
struct State {
  std::set<int> strings;
  std::map<int, State> children;
};

class Walker {
 public:
  explicit Walker(Findings* findings) : f_(findings) {}

  // Copies the message's bytes into `out` without later occurrences of singular strings and
  // without undeclared fields; false when it stops (malformed input or a refusal).
  bool walk(const Descriptor* d, const uint8_t* p, size_t n, State* state, std::string* out, int depth) {
    Reader r{p, p + n};
    while (r.p < r.end) {
      uint32_t key;
      size_t keyBytes;
      bool overflow = false;
      if (!nanopbVarint32(&r, &key, &keyBytes)) return refuse("tag beyond 32 bits");
      if (keyBytes > 5) f_->refusedByLibprotobuf = true;
      const uint8_t* start = r.p;  // the value, after the tag
      auto number = static_cast<int>(key >> 3);
      int wireType = static_cast<int>(key & 7);
      if (number == 0) return stop();
      const FieldDescriptor* field = d->FindFieldByNumber(number);
      if (field == nullptr) {
        if (!skip(&r, wireType)) return false;
        continue;
      }
      bool repeated = field->is_repeated();
      bool lengthDelimited = field->type() == FieldDescriptor::TYPE_STRING ||
                             field->type() == FieldDescriptor::TYPE_BYTES ||
                             field->type() == FieldDescriptor::TYPE_MESSAGE;
      bool integer = !lengthDelimited && field->type() != FieldDescriptor::TYPE_FLOAT &&
                     field->type() != FieldDescriptor::TYPE_DOUBLE;
      if (lengthDelimited) {
        if (wireType != 2) return wrongWireType(&r, wireType, false);
        uint32_t length;
        if (!readLength(&r, &length)) return false;
        const uint8_t* value = r.p;
        r.p += length;
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (depth + 1 > kNANOMaxNestingDepth) return stop();
          State fresh;
          State* child = repeated ? &fresh : &state->children[number];
          std::string inner;
          if (!walk(field->message_type(), value, length, child, &inner, depth + 1)) return false;
          *out += varint(key) + varint(inner.size()) + inner;
          continue;
        }
        if (length > kNANOMaxStringLength) return refuse("string over the limit");
        if (!repeated && !state->strings.insert(number).second) {
          f_->laterStringDropped = true;
          continue;
        }
        *out += varint(key) + varint(length);
        out->append(reinterpret_cast<const char*>(value), length);
        continue;
      }
      if (repeated && integer && wireType == 2) {
        uint32_t length;
        if (!readLength(&r, &length)) return false;
        Reader packed{r.p, r.p + length};
        while (packed.p < packed.end) {
          uint64_t element;
          if (!packed.varint(&element, &overflow)) return stop();
          if (overflow) return refuse("varint beyond 64 bits");
        }
        *out += varint(key) + varint(length);
        out->append(reinterpret_cast<const char*>(r.p), length);
        r.p += length;
        continue;
      }
            int expected = field->type() == FieldDescriptor::TYPE_FLOAT    ? 5
                     : field->type() == FieldDescriptor::TYPE_DOUBLE ? 1
                                                                     : 0;
      if (wireType != expected) return wrongWireType(&r, wireType, repeated && integer);
      if (expected == 0 && !repeated && field->type() == FieldDescriptor::TYPE_BOOL) {
        uint32_t value;
        size_t bytes;
        if (!nanopbVarint32(&r, &value, &bytes)) return refuse("bool beyond 32 bits");
      } else if (expected == 0) {
        uint64_t value;
        if (!r.varint(&value, &overflow)) return stop();
        if (overflow) return refuse("varint beyond 64 bits");
        if (!repeated && value > UINT32_MAX &&
            (field->type() == FieldDescriptor::TYPE_UINT32 || field->type() == FieldDescriptor::TYPE_ENUM)) {
          return refuse("32-bit value above 32 bits");
        }
      } else {
        size_t width = expected == 5 ? 4 : 8;
        if (static_cast<size_t>(r.end - r.p) < width) return stop();
        r.p += width;
      }
      *out += varint(key);
      out->append(reinterpret_cast<const char*>(start), static_cast<size_t>(r.p - start));
    }
    return true;
  }

 private:
  bool stop() {
    f_->malformed = true;
    return false;
  }
  bool refuse(const char* why) {
    f_->refusedHere = true;
    f_->refusal = why;
    return false;
  }
  // A declared field with a wire type it does not take: refused here, an unknown field to
  // libprotobuf. Notes a fixed value of a repeated integer that reads as one varint.
  bool wrongWireType(Reader* r, int wireType, bool repeatedInteger) {
    if (repeatedInteger && (wireType == 1 || wireType == 5)) {
      size_t width = wireType == 5 ? 4 : 8;
      if (static_cast<size_t>(r->end - r->p) >= width && isOneVarint(r->p, width)) {
        f_->fixedReadsAsVarint = true;
      }
    }
    if (wireType == 6 || wireType == 7) return stop();
    return refuse(wireType == 3 || wireType == 4 ? "group" : "wrong wire type");
  }
  // A length as nanopb reads it, within the input.
  bool readLength(Reader* r, uint32_t* length) {
    size_t bytes;
    if (!nanopbVarint32(r, length, &bytes)) return refuse("length beyond 32 bits");
    if (bytes > 5 || *length > INT32_MAX) f_->refusedByLibprotobuf = true;
    if (*length > static_cast<uint64_t>(r->end - r->p)) return stop();
    return true;
  }
  bool skip(Reader* r, int wireType) {
    switch (wireType) {
      case 0: {
        // nanopb skips an undeclared varint of any length; libprotobuf takes at most ten bytes.
        const uint8_t* start = r->p;
        while (r->p < r->end && (*r->p & 0x80) != 0) ++r->p;
        if (r->p >= r->end) return stop();
        ++r->p;
        if (r->p - start > 10) f_->refusedByLibprotobuf = true;
        return true;
      }
      case 1:
      case 5: {
        size_t width = wireType == 5 ? 4 : 8;
        if (static_cast<size_t>(r->end - r->p) < width) return stop();
        r->p += width;
        return true;
      }
      case 2: {
        uint32_t length;
        if (!readLength(r, &length)) return false;
        r->p += length;
        return true;
      }
      case 3:
      case 4:
        return refuse("group");
      default:
        return stop();
    }
  }

  Findings* f_;
};

}  // namespace detail

class Checker {
 public:
  // libprotobuf's view of the .proto files of every generated message it knows (the test links
  // protoc's classes), with enum fields read as uint32 and repeated uint32 fields as uint64.
  Checker() : factory_(&pool_) {}

  // "" when the three agree on the input, else what differs.
  std::string check(const NANOMessageDescriptor& descriptor, const uint8_t* data, size_t size) {
    const Descriptor* theirs = retyped(descriptor.name());
    if (theirs == nullptr) return std::string("no libprotobuf message ") + descriptor.name();

    // The records' own codec, as production parses and serialises.
    MessageInfo* direct = NANONewMessageInfo(descriptor);
    bool directOk = NANODecodeMessageInfo(descriptor, data, size, direct) == 1;
    // nanopb with the callbacks.
    MessageInfo* viaNanopb = NANONewMessageInfo(descriptor);
    bool nanopbOk = NANODecodeMessageInfoWithNanopb(descriptor, data, size, viaNanopb) == 1;

    detail::State state;
    std::string firstWins;
    Findings findings;
    detail::Walker walker(&findings);
    bool walked = walker.walk(original(descriptor.name()), data, size, &state, &firstWins, 0);

    std::unique_ptr<google::protobuf::Message> message(factory_.GetPrototype(theirs)->New());
    bool theirsOk = parse(message.get(), data, size);

    std::string problem;
    auto fail = [&](const std::string& text) {
      if (problem.empty()) problem = text;
    };
    if (directOk != nanopbOk && !(nanopbOk && findings.fixedReadsAsVarint)) {
      fail(std::string("records' codec ") + (directOk ? "accepts" : "refuses") +
           ", nanopb with the callbacks " + (nanopbOk ? "accepts" : "refuses"));
    }
    if (directOk && !theirsOk && !findings.refusedByLibprotobuf) fail("accepted here, refused by libprotobuf");
    if (!directOk && theirsOk && !findings.refusedHere) fail("refused here, accepted by libprotobuf");
    if (directOk && theirsOk && !walked) fail("accepted by both, but the walk of the input stopped");

    if (directOk && problem.empty()) {
      platform::Data ours;
      if (NANOEncodeMessageInfo(descriptor, direct, &ours) < 0) fail("a parsed message does not encode");
      if (theirsOk) {
        std::unique_ptr<google::protobuf::Message> expected(factory_.GetPrototype(theirs)->New());
        if (!parse(expected.get(), reinterpret_cast<const uint8_t*>(firstWins.data()), firstWins.size())) {
          fail("libprotobuf refuses the input without later strings");
        }
        expected->DiscardUnknownFields();
        if (std::string(ours.begin(), ours.end()) != serialize(*expected)) {
          fail("re-encoded bytes differ from libprotobuf's");
        }
      }
      // Every way through the runtime writes the same bytes, and reads them back.
      platform::Data again;
      if (NANOEncodeMessageInfoWithNanopb(descriptor, direct, &again) < 0 || again != ours) {
        fail("nanopb with the callbacks encodes the record differently");
      }
      if (nanopbOk && (NANOEncodeMessageInfo(descriptor, viaNanopb, &again) < 0 || again != ours)) {
        fail("the record decoded by nanopb encodes differently");
      }
      MessageInfo* copy = nullptr;
      if (NANOCopyMessageInfo(descriptor, &copy, direct) != 1 ||
          NANOEncodeMessageInfo(descriptor, copy, &again) < 0 || again != ours) {
        fail("a copy encodes differently");
      }
      NANOFreeMessageInfo(descriptor, copy);
      MessageInfo* reread = NANONewMessageInfo(descriptor);
      if (NANODecodeMessageInfo(descriptor, ours.data(), ours.size(), reread) != 1 ||
          NANOEncodeMessageInfo(descriptor, reread, &again) < 0 || again != ours) {
        fail("the encoded bytes do not read back to the same message");
      }
      NANOFreeMessageInfo(descriptor, reread);
    }
    NANOFreeMessageInfo(descriptor, direct);
    NANOFreeMessageInfo(descriptor, viaNanopb);
    return problem;
  }

 private:
  static bool parse(google::protobuf::Message* message, const uint8_t* data, size_t size) {
    return message->ParseFromArray(data, static_cast<int>(size));
  }
  static std::string serialize(const google::protobuf::Message& message) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
    coded.Trim();
    return out;
  }

  static const Descriptor* original(const std::string& name) {
    return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("apmpb." + name);
  }

  const Descriptor* retyped(const std::string& name) {
    const Descriptor* source = original(name);
    if (source == nullptr) return nullptr;
    if (!add(source->file())) return nullptr;
    return pool_.FindMessageTypeByName("apmpb." + name);
  }

  bool add(const google::protobuf::FileDescriptor* file) {
    if (pool_.FindFileByName(file->name()) != nullptr) return true;
    for (int i = 0; i < file->dependency_count(); ++i) {
      if (!add(file->dependency(i))) return false;
    }
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    for (auto& message : *proto.mutable_message_type()) {
      for (auto& field : *message.mutable_field()) {
        if (field.type() == google::protobuf::FieldDescriptorProto::TYPE_ENUM) {
          field.set_type(google::protobuf::FieldDescriptorProto::TYPE_UINT32);
          field.clear_type_name();
          field.clear_default_value();
        }
        if (field.label() == google::protobuf::FieldDescriptorProto::LABEL_REPEATED &&
            field.type() == google::protobuf::FieldDescriptorProto::TYPE_UINT32) {
          field.set_type(google::protobuf::FieldDescriptorProto::TYPE_UINT64);
        }
      }
    }
    return pool_.BuildFile(proto) != nullptr;
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
};

// Every message class, from the lists generated with the classes.
inline std::vector<const NANOMessageDescriptor*> allMessages() {
  std::vector<const NANOMessageDescriptor*> all;
  using List = std::pair<const NANOMessageDescriptor* const*, size_t>;
  for (auto [list, count] : {List{NANODescriptors_upload, NANODescriptors_uploadCount},
                             List{NANODescriptors_measurement_config, NANODescriptors_measurement_configCount},
                             List{NANODescriptors_audience, NANODescriptors_audienceCount},
                             List{NANODescriptors_program, NANODescriptors_programCount},
                             List{NANODescriptors_experiment, NANODescriptors_experimentCount},
                             List{NANODescriptors_skadnetwork, NANODescriptors_skadnetworkCount}}) {
    all.insert(all.end(), list, list + count);
  }
  return all;
}

// Silences libprotobuf's log (strings filled with arbitrary bytes are not UTF-8, and proto2 would
// log each) and links every .proto file's libprotobuf classes, which register their descriptors.
inline void prepareLibprotobuf() {
  google::protobuf::SetLogHandler(nullptr);
  (void)apmpb::Audience::descriptor();
  (void)apmpb::ExperimentResponse::descriptor();
  (void)apmpb::MeasurementConfig::descriptor();
  (void)apmpb::Program::descriptor();
  (void)apmpb::SkAdNetworkConversionValueResponse::descriptor();
  (void)apmpb::MeasurementBatch::descriptor();
}

}  // namespace nano_diff

#endif  // MEASUREMENT_MESSAGES_NANODIFFERENTIAL_H_
