/*
 * Maps a statement name of one or two decimal digits to its opcode, or kNone.
 */
#include "measurement/script/APMPOpcode.h"

APMPOpcode APMPOpcodeForName(std::u16string_view name) {
  // Longer names are rejected before parsing, so n stays below 100.
  if (name.empty() || name.size() > 2) return APMPOpcode::kNone;
  int n = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') return APMPOpcode::kNone;
    n = n * 10 + (c - u'0');
  }
  if (name.size() == 2 && name[0] == u'0') return APMPOpcode::kNone;  // "05" is a name, not an opcode
  // These numbers have no enumerator, so they map to kNone.
  switch (n) {
    case 11:
    case 14:
    case 31:
    case 48:
    case 49:
      return APMPOpcode::kNone;
    default:
      return n < kAPMPOpcodeCount ? static_cast<APMPOpcode>(n) : APMPOpcode::kNone;
  }
}
