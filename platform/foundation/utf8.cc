/*
 * Decodes UTF-8 one character at a time in decodeUTF8. Every other function here walks a string by
 * calling it and advancing by the byte count it reports, so they all agree on where characters and
 * ill-formed runs begin and end. The UTF-16 helpers build surrogate pairs from decoded code
 * points, and appendUTF8 is the one encoder used on the way back.
 */
#include "platform/foundation/utf8.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t decodeUTF8(std::string_view s, size_t pos, size_t* length, bool* valid) {
  // Every failure stores at least one consumed byte, so callers always advance and never loop on
  // bad input.
  auto fail = [&](size_t consumed) {
    *length = consumed;
    if (valid) *valid = false;
    return kReplacement;
  };
  const unsigned char b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *length = 1;
    if (valid) *valid = true;
    return b0;
  }
  size_t need;
  char32_t cp;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlongs,
  // surrogates and values above U+10FFFF are refused at the earliest byte (the maximal
  // ill-formed subsequence then ends there).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    // The lead byte's payload bits seed cp: for C3 A9 that is 0x03, and the loop gives (0x03 << 6)
    // | 0x29 = 0xE9.
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail(1);  // a stray continuation byte, C0, C1 or F5..FF
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of the string consumes only the bytes present, so F0 9F 98 at
    // the end gives length 3.
    if (pos + i >= s.size()) return fail(i);
    unsigned char b = static_cast<unsigned char>(s[pos + i]);
    // Only the second byte is held to [lo, hi]. The offending byte is not consumed, so E0 80 AF
    // fails at 80 with length 1, and the next two bytes each fail alone, giving three
    // replacements.
    if (i == 1 ? (b < lo || b > hi) : !isContinuation(b)) return fail(i);
    cp = (cp << 6) | (b & 0x3F);
  }
  *length = need + 1;
  if (valid) *valid = true;
  return cp;
}

bool isValidUTF8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t len;
    bool valid;
    decodeUTF8(s, pos, &len, &valid);
    if (!valid) return false;
    pos += len;
  }
  return true;
}

size_t utf32Length(std::string_view s) {
  size_t count = 0;
  // Each step counts one code point or one ill-formed run.
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len, ++count) decodeUTF8(s, pos, &len);
  return count;
}

size_t utf16Length(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    // A U+FFFD standing for a bad run counts as one unit.
    count += decodeUTF8(s, pos, &len) > 0xFFFF ? 2 : 1;
  }
  return count;
}

std::string truncateToCodePoints(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0, len = 0; pos < s.size() && count < n; pos += len, ++count) decodeUTF8(s, pos, &len);
  return std::string(s.substr(0, pos));
}

std::string truncateToUTF16Units(std::string_view s, size_t n) {
  size_t pos = 0, units = 0;
  while (pos < s.size()) {
    size_t len;
    size_t w = decodeUTF8(s, pos, &len) > 0xFFFF ? 2 : 1;
    // A character whose width would pass n ends the prefix, so with n = 1 a lone 4-byte character
    // yields an empty string.
    if (units + w > n) break;
    units += w;
    pos += len;
  }
  return std::string(s.substr(0, pos));
}

std::u16string utf8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    char32_t cp = decodeUTF8(s, pos, &len);
    if (cp > 0xFFFF) {
      // For U+1F600: 0xF600 gives high unit 0xD800 + 0x3D = 0xD83D and low unit 0xDC00 + 0x200 =
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // The i + 1 < s.size() guard sends a high surrogate at the very end to the else branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      appendUTF8(out, cp);
      ++i;
    } else {
      appendUTF8(out, u);  // an unpaired surrogate becomes U+FFFD
    }
  }
  return out;
}

}  // namespace platform
