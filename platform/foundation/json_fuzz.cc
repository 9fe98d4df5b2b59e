// Reads arbitrary bytes as JSON (fragments allowed) and writes whatever was read back out. What
// was read must always be writable, and reading the written text must give an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Error error;
  std::optional<Object> object = objectFromJSON(input, &error, JSONReadOptions{.allowFragments = true});
  if (!object) {
    if (error.code() != kJSONReadCorruptError) abort();
    return 0;
  }
  for (bool pretty : {false, true}) {
    std::optional<std::string> text =
        jsonFromObject(*object, &error, JSONWriteOptions{.prettyPrinted = pretty, .fragmentsAllowed = true});
    if (!text || !isValidUTF8(*text)) abort();
    std::optional<Object> again = objectFromJSON(*text, &error, JSONReadOptions{.allowFragments = true});
    if (!again || !(*again == *object)) abort();
  }
  (void)object->description();
  return 0;
}
