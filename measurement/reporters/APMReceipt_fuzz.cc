// Fuzz target for the receipt scanners: any bytes as a receipt file. The scanners must stay inside
// the bytes (AddressSanitizer sees every read past them) and end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "measurement/reporters/APMReceipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  APMReceiptPurchaseItems(bytes);
  APMReceiptIsVerified(std::string(bytes), std::string(16, '\x01'), "com.vorlix.tests");
  APMReceiptIsSameVersion(std::string(bytes), "1");
  for (size_t offset = 0; offset < size && offset < 64; ++offset) {
    APMReceiptMatchPattern(APMReceiptAttributePattern(2), bytes, static_cast<int64_t>(offset));
    APMReceiptMatchPattern(APMReceiptInAppAttributePattern(0xa6, 12), bytes, static_cast<int64_t>(offset));
    APMReceiptInAppPurchaseMarker(bytes, static_cast<int64_t>(offset));
  }
  return 0;
}
