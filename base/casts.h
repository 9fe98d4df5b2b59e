// Checked down-casts: a cast to the wrong dynamic type stops the process with both type names.
#ifndef BASE_CASTS_H_
#define BASE_CASTS_H_

#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace base {

// Logs "<description>: down_cast failed (actual type = <demangled type>)" at fatal severity.
[[noreturn]] void BadDownCastCrash(const char* description, const char* mangled_type_name);

namespace casts_internal {

// The compiler's spelling of T, as it appears in this function's signature text.
template <typename T>
constexpr std::string_view SignatureWithTypeName() {
  return __PRETTY_FUNCTION__;
}

// "To down_cast(From *) [To = <to>, From = <from>]", with both names written the same way under
// every compiler ("const ns::Type *").
std::string DownCastDescription(std::string_view to_signature, std::string_view from_signature);

}  // namespace casts_internal

// Pointer form: From must be a polymorphic base of To's pointee. Null passes through.
template <typename To, typename From>
inline To down_cast(From* from) {
  static_assert(std::is_pointer_v<To>, "down_cast<To*>(From*) needs a pointer target");
  static_assert(std::is_base_of_v<From, std::remove_cv_t<std::remove_pointer_t<To>>> ||
                    std::is_same_v<std::remove_cv_t<From>,
                                   std::remove_cv_t<std::remove_pointer_t<To>>>,
                "down_cast only casts to a derived type");
  if (from != nullptr && dynamic_cast<To>(from) == nullptr) {
    BadDownCastCrash(
        casts_internal::DownCastDescription(casts_internal::SignatureWithTypeName<To>(),
                                            casts_internal::SignatureWithTypeName<From>())
            .c_str(),
        typeid(*from).name());
  }
  return static_cast<To>(from);
}

// Reference form.
template <typename To, typename From>
inline To down_cast(From& from) {
  static_assert(std::is_reference_v<To>, "down_cast<To&>(From&) needs a reference target");
  using ToPointer = std::add_pointer_t<std::remove_reference_t<To>>;
  return *down_cast<ToPointer>(&from);
}

}  // namespace base

#endif  // BASE_CASTS_H_
