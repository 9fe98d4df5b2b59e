// Pieces shared by the runtime's own source files (not for other code).
#ifndef MEASUREMENT_MESSAGES_NANOINTERNAL_H_
#define MEASUREMENT_MESSAGES_NANOINTERNAL_H_

#include <pb.h>

#include <cstdint>
#include <string>

#include "measurement/messages/NANORuntime.h"

namespace nano_internal {

// How a field's value is held in its slot (or in each item of a repeated field).
enum class Form { kCell32, kCell64, kFloat, kDouble, kBytes, kMessage, kUnknown };

inline Form formOf(uint32_t type) {
  switch (type & ~static_cast<uint32_t>(kNANOOptional | kNANORepeated)) {
    case kNANOBool:
    case kNANOEnum:
    case kNANOInt32:
    case kNANOUInt32:
      return Form::kCell32;
    case kNANOInt64:
    case kNANOUInt64:
      return Form::kCell64;
    case kNANOFloat:
      return Form::kFloat;
    case kNANODouble:
      return Form::kDouble;
    case kNANOString:
    case kNANOBytes:
      return Form::kBytes;
    case kNANOMessage:
      return Form::kMessage;
    default:
      return Form::kUnknown;
  }
}

inline bool isRepeated(uint32_t type) { return (type & kNANORepeated) != 0; }

// Writes a message element of a repeated field: its tag, its length and its fields. Inside
// NANOEncodeMessage the element's size is computed once, in the sizing pass, and reused by the
// writing pass.
bool encodeElement(pb_ostream_t* stream, const pb_field_t* field, const pb_msgdesc_t* fields,
                   const void* structure);

// The read function of nanopb's buffer streams: a stream that has it reads straight from memory,
// and its state is the position of the next byte.
bool isBufferStream(const pb_istream_t* stream);

}  // namespace nano_internal

#endif  // MEASUREMENT_MESSAGES_NANOINTERNAL_H_
