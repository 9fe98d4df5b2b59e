/*
 * Turns this thread's libcrypto error queue into text, emptying it so that no error is reported
 * twice, and skips clearing when nothing is queued.
 */
#include "privacy/blinders/cpp/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace blinders {

std::string OpenSSLErrorString() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return std::string(buffer);
}

void ClearOpenSSLErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace blinders
