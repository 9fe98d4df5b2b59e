// Hands arbitrary bytes to the private-set-membership client as the body of a server answer, and
// (from the first byte on) as the decoded answer's wire bytes: the JSON envelope, the web-safe
// Base64 text, the PSM messages and the private-membership client's processing must refuse bad
// input with a clear result, bounded in time and memory, and never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "conversion/messages/APMSerializationUtil.h"
#include "conversion/psm/ODCPrivateSetMembershipClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ODCPrivateSetMembershipClient* client = [] {
    auto* made = new ODCPrivateSetMembershipClient();
    if (!made->initWithEmailAddress("fuzz@example.com", "com.example.fuzz", 4)) abort();
    return made;
  }();
  const platform::Data body(data, data + size);
  (void)client->parsedPSMValueFromResponse(body);

  // The same bytes as the answer's message bytes, wrapped the way the server sends them.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)APMDeserializePSMResponse(bytes);
  const std::string wrapped = "{\"psm_response\":\"" + absl::WebSafeBase64Escape(bytes) + "\"}";
  (void)client->parsedPSMValueFromResponse(platform::Data(wrapped.begin(), wrapped.end()));
  return 0;
}
