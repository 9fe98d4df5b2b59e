// The text of libcrypto's error queue, as the crypto code puts it into its status messages and
// fatal checks.
#ifndef PRIVACY_BLINDERS_CPP_OPENSSL_ERROR_H_
#define PRIVACY_BLINDERS_CPP_OPENSSL_ERROR_H_

#include <string>

namespace blinders {

// The text of the oldest error in this thread's libcrypto error queue (at most 255 characters),
// or an empty string when the queue is empty. The queue is emptied, so that a later report does
// not pick up this error again.
std::string OpenSSLErrorString();

// Empties this thread's libcrypto error queue, as ERR_clear_error does. Clearing resets every
// slot of the queue whether or not it holds an error; the queue is nearly always empty here, and
// looking first is a fraction of that cost on every call into libcrypto that clears it.
void ClearOpenSSLErrors();

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_CPP_OPENSSL_ERROR_H_
