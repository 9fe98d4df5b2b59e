#include "conversion/psm/ODCWebSafeBase64.h"

#include <array>
#include <cstdint>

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

}  // namespace

bool ODCDecodeWebSafeBase64Alphabet(std::string_view text, std::string* out) {
  const size_t groups = text.size() / 4;
  out->resize(groups * 3);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* to = reinterpret_cast<uint8_t*>(out->data());
  for (size_t g = 0; g < groups; ++g, in += 4, to += 3) {
    const uint32_t a = kSextets[in[0]], b = kSextets[in[1]], c = kSextets[in[2]], d = kSextets[in[3]];
    // An invalid character sets bits above the sextet's six.
    if (((a | b | c | d) & 0xC0) != 0) return false;
    const uint32_t word = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<uint8_t>(word >> 16);
    to[1] = static_cast<uint8_t>(word >> 8);
    to[2] = static_cast<uint8_t>(word);
  }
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
