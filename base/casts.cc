#include "base/casts.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "base/logging.h"

namespace base {

void BadDownCastCrash(const char* description, const char* mangled_type_name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled_type_name, nullptr, nullptr, &status);
  std::string type_name = status == 0 && demangled != nullptr ? demangled : mangled_type_name;
  std::free(demangled);
  LOG(FATAL) << description << ": down_cast failed (actual type = " << type_name << ")";
}

}  // namespace base
