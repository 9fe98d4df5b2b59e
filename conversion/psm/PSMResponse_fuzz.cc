// Hands arbitrary bytes to the private-set-membership client as the body of a server answer, and
// (from the first byte on) as the decoded answer's wire bytes: the JSON envelope, the web-safe
// Base64 text, the PSM messages and the private-membership client's processing must refuse bad
// input with a clear result, bounded in time and memory, and never crash; the answer's bytes read
// directly (as views) must give what the message runtime gives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/escaping.h"
#include "conversion/messages/APMSerializationUtil.h"
#include "conversion/psm/ODCPrivateSetMembershipClient.h"
#include "privacy/private_membership/response_view_test_util.h"

namespace {

namespace pm = private_membership::blinders;

bool SameBucket(const pm::EncryptedBucket& a, const pm::EncryptedBucket& b) {
  return a.encrypted_id == b.encrypted_id && a.encrypted_value == b.encrypted_value && a.metadata == b.metadata;
}

bool SameAnswer(const pm::PrivateMembershipBlindersResponse& a, const pm::PrivateMembershipBlindersResponse& b) {
  if (a.encrypted_response.size() != b.encrypted_response.size()) return false;
  for (size_t i = 0; i < a.encrypted_response.size(); ++i) {
    const pm::EncryptedResponse& x = a.encrypted_response[i];
    const pm::EncryptedResponse& y = b.encrypted_response[i];
    if (x.doubly_encrypted_id.size() != y.doubly_encrypted_id.size()) return false;
    for (size_t j = 0; j < x.doubly_encrypted_id.size(); ++j) {
      if (x.doubly_encrypted_id[j].encrypted_id != y.doubly_encrypted_id[j].encrypted_id ||
          x.doubly_encrypted_id[j].doubly_encrypted_id != y.doubly_encrypted_id[j].doubly_encrypted_id) {
        return false;
      }
    }
    if (!SameBucket(x.encrypted_bucket, y.encrypted_bucket) ||
        !SameBucket(x.binned_encrypted_bucket, y.binned_encrypted_bucket) ||
        x.response_number != y.response_number || x.response_metadata.bin_count != y.response_metadata.bin_count ||
        x.response_metadata.encryption_scheme != y.response_metadata.encryption_scheme) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ODCPrivateSetMembershipClient* client = [] {
    auto* made = new ODCPrivateSetMembershipClient();
    if (!made->initWithEmailAddress("fuzz@example.com", "com.example.fuzz", 4)) abort();
    return made;
  }();
  const platform::Data body(data, data + size);
  (void)client->parsedPSMValueFromResponse(body);

  // The same bytes as the answer's message bytes, wrapped the way the server sends them. Read
  // directly (as views) they must give what the runtime gives.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const auto view = APMReadPSMResponseView(bytes)) {
    const auto byRuntime = APMDeserializePSMResponse(bytes);
    if (!byRuntime.ok() || !SameAnswer(pm::RecordsOfView(*view), *byRuntime)) abort();
  }
  const std::string wrapped = "{\"psm_response\":\"" + absl::WebSafeBase64Escape(bytes) + "\"}";
  (void)client->parsedPSMValueFromResponse(platform::Data(wrapped.begin(), wrapped.end()));
  return 0;
}
