#include "conversion/psm/ODCWebSafeBase64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "absl/strings/escaping.h"

namespace {

constexpr uint8_t kNotInAlphabet = 0xFF;

// Each character's six bits, or kNotInAlphabet.
constexpr std::array<uint8_t, 256> kSextets = [] {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}();

// A character's six bits already in their place for its position in a group of four (the first
// character's in bits 18-23, the last one's in bits 0-5), or bit 31 alone for a character outside
// the alphabet: a group's 24 bits are the OR of its four entries, and any invalid character shows
// in bit 31 of the OR.
constexpr uint32_t kInvalid = uint32_t{1} << 31;
constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (int position = 0; position < 4; ++position) {
    for (int ch = 0; ch < 256; ++ch) {
      const uint8_t sextet = kSextets[static_cast<size_t>(ch)];
      tables[static_cast<size_t>(position)][static_cast<size_t>(ch)] =
          sextet == kNotInAlphabet ? kInvalid : uint32_t{sextet} << (18 - 6 * position);
    }
  }
  return tables;
}();

uint32_t Group(const uint8_t* in) {
  return kPlaced[0][in[0]] | kPlaced[1][in[1]] | kPlaced[2][in[2]] | kPlaced[3][in[3]];
}

}  // namespace

bool ODCDecodeWebSafeBase64Alphabet(std::string_view text, std::string* out) {
  const size_t groups = text.size() / 4;
  // Two bytes of room past the end: pairs of groups are stored as eight bytes, six of them theirs.
  out->resize(groups * 3 + 2);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* to = reinterpret_cast<uint8_t*>(out->data());
  size_t g = 0;
  for (; g + 2 <= groups; g += 2, in += 8, to += 6) {
    const uint32_t first = Group(in);
    const uint32_t second = Group(in + 4);
    if (((first | second) & kInvalid) != 0) return false;
    // The two groups' 48 bits, the first group's highest byte first.
    const uint64_t bits = (uint64_t{first} << 40) | (uint64_t{second} << 16);
    const uint64_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap64(bits) : bits;
    std::memcpy(to, &big_endian, sizeof(big_endian));
  }
  if (g < groups) {
    const uint32_t last = Group(in);
    if ((last & kInvalid) != 0) return false;
    to[0] = static_cast<uint8_t>(last >> 16);
    to[1] = static_cast<uint8_t>(last >> 8);
    to[2] = static_cast<uint8_t>(last);
  }
  out->resize(groups * 3);
  const std::string_view tail = text.substr(groups * 4);
  if (tail.empty()) return true;
  for (const char ch : tail) {
    if (kSextets[static_cast<uint8_t>(ch)] == kNotInAlphabet) return false;
  }
  // The last one to three characters decode on their own: Base64 groups never depend on each other.
  std::string last;
  if (!absl::WebSafeBase64Unescape(absl::string_view(tail.data(), tail.size()), &last)) {
    out->clear();
    return true;
  }
  out->append(last);
  return true;
}
