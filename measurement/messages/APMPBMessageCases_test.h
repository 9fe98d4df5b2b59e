// Test-only helpers shared by the message tests of the configuration, audience, program,
// experiment and SKAdNetwork messages:
//   - a table of message classes against their libprotobuf classes, to run the wire checks of
//     NANOWireTest.h over every message of a .proto file;
//   - hand-made wire bytes (tags, varints, length-delimited and fixed 64-bit values), for input
//     that libprotobuf's classes cannot write (values outside an enum, undeclared tags, repeated
//     singular fields).
#ifndef MEASUREMENT_MESSAGES_APMPBMESSAGECASES_TEST_H_
#define MEASUREMENT_MESSAGES_APMPBMESSAGECASES_TEST_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nano/NANORuntime.h"
#include "measurement/messages/NANOWireTest.h"

namespace apmpb_test {

// One message class M and the libprotobuf class T of the same message.
struct MessageCase {
  const char* name;
  const NANOMessageDescriptor* descriptor;
  // Fills a T with every field (seed varies the values) and runs checkRoundTrips<M>.
  std::function<std::string(int seed, int depth)> roundTrip;
};

template <class M, class T>
MessageCase messageCase(const char* name) {
  return {name, &M::kDescriptor, [](int seed, int depth) {
            T theirs;
            nano_test::fillEveryField(&theirs, seed, depth);
            return nano_test::checkRoundTrips<M>(theirs);
          }};
}

// Problems with the descriptors of `cases` against the generated layouts of one .proto file:
// descriptors that disagree with nanopb's tables, and layouts of the file that no case covers.
inline std::string checkDescriptors(const std::vector<MessageCase>& cases,
                                    const NANOMessageLayout* const* layouts, size_t layoutCount) {
  std::string out;
  std::set<const NANOMessageLayout*> covered;
  for (const MessageCase& c : cases) {
    std::string problems = NANOVerifyMessageDescriptor(*c.descriptor);
    if (!problems.empty()) out += std::string(c.name) + ": " + problems + "\n";
    covered.insert(c.descriptor->layout);
  }
  for (size_t i = 0; i < layoutCount; ++i) {
    if (covered.count(layouts[i]) == 0) out += std::string("no class for ") + layouts[i]->name + "\n";
  }
  return out;
}

// ---- wire bytes ----

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

inline std::string varintField(uint32_t tag, uint64_t value) { return varint(tag << 3) + varint(value); }

inline std::string bytesField(uint32_t tag, const std::string& bytes) {
  return varint((tag << 3) | 2) + varint(bytes.size()) + bytes;
}

inline std::string doubleField(uint32_t tag, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  std::string out = varint((tag << 3) | 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}

inline std::string asString(const std::optional<platform::Data>& data) {
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

}  // namespace apmpb_test

#endif  // MEASUREMENT_MESSAGES_APMPBMESSAGECASES_TEST_H_
