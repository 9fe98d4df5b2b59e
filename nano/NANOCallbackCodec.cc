// Records decoded and encoded by nanopb itself over the message's nanopb structure, with the
// runtime's callbacks carrying strings and repeated fields (NANOCallbacks.h). The records' own
// codec (NANORecordDecoder.cc, NANORecordEncoder.cc) gives the same results without the
// structure; this one keeps the callbacks exercised on the same inputs.
//
// Decoding: set decoders (callbacks on every string and repeated field, a fresh child record for
// every singular child, whose structure is embedded in the parent's), a counting pass, item arrays
// of the counted sizes, a filling pass, then the post-decode copies the present static fields
// from the structure into the record and drops the children that were not on the wire. An element
// message is decoded from a copy of its own bytes, in its own two passes.
//
// Encoding: set encoders (callbacks on present strings and non-empty repeated fields, presence
// flags and values of present scalars and children) on a zeroed structure, then NANOEncodeMessage.
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "nano/NANOCallbacks.h"
#include "nano/NANOInternal.h"
#include "nano/NANORuntime.h"

using nano_internal::allocateArrays;
using nano_internal::Form;
using nano_internal::formOf;
using nano_internal::isRepeated;

namespace {

// Looks up the message descriptor of field `index`. A descriptor without a children table answers
// null for every index, so the callers that need a child check for null before they use it.
const NANOMessageDescriptor* childAt(const NANOMessageDescriptor& descriptor, uint32_t index) {
  return descriptor.children != nullptr ? descriptor.children[index] : nullptr;
}

// The nanopb message descriptor that the layout carries. It is handed to pb_decode,
// pb_encode_submessage and NANOEncodeMessage for this message and its elements.
const pb_msgdesc_t* nanopbOf(const NANOMessageDescriptor& descriptor) {
  return reinterpret_cast<const pb_msgdesc_t*>(descriptor.layout->nanopb);
}

// Builds every decode failure line as "<ERROR> <message name> decoder failed: <reason>" and sends
// it to NANOPrint.
void printFailure(const NANOMessageDescriptor& descriptor, const char* reason) {
  NANOPrint(std::string("<ERROR> ") + descriptor.name() + " decoder failed: " + reason + "\n");
}

// The argument of a repeated message field's callback: its header, the element's message and the
// nesting level of the elements.
struct ElementContext {
  // The parent's item array for this field. During counting it only counts; once its data is set,
  // index marks the next slot to fill.
  NANOArray* header;
  // The element's message descriptor. When it is null, both callbacks fail before they touch the
  // stream.
  const NANOMessageDescriptor* element;
  // The nesting level given to each element, one more than its parent's. It is compared against
  // kNANOMaxNestingDepth.
  int depth;
};

// Contexts live as long as the nanopb call that uses them (a deque keeps their addresses).
using Contexts = std::deque<ElementContext>;

// The callback, presence flag and value of a field all live at fixed offsets in the raw nanopb
// structure. For callback fields the data offset holds a pb_callback_t.
pb_callback_t* callbackAt(void* structure, const NANOFieldLayout& field) {
  return reinterpret_cast<pb_callback_t*>(static_cast<unsigned char*>(structure) + field.dataOffset);
}
// The has-flag that nanopb sets for a present optional scalar or child. postDecode reads it and
// setEncoders writes it.
bool* presenceAt(void* structure, const NANOFieldLayout& field) {
  return reinterpret_cast<bool*>(static_cast<unsigned char*>(structure) + field.presenceOffset);
}
void* dataAt(void* structure, const NANOFieldLayout& field) {
  return static_cast<unsigned char*>(structure) + field.dataOffset;
}

int decodeWithNanopb(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                     MessageInfo* record, int depth);

// nanopb hands this callback one element's length-delimited bytes. The header's data pointer picks
// the pass: a null pointer means the item arrays are not allocated yet, so the element is only
// skipped and counted.
bool decodeElement(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* context = arg != nullptr ? static_cast<ElementContext*>(*arg) : nullptr;
  if (context == nullptr || context->element == nullptr) return false;
  const NANOMessageDescriptor& element = *context->element;
  if (!nano_internal::isLengthDelimited(stream)) return nano_internal::failWrongWireType(stream);
  NANOArray* header = context->header;
  if (header->data == nullptr) {
    // Counting pass.
    if (header->count == UINT32_MAX) PB_RETURN_ERROR(stream, "too many elements");
    // A pb_read with no buffer skips the element's bytes. The whole element is consumed so the
    // stream stays in step.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      printFailure(element, stream->errmsg != nullptr ? stream->errmsg : "(none)");
      return false;
    }
    // With the UINT32_MAX guard above, this count cannot wrap. The count becomes the array size
    // that allocateArrays uses.
    header->count++;
    return true;
  }
  // The filling pass must meet no more elements than the counting pass found. Otherwise the write
  // below would run past the allocated slots.
  if (header->index >= header->count) PB_RETURN_ERROR(stream, "element count changed");
  if (context->depth > kNANOMaxNestingDepth) {
    printFailure(element, "Message nesting is too deep");
    PB_RETURN_ERROR(stream, "nesting too deep");
  }
  // The element is copied out of the stream so that decodeWithNanopb can run its own two passes
  // over it. Each of those passes needs to read the same bytes again.
  size_t length = stream->bytes_left;
  std::vector<uint8_t> buffer(length);
  if (!pb_read(stream, buffer.data(), length)) {
    printFailure(element, "Unable to extract buffer from stream");
    return false;
  }
  MessageInfo* item = NANONewMessageInfo(element);
  if (item == nullptr) {
    printFailure(element, "Unable to initialize MessageInfo");
    return false;
  }
  // The item belongs to the parent from here on, also when it fails to decode.
  static_cast<void**>(header->data)[header->index] = item;
  // The element is decoded at this context's depth. Its own children and elements then get depth +
  // 1, so each nesting level is checked again.
  if (!decodeWithNanopb(element, buffer.data(), length, item, context->depth)) {
    NANOPrint(std::string("<ERROR> ") + element.name() + " decoder failed: Unable to decode repeated " +
              element.name() + "\n");
    return false;
  }
  // The index moves on only after a successful decode. A failure stops the pass and leaves the
  // item in place for the parent to release.
  header->index++;
  return true;
}

// Points the structure's callbacks at the record; makes a child record for every singular child.
bool setDecoders(const NANOMessageDescriptor& descriptor, MessageInfo* record, void* structure,
                 int depth, Contexts* contexts) {
  const NANOMessageLayout& layout = *descriptor.layout;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    const NANOFieldLayout& field = layout.fields[i];
    Form form = formOf(type);
    void** slot = &record->fields[i];
    // A repeated field's header is emptied before the first pass. That way the counts start at
    // zero even when the record already held items.
    if (isRepeated(type)) {
      auto* header = static_cast<NANOArray*>(*slot);
      if (header == nullptr) return false;
      NANOClearArray(header);
      pb_callback_t* callback = callbackAt(structure, field);
      callback->arg = header;
      if (form == Form::kBytes) {
        callback->funcs.decode = NANODecodeRepeatedString;
      } else if (form == Form::kCell32 || form == Form::kCell64) {
        callback->funcs.decode = NANODecodeRepeatedVarint;
      } else if (form == Form::kMessage) {
        // Each repeated message field gets its own context. The deque keeps earlier entries at
        // fixed addresses while more are pushed, and callback->arg points at the entry just added.
        contexts->push_back({header, childAt(descriptor, i), depth + 1});
        callback->arg = &contexts->back();
        callback->funcs.decode = decodeElement;
      } else {
        return false;
      }
    } else if (form == Form::kBytes) {
      pb_callback_t* callback = callbackAt(structure, field);
      callback->funcs.decode = NANODecodeString;
      // Singular strings and bytes are decoded straight into the record's slot. postDecode
      // therefore skips them.
      callback->arg = slot;
    } else if (form == Form::kMessage) {
      const NANOMessageDescriptor* child = childAt(descriptor, i);
      if (child == nullptr) return false;
      // Any previous child is released, and a fresh empty child is put in its place before
      // decoding. Its decoders point into the child structure embedded at this field's offset, at
      // one level deeper.
      NANODeallocMessageField(descriptor, record, static_cast<int32_t>(i));
      *slot = NANONewMessageInfo(*child);
      if (*slot == nullptr) return false;
      if (!setDecoders(*child, static_cast<MessageInfo*>(*slot), dataAt(structure, field), depth + 1,
                       contexts)) {
        return false;
      }
    }
  }
  return true;
}

// After the last pass: present static fields into their slots, absent children dropped. False
// when a present child lies deeper than decoding accepts.
bool postDecode(const NANOMessageDescriptor& descriptor, MessageInfo* record, void* structure,
                int depth) {
  const NANOMessageLayout& layout = *descriptor.layout;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    const NANOFieldLayout& field = layout.fields[i];
    Form form = formOf(type);
    // Repeated fields and singular bytes were already filled by the callbacks during the passes.
    // Only scalars and children remain to be copied here.
    if (isRepeated(type) || form == Form::kBytes) continue;
    void** slot = &record->fields[i];
    bool present = *presenceAt(structure, field);
    if (form == Form::kMessage) {
      const NANOMessageDescriptor* child = childAt(descriptor, i);
      if (!present) {
        // The child record was created in setDecoders whether or not it appears on the wire. When
        // its presence flag stays unset, the child is released, so the field reads as absent.
        NANODeallocMessageField(descriptor, record, static_cast<int32_t>(i));
        continue;
      }
      // For example, a parent at depth kNANOMaxNestingDepth fails here with a present child. A
      // parent at one level less still accepts the child.
      if (depth + 1 > kNANOMaxNestingDepth) {
        printFailure(*child, "Message nesting is too deep");
        return false;
      }
      if (!postDecode(*child, static_cast<MessageInfo*>(*slot), dataAt(structure, field), depth + 1)) {
        return false;
      }
      continue;
    }
    if (!present) continue;
    const void* data = dataAt(structure, field);
    // The bool flag is tested before the form. A bool field is therefore stored with
    // NANOSetBoolValue and never through the cell branches.
    if ((type & kNANOBool) != 0) {
      bool value;
      // memcpy reads the value from the raw byte structure without relying on its alignment.
      memcpy(&value, data, sizeof(value));
      NANOSetBoolValue(slot, value);
    } else if (form == Form::kCell32) {
      uint32_t value;
      memcpy(&value, data, sizeof(value));
      NANOSetUInt32Value(slot, value);
    } else if (form == Form::kCell64) {
      uint64_t value;
      memcpy(&value, data, sizeof(value));
      NANOSetUInt64Value(slot, value);
    } else if (form == Form::kFloat) {
      float value;
      memcpy(&value, data, sizeof(value));
      NANOSetFloatValue(slot, value);
    } else if (form == Form::kDouble) {
      double value;
      memcpy(&value, data, sizeof(value));
      NANOSetDoubleValue(slot, value);
    }
  }
  return true;
}

// A singular child that holds a repeated field (at any depth) also needs the counting and filling
// passes. So the recursion follows singular message fields too.
bool hasRepeatedField(const NANOMessageDescriptor& descriptor) {
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    if (isRepeated(type)) return true;
    const NANOMessageDescriptor* child = childAt(descriptor, i);
    if (formOf(type) == Form::kMessage && child != nullptr && hasRepeatedField(*child)) return true;
  }
  return false;
}

bool runPass(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
             void* structure) {
  // An error recorded through the scope during the pass takes the place of nanopb's errmsg in the
  // printed reason.
  nano_internal::DecodeInputScope scope(bytes, length);
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  if (pb_decode(&stream, nanopbOf(descriptor), structure)) return true;
  const char* reason = stream.errmsg;
  if (scope.error() != nullptr) reason = scope.error();
  printFailure(descriptor, reason != nullptr ? reason : "(none)");
  return false;
}

int decodeWithNanopb(const NANOMessageDescriptor& descriptor, const uint8_t* bytes, size_t length,
                     MessageInfo* record, int depth) {
  if (record == nullptr) {
    printFailure(descriptor, "message_info is NULL");
    return 0;
  }
  // The structure is a zero-filled byte buffer of the nanopb struct's size. Both passes reuse it,
  // and the callbacks set once stay in it.
  std::vector<unsigned char> structure(descriptor.layout->structSize);
  Contexts contexts;
  if (!setDecoders(descriptor, record, structure.data(), depth, &contexts)) {
    printFailure(descriptor, "Unable to set decoders");
    return 0;
  }
  if (!runPass(descriptor, bytes, length, structure.data())) return 0;
  if (hasRepeatedField(descriptor)) {
    bool filled = false;
    // Arrays are sized from the counts of the first pass. The second pass runs only when
    // allocateArrays sets filled.
    if (!allocateArrays(descriptor, record, &filled)) {
      printFailure(descriptor, "Unable to allocate arrays");
      return 0;
    }
    if (filled && !runPass(descriptor, bytes, length, structure.data())) return 0;
  }
  // Scalars and the dropping of absent children happen once, after the last pass. The result is 1
  // on success and 0 on any failure.
  return postDecode(descriptor, record, structure.data(), depth) ? 1 : 0;
}

// ---- encoding ----

bool setEncoders(const NANOMessageDescriptor& descriptor, const MessageInfo* record, void* structure,
                 int depth, Contexts* contexts);

bool encodeElement(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* context = arg != nullptr ? static_cast<const ElementContext*>(*arg) : nullptr;
  if (context == nullptr || context->element == nullptr) return false;
  const NANOArray* header = context->header;
  // An empty field encodes nothing and succeeds. A non-empty field without data fails.
  if (header->count == 0) return true;
  if (header->data == nullptr) return false;
  if (context->depth > kNANOMaxNestingDepth) {
    NANOPrint(std::string("<ERROR> ") + context->element->name() +
              " Encoder: message nesting is too deep\n");
    return false;
  }
  auto* const* items = static_cast<void* const*>(header->data);
  for (uint32_t i = 0; i < header->count; ++i) {
    // Each element gets a fresh zeroed structure and its own context deque. Both stay alive
    // through pb_encode_submessage, which writes the tag's length-prefixed body for that element.
    std::vector<unsigned char> structure(context->element->layout->structSize);
    Contexts inner;
    if (!setEncoders(*context->element, static_cast<const MessageInfo*>(items[i]), structure.data(),
                     context->depth, &inner) ||
        !pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, nanopbOf(*context->element), structure.data())) {
      return false;
    }
  }
  return true;
}

bool setEncoders(const NANOMessageDescriptor& descriptor, const MessageInfo* record, void* structure,
                 int depth, Contexts* contexts) {
  // A record with no fields table cannot be encoded, so the whole encode fails.
  if (record == nullptr || record->fields == nullptr) return false;
  const NANOMessageLayout& layout = *descriptor.layout;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    const NANOFieldLayout& field = layout.fields[i];
    Form form = formOf(type);
    void* slot = record->fields[i];
    if (isRepeated(type)) {
      auto* header = static_cast<NANOArray*>(slot);
      if (header == nullptr) {
        NANOPrint(std::string("<ERROR> ") + descriptor.name() + " Encoder: '" + field.name +
                  "' should have been allocated\n");
        return false;
      }
      // An empty repeated field keeps a null callback, so it adds nothing to the output.
      if (header->count == 0) continue;
      pb_callback_t* callback = callbackAt(structure, field);
      callback->arg = header;
      if (form == Form::kBytes) {
        callback->funcs.encode = NANOEncodeRepeatedString;
      } else if (form == Form::kCell32 || form == Form::kCell64) {
        callback->funcs.encode = NANOEncodeRepeatedVarint;
      } else if (form == Form::kMessage) {
        contexts->push_back({header, childAt(descriptor, i), depth + 1});
        callback->arg = &contexts->back();
        callback->funcs.encode = encodeElement;
      } else {
        return false;
      }
      continue;
    }
    // A null slot means the singular field is absent. Its presence flag stays false, so nanopb
    // omits it.
    if (slot == nullptr) continue;
    if (form == Form::kBytes) {
      pb_callback_t* callback = callbackAt(structure, field);
      callback->funcs.encode = NANOEncodeString;
      callback->arg = slot;
      continue;
    }
    *presenceAt(structure, field) = true;
    void* data = dataAt(structure, field);
    if (form == Form::kMessage) {
      const NANOMessageDescriptor* child = childAt(descriptor, i);
      if (child == nullptr) return false;
      if (depth + 1 > kNANOMaxNestingDepth) {
        NANOPrint(std::string("<ERROR> ") + child->name() + " Encoder: message nesting is too deep\n");
        return false;
      }
      if (!setEncoders(*child, static_cast<const MessageInfo*>(slot), data, depth + 1, contexts)) {
        return false;
      }
    } else if ((type & kNANOBool) != 0) {
      // A non-null slot points at the value's cell. For a bool, only the cell's first byte is
      // read, and any nonzero byte becomes true.
      bool value = *static_cast<const uint8_t*>(slot) != 0;
      memcpy(data, &value, sizeof(value));
    } else if (form == Form::kCell32) {
      memcpy(data, slot, sizeof(uint32_t));  // the low half of the cell (little-endian)
    } else if (form == Form::kCell64) {
      memcpy(data, slot, sizeof(uint64_t));
    } else if (form == Form::kFloat) {
      memcpy(data, slot, sizeof(float));
    } else if (form == Form::kDouble) {
      memcpy(data, slot, sizeof(double));
    }
  }
  return true;
}

}  // namespace

// The record is emptied field by field before decoding at depth 0. On a failed decode, the record
// keeps whatever was filled before the failure.
int NANODecodeMessageInfoWithNanopb(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                                    size_t length, MessageInfo* record) {
  // A record that already holds values starts empty, as with NANODecodeMessageInfo.
  for (uint32_t i = 0; record != nullptr && i < descriptor.fieldCount; ++i) {
    NANODeallocMessageField(descriptor, record, static_cast<int32_t>(i));
  }
  return decodeWithNanopb(descriptor, bytes, length, record, 0);
}

int32_t NANOEncodeMessageInfoWithNanopb(const NANOMessageDescriptor& descriptor,
                                        const MessageInfo* record, platform::Data* output) {
  // A null output fails with -1 and changes nothing.
  if (output == nullptr) return -1;
  std::vector<unsigned char> structure(descriptor.layout->structSize);
  Contexts contexts;
  if (!setEncoders(descriptor, record, structure.data(), 0, &contexts)) {
    // When setting the encoders fails, the output is replaced by empty data and the result is -1.
    // Otherwise the result is whatever NANOEncodeMessage answers.
    platform::Data().swap(*output);
    return -1;
  }
  return NANOEncodeMessage(nanopbOf(descriptor), structure.data(), output);
}
