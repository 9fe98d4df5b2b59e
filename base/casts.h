// Checked down-casts: a cast to the wrong dynamic type stops the process with both type names.
#ifndef BASE_CASTS_H_
#define BASE_CASTS_H_

#include <type_traits>
#include <typeinfo>

namespace base {

// Logs "<description>: down_cast failed (actual type = <demangled type>)" at fatal severity.
[[noreturn]] void BadDownCastCrash(const char* description, const char* mangled_type_name);

// Pointer form: From must be a polymorphic base of To's pointee. Null passes through.
template <typename To, typename From>
inline To down_cast(From* from) {
  static_assert(std::is_pointer_v<To>, "down_cast<To*>(From*) needs a pointer target");
  static_assert(std::is_base_of_v<From, std::remove_cv_t<std::remove_pointer_t<To>>> ||
                    std::is_same_v<std::remove_cv_t<From>,
                                   std::remove_cv_t<std::remove_pointer_t<To>>>,
                "down_cast only casts to a derived type");
  if (from != nullptr && dynamic_cast<To>(from) == nullptr) {
    BadDownCastCrash(__PRETTY_FUNCTION__, typeid(*from).name());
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
