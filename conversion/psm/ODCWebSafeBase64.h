// Decoding the web-safe Base64 text of a server answer, as absl::WebSafeBase64Unescape decodes it,
// for text made of the alphabet alone (A-Z, a-z, 0-9, '-', '_', no padding), which is what servers
// write: whole groups of four characters are decoded through one table, with the check of every
// character folded into the lookups, and a tail of one to three characters by absl.
#ifndef CONVERSION_PSM_ODCWEBSAFEBASE64_H_
#define CONVERSION_PSM_ODCWEBSAFEBASE64_H_

#include <string>
#include <string_view>

// False when `text` holds a character outside the web-safe alphabet (padding included): `out` is
// then of no use and the caller decodes the text its own way. Otherwise true, with `out` what
// absl::WebSafeBase64Unescape gives for `text`, or empty where absl refuses it.
bool ODCDecodeWebSafeBase64Alphabet(std::string_view text, std::string* out);

#endif  // CONVERSION_PSM_ODCWEBSAFEBASE64_H_
