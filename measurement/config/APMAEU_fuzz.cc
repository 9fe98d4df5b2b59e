// Walks arbitrary bytes as a loaded image's Mach-O header and load commands.
#include <cstddef>
#include <cstdint>

#include "measurement/config/APMAEU.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)APMAEU::executableEncryptionFromImage(data, size);
  return 0;
}
