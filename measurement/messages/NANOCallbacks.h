// The nanopb callbacks through which strings and repeated fields travel between the wire and a
// MessageInfo record, and the routine that encodes a filled nanopb structure into one exactly
// sized buffer. Used by the per-message functions of NANORuntime.h; includes nanopb's header, so
// only the runtime and its tests include this file.
//
// Decoding runs in two passes over the same input (see NANORuntime.h). The repeated-field
// callbacks tell the passes apart by the header's item array: null while counting, present while
// filling.
#ifndef MEASUREMENT_MESSAGES_NANOCALLBACKS_H_
#define MEASUREMENT_MESSAGES_NANOCALLBACKS_H_

#include <pb.h>

#include <cstdint>

#include "measurement/messages/NANORuntime.h"

// Decode callbacks; `*arg` is given per callback.

// `*arg`: the field's slot (void**). An empty slot gets a block holding the value (at most
// kNANOMaxStringLength bytes); a slot that already holds a value skips this one, so the first
// occurrence of a singular string wins.
bool NANODecodeString(pb_istream_t* stream, const pb_field_t* field, void** arg);
// `*arg`: the field's header. Counting: skips the element and counts it. Filling: decodes it into
// the next item.
bool NANODecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg);
// `*arg`: the field's header. Reads one varint (packed or not); counting: counts it; filling:
// stores it as a 64-bit cell in the next item.
bool NANODecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* field, void** arg);

// Encode callbacks.

// `*arg`: the string block; fails for a missing block or a block without bytes.
bool NANOEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// `*arg`: the header; every item as one length-delimited value.
bool NANOEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// `*arg`: the header; every item's 64-bit cell as a varint, one tag per element (unpacked).
bool NANOEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// The bytes kind uses the string callbacks.
inline bool NANODecodeBytes(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  return NANODecodeString(stream, field, arg);
}
inline bool NANOEncodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  return NANOEncodeString(stream, field, arg);
}

// Encodes `structure` with `fields` into `output`: a sizing pass, one zero-filled buffer of
// exactly that size, then the writing pass. Answers the length, or -1 with `output` emptied.
// Element messages below it are sized once and their sizes reused by the writing pass.
int32_t NANOEncodeMessage(const pb_msgdesc_t* fields, const void* structure,
                          platform::Data* output);

#endif  // MEASUREMENT_MESSAGES_NANOCALLBACKS_H_
