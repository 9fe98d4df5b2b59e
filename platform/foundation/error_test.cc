// Error and Exception: descriptions in the platform's form, equality, wrapping as Objects and the
// call stack an exception captures.
#include "platform/foundation/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// The table pairs each Error with the exact text expected from description() and from
// localizedDescription(). The rows cover the quoted-text fallback (localized, then debug, then
// "(null)"), negative codes and user info printed in key order.
TEST(ErrorTest, DescriptionAndLocalizedDescription) {
  const struct {
    Error error;
    const char* description;
    const char* localized;
  } cases[] = {
      {Error("com.vorlix.kvq.measurement.ErrorDomain", 2, {{kLocalizedDescriptionKey, Object("Store not open")}}),
       "Error Domain=com.vorlix.kvq.measurement.ErrorDomain Code=2 \"Store not open\" "
       "UserInfo={NSLocalizedDescription=Store not open}",
       "Store not open"},
      // No user info: the UserInfo part is left out and the generic text stands in.
      {Error("com.example", 13), "Error Domain=com.example Code=13 \"(null)\"",
       "The operation couldn\u2019t be completed. (com.example error 13.)"},
      {Error("com.example", -1009, {}), "Error Domain=com.example Code=-1009 \"(null)\"",
       "The operation couldn\u2019t be completed. (com.example error -1009.)"},
      // Keys in order, on one line.
      {Error("d", 3, {{kLocalizedDescriptionKey, Object("x")}, {"APMMonitorContext", Object("prepare statement,1,A")}}),
       "Error Domain=d Code=3 \"x\" UserInfo={APMMonitorContext=prepare statement,1,A, NSLocalizedDescription=x}", "x"},
      // The debug description is quoted when there is no localized one.
      {Error("NSCocoaErrorDomain", 3840, {{kDebugDescriptionKey, Object("Garbage at end.")}}),
       "Error Domain=NSCocoaErrorDomain Code=3840 \"Garbage at end.\" UserInfo={NSDebugDescription=Garbage at end.}",
       "The operation couldn\u2019t be completed. (NSCocoaErrorDomain error 3840.)"},
      // A non-string description is not used as text; other values print their description.
      {Error("d", 1, {{kLocalizedDescriptionKey, Object::integer(5)}, {"n", Object::null()}}),
       "Error Domain=d Code=1 \"(null)\" UserInfo={NSLocalizedDescription=5, n=<null>}",
       "The operation couldn\u2019t be completed. (d error 1.)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The "case i" tag names the failing row, since both checks run for every row.
    EXPECT_EQ(cases[i].error.description(), cases[i].description) << "case " << i;
    EXPECT_EQ(cases[i].error.localizedDescription(), cases[i].localized) << "case " << i;
  }
}

// An underlying error stored as an Object prints through its own description, so the inner error
// appears whole, braces included, which is why the text ends in "}}".
TEST(ErrorTest, UnderlyingErrorIsDescribedInline) {
  Error inner("inner", 1, {{kLocalizedDescriptionKey, Object("deep")}});
  Error outer("outer", 2, {{kUnderlyingErrorKey, inner.toObject()}});
  EXPECT_EQ(outer.description(),
            "Error Domain=outer Code=2 \"(null)\" UserInfo={NSUnderlyingError=Error Domain=inner Code=1 \"deep\" "
            "UserInfo={NSLocalizedDescription=deep}}");
}

// Equality needs the same domain, code and user info. An Exception is never equal to an Error
// because isEqual's dynamic_cast finds no Error in it.
TEST(ErrorTest, EqualityAndObjectWrapping) {
  Error a("d", 1, {{kLocalizedDescriptionKey, Object("x")}});
  Error same("d", 1, {{kLocalizedDescriptionKey, Object("x")}});
  EXPECT_TRUE(a.isEqual(same));
  EXPECT_FALSE(a.isEqual(Error("d", 2, {{kLocalizedDescriptionKey, Object("x")}})));
  EXPECT_FALSE(a.isEqual(Error("e", 1, {{kLocalizedDescriptionKey, Object("x")}})));
  // Same domain and code, but the user info differs (empty against one key), so the errors differ.
  EXPECT_FALSE(a.isEqual(Error("d", 1)));
  EXPECT_FALSE(a.isEqual(Exception("d", "x")));

  // toObject wraps a copy, so two wrapped equal errors compare equal as Objects and instanceAs
  // gives back an Error with the same code.
  Object o = a.toObject();
  ASSERT_TRUE(o.isInstance());
  EXPECT_EQ((*o.asInstance())->className(), "NSError");
  EXPECT_EQ(o, same.toObject());
  EXPECT_NE(o, Error("d", 9).toObject());
  auto back = o.instanceAs<Error>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code(), 1);
  EXPECT_EQ(o.description(), a.description());
}

TEST(ErrorTest, SetErrorStoresOnlyThroughAPointer) {
  // A null destination is allowed, and the value is simply dropped.
  setError(nullptr, Error("d", 1));  // no effect, no crash
  Error out;
  setError(&out, Error("d", 4));
  EXPECT_EQ(out.domain(), "d");
  EXPECT_EQ(out.code(), 4);
}

// operator>> skips runs of white space, so the column padding of a frame line disappears and only
// its words remain.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Each frame line splits at white space into exactly: index, image, address, symbol, "+", offset.
void expectPlatformFrameLayout(const std::vector<std::string>& frames) {
  ASSERT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<std::string> f = fields(frames[i]);
    // Exactly six fields holds only when the image name and symbol contain no spaces. This is why
    // the demangled name is stripped of its parameter list and white space.
    ASSERT_EQ(f.size(), 6u) << frames[i];
    EXPECT_EQ(f[0], std::to_string(i)) << frames[i];
    EXPECT_EQ(f[2].rfind("0x", 0), 0u) << frames[i];
    EXPECT_EQ(f[4], "+") << frames[i];
    // The offset is printed in decimal, unlike the hex address in field 2.
    EXPECT_EQ(f[5].find_first_not_of("0123456789"), std::string::npos) << frames[i];
  }
}

// Base 16 accepts the leading "0x" of the address field.
uintptr_t frameAddress(const std::string& line) { return std::strtoull(fields(line)[2].c_str(), nullptr, 16); }

// noinline keeps a body at &stackFromHere, so the return address that currentCallStackSymbols
// records as frame 0 falls inside it.
__attribute__((noinline)) std::vector<std::string> stackFromHere() {
  std::vector<std::string> frames = currentCallStackSymbols();
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
  return frames;
}

// The Exception constructor records its own return address, which lies in this function, so frame
// 0 of its stack is here.
__attribute__((noinline)) Exception makeExceptionHere() {
  Exception e(kInternalInconsistencyException, "made here", {{"k", Object("v")}});
  asm volatile("" ::: "memory");
  return e;
}

// Frame 0 lies inside the function that asked (within a generous bound past its entry).
bool isInside(uintptr_t address, const void* function) {
  uintptr_t entry = reinterpret_cast<uintptr_t>(function);
  // The return address follows the call instruction, so it is strictly after the entry. 4096 bytes
  // is a wide margin for a body this small.
  return address > entry && address < entry + 4096;
}

TEST(CallStackTest, CurrentStackStartsAtTheCaller) {
  std::vector<std::string> frames = stackFromHere();
  expectPlatformFrameLayout(frames);
  EXPECT_TRUE(isInside(frameAddress(frames[0]), reinterpret_cast<const void*>(&stackFromHere))) << frames[0];
  // Beyond stackFromHere the stack also holds this test body and the test runner's frames, so more
  // than two are expected.
  EXPECT_GT(frames.size(), 2u);
  EXPECT_EQ(currentCallStackSymbols(2).size(), 2u);
  // A limit of 0 returns before any backtrace is taken.
  EXPECT_TRUE(currentCallStackSymbols(0).empty());
}

TEST(CallStackTest, ExceptionCapturesTheStackWhereItWasMade) {
  Exception e = makeExceptionHere();
  EXPECT_EQ(e.name(), kInternalInconsistencyException);
  EXPECT_EQ(e.reason(), "made here");
  EXPECT_STREQ(e.what(), "made here");
  EXPECT_EQ(e.description(), "made here");
  EXPECT_EQ(e.userInfo().at("k"), Object("v"));
  expectPlatformFrameLayout(e.callStackSymbols());
  EXPECT_TRUE(isInside(frameAddress(e.callStackSymbols()[0]), reinterpret_cast<const void*>(&makeExceptionHere)))
      << e.callStackSymbols()[0];

  // Thrown and caught, it keeps the stack of where it was made.
  try {
    // The stack was captured when the Exception was constructed, and throwing carries a copy of
    // it, so the caught object still points into makeExceptionHere, not the throw site.
    throw makeExceptionHere();
  } catch (const Exception& caught) {
    EXPECT_TRUE(isInside(frameAddress(caught.callStackSymbols()[0]), reinterpret_cast<const void*>(&makeExceptionHere)));
  }

  Object o = e.toObject();
  EXPECT_EQ((*o.asInstance())->className(), "NSException");
  EXPECT_EQ(o.description(), "made here");
  auto back = o.instanceAs<Exception>();
  ASSERT_TRUE(back);
  // The wrapped copy keeps the captured frames.
  EXPECT_EQ(back->callStackSymbols(), e.callStackSymbols());
}

}  // namespace
}  // namespace platform
