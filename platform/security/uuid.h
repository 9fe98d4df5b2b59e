// Random UUID text as the platform's UUID class gives it: version 4, upper-case hexadecimal in
// the 8-4-4-4-12 form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
#ifndef PLATFORM_SECURITY_UUID_H_
#define PLATFORM_SECURITY_UUID_H_

#include <string>

namespace platform {

// A new random UUID string. The bytes come from the secure random generator; should it fail,
// from the process's random numbers, so that an identifier is always made.
std::string makeUUIDString();

}  // namespace platform

#endif  // PLATFORM_SECURITY_UUID_H_
