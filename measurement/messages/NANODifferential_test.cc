// The records' own codec, nanopb with the runtime's callbacks and libprotobuf on the same inputs
// (NANODifferential.h): libprotobuf's bytes of every message filled with every field, and inputs
// that show each difference the runtime documents.
#include "measurement/messages/NANODifferential.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventFilter.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBSkAdNetworkConversionValueResponse.h"

#include "measurement/messages/NANOWireTest.h"
#include "nano/NANOAccessors.h"
#include "audience.nano.h"
#include "audience.pb.h"
#include "experiment.nano.h"
#include "measurement_config.nano.h"
#include "program.nano.h"
#include "skadnetwork.nano.h"
#include "upload.nano.h"
#include "experiment.pb.h"
#include "measurement_config.pb.h"
#include "program.pb.h"
#include "skadnetwork.pb.h"
#include "upload.pb.h"

namespace {

using nano_diff::allMessages;

using nano_test::lengthField;
using nano_test::tag;
using nano_test::varint;
using nano_test::varintField;

// Runs every input through one nano_diff::Checker. gtest builds a fresh fixture for each test, and
// with it a fresh Checker and its retyped descriptor pool.
class NANODifferentialTest : public ::testing::Test {
 protected:
  // Runs once, before any test. It silences libprotobuf's log and registers each .proto file's
  // descriptors, which the Checker looks up by name.
  static void SetUpTestSuite() {
    nano_diff::prepareLibprotobuf();
  }

  // Adapts a std::string input to Checker::check. An empty answer means the three parsers agree,
  // or differ only as documented.
  std::string check(const NANOMessageDescriptor& descriptor, const std::string& bytes) {
    return checker_.check(descriptor, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  nano_diff::Checker checker_;
};

TEST_F(NANODifferentialTest, EveryMessageWithEveryFieldAgrees) {
  for (const NANOMessageDescriptor* descriptor : allMessages()) {
    const google::protobuf::Descriptor* theirs =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            std::string("apmpb.") + descriptor->name());
    // Each runtime message needs a libprotobuf twin under the apmpb package, or it cannot be
    // compared.
    ASSERT_NE(theirs, nullptr) << descriptor->name();
    // Four fillings per message. The seed varies the values fillEveryField writes.
    for (int seed = 0; seed < 4; ++seed) {
      std::unique_ptr<google::protobuf::Message> message(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(theirs)->New());
      nano_test::fillEveryField(message.get(), seed, 3, 2);
      std::string bytes = message->SerializeAsString();
      EXPECT_EQ(check(*descriptor, bytes), "") << descriptor->name() << " seed " << seed;
      // Cut short: refused by all three (or accepted by all, at a field boundary).
      EXPECT_EQ(check(*descriptor, bytes.substr(0, bytes.size() / 2)), "") << descriptor->name();
    }
  }
}

// Each case triggers one documented difference. check answers "" only because the walk's findings
// excuse that difference, so an input showing an undocumented one fails.
TEST_F(NANODifferentialTest, DocumentedDifferencesAreTheOnlyOnes) {
  struct Case {
    const char* what;
    const NANOMessageDescriptor* descriptor;
    std::string bytes;
  };
  // The first byte has no continuation bit, so these four bytes are not one varint and the
  // fixed-as-varint excuse does not apply.
  const std::string fixed32 = "\x01\x02\x03\x04";
  // In "later string dropped", the walk hands libprotobuf only the first of the two values of
  // field 2. A six-byte tag or length is read by nanopb and refused by libprotobuf. A value past
  // kNANOMaxStringLength is refused here alone.
  const Case cases[] = {
      {"later string dropped", &APMPBEvent::kDescriptor, lengthField(2, "a") + lengthField(2, "b")},
      {"later string in a merged child", &APMPBMeasurementBundle::kDescriptor,
       lengthField(79, lengthField(1, "x")) + lengthField(79, lengthField(1, "y") + lengthField(2, "z"))},
      {"undeclared tags", &APMPBEvent::kDescriptor, varintField(9, 1) + lengthField(10, "q") + varintField(3, 4)},
      {"enum outside its values", &APMPBSkAdNetworkConversionValueResponse::kDescriptor, varintField(1, 77)},
      {"wide repeated uint32", &APMPBMeasurementBundle::kDescriptor, varintField(45, uint64_t{1} << 40)},
      {"wide enum", &APMPBSkAdNetworkConversionValueResponse::kDescriptor, varintField(1, uint64_t{1} << 33)},
      {"wide bool", &APMPBEventFilter::kDescriptor, varintField(6, uint64_t{1} << 33)},
      {"wrong wire type", &APMPBEvent::kDescriptor, tag(2, 0) + varint(1)},
      {"fixed32 that reads as a varint", &APMPBResultData::kDescriptor, tag(1, 5) + "\x80\x80\x80\x01"},
      {"fixed32 on a repeated integer", &APMPBResultData::kDescriptor, tag(1, 5) + fixed32},
      {"group on an undeclared tag", &APMPBEvent::kDescriptor, tag(9, 3) + tag(9, 4)},
      {"varint beyond 64 bits", &APMPBEvent::kDescriptor, tag(3, 0) + std::string(9, '\xff') + "\x7f"},
      {"tag in six bytes", &APMPBEvent::kDescriptor, "\x98\x80\x80\x80\x80\x00" + varint(4)},
      {"length in six bytes", &APMPBEvent::kDescriptor, tag(2, 2) + "\x81\x80\x80\x80\x80\x00" + "x"},
      {"negative bool in ten bytes", &APMPBEventFilter::kDescriptor, tag(6, 0) + std::string(9, '\xff') + "\x01"},
      {"undeclared varint in twelve bytes", &APMPBEvent::kDescriptor, tag(9, 0) + std::string(11, '\xff') + "\x01"},
      {"string over the limit", &APMPBEvent::kDescriptor, lengthField(2, std::string(kNANOMaxStringLength + 1, 's'))},
      {"negative int32 in five bytes", &APMPBEvent::kDescriptor, tag(5, 0) + "\xff\xff\xff\xff\x0f"},
      {"packed and unpacked", &APMPBResultData::kDescriptor,
       varintField(1, 5) + lengthField(1, varint(6) + varint(~0ull)) + lengthField(2, "")},
      {"nested 100 levels", &APMPBEvent::kDescriptor, [] {
         // The leaf is wrapped kNANOMaxNestingDepth - 1 times under tag 6, then once under tag 1.
         // The next case wraps it once more, so the two inputs sit on either side of the nesting
         // limit.
         std::string param = lengthField(1, "leaf");
         for (int i = 1; i < kNANOMaxNestingDepth; ++i) param = lengthField(6, param);
         return lengthField(1, param);
       }()},
      {"nested 101 levels", &APMPBEvent::kDescriptor, [] {
         std::string param = lengthField(1, "leaf");
         for (int i = 1; i < kNANOMaxNestingDepth + 1; ++i) param = lengthField(6, param);
         return lengthField(1, param);
       }()},
  };
  // EXPECT_EQ keeps going after a failure, and each failure is tagged with its case's name.
  for (const Case& c : cases) {
    EXPECT_EQ(check(*c.descriptor, c.bytes), "") << c.what;
  }
}

}  // namespace
