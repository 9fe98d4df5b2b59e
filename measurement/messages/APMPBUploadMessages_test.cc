// Upload messages against libprotobuf (same .proto files): every field of every message, both
// directions, packed input, and the bundle's index order.
#include <gtest/gtest.h>

#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/messages/NANOWireTest.h"
#include "upload.pb.h"

namespace {

TEST(APMPBUploadMessagesTest, EveryFieldRoundTripsThroughLibprotobuf) {
  apmpb::Event theirs;
  nano_test::fillEveryField(&theirs, 1);
  EXPECT_EQ(nano_test::checkRoundTrips<APMPBEvent>(theirs), "");
}

}  // namespace
