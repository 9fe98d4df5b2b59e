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

const NANOMessageDescriptor* childAt(const NANOMessageDescriptor& descriptor, uint32_t index) {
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

// Whether the message or one of its singular children has a repeated field.
bool hasRepeatedField(const NANOMessageDescriptor& descriptor) {
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    if (isRepeated(type)) return true;
    if (formOf(type) == Form::kMessage) {
      const NANOMessageDescriptor* child = childAt(descriptor, i);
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

int decodeMessage(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                  MessageInfo* record, int depth);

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
  MessageInfo* item = NANONewMessageInfo(*element);
  if (item == nullptr) {
    printFailure(*element, "Unable to initialize MessageInfo");
    PB_RETURN_ERROR(value, "callback failed");
  }
  // The item belongs to the parent from here on, also when it fails to decode.
  static_cast<void**>(header->data)[header->index] = item;
  size_t length = value->bytes_left;
  if (!decodeMessage(*element, static_cast<const uint8_t*>(value->state), length, item, depth + 1)) {
    NANOPrint(std::string("<ERROR> ") + element->name() + " decoder failed: Unable to decode repeated " +
              element->name() + "\n");
    PB_RETURN_ERROR(value, "callback failed");
  }
  value->state = const_cast<uint8_t*>(static_cast<const uint8_t*>(value->state) + length);
  value->bytes_left = 0;
  header->index++;
  return true;
}

bool countOrFill(NANOArray* header, pb_istream_t* stream) {
  if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
  header->count++;
  return true;
}

// One repeated field's value (one element, or a packed list of integers).
bool decodeRepeated(const NANOMessageDescriptor& descriptor, uint32_t index, Form form,
                    NANOArray* header, pb_istream_t* stream, pb_wire_type_t wireType, Pass pass,
                    int depth) {
  bool integers = form == Form::kCell32 || form == Form::kCell64;
  if (integers && wireType == PB_WT_VARINT) {
    uint64_t number;
    if (!readVarint(stream, &number)) return false;
    if (pass == Pass::kCount) return countOrFill(header, stream);
    if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
    NANOSetUInt64Value(&static_cast<void**>(header->data)[header->index++], number);
    return true;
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
      if (pass == Pass::kCount) {
        ok = countOrFill(header, &value);
      } else if (header->index >= header->count) {
        setError(&value, "element count changed");
        ok = false;
      } else {
        NANOSetUInt64Value(&static_cast<void**>(header->data)[header->index++], number);
      }
    }
  } else if (pass == Pass::kCount) {
    ok = countOrFill(header, &value);
  } else if (form == Form::kBytes) {
    if (header->index >= header->count) {
      setError(&value, "element count changed");
      ok = false;
    } else {
      ok = readString(&value, &static_cast<void**>(header->data)[header->index++]);
    }
  } else if (form == Form::kMessage) {
    ok = decodeElement(childAt(descriptor, index), &value, header, depth);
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

// The fields of one message (or of a singular child, within its value), one pass.
bool decodeFields(const NANOMessageDescriptor& descriptor, MessageInfo* record,
                  pb_istream_t* stream, Pass pass, int depth) {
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
                          pass, depth)) {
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
        if (block == nullptr) {
          if (!readString(&value, slot)) {
            setError(stream, value.errmsg);
            return false;
          }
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
        const NANOMessageDescriptor* child = childAt(descriptor, static_cast<uint32_t>(index));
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
          if (!decodeFields(*child, static_cast<MessageInfo*>(*slot), &value, pass, depth + 1)) {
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

// Gives every counted repeated field its item array, also in present singular children; `filled`
// is set when there is any element to fill in.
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
      const NANOMessageDescriptor* child = childAt(descriptor, i);
      if (child != nullptr && !allocateArrays(*child, static_cast<MessageInfo*>(slot), filled)) {
        return false;
      }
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
  if (!decodeFields(descriptor, record, &stream, Pass::kCount, depth)) {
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
    if (!decodeFields(descriptor, record, &stream, Pass::kFill, depth)) {
      printFailure(descriptor, reasonOf(stream));
      return 0;
    }
  }
  return 1;
}

}  // namespace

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
