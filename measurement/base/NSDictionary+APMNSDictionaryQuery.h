// Query strings: a dictionary to "key=value&key=value" text and HTTP argument text back to a
// dictionary of strings.
#ifndef MEASUREMENT_BASE_NSDICTIONARY_APMNSDICTIONARYQUERY_H_
#define MEASUREMENT_BASE_NSDICTIONARY_APMNSDICTIONARYQUERY_H_

#include <string>
#include <string_view>

#include "platform/foundation/object.h"

// For each entry in the dictionary's order, "key=value" from the descriptions of key and value,
// each percent-encoded with the URL-query allowed characters (so "&", "=" and "+" inside them stay
// as they are); the pairs joined by "&". An empty dictionary gives "".
std::string apm_queryString(const platform::Dictionary& dictionary);

// Splits on "&" and walks the pieces from the last to the first, so the first occurrence of a key
// wins. Empty pieces are skipped; a piece without "=" gives its unescaped key with ""; otherwise
// the key is the unescaped text before the first "=" and the value the unescaped rest ("a=b=c"
// gives a = "b=c"). A key or value that does not unescape becomes "". Values are strings.
platform::Dictionary apm_dictionaryWithHttpArgumentsString(std::string_view text);

#endif  // MEASUREMENT_BASE_NSDICTIONARY_APMNSDICTIONARYQUERY_H_
