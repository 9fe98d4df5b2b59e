/*
 * Runtime for NANO records. NANOPrint sends each runtime message to every live NANOOutputCapture
 * sink and then to standard output. The setters create value cells and string blocks on demand. A
 * record is one calloc'd block laid out by layoutRecord; the release paths skip anything
 * insideRecord reports as lying in that block, because free(record) releases it.
 * NANONewMessageInfo runs the debug-only descriptor check, and decode and encode are forwarded to
 * nano_internal. NANOVerifyMessageDescriptor compares kind words and the generated layout against
 * nanopb's field table.
 */
#include "nano/NANORuntime.h"

#include <pb_common.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "nano/NANOInternal.h"
#include "platform/foundation/system_log.h"

using nano_internal::Form;
using nano_internal::formOf;
using nano_internal::isRepeated;

// ---- output ----

struct NANOOutputCapture::Sink {
  // Guards text, because NANOPrint appends from any thread while text() reads.
  std::mutex mu;
  std::string text;
};

namespace {

// Sinks of the captures alive right now: a capture adds its sink when constructed and removes it
// when destroyed, and mu guards the vector.
struct OutputRegistry {
  std::mutex mu;
  std::vector<std::shared_ptr<NANOOutputCapture::Sink>> sinks;
};

OutputRegistry& outputRegistry() {
  // Created on the heap and never deleted, so a NANOPrint made during static destruction at exit
  // still finds a valid registry.
  static OutputRegistry* const instance = new OutputRegistry();
  return *instance;
}

}  // namespace

void NANOPrint(std::string_view text) {
  // The shared_ptr copies keep each sink alive even if its capture is destroyed while this call
  // appends. The registry lock is released before any sink lock is taken.
  std::vector<std::shared_ptr<NANOOutputCapture::Sink>> sinks;
  {
    OutputRegistry& r = outputRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    sinks = r.sinks;
  }
  for (const auto& sink : sinks) {
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->text.append(text);
  }
  // Loops over partial writes: if a 10-byte write returns 4, the next write sends the remaining 6
  // from offset 4. EINTR retries; any other error or a zero-byte write stops silently, and the
  // captures already hold the text.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

NANOOutputCapture::NANOOutputCapture() : sink_(std::make_shared<Sink>()) {
  OutputRegistry& r = outputRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.sinks.push_back(sink_);
}

// Removes only the first entry holding this sink; a NANOPrint that already copied the list can
// still append to the sink it holds.
NANOOutputCapture::~NANOOutputCapture() {
  OutputRegistry& r = outputRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.sinks.begin(); it != r.sinks.end(); ++it) {
    if (*it == sink_) {
      r.sinks.erase(it);
      break;
    }
  }
}

// Returns a copy taken under the sink lock, so later appends don't race with the caller.
std::string NANOOutputCapture::text() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->text;
}

// ---- policies ----

namespace {

// The measurement policy logs the text alone; the accessor name is dropped.
void logFailure(const char* /*function*/, const std::string& message) {
  platform::systemLog(message);
}

// The conversion policy prefixes the text with the accessor name in an assertion-failure line
// before logging it.
void assertFailure(const char* function, const std::string& message) {
  platform::systemLog(std::string("*** Assertion failure in ") + function + ", NANO.m: " + message);
}

}  // namespace

const NANORuntimePolicy kNANOMeasurementRuntime = {"measurement", logFailure};
const NANORuntimePolicy kNANOConversionRuntime = {"conversion", assertFailure};

// ---- value-store functions ----

namespace {

// Stores `value` into the slot's 8-byte cell, made when the slot is empty.
void storeCell64(void** slot, uint64_t value) {
  if (*slot == nullptr) {
    *slot = malloc(sizeof(uint64_t));
    // When malloc fails the slot stays null, so the field reads as absent and the value is lost
    // without a message.
    if (*slot == nullptr) return;
  }
  memcpy(*slot, &value, sizeof(value));
}

}  // namespace

// Only the item array is freed; the items must be released first, as NANODeallocMessageField does.
void NANOClearArray(NANOArray* array) {
  if (array == nullptr) {
    NANOPrint("<ERROR> Unable to initialize the array. Array pointer is NULL\n");
    return;
  }
  free(array->data);
  array->data = nullptr;
  array->index = 0;
  array->count = 0;
}

void NANOClearString(NANOArray* string) {
  if (string == nullptr) {
    NANOPrint("<ERROR> Unable to dealloc string field. String struct is NULL\n");
    return;
  }
  // A block made by fillStringBlock has its bytes right after its header in the same allocation,
  // so data is not freed on its own. After clearing, index is 0, and the block counts as owning a
  // separate buffer from then on.
  if (string->index != nano_internal::kInlineBytes) free(string->data);
  string->data = nullptr;
  string->index = 0;
  string->count = 0;
}

void NANOSetBoolValue(void** slot, bool value) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set bool. Destination pointer is NULL\n");
    return;
  }
  // A bool is stored as a 64-bit 0 or 1, so cellValue reads it like any integer cell.
  storeCell64(slot, value ? 1 : 0);
}

void NANOSetUInt32Value(void** slot, uint32_t value) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set uint32. Destination pointer is NULL\n");
    return;
  }
  // Zero-extended into the 8-byte cell, leaving the high half 0.
  storeCell64(slot, value);
}

void NANOSetUInt64Value(void** slot, uint64_t value) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set uint64. Destination pointer is NULL\n");
    return;
  }
  storeCell64(slot, value);
}

void NANOSetFloatValue(void** slot, float value) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set float. Destination pointer is NULL\n");
    return;
  }
  if (*slot == nullptr) {
    *slot = malloc(sizeof(float));
    if (*slot == nullptr) return;
  }
  memcpy(*slot, &value, sizeof(value));
}

void NANOSetDoubleValue(void** slot, double value) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set double. Destination pointer is NULL\n");
    return;
  }
  if (*slot == nullptr) {
    *slot = malloc(sizeof(double));
    if (*slot == nullptr) return;
  }
  memcpy(*slot, &value, sizeof(value));
}

void NANOSetStringValue(void** slot, const void* bytes, size_t length) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set string. Destination array is NULL\n");
    return;
  }
  // count is 32 bits, so a longer value is dropped silently and the slot is unchanged.
  if (length > UINT32_MAX) return;  // no value that long can be stored or sent
  // An empty slot gets a single allocation holding the header and the bytes inline.
  if (*slot == nullptr) {
    *slot = nano_internal::newStringBlock(bytes, length);
    return;
  }
  auto* block = static_cast<NANOArray*>(*slot);
  // The existing header is reused and gets a new separate buffer. An inline block's trailing byte
  // area stays unused until the block itself is freed.
  NANOClearString(block);
  // length + 1 zeroed bytes leave the terminating zero, and length 0 still yields a 1-byte buffer.
  // If calloc fails, the block stays cleared, with data null and count 0.
  auto* buffer = static_cast<uint8_t*>(calloc(length + 1, 1));
  if (buffer == nullptr) return;
  if (length > 0) memcpy(buffer, bytes, length);
  block->data = buffer;
  block->count = static_cast<uint32_t>(length);
}

void NANOSetBytesValue(void** slot, const void* bytes, size_t length) {
  NANOSetStringValue(slot, bytes, length);
}

NANOArray* nano_internal::newStringBlock(const void* bytes, size_t length) {
  // Rejects lengths that count can't hold or that would overflow the malloc size. For length 5 it
  // allocates sizeof(NANOArray) + 6 bytes.
  if (length > UINT32_MAX || length > SIZE_MAX - sizeof(NANOArray) - 1) return nullptr;
  return fillStringBlock(static_cast<NANOArray*>(malloc(sizeof(NANOArray) + length + 1)), bytes, length);
}

NANOArray* nano_internal::fillStringBlock(NANOArray* block, const void* bytes, size_t length) {
  if (block == nullptr) return nullptr;
  // The bytes start directly after the header, inside the same allocation.
  auto* buffer = reinterpret_cast<uint8_t*>(block + 1);
  if (length > 0) memcpy(buffer, bytes, length);
  buffer[length] = 0;
  block->index = kInlineBytes;
  block->count = static_cast<uint32_t>(length);
  block->data = buffer;
  return block;
}

// ---- per-message functions ----

namespace {

// Reads all 8 bytes through memcpy, with no alignment requirement, so the cell must be 8 bytes
// wide.
uint64_t cellValue(const void* cell) {
  uint64_t value;
  memcpy(&value, cell, sizeof(value));
  return value;
}

// A null children table means no field has a child descriptor.
const NANOMessageDescriptor* childOf(const NANOMessageDescriptor& descriptor, uint32_t index) {
  return descriptor.children != nullptr ? descriptor.children[index] : nullptr;
}

// Frees one value (a singular field's or one item of a repeated field of `record`) held in the
// given form; what lies inside the record's allocation goes with the record.
void releaseValue(const MessageInfo* record, Form form, const NANOMessageDescriptor* child,
                  void* value) {
  if (value == nullptr) return;
  switch (form) {
    // Frees the block's separate buffer through NANOClearString, then frees the block itself when
    // it lies outside the record.
    case Form::kBytes:
      NANOClearString(static_cast<NANOArray*>(value));
      if (!nano_internal::insideRecord(record, value)) free(value);
      break;
    case Form::kMessage:
      if (child != nullptr) NANOFreeMessageInfo(*child, static_cast<MessageInfo*>(value));
      break;
    default:
      if (!nano_internal::insideRecord(record, value)) free(value);
      break;
  }
}

// Copies one value into an empty slot. False when memory runs out or a child copy fails.
bool copyValue(Form form, const NANOMessageDescriptor* child, const void* value, void** slot) {
  switch (form) {
    case Form::kCell32:
    case Form::kCell64:
      // 32-bit and 64-bit integer kinds are both held in 8-byte cells, so both copy the full cell.
      NANOSetUInt64Value(slot, cellValue(value));
      break;
    case Form::kFloat: {
      float f;
      memcpy(&f, value, sizeof(f));
      NANOSetFloatValue(slot, f);
      break;
    }
    case Form::kDouble: {
      double d;
      memcpy(&d, value, sizeof(d));
      NANOSetDoubleValue(slot, d);
      break;
    }
    case Form::kBytes: {
      const auto* block = static_cast<const NANOArray*>(value);
      // A block with null data is copied as length 0, so the setter never reads through null.
      NANOSetStringValue(slot, block->data, block->data != nullptr ? block->count : 0);
      break;
    }
    case Form::kMessage:
      if (child == nullptr) return false;
      // The slot is empty here, so the nested copy frees nothing first; success is its return
      // value 1.
      return NANOCopyMessageInfo(*child, reinterpret_cast<MessageInfo**>(slot),
                                 static_cast<const MessageInfo*>(value)) == 1;
    case Form::kUnknown:
      return false;
  }
  // The setters report a failed allocation only by leaving the slot null, so the slot is checked
  // afterwards.
  return *slot != nullptr;
}

}  // namespace

// Compiled only without NDEBUG; release builds never verify.
void nano_internal::verifyDescriptorOnce(const NANOMessageDescriptor& descriptor) {
#ifndef NDEBUG
  static std::mutex mu;
  static std::set<const NANOMessageDescriptor*>* verified = new std::set<const NANOMessageDescriptor*>();
  // Per-thread fast path: when the same descriptor was verified last on this thread, it skips the
  // lock and the set lookup.
  thread_local const NANOMessageDescriptor* lastVerified = nullptr;
  if (lastVerified == &descriptor) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (verified->count(&descriptor) == 0) {
      std::string problems = NANOVerifyMessageDescriptor(descriptor);
      if (!problems.empty()) {
        fprintf(stderr, "Message descriptor of %s disagrees with its nanopb table:\n%s",
                descriptor.className, problems.c_str());
        // Stops the process at the first record of a descriptor that disagrees with its table.
        abort();
      }
      // A descriptor is recorded only after passing, so one that fails is never marked as
      // verified.
      verified->insert(&descriptor);
    }
  }
  lastVerified = &descriptor;
#else
  (void)descriptor;
#endif
}

// Counts the repeated fields, which sizes the header area of the record.
uint32_t nano_internal::repeatedFieldCount(const NANOMessageDescriptor& descriptor) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    if (isRepeated(descriptor.types[i])) ++count;
  }
  return count;
}

// The block starts with a RecordHead holding extent and the MessageInfo. The slot array follows
// it. The headers come after fieldCount 8-byte cells that begin at inlineCell for index 0. With 3
// fields where 0 and 2 are repeated, slot 0 points to headers[0], slot 2 to headers[1], and slot 1
// stays null from calloc.
MessageInfo* nano_internal::layoutRecord(const NANOMessageDescriptor& descriptor, void* block,
                                         size_t extent) {
  uint32_t fieldCount = descriptor.fieldCount;
  auto* head = static_cast<RecordHead*>(block);
  head->extent = extent;
  MessageInfo* record = &head->info;
  record->fields = reinterpret_cast<void**>(head + 1);
  record->types = descriptor.types;
  record->name = descriptor.name();
  auto* headers = reinterpret_cast<NANOArray*>(
      static_cast<uint64_t*>(inlineCell(record, fieldCount, 0)) + fieldCount);
  for (uint32_t i = 0, next = 0; i < fieldCount; ++i) {
    if (isRepeated(descriptor.types[i])) record->fields[i] = &headers[next++];
  }
  return record;
}

MessageInfo* NANONewMessageInfo(const NANOMessageDescriptor& descriptor) {
  nano_internal::verifyDescriptorOnce(descriptor);
  size_t size = nano_internal::recordBaseSize(descriptor.fieldCount,
                                              nano_internal::repeatedFieldCount(descriptor));
  // calloc zeroes everything, so singular slots start null and headers start with count 0 and data
  // null.
  void* block = calloc(1, size);
  if (block == nullptr) return nullptr;
  return nano_internal::layoutRecord(descriptor, block, size);
}

int NANODeallocMessageField(const NANOMessageDescriptor& descriptor, MessageInfo* record,
                            int32_t index) {
  if (record == nullptr) return 0;
  // Negative indexes are rejected before the cast, so they can't wrap to a large unsigned value.
  if (index < 0 || static_cast<uint32_t>(index) >= descriptor.fieldCount) {
    NANOPrint(std::string("<ERROR> ") + descriptor.name() + ": Cannot deallocate field " +
              std::to_string(index) + ": Unknown field\n");
    return 0;
  }
  uint32_t type = descriptor.types[index];
  Form form = formOf(type);
  const NANOMessageDescriptor* child = childOf(descriptor, static_cast<uint32_t>(index));
  void** slot = &record->fields[index];
  if (isRepeated(type)) {
    auto* header = static_cast<NANOArray*>(*slot);
    if (header == nullptr) return 1;
    if (header->data != nullptr) {
      auto** items = static_cast<void**>(header->data);
      for (uint32_t i = 0; i < header->count; ++i) releaseValue(record, form, child, items[i]);
      // An item array lying inside the record is detached first, so NANOClearArray's free gets
      // null.
      if (nano_internal::insideRecord(record, header->data)) header->data = nullptr;
    }
    NANOClearArray(header);
    return 1;
  }
  // Singular: the value is released and the slot emptied, so the field reads as absent.
  releaseValue(record, form, child, *slot);
  *slot = nullptr;
  return 1;
}

// Releases what free(record) won't. It skips null slots and empty repeated headers. It frees
// outside scalar cells directly; those slots are not emptied, since the record is freed next. It
// leaves inline string blocks inside the record alone. Everything else goes through
// NANODeallocMessageField, stopping with 0 at the first failure.
int nano_internal::releaseFields(const NANOMessageDescriptor& descriptor, MessageInfo* record) {
  uint32_t fieldCount = descriptor.fieldCount;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    void* slot = record->fields[i];
    if (slot == nullptr) continue;
    uint32_t type = descriptor.types[i];
    if (isRepeated(type)) {
      const auto* header = static_cast<const NANOArray*>(slot);
      if (header->data == nullptr) continue;
    } else if (formOf(type) != Form::kBytes && formOf(type) != Form::kMessage) {
      if (!insideRecord(record, slot)) free(slot);
      continue;
    } else if (formOf(type) == Form::kBytes && insideRecord(record, slot) &&
               static_cast<const NANOArray*>(slot)->index == kInlineBytes) {
      continue;  // a string inside the record's allocation, bytes and all
    }
    if (NANODeallocMessageField(descriptor, record, static_cast<int32_t>(i)) != 1) return 0;
  }
  return 1;
}

int NANOFreeMessageInfo(const NANOMessageDescriptor& descriptor, MessageInfo* record) {
  if (record == nullptr) return 0;
  // The result is ignored; the record is freed either way.
  nano_internal::releaseFields(descriptor, record);
  free(record);  // the slots, cells, headers and whatever else lies inside go with it
  return 1;
}

int NANOCopyMessageInfo(const NANOMessageDescriptor& descriptor, MessageInfo** destination,
                        const MessageInfo* source) {
  if (destination == nullptr || source == nullptr) return 0;
  // A null *destination is allowed: NANOFreeMessageInfo just returns 0.
  NANOFreeMessageInfo(descriptor, *destination);
  *destination = NANONewMessageInfo(descriptor);
  MessageInfo* copy = *destination;
  if (copy == nullptr) return 0;
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    uint32_t type = descriptor.types[i];
    Form form = formOf(type);
    const NANOMessageDescriptor* child = childOf(descriptor, i);
    const void* value = source->fields[i];
    if (value == nullptr) continue;
    if (!isRepeated(type)) {
      // Singular numbers go into the copy's inline cells via storeInlineCell rather than separate
      // mallocs. A double moves as its raw 8 bytes.
      if (form == Form::kCell32 || form == Form::kCell64 || form == Form::kDouble) {
        nano_internal::storeInlineCell(copy, descriptor.fieldCount, i, cellValue(value));
        continue;
      }
      // A float cell is 4 bytes, so only 32 bits are read and then zero-extended into the inline
      // cell.
      if (form == Form::kFloat) {
        uint32_t bits;
        memcpy(&bits, value, sizeof(bits));
        nano_internal::storeInlineCell(copy, descriptor.fieldCount, i, bits);
        continue;
      }
      if (!copyValue(form, child, value, &copy->fields[i])) return 0;
      continue;
    }
    const auto* from = static_cast<const NANOArray*>(value);
    auto* to = static_cast<NANOArray*>(copy->fields[i]);
    // An empty source array leaves the copy's header empty.
    if (from->count == 0 || from->data == nullptr) continue;
    to->data = calloc(from->count, sizeof(void*));
    if (to->data == nullptr) return 0;
    to->count = from->count;
    to->index = from->count;
    auto* const* fromItems = static_cast<void* const*>(from->data);
    auto** toItems = static_cast<void**>(to->data);
    for (uint32_t k = 0; k < from->count; ++k) {
      // Null source items stay null in the copy, as calloc left them.
      if (fromItems[k] == nullptr) continue;
      // Returning here leaves a partly filled destination for the caller to free.
      if (!copyValue(form, child, fromItems[k], &toItems[k])) return 0;
    }
  }
  return 1;
}

int NANODecodeMessageInfo(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                          size_t length, MessageInfo* record) {
  return nano_internal::decodeRecord(descriptor, bytes, length, record);
}

int32_t NANOEncodeMessageInfo(const NANOMessageDescriptor& descriptor, const MessageInfo* record,
                              platform::Data* output) {
  return nano_internal::encodeRecord(descriptor, record, output);
}

// ---- verification ----

namespace {

// The nanopb type a kind word must have, or 0 when the word is not one the runtime handles.
struct ExpectedType {
  pb_type_t type;
  size_t dataSize;  // 0: not checked
};

// Maps a kind word to the nanopb type expected for it. For example, 0x202 (optional int64) gives
// STATIC|OPTIONAL|VARINT with size 8, while repeated uint32 gives CALLBACK|REPEATED|UVARINT with
// the size unchecked.
ExpectedType expectedType(uint32_t word) {
  bool repeated = (word & kNANORepeated) != 0;
  uint32_t kind = word & ~static_cast<uint32_t>(kNANOOptional | kNANORepeated);
  pb_type_t ltype;
  size_t size = 0;
  switch (kind) {
    case kNANOBool: ltype = PB_LTYPE_BOOL; size = sizeof(bool); break;
    case kNANOEnum: ltype = PB_LTYPE_UVARINT; size = 4; break;
    case kNANOInt32: ltype = PB_LTYPE_VARINT; size = 4; break;
    case kNANOUInt32: ltype = PB_LTYPE_UVARINT; size = 4; break;
    case kNANOInt64: ltype = PB_LTYPE_VARINT; size = 8; break;
    case kNANOUInt64: ltype = PB_LTYPE_UVARINT; size = 8; break;
    case kNANOFloat: ltype = PB_LTYPE_FIXED32; size = 4; break;
    case kNANODouble: ltype = PB_LTYPE_FIXED64; size = 8; break;
    case kNANOString: ltype = PB_LTYPE_STRING; break;
    case kNANOBytes: ltype = PB_LTYPE_BYTES; break;
    case kNANOMessage: ltype = PB_LTYPE_SUBMESSAGE; break;
    default: return {0, 0};
  }
  if (repeated) {
    if (kind == kNANOFloat || kind == kNANODouble) return {0, 0};  // no fixed-width repeated callbacks
    return {static_cast<pb_type_t>(PB_ATYPE_CALLBACK | PB_HTYPE_REPEATED | ltype), 0};
  }
  // Singular strings and bytes are callback fields, so their data size is not checked.
  if (kind == kNANOString || kind == kNANOBytes) {
    return {static_cast<pb_type_t>(PB_ATYPE_CALLBACK | PB_HTYPE_OPTIONAL | ltype), 0};
  }
  return {static_cast<pb_type_t>(PB_ATYPE_STATIC | PB_HTYPE_OPTIONAL | ltype), size};
}

// Requires exactly one label bit and exactly one kind bit. For example, 0x62 has kind 0x60, and
// 0x60 & 0x5F = 0x40 is not 0, so it fails. A kind of 0 fails the range check.
bool isOneKindWord(uint32_t word) {
  uint32_t label = word & (kNANOOptional | kNANORepeated);
  uint32_t kind = word & ~static_cast<uint32_t>(kNANOOptional | kNANORepeated);
  if (label != kNANOOptional && label != kNANORepeated) return false;
  if (kind < kNANOBool || kind > kNANOBytes) return false;
  return (kind & (kind - 1)) == 0;
}

}  // namespace

std::string NANOVerifyMessageDescriptor(const NANOMessageDescriptor& descriptor) {
  std::string problems;
  auto problem = [&](const std::string& text) { problems += text + "\n"; };
  const NANOMessageLayout* layout = descriptor.layout;
  if (layout == nullptr || layout->nanopb == nullptr || descriptor.types == nullptr) {
    problem("descriptor without layout or kind words");
    return problems;
  }
  const auto* nanopb = reinterpret_cast<const pb_msgdesc_t*>(layout->nanopb);
  // A wire table may be wider than the record: the fields after the class's last index are in
  // the table (decoded and dropped, never encoded) but have no slot. The class never declares
  // more fields than the table, and the generated layout covers the whole table.
  if (layout->fieldCount < descriptor.fieldCount) {
    // The count checks return early, since per-field indexes would not line up after a mismatch.
    problem("the class declares " + std::to_string(descriptor.fieldCount) + " fields, the .proto " +
            std::to_string(layout->fieldCount));
    return problems;
  }
  if (nanopb->field_count != layout->fieldCount) {
    problem("nanopb's table has " + std::to_string(nanopb->field_count) + " fields, the layout " +
            std::to_string(layout->fieldCount));
    return problems;
  }
  // A zeroed scratch structure gives nanopb's iterator a base address, so pData and pSize turn
  // into offsets to compare with the layout. The extra byte keeps the buffer non-empty when
  // structSize is 0.
  std::vector<unsigned char> structure(layout->structSize + 1);
  for (uint32_t i = 0; i < descriptor.fieldCount; ++i) {
    const NANOFieldLayout& field = layout->fields[i];
    uint32_t word = descriptor.types[i];
    std::string where = std::string(layout->name) + "." + field.name + " (index " +
                        std::to_string(i) + ", tag " + std::to_string(field.tag) + "): ";
    // The later checks need a well-formed word, so a bad one skips the rest of this field.
    if (!isOneKindWord(word)) {
      problem(where + "kind word " + std::to_string(word) + " is not one label and one kind");
      continue;
    }
    pb_field_iter_t iter;
    if (!pb_field_iter_begin(&iter, nanopb, structure.data()) ||
        !pb_field_iter_find(&iter, field.tag)) {
      problem(where + "tag not in nanopb's table");
      continue;
    }
    ExpectedType expected = expectedType(word);
    if (expected.type == 0) {
      problem(where + "kind word " + std::to_string(word) + " has no runtime support");
      continue;
    }
    if (iter.type != expected.type) {
      problem(where + "kind word " + std::to_string(word) + " expects nanopb type " +
              std::to_string(expected.type) + ", nanopb has " + std::to_string(iter.type));
    }
    if (expected.dataSize != 0 && iter.data_size != expected.dataSize) {
      problem(where + "nanopb data size " + std::to_string(iter.data_size));
    }
    // The field's offset in the nanopb structure, measured from the scratch buffer's start.
    auto offset = static_cast<size_t>(static_cast<unsigned char*>(iter.pData) - structure.data());
    if (offset != field.dataOffset || iter.data_size != field.dataSize) {
      problem(where + "generated offset or size disagrees with nanopb");
    }
    // Static fields must have their has_ flag exactly at presenceOffset; callback fields must
    // carry -1.
    bool staticField = PB_ATYPE(iter.type) == PB_ATYPE_STATIC;
    if (staticField) {
      if (iter.pSize == nullptr || field.presenceOffset < 0 ||
          static_cast<unsigned char*>(iter.pSize) - structure.data() != field.presenceOffset) {
        problem(where + "presence flag disagrees with nanopb");
      }
    } else if (field.presenceOffset != -1) {
      problem(where + "callback field with a presence flag");
    }
    const NANOMessageDescriptor* child = childOf(descriptor, i);
    // A message field needs a child whose nanopb table is the same pointer as nanopb's sub-message
    // table.
    if (formOf(word) == Form::kMessage) {
      if (child == nullptr) {
        problem(where + "message field without a child descriptor");
      } else if (reinterpret_cast<const pb_msgdesc_t*>(child->layout->nanopb) != iter.submsg_desc) {
        problem(where + "child descriptor " + child->className + " is not nanopb's sub-message");
      }
    } else if (child != nullptr) {
      problem(where + "child descriptor on a field that is not a message");
    }
  }
  // Per-field problems don't stop the loop, so one call reports every problem found.
  return problems;
}
