// Decoding wire bytes straight into a record.
//
// The result is what nanopb gives for the message's structure with the runtime's callbacks set
// (strings and repeated fields as callback fields, scalars and singular sub-messages static with
// presence flags), with nanopb's own error texts: nanopb's stream primitives read every tag,
// length, varint and fixed value here, with shortcuts for the short varints that nanopb reads
// without any check (most tags, lengths and integers). Walking the fields directly spares nanopb's walk of its field descriptors and
// filling and reading back a nanopb structure.
//
// Two passes over each message's bytes, so that every item array is allocated once at its final
// size: the counting pass reads singular fields (the first occurrence of a string wins, the last
// of a scalar, occurrences of a sub-message merge) and counts the elements of repeated fields; the
// filling pass, run only when there are elements, reads them into their items. An element message
// is decoded from its own bytes, in its own two passes.
//
// A record made here (a message object's record and every element message) is one allocation:
// the counting pass runs on the record laid out on the stack, noting where each singular string
// lies in the input and how much room the strings, item arrays and repeated integer cells take;
// then the record moves into an allocation of exactly that size, and the filling pass takes its
// items from it. A singular child is a record of its own, filled the same way as values decoded
// into an existing record (NANODecodeMessageInfo): one allocation per value.
#include <pb_decode.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nano/NANOInternal.h"
#include "nano/NANORuntime.h"

namespace nano_internal {

namespace {

enum class Pass { kCount, kFill };

const NANOMessageDescriptor* decoderChildAt(const NANOMessageDescriptor& descriptor, uint32_t index) {
  return descriptor.children != nullptr ? descriptor.children[index] : nullptr;
}

// nanopb's way: the first error text of a stream stays.
void setError(pb_istream_t* stream, const char* text) { PB_SET_ERROR(stream, text); }

void printFailure(const NANOMessageDescriptor& descriptor, const char* reason) {
  NANOPrint(std::string("<ERROR> ") + descriptor.name() + " decoder failed: " + reason + "\n");
}

// ---- stream primitives: nanopb's, with shortcuts for short varints ----

bool readTag(pb_istream_t* stream, pb_wire_type_t* wireType, uint32_t* tag, bool* eof) {
  if (stream->bytes_left > 0) {
    uint8_t byte = *static_cast<const uint8_t*>(stream->state);
    if (byte < 0x80) {
      *eof = false;
      *tag = byte >> 3;
      *wireType = static_cast<pb_wire_type_t>(byte & 7);
      stream->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(stream->state) + 1);
      stream->bytes_left--;
      return true;
    }
  }
  return pb_decode_tag(stream, wireType, tag, eof);
}

bool readVarint(pb_istream_t* stream, uint64_t* value) {
  // Up to nine bytes hold at most 63 bits, where nanopb checks nothing: read them in place.
  const auto* bytes = static_cast<const uint8_t*>(stream->state);
  size_t limit = stream->bytes_left < 9 ? stream->bytes_left : 9;
  uint64_t result = 0;
  for (size_t i = 0; i < limit; ++i) {
    result |= static_cast<uint64_t>(bytes[i] & 0x7F) << (7 * i);
    if (bytes[i] < 0x80) {
      *value = result;
      stream->state = const_cast<uint8_t*>(bytes + i + 1);
      stream->bytes_left -= i + 1;
      return true;
    }
  }
  return pb_decode_varint(stream, value);
}

// The substream of a length-delimited value, as nanopb makes it.
bool openValue(pb_istream_t* stream, pb_istream_t* value) {
  if (stream->bytes_left > 0) {
    uint8_t byte = *static_cast<const uint8_t*>(stream->state);
    if (byte < 0x80) {
      if (stream->bytes_left - 1 < byte) PB_RETURN_ERROR(stream, "parent stream too short");
      *value = *stream;
      value->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(stream->state) + 1);
      value->bytes_left = byte;
      stream->state = value->state;
      stream->bytes_left -= 1 + static_cast<size_t>(byte);
      return true;
    }
  }
  return pb_make_string_substream(stream, value);
}

// Moves the stream past a value opened with openValue (whose bytes may be left unread), taking
// its error text, as nanopb's pb_close_string_substream does.
void closeValue(pb_istream_t* stream, const pb_istream_t& value) {
  stream->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(value.state) + value.bytes_left);
#ifndef PB_NO_ERRMSG
  stream->errmsg = value.errmsg;
#endif
}

// A callback field (string, bytes, repeated) takes only length-delimited values, and repeated
// integers varints as well. nanopb reads any other value before the callback refuses it.
bool failCallbackWireType(pb_istream_t* stream, pb_wire_type_t wireType) {
  if (wireType == PB_WT_VARINT || wireType == PB_WT_64BIT || wireType == PB_WT_32BIT) {
    if (!pb_skip_field(stream, wireType)) return false;
    PB_RETURN_ERROR(stream, "wrong wire type");
  }
  PB_RETURN_ERROR(stream, "invalid wire_type");
}

// Stores the element or string value `value` into an empty slot as a string block: at most
// kNANOMaxStringLength bytes (a longer value leaves a block without bytes).
bool readString(pb_istream_t* value, void** slot) {
  size_t length = value->bytes_left;
  if (length > kNANOMaxStringLength) {
    *slot = calloc(1, sizeof(NANOArray));
    NANOPrint("Unable to process proto stream. Buffer is too big. " + std::to_string(length) +
              " > " + std::to_string(kNANOMaxStringLength));
    PB_RETURN_ERROR(value, "callback failed");
  }
  *slot = newStringBlock(value->state, length);
  if (*slot == nullptr) PB_RETURN_ERROR(value, "callback failed");
  value->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(value->state) + length);
  value->bytes_left = 0;
  return true;
}

// What the decoding of a new record (decodeNew) keeps about the record's own allocation: while
// counting, the bytes that its strings and the cells of its repeated integers take; while filling,
// the part of the allocation not yet handed out.
struct Tail {
  const uint8_t* input = nullptr;  // the message's bytes, where counted strings are found again
  size_t bytes = 0;
  uint8_t* next = nullptr;
  uint8_t* end = nullptr;
};

constexpr size_t stringBlockSize(size_t length) {
  return (sizeof(NANOArray) + length + 1 + 7) & ~static_cast<size_t>(7);
}

void* carve(Tail* tail, size_t size) {
  if (static_cast<size_t>(tail->end - tail->next) < size) return nullptr;
  void* part = tail->next;
  tail->next += size;
  return part;
}

// A string block, bytes and terminator inside the record's allocation; null when the counted
// room is used up (the input changed between the passes).
NANOArray* carveString(Tail* tail, const void* bytes, size_t length) {
  return fillStringBlock(static_cast<NANOArray*>(carve(tail, stringBlockSize(length))), bytes, length);
}

// readString, into the record's allocation when there is one.
bool readItemString(pb_istream_t* value, void** slot, Tail* tail) {
  size_t length = value->bytes_left;
  if (tail == nullptr || length > kNANOMaxStringLength) return readString(value, slot);
  *slot = carveString(tail, value->state, length);
  if (*slot == nullptr) PB_RETURN_ERROR(value, "element count changed");
  value->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(value->state) + length);
  value->bytes_left = 0;
  return true;
}

// Stores one repeated integer into its item: a cell inside the record's allocation when there is
// one.
bool storeItemInteger(NANOArray* header, uint64_t number, Tail* tail, pb_istream_t* stream) {
  if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
  void** item = &static_cast<void**>(header->data)[header->index];
  if (tail != nullptr) {
    *item = carve(tail, sizeof(uint64_t));
    if (*item == nullptr) PB_RETURN_ERROR(stream, "element count changed");
    memcpy(*item, &number, sizeof(number));
  } else {
    NANOSetUInt64Value(item, number);
  }
  header->index++;
  return true;
}

// Whether the message or one of its singular children has a repeated field.
bool hasRepeatedField(const NANOMessageDescriptor& descriptor) {
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    if (isRepeated(type)) return true;
    if (formOf(type) == Form::kMessage) {
      const NANOMessageDescriptor* child = decoderChildAt(descriptor, i);
      if (child != nullptr && hasRepeatedField(*child)) return true;
    }
  }
  return false;
}

int32_t indexOfTag(const NANOMessageLayout& layout, uint32_t fieldCount, uint32_t tag,
                   uint32_t* cursor) {
  // Fields mostly arrive in tag order: try the one after the last found first.
  for (uint32_t k = *cursor; k < fieldCount; ++k) {
    uint32_t index = layout.tagOrder[k];
    if (layout.fields[index].tag == tag) {
      *cursor = k + 1;
      return static_cast<int32_t>(index);
    }
    if (layout.fields[index].tag > tag) break;
  }
  for (uint32_t k = 0; k < fieldCount; ++k) {
    uint32_t index = layout.tagOrder[k];
    if (layout.fields[index].tag == tag) {
      *cursor = k + 1;
      return static_cast<int32_t>(index);
    }
  }
  return -1;
}

MessageInfo* decodeNew(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                       int depth);

// Decodes one element of a repeated message field into its item (filling pass).
bool decodeElement(const NANOMessageDescriptor* element, pb_istream_t* value, NANOArray* header,
                   int depth) {
  if (element == nullptr) PB_RETURN_ERROR(value, "callback failed");
  if (header->index >= header->count) {
    printFailure(*element, "Unable to extract buffer from stream");
    PB_RETURN_ERROR(value, "callback failed");
  }
  if (depth + 1 > kNANOMaxNestingDepth) {
    printFailure(*element, "Message nesting is too deep");
    PB_RETURN_ERROR(value, "nesting too deep");
  }
  size_t length = value->bytes_left;
  MessageInfo* item = decodeNew(*element, static_cast<const uint8_t*>(value->state), length, depth + 1);
  if (item == nullptr) {
    NANOPrint(std::string("<ERROR> ") + element->name() + " decoder failed: Unable to decode repeated " +
              element->name() + "\n");
    PB_RETURN_ERROR(value, "callback failed");
  }
  static_cast<void**>(header->data)[header->index] = item;
  value->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(value->state) + length);
  value->bytes_left = 0;
  header->index++;
  return true;
}

// Counts one element; `itemBytes` is what its value takes inside the record's allocation.
bool countElement(NANOArray* header, pb_istream_t* stream, Tail* tail, size_t itemBytes) {
  if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
  header->count++;
  if (tail != nullptr) tail->bytes += itemBytes;
  return true;
}

// One repeated field's value (one element, or a packed list of integers).
bool decodeRepeated(const NANOMessageDescriptor& descriptor, uint32_t index, Form form,
                    NANOArray* header, pb_istream_t* stream, pb_wire_type_t wireType, Pass pass,
                    int depth, Tail* tail) {
  bool integers = form == Form::kCell32 || form == Form::kCell64;
  if (integers && wireType == PB_WT_VARINT) {
    uint64_t number;
    if (!readVarint(stream, &number)) return false;
    if (pass == Pass::kCount) return countElement(header, stream, tail, sizeof(uint64_t));
    return storeItemInteger(header, number, tail, stream);
  }
  if (wireType != PB_WT_STRING) return failCallbackWireType(stream, wireType);
  pb_istream_t value;
  if (!openValue(stream, &value)) return false;
  bool ok = true;
  if (integers) {
    // A packed list: varints up to the end of the value (none for an empty list).
    while (ok && value.bytes_left > 0) {
      uint64_t number;
      ok = readVarint(&value, &number);
      if (!ok) break;
      ok = pass == Pass::kCount ? countElement(header, &value, tail, sizeof(uint64_t))
                                : storeItemInteger(header, number, tail, &value);
    }
  } else if (pass == Pass::kCount) {
    ok = countElement(header, &value, tail,
                      form == Form::kBytes ? stringBlockSize(value.bytes_left) : 0);
  } else if (form == Form::kBytes) {
    if (header->index >= header->count) {
      setError(&value, "element count changed");
      ok = false;
    } else {
      ok = readItemString(&value, &static_cast<void**>(header->data)[header->index++], tail);
    }
  } else if (form == Form::kMessage) {
    ok = decodeElement(decoderChildAt(descriptor, index), &value, header, depth);
  } else {
    setError(&value, "callback failed");
    ok = false;
  }
  if (!ok) {
    setError(stream, value.errmsg != nullptr ? value.errmsg : "callback failed");
    return false;
  }
  closeValue(stream, value);
  return true;
}

// The fields of one message (or of a singular child, within its value), one pass. With a tail
// (the record's own fields in decodeNew), the counting pass leaves each singular string's place in
// the input in its field's inline cell, the slot pointing at that cell, and counts the room that
// the record's strings and repeated cells take; the filling pass takes that room from the tail.
bool decodeFields(const NANOMessageDescriptor& descriptor, MessageInfo* record,
                  pb_istream_t* stream, Pass pass, int depth, Tail* tail) {
  const NANOMessageLayout& layout = *descriptor.layout;
  uint32_t cursor = 0;
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag;
    bool eof;
    if (!readTag(stream, &wireType, &tag, &eof)) {
      if (eof) break;
      return false;
    }
    if (tag == 0) PB_RETURN_ERROR(stream, "zero tag");
    // A tag of the table without a slot in the record (a wire table wider than the message's
    // fields) is skipped like an undeclared one.
    int32_t index = indexOfTag(layout, layout.fieldCount, tag, &cursor);
    if (index < 0 || static_cast<uint32_t>(index) >= descriptor.fieldCount) {
      if (!pb_skip_field(stream, wireType)) return false;
      continue;
    }
    uint32_t type = descriptor.types[index];
    Form form = formOf(type);
    void** slot = &record->fields[index];
    if (isRepeated(type)) {
      auto* header = static_cast<NANOArray*>(*slot);
      if (header == nullptr) PB_RETURN_ERROR(stream, "callback failed");
      if (!decodeRepeated(descriptor, static_cast<uint32_t>(index), form, header, stream, wireType,
                          pass, depth, tail)) {
        return false;
      }
      continue;
    }
    switch (form) {
      case Form::kBytes: {
        if (wireType != PB_WT_STRING) return failCallbackWireType(stream, wireType);
        pb_istream_t value;
        if (!openValue(stream, &value)) return false;
        auto* block = static_cast<NANOArray*>(*slot);
        uint64_t offset = tail != nullptr ? static_cast<uint64_t>(
                                                static_cast<const uint8_t*>(value.state) - tail->input)
                                          : UINT64_MAX;
        if (block == nullptr && offset <= UINT32_MAX && value.bytes_left <= kNANOMaxStringLength) {
          storeInlineCell(record, descriptor.fieldCount, index, (offset << 32) | value.bytes_left);
          tail->bytes += stringBlockSize(value.bytes_left);
        } else if (block == nullptr) {
          if (!readString(&value, slot)) {
            setError(stream, value.errmsg);
            return false;
          }
        } else if (tail != nullptr && block == inlineCell(record, descriptor.fieldCount, index)) {
          // A string found earlier in the counting pass.
        } else if (block->data == nullptr) {
          NANOPrint("<ERROR> String decoder failed: string data is NULL\n");
          PB_RETURN_ERROR(stream, "callback failed");
        }
        // A value already read (an earlier occurrence, or the counting pass) stays: the first
        // occurrence wins.
        closeValue(stream, value);
        break;
      }
      case Form::kMessage: {
        if (wireType != PB_WT_STRING) PB_RETURN_ERROR(stream, "wrong wire type");
        const NANOMessageDescriptor* child = decoderChildAt(descriptor, static_cast<uint32_t>(index));
        if (child == nullptr) PB_RETURN_ERROR(stream, "callback failed");
        if (depth + 1 > kNANOMaxNestingDepth) {
          printFailure(*child, "Message nesting is too deep");
          PB_RETURN_ERROR(stream, "nesting too deep");
        }
        pb_istream_t value;
        if (!openValue(stream, &value)) return false;
        if (pass == Pass::kCount || (*slot != nullptr && hasRepeatedField(*child))) {
          if (*slot == nullptr) {
            *slot = NANONewMessageInfo(*child);
            if (*slot == nullptr) PB_RETURN_ERROR(stream, "callback failed");
          }
          if (!decodeFields(*child, static_cast<MessageInfo*>(*slot), &value, pass, depth + 1,
                            nullptr)) {
            setError(stream, value.errmsg);
            return false;
          }
        }
        closeValue(stream, value);
        break;
      }
      case Form::kCell32:
      case Form::kCell64: {
        if (wireType != PB_WT_VARINT) PB_RETURN_ERROR(stream, "wrong wire type");
        if ((type & kNANOBool) != 0) {
          bool flag;
          if (!pb_decode_bool(stream, &flag)) return false;
          if (pass == Pass::kCount) storeInlineCell(record, descriptor.fieldCount, index, flag ? 1 : 0);
          break;
        }
        uint64_t number;
        if (!readVarint(stream, &number)) return false;
        if ((type & (kNANOUInt32 | kNANOEnum)) != 0 && number > UINT32_MAX) {
          PB_RETURN_ERROR(stream, "integer too large");
        }
        if (pass == Pass::kCount) {
          storeInlineCell(record, descriptor.fieldCount, index,
                          form == Form::kCell32 ? static_cast<uint32_t>(number) : number);
        }
        break;
      }
      case Form::kFloat: {
        if (wireType != PB_WT_32BIT) PB_RETURN_ERROR(stream, "wrong wire type");
        float number;
        if (!pb_decode_fixed32(stream, &number)) return false;
        if (pass == Pass::kCount) {
          uint32_t bits;
          memcpy(&bits, &number, sizeof(bits));
          storeInlineCell(record, descriptor.fieldCount, index, bits);
        }
        break;
      }
      case Form::kDouble: {
        if (wireType != PB_WT_64BIT) PB_RETURN_ERROR(stream, "wrong wire type");
        double number;
        if (!pb_decode_fixed64(stream, &number)) return false;
        if (pass == Pass::kCount) {
          uint64_t bits;
          memcpy(&bits, &number, sizeof(bits));
          storeInlineCell(record, descriptor.fieldCount, index, bits);
        }
        break;
      }
      case Form::kUnknown:
        PB_RETURN_ERROR(stream, "callback failed");
    }
  }
  return true;
}

const char* reasonOf(const pb_istream_t& stream) {
  return stream.errmsg != nullptr ? stream.errmsg : "(none)";
}

int decodeMessage(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                  MessageInfo* record, int depth) {
  if (record == nullptr) {
    printFailure(descriptor, "message_info is NULL");
    return 0;
  }
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  if (!decodeFields(descriptor, record, &stream, Pass::kCount, depth, nullptr)) {
    printFailure(descriptor, reasonOf(stream));
    return 0;
  }
  bool filled = false;
  if (!allocateArrays(descriptor, record, &filled)) {
    printFailure(descriptor, "Unable to allocate arrays");
    return 0;
  }
  if (filled) {
    stream = pb_istream_from_buffer(bytes, length);
    if (!decodeFields(descriptor, record, &stream, Pass::kFill, depth, nullptr)) {
      printFailure(descriptor, reasonOf(stream));
      return 0;
    }
  }
  return 1;
}

// Empties the slots of strings still waiting in their inline cells (counting pass).
void dropPendingStrings(const NANOMessageDescriptor& descriptor, MessageInfo* record) {
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    if (!isRepeated(type) && formOf(type) == Form::kBytes &&
        record->fields[i] == inlineCell(record, descriptor.fieldCount, i)) {
      record->fields[i] = nullptr;
    }
  }
}

// Records of up to this many bytes (slots, cells and headers; every element message) are counted
// on the stack.
constexpr size_t kStackRecordBytes = 320;

// Decodes a new record in three steps: the counting pass into a record laid out on the stack,
// one allocation of the final size (the counted record moved into it, followed by room for its
// item arrays, strings and repeated cells), and the filling pass when there are elements.
MessageInfo* decodeNew(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                       int depth) {
  verifyDescriptorOnce(descriptor);
  const uint32_t fieldCount = descriptor.fieldCount;
  const size_t base = recordBaseSize(fieldCount, repeatedFieldCount(descriptor));
  alignas(16) unsigned char local[kStackRecordBytes];
  void* scratch = base <= sizeof(local) ? local : malloc(base);
  if (scratch == nullptr) {
    printFailure(descriptor, "Unable to initialize MessageInfo");
    return nullptr;
  }
  memset(scratch, 0, base);
  MessageInfo* counted = layoutRecord(descriptor, scratch, base);
  auto discard = [&] {
    dropPendingStrings(descriptor, counted);
    releaseFields(descriptor, counted);
    if (scratch != local) free(scratch);
  };
  Tail tail;
  tail.input = bytes;
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  if (!decodeFields(descriptor, counted, &stream, Pass::kCount, depth, &tail)) {
    printFailure(descriptor, reasonOf(stream));
    discard();
    return nullptr;
  }
  size_t total = base + tail.bytes;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    if (isRepeated(descriptor.types[i])) {
      total += static_cast<const NANOArray*>(counted->fields[i])->count * sizeof(void*);
    }
  }
  auto* block = static_cast<unsigned char*>(malloc(total));
  if (block == nullptr) {
    printFailure(descriptor, "Unable to allocate arrays");
    discard();
    return nullptr;
  }
  // Move the counted record; its slots that point into it (cells, headers) move along.
  memcpy(block, scratch, base);
  auto* head = reinterpret_cast<RecordHead*>(block);
  head->extent = total;
  MessageInfo* record = &head->info;
  record->fields = reinterpret_cast<void**>(head + 1);
  for (uint32_t i = 0; i < fieldCount; ++i) {
    void* slot = record->fields[i];
    if (insideRecord(counted, slot)) {
      record->fields[i] = block + (static_cast<unsigned char*>(slot) - static_cast<unsigned char*>(scratch));
    }
  }
  if (scratch != local) free(scratch);
  tail.next = block + base;
  tail.end = block + total;
  bool filled = false;
  bool ok = true;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    void*& slot = record->fields[i];
    if (isRepeated(type)) {
      auto* header = static_cast<NANOArray*>(slot);
      if (header->count > 0) {
        header->data = carve(&tail, header->count * sizeof(void*));
        memset(header->data, 0, header->count * sizeof(void*));
        filled = true;
      }
      header->index = 0;
    } else if (formOf(type) == Form::kBytes && slot == inlineCell(record, fieldCount, i)) {
      uint64_t place;
      memcpy(&place, slot, sizeof(place));
      slot = carveString(&tail, bytes + (place >> 32), static_cast<uint32_t>(place));
    } else if (slot != nullptr && formOf(type) == Form::kMessage) {
      const NANOMessageDescriptor* child = decoderChildAt(descriptor, i);
      if (ok && child != nullptr && !allocateArrays(*child, static_cast<MessageInfo*>(slot), &filled)) {
        ok = false;
      }
    }
  }
  if (!ok) {
    printFailure(descriptor, "Unable to allocate arrays");
    NANOFreeMessageInfo(descriptor, record);
    return nullptr;
  }
  if (filled) {
    stream = pb_istream_from_buffer(bytes, length);
    if (!decodeFields(descriptor, record, &stream, Pass::kFill, depth, &tail)) {
      printFailure(descriptor, reasonOf(stream));
      NANOFreeMessageInfo(descriptor, record);
      return nullptr;
    }
  }
  return record;
}

}  // namespace

bool allocateArrays(const NANOMessageDescriptor& descriptor, MessageInfo* record, bool* filled) {
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    void* slot = record->fields[i];
    if (isRepeated(type)) {
      auto* header = static_cast<NANOArray*>(slot);
      if (header == nullptr) {
        NANOPrint(std::string("<ERROR> Cannot allocate ") + descriptor.name() +
                  " arrays. Missing params field (" + descriptor.layout->fields[i].name + ")\n");
        return false;
      }
      if (header->count > 0) {
        header->data = calloc(header->count, sizeof(void*));
        if (header->data == nullptr) return false;
        *filled = true;
      }
      header->index = 0;
    } else if (slot != nullptr && formOf(type) == Form::kMessage) {
      const NANOMessageDescriptor* child = decoderChildAt(descriptor, i);
      if (child != nullptr && !allocateArrays(*child, static_cast<MessageInfo*>(slot), filled)) {
        return false;
      }
    }
  }
  return true;
}


MessageInfo* decodeNewRecord(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                             size_t length) {
  return decodeNew(descriptor, bytes, length, 0);
}

int decodeRecord(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                 MessageInfo* record) {
  // A record that already holds values starts empty: nothing old is kept or merged.
  for (uint32_t i = 0; record != nullptr && i < descriptor.fieldCount; ++i) {
    const void* slot = record->fields[i];
    const auto* header = static_cast<const NANOArray*>(slot);
    bool held = isRepeated(descriptor.types[i])
                    ? header != nullptr && (header->count > 0 || header->data != nullptr)
                    : slot != nullptr;
    if (held) NANODeallocMessageField(descriptor, record, static_cast<int32_t>(i));
  }
  return decodeMessage(descriptor, bytes, length, record, 0);
}

}  // namespace nano_internal
