// The nanopb callbacks through which strings and repeated fields travel between the wire and a
// MessageInfo record when a message's nanopb structure is decoded or encoded with nanopb itself,
// and the routine that encodes a filled nanopb structure into one exactly sized buffer. Records
// themselves are decoded and encoded directly (NANODecodeMessageInfo, NANOEncodeMessageInfo),
// with the same results. Includes nanopb's header, so only the runtime and its tests include this
// file.
//
// Decoding runs in two passes over the same input: the repeated-field callbacks tell the passes
// apart by the header's item array, null while counting, present while filling. nanopb hands a
// callback a value of any wire type; the callbacks refuse all but length-delimited values (and
// varints for repeated integers) when the decode declares its input with
// nano_internal::DecodeInputScope, which lets them tell a value of the input from nanopb's copy
// of a varint or fixed value.
#ifndef NANO_NANOCALLBACKS_H_
#define NANO_NANOCALLBACKS_H_

#include <pb.h>

#include <cstdint>

#include "nano/NANORuntime.h"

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
// (Records are encoded without a nanopb structure, by NANOEncodeMessageInfo; this encodes a
// structure filled by other means.)
int32_t NANOEncodeMessage(const pb_msgdesc_t* fields, const void* structure,
                          platform::Data* output);

// Records through nanopb and the callbacks above: the message's nanopb structure is decoded (two
// passes, as NANODecodeMessageInfo) or filled and encoded by nanopb itself. The results are those
// of the records' own codec (NANODecodeMessageInfo, NANOEncodeMessageInfo), which production uses,
// except that a fixed32 or fixed64 value of a repeated integer field whose bytes also read as one
// varint is taken as that varint here (see NANODecodeRepeatedVarint). Tests and the differential
// fuzz target run both on the same inputs.
int NANODecodeMessageInfoWithNanopb(const NANOMessageDescriptor& descriptor, const uint8_t* bytes,
                                    size_t length, MessageInfo* record);
int32_t NANOEncodeMessageInfoWithNanopb(const NANOMessageDescriptor& descriptor,
                                        const MessageInfo* record, platform::Data* output);

#endif  // NANO_NANOCALLBACKS_H_
