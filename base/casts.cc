#include "base/casts.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "base/logging.h"

namespace base {
namespace casts_internal {
namespace {

// The type name inside a signature text: after "T = ", up to the next ';' (g++) or the closing
// ']' (clang). g++ writes "Type*" and "{anonymous}", clang "Type *" and "(anonymous namespace)"
// (as the demangler does): both come out in clang's spelling.
std::string TypeNameOf(std::string_view signature) {
  size_t start = signature.find("T = ");
  if (start == std::string_view::npos) return std::string(signature);
  start += 4;
  size_t end = signature.find_first_of(";]", start);
  if (end == std::string_view::npos) end = signature.size();
  std::string name(signature.substr(start, end - start));
  constexpr std::string_view kGccAnonymous = "{anonymous}";
  for (size_t at = name.find(kGccAnonymous); at != std::string::npos;
       at = name.find(kGccAnonymous, at)) {
    name.replace(at, kGccAnonymous.size(), "(anonymous namespace)");
  }
  size_t declarator = name.find_last_not_of("*&");
  if (declarator != std::string::npos && declarator + 1 < name.size() && name[declarator] != ' ') {
    name.insert(declarator + 1, " ");
  }
  return name;
}

}  // namespace

std::string DownCastDescription(std::string_view to_signature, std::string_view from_signature) {
  return "To down_cast(From *) [To = " + TypeNameOf(to_signature) +
         ", From = " + TypeNameOf(from_signature) + "]";
}

}  // namespace casts_internal

void BadDownCastCrash(const char* description, const char* mangled_type_name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled_type_name, nullptr, nullptr, &status);
  std::string type_name = status == 0 && demangled != nullptr ? demangled : mangled_type_name;
  std::free(demangled);
  LOG(FATAL) << description << ": down_cast failed (actual type = " << type_name << ")";
}

}  // namespace base
