/*
 * Tests down_cast: pointer and reference casts to the right dynamic type, null passing through,
 * the description text that is the same under either compiler, and the fatal message for a wrong
 * dynamic type.
 */
#include "base/casts.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// The virtual destructor makes Animal polymorphic, which the dynamic_cast inside down_cast needs
// when casting from base to derived.
class Animal {
 public:
  virtual ~Animal() = default;
};
class Cat : public Animal {};
class Dog : public Animal {};

TEST(DownCastTest, ReachesTheDynamicTypeAndPassesNullThrough) {
  Cat cat;
  Animal* animal = &cat;
  EXPECT_EQ(down_cast<Cat*>(animal), &cat);
  const Animal& reference = cat;
  EXPECT_EQ(&down_cast<const Cat&>(reference), &cat);
  // A null pointer skips the dynamic_cast check and comes back as null.
  EXPECT_EQ(down_cast<Cat*>(static_cast<Animal*>(nullptr)), nullptr);
}

TEST(DownCastTest, TheDescriptionSpellsTypesTheSameUnderEveryCompiler) {
  // The two spellings of one signature: g++ and clang.
  EXPECT_EQ(casts_internal::DownCastDescription(
                "constexpr std::string_view f() [with T = const ns::Cat*; std::string_view = "
                "std::basic_string_view<char>]",
                "std::string_view f() [T = const ns::Animal]"),
            "To down_cast(From *) [To = const ns::Cat *, From = const ns::Animal]");
  // The To text uses clang's "Cat &" spacing, so no space is added, and the From text uses g++'s
  // "with T =", so the two spellings mix in either slot.
  EXPECT_EQ(casts_internal::DownCastDescription("f() [T = ns::Cat &]", "f() [with T = ns::Animal]"),
            "To down_cast(From *) [To = ns::Cat &, From = ns::Animal]");
  // g++'s {anonymous} is rewritten as clang's spelling, and a space is put before the trailing *,
  // ending the name at ';'.
  EXPECT_EQ(casts_internal::DownCastDescription("f() [with T = {anonymous}::Cat*; x = y]",
                                                "f() [T = (anonymous namespace)::Animal]"),
            "To down_cast(From *) [To = (anonymous namespace)::Cat *, From = (anonymous "
            "namespace)::Animal]");
}

// The message names both static types in clang spelling and the demangled dynamic type Dog, each
// inside base's anonymous namespace where the test classes are declared.
TEST(DownCastDeathTest, AWrongDynamicTypeStopsTheProcessNamingBothTypes) {
  Dog dog;
  Animal* animal = &dog;
  EXPECT_DEATH(down_cast<const Cat*>(static_cast<const Animal*>(animal)),
               "To down_cast\\(From \\*\\) \\[To = const base::\\(anonymous namespace\\)::Cat \\*, "
               "From = const base::\\(anonymous namespace\\)::Animal\\]: down_cast failed "
               "\\(actual type = base::\\(anonymous namespace\\)::Dog\\)");
}

}  // namespace
}  // namespace base
