// UTF-8 helpers: validity, lengths in code points and UTF-16 units, cutting without splitting a
// character, and conversion to and from UTF-16.
//
// Strings are UTF-8 std::string throughout. Length limits count code points (most engine limits)
// or UTF-16 units (where the platform string's length is meant). Invalid input never stops these
// functions: each maximal ill-formed subsequence (an unexpected continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate or a value above U+10FFFF) counts as one
// replacement character U+FFFD, which is one code point and one UTF-16 unit.
#ifndef PLATFORM_FOUNDATION_UTF8_H_
#define PLATFORM_FOUNDATION_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(std::string_view s);

// Number of Unicode code points; each ill-formed subsequence counts as one.
size_t utf32Length(std::string_view s);

// Number of UTF-16 code units: two for code points above U+FFFF, one for every other code point
// and for each ill-formed subsequence.
size_t utf16Length(std::string_view s);

// The longest prefix holding at most n code points (counted as utf32Length counts them). The cut
// always falls on a character boundary.
std::string truncateToCodePoints(std::string_view s, size_t n);

// The longest prefix whose UTF-16 length is at most n; a character that needs a surrogate pair
// is dropped whole rather than split.
std::string truncateToUTF16Units(std::string_view s, size_t n);

// UTF-8 to UTF-16; each ill-formed subsequence becomes U+FFFD.
std::u16string utf8ToUTF16(std::string_view s);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUTF8(std::u16string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values above U+10FFFF).
void appendUTF8(std::string& out, char32_t codePoint);

// Decodes the character that starts at s[pos]. Returns the code point (U+FFFD for an ill-formed
// subsequence) and stores the number of bytes consumed (at least 1 when pos < s.size()) in
// *length; *valid tells whether the bytes were well formed. pos must be < s.size().
char32_t decodeUTF8(std::string_view s, size_t pos, size_t* length, bool* valid = nullptr);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_UTF8_H_
