// The runtime's decode, encode, copy and value-store functions, driven through real message
// classes and checked against hand-made wire bytes and libprotobuf.
#include "nano/NANORuntime.h"

#include <gtest/gtest.h>
#include <pb_decode.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBEvent.h"
#include "measurement/messages/APMPBEventParam.h"
#include "measurement/messages/APMPBMeasurementBatch.h"
#include "measurement/messages/APMPBMeasurementBundle.h"
#include "measurement/messages/APMPBMeasurementConfig.h"
#include "measurement/messages/APMPBResultData.h"
#include "measurement/messages/APMPBUserAttribute.h"
#include "nano/NANOAccessors.h"
#include "nano/NANOCallbacks.h"
#include "nano/NANOInternal.h"
#include "measurement/messages/NANOWireTest.h"
#include "upload.nanopb.h"
#include "upload.pb.h"

namespace {

// ---- hand-made wire bytes ----

using nano_test::lengthField;
using nano_test::tag;
using nano_test::varint;
using nano_test::varintField;
std::string bytesOf(const std::optional<platform::Data>& data) {
  return data ? nano_test::asString(*data) : std::string("<none>");
}

// ---- decoding ----

TEST(NANORuntimeTest, EmptyInputGivesEmptyMessageAndEmptyMessageEncodesToNoBytes) {
  // Three ways to get an empty bundle: decoding an empty string_view, decoding a null pointer with
  // length zero, and default construction. Each must give the same defaults, so an empty buffer
  // counts as a valid message, not as an error.
  for (auto bundle : {APMPBMeasurementBundle::initWithBuffer(std::string_view()),
                      APMPBMeasurementBundle::initWithBuffer(nullptr, 0),
                      std::make_shared<APMPBMeasurementBundle>()}) {
    ASSERT_TRUE(bundle);
    // Singular fields report absent. Their getters then fall back to nullopt for strings, zero for
    // integers and false for bools, instead of failing.
    EXPECT_FALSE(NANOHasField(bundle, APMPBMeasurementBundle::kProtocolVersion));
    EXPECT_FALSE(NANOHasField(bundle, APMPBMeasurementBundle::kAdCampaignInfo));
    EXPECT_EQ(NANOGetString(bundle, APMPBMeasurementBundle::kAppId), std::nullopt);
    EXPECT_EQ(NANOGetInt64(bundle, APMPBMeasurementBundle::kEndTimestamp), 0);
    EXPECT_FALSE(NANOGetBool(bundle, APMPBMeasurementBundle::kDmaRegion));
    // Repeated fields are present and empty.
    EXPECT_TRUE(NANOHasField(bundle, APMPBMeasurementBundle::kEvents));
    EXPECT_TRUE(NANOGetArray<std::shared_ptr<APMPBEvent>>(bundle, APMPBMeasurementBundle::kEvents).empty());
    // An empty message encodes to an engaged optional holding zero bytes, because nullopt is kept
    // for failure. Callers must test has_value before testing emptiness.
    auto bytes = bundle->protoBuffer();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
  }
}

// Each case feeds broken bytes to APMPBEvent. It checks that decoding returns nullptr and checks
// the exact printed text, which carries nanopb's own error string after the message name.
TEST(NANORuntimeTest, MalformedInputFailsWithNanopbsReason) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* printed;
  };
  // name is a complete length-delimited field 2. Cutting its last two bytes leaves the length
  // prefix claiming more bytes than remain, which nanopb reports as the parent stream being too
  // short.
  std::string name = lengthField(2, "purchase");
  // The two wire-type-7 cases give different errors depending on the tag. On a known field, the
  // field's wire-type check fails first ("wrong wire type"). On an unknown tag, skipping the
  // unknown value fails ("invalid wire_type").
  const Case cases[] = {
      {"string cut short", name.substr(0, name.size() - 2), "<ERROR> Event decoder failed: parent stream too short\n"},
      {"varint cut short", varintField(3, 1ull << 40).substr(0, 3), "<ERROR> Event decoder failed: end-of-stream\n"},
      {"wrong wire type", tag(3, 2) + varint(1) + "x", "<ERROR> Event decoder failed: wrong wire type\n"},
      {"wire type 7 on a known field", tag(3, 7), "<ERROR> Event decoder failed: wrong wire type\n"},
      {"wire type 7 on an unknown field", tag(9, 7), "<ERROR> Event decoder failed: invalid wire_type\n"},
      {"tag zero", std::string(1, '\0'), "<ERROR> Event decoder failed: zero tag\n"},
  };
  // Each case opens its own capture, so text printed by one case cannot leak into the next case's
  // expectation.
  for (const Case& c : cases) {
    NANOOutputCapture capture;
    EXPECT_EQ(APMPBEvent::initWithBuffer(c.bytes), nullptr) << c.what;
    EXPECT_EQ(capture.text(), c.printed) << c.what;
  }
}

// nanopb hands a callback field a value of any wire type; only length-delimited values fit string,
// bytes and message fields, and varints or packed lists repeated integer fields. Any other wire
// type fails the whole decode instead of storing the raw value's bytes as a string or element.
TEST(NANORuntimeTest, WrongWireTypeOnCallbackFieldsFailsTheWholeDecode) {
  // The fixed32 and fixed64 payloads have the full length of wire types 5 and 1, so nanopb can
  // read the whole value. Any failure therefore comes from the callback refusing the wire type,
  // not from running out of bytes.
  const std::string fixed32 = std::string("\x01\x02\x03\x04", 4);
  const std::string fixed64 = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // Bytes that also read as one varint of the same length.
  const std::string varintLike32 = std::string("\x80\x80\x80\x01", 4);
  const std::string varintLike64 = std::string("\x81\x82\x83\x84\x85\x86\x87\x01", 8);
  // The shared tail of nanopb's error line; each case prefixes it with the name of the message
  // whose decoder failed.
  const std::string wrong = "wrong wire type\n";
  struct Case {
    const char* what;
    // parses wraps one class's initWithBuffer into a bool, so cases for four different message
    // classes share one table and one loop.
    std::function<bool(const std::string&)> parses;
    std::string bytes;
    std::string printed;
  };
  // Each lambda decodes into one class and reports only success. A case's tags refer to that
  // class's fields: for the bundle, tag 45 is the repeated integer field and tag 64 the repeated
  // string field, as the accepted-input check below shows.
  auto event = [](const std::string& b) { return APMPBEvent::initWithBuffer(b) != nullptr; };
  auto bundle = [](const std::string& b) { return APMPBMeasurementBundle::initWithBuffer(b) != nullptr; };
  auto results = [](const std::string& b) { return APMPBResultData::initWithBuffer(b) != nullptr; };
  auto config = [](const std::string& b) { return APMPBMeasurementConfig::initWithBuffer(b) != nullptr; };
  // The nested cases show how failures stack. An error inside a repeated element names the
  // element's message, followed by "Unable to decode repeated …" and then "callback failed" from
  // the parent. The string error inside the singular child at tag 79 is reported under
  // MeasurementBundle's name alone.
  const Case cases[] = {
      {"string as varint (configuration app ID)", config, std::string("\x10\x00", 2),
       "<ERROR> MeasurementConfig decoder failed: " + wrong},
      {"string as varint", event, tag(2, 0) + varint(5), "<ERROR> Event decoder failed: " + wrong},
      {"string as fixed64", event, tag(2, 1) + fixed64, "<ERROR> Event decoder failed: " + wrong},
      {"string as fixed32", event, tag(2, 5) + fixed32, "<ERROR> Event decoder failed: " + wrong},
      {"message element as varint", event, tag(1, 0) + varint(0), "<ERROR> Event decoder failed: " + wrong},
      {"message element as fixed64", event, tag(1, 1) + fixed64, "<ERROR> Event decoder failed: " + wrong},
      {"message element as fixed32", event, tag(1, 5) + fixed32, "<ERROR> Event decoder failed: " + wrong},
      {"repeated string as varint", bundle, tag(64, 0) + varint(1),
       "<ERROR> MeasurementBundle decoder failed: " + wrong},
      {"repeated integer as fixed32", bundle, tag(45, 5) + fixed32,
       "<ERROR> MeasurementBundle decoder failed: " + wrong},
      {"repeated integer as fixed64", bundle, tag(45, 1) + fixed64,
       "<ERROR> MeasurementBundle decoder failed: " + wrong},
      {"repeated integer as a varint-like fixed32", results, tag(1, 5) + varintLike32,
       "<ERROR> ResultData decoder failed: " + wrong},
      {"repeated integer as a varint-like fixed64", results, tag(2, 1) + varintLike64,
       "<ERROR> ResultData decoder failed: " + wrong},
      {"repeated integer as a varint-like fixed32 in a singular child", bundle,
       lengthField(29, lengthField(2, tag(1, 5) + varintLike32)),
       "<ERROR> AudienceLeafFilterResult decoder failed: " + wrong +
           "<ERROR> AudienceLeafFilterResult decoder failed: Unable to decode repeated AudienceLeafFilterResult\n"
           "<ERROR> MeasurementBundle decoder failed: callback failed\n"},
      {"string as varint in a singular child", bundle, lengthField(79, tag(1, 0) + varint(7)),
       "<ERROR> MeasurementBundle decoder failed: " + wrong},
      {"string as varint in an element", event, lengthField(1, tag(1, 0) + varint(7)),
       "<ERROR> EventParam decoder failed: " + wrong +
           "<ERROR> EventParam decoder failed: Unable to decode repeated EventParam\n"
           "<ERROR> Event decoder failed: callback failed\n"},
  };
  for (const Case& c : cases) {
    NANOOutputCapture capture;
    // Failure must be total: initWithBuffer returns nullptr, never a message with the offending
    // field quietly dropped.
    EXPECT_FALSE(c.parses(c.bytes)) << c.what;
    EXPECT_EQ(capture.text(), c.printed) << c.what;
    // libprotobuf does not take these values as the field either: it keeps them as unknown fields.
  }

  // The wire types that fit still decode: varints and packed lists (also empty ones) for repeated
  // integers, zero-length values for strings and elements.
  std::string good = tag(45, 0) + varint(7) + lengthField(45, varint(8) + varint(300)) + lengthField(45, "") +
                     lengthField(64, "") + lengthField(2, "");
  // good mixes several inputs on one bundle: an unpacked varint, a packed list, an empty packed
  // list, an empty repeated-string item and a zero-length event element. All must decode together.
  auto parsed = APMPBMeasurementBundle::initWithBuffer(good);
  ASSERT_TRUE(parsed);
  // The unpacked 7 and the packed 8 and 300 land in one array in wire order, and the empty packed
  // list adds nothing. 300 needs a two-byte varint, so reading the packed list must cross a
  // multi-byte item.
  EXPECT_EQ(NANOGetArray<uint32_t>(parsed, APMPBMeasurementBundle::kExperimentIds),
            (std::vector<uint32_t>{7, 8, 300}));
  // An empty length-delimited item is still one item: it yields an empty string, not no entry.
  EXPECT_EQ(NANOGetArray<std::string>(parsed, APMPBMeasurementBundle::kRedactedFields),
            std::vector<std::string>{""});
  // A zero-length element decodes as one event with all fields at their defaults.
  EXPECT_EQ(NANOGetArray<std::shared_ptr<APMPBEvent>>(parsed, APMPBMeasurementBundle::kEvents).size(), 1u);
  // libprotobuf parses the same bytes to the same counts, so the wire types accepted here match
  // its reading.
  apmpb::MeasurementBundle theirs;
  ASSERT_TRUE(theirs.ParseFromString(good));
  EXPECT_EQ(theirs.experiment_ids_size(), 3);
  EXPECT_EQ(theirs.redacted_fields_size(), 1);
  EXPECT_EQ(theirs.events_size(), 1);
}

// The callbacks, driven by nanopb itself over a message's nanopb structure: nanopb passes them
// values of any wire type, and they take only the ones their field takes.
TEST(NANORuntimeTest, CallbacksDrivenByNanopbRefuseWrongWireTypes) {
  // decodes says whether pb_decode should succeed. value is the string expected in the slot when
  // it does.
  struct StringCase {
    const char* what;
    std::string bytes;
    bool decodes;
    std::string value;
  };
  const StringCase strings[] = {
      {"string", lengthField(2, "purchase"), true, "purchase"},
      {"empty string", lengthField(2, ""), true, ""},
      {"first occurrence wins", lengthField(2, "a") + lengthField(2, "b"), true, "a"},
      {"string as varint", tag(2, 0) + varint(5), false, ""},
      {"string as fixed32", tag(2, 5) + "abcd", false, ""},
      {"string as fixed64", tag(2, 1) + "abcdefgh", false, ""},
  };
  for (const StringCase& c : strings) {
    // slot plays the part of a field's storage in a record. NANODecodeString receives its address
    // through arg and fills it with a NANOArray block, which this loop must release.
    void* slot = nullptr;
    apmpb_Event event = apmpb_Event_init_zero;
    // Only the name field gets a decode callback and an arg; the event is otherwise left as
    // init_zero made it.
    event.name.funcs.decode = NANODecodeString;
    event.name.arg = &slot;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // The scope is given the same buffer as the stream. After a failed decode it reports the
    // callback's reason through error().
    nano_internal::DecodeInputScope scope(data, c.bytes.size());
    pb_istream_t stream = pb_istream_from_buffer(data, c.bytes.size());
    bool decoded = pb_decode(&stream, apmpb_Event_fields, &event);
    EXPECT_EQ(decoded, c.decodes) << c.what;
    auto* block = static_cast<NANOArray*>(slot);
    if (decoded) {
      ASSERT_NE(block, nullptr) << c.what;
      // The block's data holds count bytes. The string is built with that explicit length, so it
      // does not depend on a terminator.
      EXPECT_EQ(std::string(static_cast<const char*>(block->data), block->count), c.value) << c.what;
    } else {
      // Every refused case in this table fails with "wrong wire type", even where the bytes could
      // be read as a fixed-width value.
      EXPECT_STREQ(scope.error(), "wrong wire type") << c.what;
    }
    // Whatever pb_decode returned, any block that was made is released in two steps:
    // NANOClearString frees its bytes, and free releases the block itself.
    if (block != nullptr) {
      NANOClearString(block);
      free(block);
    }
  }

  // count is the number of items expected in the header after decoding; a refused decode must
  // leave it at zero.
  struct IntegerCase {
    const char* what;
    std::string bytes;
    bool decodes;
    uint32_t count;
  };
  const IntegerCase integers[] = {
      {"varints and packed lists", tag(1, 0) + varint(3) + lengthField(1, varint(4) + varint(300)), true, 3},
      {"empty packed list", lengthField(1, ""), true, 0},
      {"fixed32", tag(1, 5) + "\x01\x02\x03\x04", false, 0},
      {"fixed64", tag(1, 1) + "\x01\x02\x03\x04\x05\x06\x07\x08", false, 0},
  };
  for (const IntegerCase& c : integers) {
    // header is the array header itself, zero-initialized on the stack. NANODecodeRepeatedVarint
    // adds items to it through arg.
    NANOArray header = {};
    apmpb_ResultData results = apmpb_ResultData_init_zero;
    results.status.funcs.decode = NANODecodeRepeatedVarint;
    results.status.arg = &header;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    nano_internal::DecodeInputScope scope(data, c.bytes.size());
    pb_istream_t stream = pb_istream_from_buffer(data, c.bytes.size());
    EXPECT_EQ(pb_decode(&stream, apmpb_ResultData_fields, &results), c.decodes) << c.what;
    // In the first case, one unpacked varint plus a packed list of two gives three items. The
    // empty packed list gives zero.
    EXPECT_EQ(header.count, c.count) << c.what;
  }
}

// Varints wider than their field: an int32 keeps its low 32 bits, as protobuf does (a negative one
// sent in five bytes is written back sign-extended in ten); a uint32 or enum over 32 bits is
// refused, as nanopb refuses it (libprotobuf would cut it to 32 bits).
TEST(NANORuntimeTest, WideVarintsOnThirtyTwoBitFields) {
  // Field 5 of the event is an int32 sent as a five-byte varint wider than 32 bits. The expected
  // value is its low 32 bits read as int32, and both decoders must agree on it.
  std::string fiveBytes = tag(5, 0) + std::string("\xff\xff\xff\xff\x0a", 5);
  auto ours = APMPBEvent::initWithBuffer(fiveBytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(NANOGetInt32(ours, APMPBEvent::kField5), static_cast<int32_t>(0xAFFFFFFFu));
  apmpb::Event theirs;
  ASSERT_TRUE(theirs.ParseFromString(fiveBytes));
  EXPECT_EQ(theirs.field_5(), static_cast<int32_t>(0xAFFFFFFFu));
  // Re-encoding writes the negative int32 sign-extended to 64 bits. The output is one tag byte
  // plus a ten-byte varint, eleven bytes, which is longer than the input, and it must match
  // libprotobuf byte for byte.
  EXPECT_EQ(bytesOf(ours->protoBuffer()), theirs.SerializeAsString());
  EXPECT_EQ(theirs.SerializeAsString().size(), 11u);

  NANOOutputCapture capture;
  // Field 9 of the batch refuses wider values. 1 << 32 needs 33 bits, so it fails the whole batch
  // with nanopb's "integer too large".
  EXPECT_EQ(APMPBMeasurementBatch::initWithBuffer(varintField(9, uint64_t{1} << 32)), nullptr);
  EXPECT_EQ(capture.text(), "<ERROR> MeasurementBatch decoder failed: integer too large\n");
  // 0xFFFFFFFF is the widest value that fits in 32 bits. It reads back through the int32 getter as
  // -1, the same bit pattern.
  auto fits = APMPBMeasurementBatch::initWithBuffer(varintField(9, 0xFFFFFFFFu));
  ASSERT_TRUE(fits);
  EXPECT_EQ(NANOGetInt32(fits, APMPBMeasurementBatch::kField9), -1);
}

TEST(NANORuntimeTest, StringsUpToOneMebibyteDecodeAndLongerOnesFailTheWholeMessage) {
  // limit is exactly kNANOMaxStringLength bytes. The field 3 placed after it checks that decoding
  // carries on normally past a string of the maximum length.
  std::string limit(kNANOMaxStringLength, 'x');
  auto ok = APMPBEvent::initWithBuffer(lengthField(2, limit) + varintField(3, 5));
  ASSERT_TRUE(ok);
  EXPECT_EQ(NANOGetString(ok, APMPBEvent::kName), limit);

  struct Case {
    const char* what;
    std::string bytes;
    std::string printed;
  };
  std::string over(kNANOMaxStringLength + 1, 'y');
  // The expected text prints 1048577 > 1048576, so kNANOMaxStringLength is one mebibyte and over
  // is one byte past it. This line has no prefix and no newline, so the decoder's own line follows
  // it directly in the capture.
  std::string tooBig = "Unable to process proto stream. Buffer is too big. 1048577 > 1048576";
  // In the element case the failure climbs outward in this order: the parameter's string callback,
  // the EventParam decoder, the repeated-parameter callback, and finally the event.
  const Case cases[] = {
      {"singular string", lengthField(2, over),
       tooBig + "<ERROR> Event decoder failed: callback failed\n"},
      {"string inside an element", lengthField(1, lengthField(1, over)),
       tooBig + "<ERROR> EventParam decoder failed: callback failed\n" +
           "<ERROR> EventParam decoder failed: Unable to decode repeated EventParam\n" +
           "<ERROR> Event decoder failed: callback failed\n"},
  };
  for (const Case& c : cases) {
    NANOOutputCapture capture;
    EXPECT_EQ(APMPBEvent::initWithBuffer(c.bytes), nullptr) << c.what;
    EXPECT_EQ(capture.text(), c.printed) << c.what;
  }
  // Each element of a repeated string field has the same limit.
  NANOOutputCapture capture;
  // The first item, "a", is accepted. The second, one byte over the limit, fails the whole bundle.
  // Only the too-big line is searched for, so the lines after it are not pinned here.
  EXPECT_EQ(APMPBMeasurementBundle::initWithBuffer(lengthField(64, "a") + lengthField(64, over)), nullptr);
  EXPECT_NE(capture.text().find(tooBig), std::string::npos);
}

TEST(NANORuntimeTest, FirstOccurrenceOfASingularStringWinsUnlikeProtobuf) {
  // protobuf keeps the last occurrence; this runtime deliberately keeps the first.
  std::string bytes = lengthField(2, "first") + lengthField(2, "second") + varintField(3, 1) +
                      varintField(3, 2);
  // Both decoders accept these bytes; they differ only in which of the two occurrences of field 2
  // they keep.
  auto ours = APMPBEvent::initWithBuffer(bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(NANOGetString(ours, APMPBEvent::kName), "first");
  // Scalars keep the last occurrence, as protobuf does.
  EXPECT_EQ(NANOGetInt64(ours, APMPBEvent::kTimestamp), 2);
  apmpb::Event theirs;
  ASSERT_TRUE(theirs.ParseFromString(bytes));
  EXPECT_EQ(theirs.name(), "second");
  EXPECT_EQ(theirs.timestamp(), 2);
}

TEST(NANORuntimeTest, EmptyStringsAndEmptyElementsArePresent) {
  // An empty string on the wire, an empty item of a repeated string and a zero-length element.
  std::string bytes = lengthField(2, "") + lengthField(1, "");
  auto event = APMPBEvent::initWithBuffer(bytes);
  ASSERT_TRUE(event);
  // The name counts as present although it is empty, so presence is tracked apart from length.
  EXPECT_TRUE(NANOHasField(event, APMPBEvent::kName));
  EXPECT_EQ(NANOGetString(event, APMPBEvent::kName), "");
  auto params = NANOGetArray<std::shared_ptr<APMPBEventParam>>(event, APMPBEvent::kParams);
  ASSERT_EQ(params.size(), 1u);
  // The zero-length element exists, but none of its own fields are set, so its name is absent
  // rather than an empty string.
  EXPECT_FALSE(NANOHasField(params[0], APMPBEventParam::kName));
  // Both survive a second encode, byte for byte (libprotobuf writes the same).
  EXPECT_EQ(bytesOf(event->protoBuffer()), lengthField(1, "") + lengthField(2, ""));

  auto bundle = std::make_shared<APMPBMeasurementBundle>();
  // The same holds when values come from setters rather than from decoding. Empty items keep their
  // places around non-empty ones, and an app ID set to "" comes back as a present "" rather than
  // nullopt.
  NANOSetArray(bundle, APMPBMeasurementBundle::kRedactedFields, std::vector<std::string>{"", "x", ""});
  NANOSetString(bundle, APMPBMeasurementBundle::kAppId, "");
  auto again = APMPBMeasurementBundle::initWithBuffer(*bundle->protoBuffer());
  ASSERT_TRUE(again);
  EXPECT_EQ(NANOGetArray<std::string>(again, APMPBMeasurementBundle::kRedactedFields),
            (std::vector<std::string>{"", "x", ""}));
  EXPECT_EQ(NANOGetString(again, APMPBMeasurementBundle::kAppId), "");
}

TEST(NANORuntimeTest, UnknownTagsAreSkippedAndDroppedOnReencode) {
  // Tag 36 is not a bundle field (protobuf would keep it as an unknown field).
  std::string bytes = varintField(1, 1) + varintField(36, 99) + lengthField(36, "zz") +
                      lengthField(14, "com.app");
  // Both occurrences of tag 36, one varint and one length-delimited, are skipped by wire type
  // without failing. Neither is written back: the re-encoded bytes hold only fields 1 and 14.
  auto bundle = APMPBMeasurementBundle::initWithBuffer(bytes);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(NANOGetString(bundle, APMPBMeasurementBundle::kAppId), "com.app");
  EXPECT_EQ(bytesOf(bundle->protoBuffer()), varintField(1, 1) + lengthField(14, "com.app"));
}

TEST(NANORuntimeTest, RepeatedIntegersDecodePackedAndUnpackedAndEncodeUnpacked) {
  // ~0ull is the largest 64-bit value and takes a ten-byte varint. It sits between two small
  // items, so the check confirms that exactly its ten bytes are consumed.
  std::string packed = lengthField(1, varint(1) + varint(~0ull) + varint(64));
  std::string unpacked = varintField(1, 1) + varintField(1, ~0ull) + varintField(1, 64);
  std::string mixed = varintField(1, 1) + lengthField(1, varint(~0ull) + varint(64));
  // Three encodings of the same list must give identical arrays. Each must also re-encode to the
  // unpacked form, whatever form was read.
  for (const std::string& input : {packed, unpacked, mixed}) {
    auto data = APMPBResultData::initWithBuffer(input);
    ASSERT_TRUE(data);
    EXPECT_EQ(NANOGetArray<uint64_t>(data, APMPBResultData::kStatus),
              (std::vector<uint64_t>{1, ~0ull, 64}));
    EXPECT_EQ(bytesOf(data->protoBuffer()), unpacked);
  }
}

TEST(NANORuntimeTest, ElementThatFailsToDecodeFailsTheParentNamingTheElement) {
  // badElement nests a broken parameter inside an event inside a bundle: the bundle's field 2
  // holds events, and the event's field 1 holds parameters. The innermost bytes end before the
  // length they declare.
  std::string badElement = lengthField(2, lengthField(1, std::string(1, '\x0A') + "\x05" "ab"));
  NANOOutputCapture capture;
  EXPECT_EQ(APMPBMeasurementBundle::initWithBuffer(badElement), nullptr);
  // The expected text reads from the innermost message outward. Each repeated level adds two lines
  // under its own name, and the bundle adds the last line.
  EXPECT_EQ(capture.text(),
            "<ERROR> EventParam decoder failed: parent stream too short\n"
            "<ERROR> EventParam decoder failed: Unable to decode repeated EventParam\n"
            "<ERROR> Event decoder failed: callback failed\n"
            "<ERROR> Event decoder failed: Unable to decode repeated Event\n"
            "<ERROR> MeasurementBundle decoder failed: callback failed\n");
}

TEST(NANORuntimeTest, AbsentSingularChildIsAbsentAfterDecode) {
  // Only field 1 is set. Singular message children that never appeared must read as absent, not as
  // present empty children.
  auto result = APMPBMeasurementBundle::initWithBuffer(varintField(1, 1));
  ASSERT_TRUE(result);
  EXPECT_FALSE(NANOHasField(result, APMPBMeasurementBundle::kOnDeviceMeasurementInfo));
  EXPECT_FALSE(NANOHasField(result, APMPBMeasurementBundle::kAdCampaignInfo));
  // A present but empty child stays present.
  auto present = APMPBMeasurementBundle::initWithBuffer(lengthField(84, ""));
  ASSERT_TRUE(present);
  // Presence comes from the tag appearing, even with zero bytes of content, and the child is
  // written back as a zero-length field.
  EXPECT_TRUE(NANOHasField(present, APMPBMeasurementBundle::kOnDeviceMeasurementInfo));
  EXPECT_EQ(bytesOf(present->protoBuffer()), lengthField(84, ""));
}

// An event whose first parameter nests `levels` parameters inside each other.
std::string nestedEvent(int levels) {
  // The innermost parameter sets only its name in field 1. Each further level wraps it as field 6,
  // the nested parameter values, and the final wrap puts the outermost parameter into the event's
  // field 1. With levels 2 the event holds one parameter, which holds one leaf parameter.
  std::string param = lengthField(1, "leaf");
  for (int i = 1; i < levels; ++i) param = lengthField(6, param);
  return lengthField(1, param);
}

TEST(NANORuntimeTest, NestingIsLimitedLikeLibprotobuf) {
  // The event is level 0; its parameters start at level 1. libprotobuf's default limit is 100.
  for (int levels : {2, 50, 99, 100, 101, 102, 5000}) {
    std::string bytes = nestedEvent(levels);
    apmpb::Event theirs;
    bool theirsParsed = theirs.ParseFromString(bytes);
    NANOOutputCapture capture;
    auto ours = APMPBEvent::initWithBuffer(bytes);
    EXPECT_EQ(ours != nullptr, theirsParsed) << levels << " levels";
    // Together with the libprotobuf check above, this pins kNANOMaxNestingDepth to 100. At 100
    // levels both parse and at 101 both fail, so any other value breaks one of the two
    // expectations.
    EXPECT_EQ(ours != nullptr, levels <= kNANOMaxNestingDepth) << levels << " levels";
    if (!ours) {
      // Only the depth line is searched for; the lines that follow it are not pinned.
      EXPECT_NE(capture.text().find("<ERROR> EventParam decoder failed: Message nesting is too deep\n"),
                std::string::npos);
    } else {
      // An empty result from compareFields counts as agreement with libprotobuf's parse.
      EXPECT_EQ(nano_test::compareFields(*ours, theirs), "");
    }
  }
}

// A record can be built deeper than decoding accepts; encoding refuses it rather than write bytes
// that neither this runtime nor libprotobuf would read back.
TEST(NANORuntimeTest, EncodingRefusesRecordsNestedDeeperThanDecodingAccepts) {
  // An event whose parameters nest `levels` levels below it (the event is level 0), built with
  // the setters from the innermost parameter out.
  auto build = [](int levels) {
    // build makes the innermost parameter first and wraps it levels − 1 times. The event's
    // parameter list then holds a single chain of exactly the requested depth.
    auto param = std::make_shared<APMPBEventParam>();
    NANOSetString(param, APMPBEventParam::kName, "leaf");
    for (int i = 1; i < levels; ++i) {
      auto outer = std::make_shared<APMPBEventParam>();
      NANOSetArray(outer, APMPBEventParam::kParamValue, std::vector<std::shared_ptr<APMPBEventParam>>{param});
      param = outer;
    }
    auto event = std::make_shared<APMPBEvent>();
    NANOSetArray(event, APMPBEvent::kParams, std::vector<std::shared_ptr<APMPBEventParam>>{param});
    return event;
  };
  // At the limit and just under it, the encoded bytes equal nestedEvent's hand-built ones and both
  // decoders read them back, so encoding and decoding share one depth bound.
  for (int levels : {kNANOMaxNestingDepth - 1, kNANOMaxNestingDepth}) {
    auto event = build(levels);
    std::optional<platform::Data> bytes = event->protoBuffer();
    ASSERT_TRUE(bytes) << levels << " levels";
    EXPECT_EQ(nano_test::asString(*bytes), nestedEvent(levels)) << levels << " levels";
    EXPECT_TRUE(APMPBEvent::initWithBuffer(*bytes)) << levels << " levels";
    apmpb::Event theirs;
    EXPECT_TRUE(theirs.ParseFromString(nano_test::asString(*bytes))) << levels << " levels";
  }
  for (int levels : {kNANOMaxNestingDepth + 1, kNANOMaxNestingDepth + 30}) {
    auto event = build(levels);
    NANOOutputCapture capture;
    // Just past the limit and far past it, protoBuffer returns nullopt and prints a single line
    // naming EventParam.
    EXPECT_EQ(event->protoBuffer(), std::nullopt) << levels << " levels";
    EXPECT_EQ(capture.text(), "<ERROR> EventParam Encoder: message nesting is too deep\n") << levels;
    // out starts non-empty to show that a failed NANOEncodeMessageInfo clears it while returning
    // -1, so no stale bytes are left behind.
    platform::Data out = {1};
    EXPECT_EQ(NANOEncodeMessageInfo(APMPBEvent::kDescriptor, event->messageInfo(), &out), -1);
    EXPECT_TRUE(out.empty());
    // The record itself stays usable: copied, freed with its object, and encodable once cut back.
    auto copy = APMPBEvent::initWithMessageInfo(event->messageInfo());
    ASSERT_TRUE(copy);
    NANOSetArray(copy, APMPBEvent::kParams, std::nullopt);
    EXPECT_TRUE(copy->protoBuffer());
  }
}

TEST(NANORuntimeTest, NestedRepeatedMessagesKeepTheirOrder) {
  // There are five parameters, and parameter i holds i nested values. The k-th of those holds k +
  // 1 leaves numbered 100i + 10k + j; for example, i = 2, k = 1, j = 0 gives 210. The distinct
  // numbers make any reordering show up in the comparison.
  apmpb::Event theirs;
  for (int i = 0; i < 5; ++i) {
    auto* param = theirs.add_params();
    param->set_name("p" + std::to_string(i));
    for (int k = 0; k < i; ++k) {
      auto* item = param->add_param_value();
      for (int j = 0; j <= k; ++j) item->add_param_value()->set_int_value(100 * i + 10 * k + j);
    }
  }
  auto ours = APMPBEvent::initWithBuffer(theirs.SerializeAsString());
  ASSERT_TRUE(ours);
  EXPECT_EQ(nano_test::compareFields(*ours, theirs), "");
  // Re-encoding equals libprotobuf's bytes exactly, so element order and length prefixes survive
  // at every level of nesting.
  EXPECT_EQ(bytesOf(ours->protoBuffer()), theirs.SerializeAsString());
}

// ---- encoding ----

TEST(NANORuntimeTest, EncodingIsDeterministicAndIndependentOfSettingOrder) {
  // build applies the same six setters forward or in reverse. The two bundles must encode to
  // identical bytes, and encoding one bundle twice must not change its output.
  auto build = [](bool reversed) {
    auto bundle = std::make_shared<APMPBMeasurementBundle>();
    std::vector<std::function<void()>> steps = {
        [&] { NANOSetInt32(bundle, APMPBMeasurementBundle::kProtocolVersion, 1); },
        [&] { NANOSetString(bundle, APMPBMeasurementBundle::kVendorDeviceId, "vendor"); },
        [&] { NANOSetInt64(bundle, APMPBMeasurementBundle::kPreviousBundleStartTimestamp, 7); },
        [&] { NANOSetString(bundle, APMPBMeasurementBundle::kKvqAppId, "1:2:ios:3"); },
        [&] { NANOSetArray(bundle, APMPBMeasurementBundle::kExperimentIds, std::vector<uint32_t>{3, 1}); },
        [&] { NANOSetBool(bundle, APMPBMeasurementBundle::kDmaRegion, true); },
    };
    if (reversed) std::reverse(steps.begin(), steps.end());
    for (auto& step : steps) step();
    return bundle;
  };
  auto a = build(false);
  auto b = build(true);
  // Fields are written in tag order, but repeated items keep the order they were set in:
  // experiment IDs come out as 3 then 1, not sorted.
  std::string first = bytesOf(a->protoBuffer());
  EXPECT_EQ(first, bytesOf(a->protoBuffer()));
  EXPECT_EQ(first, bytesOf(b->protoBuffer()));
  // Tags ascend on the wire: 26 and 27 (indexes 6 and 20) come after tag 25.
  EXPECT_EQ(first, varintField(1, 1) + lengthField(25, "1:2:ios:3") + varintField(26, 7) +
                       lengthField(27, "vendor") + varintField(45, 3) + varintField(45, 1) +
                       varintField(72, 1));
}

TEST(NANORuntimeTest, EncodeMessageSizesExactlyAndReportsFailure) {
  // A string block without bytes cannot be encoded: the whole message fails.
  auto event = std::make_shared<APMPBEvent>();
  NANOSetString(event, APMPBEvent::kName, "x");
  // The field's slot still points at a block, but after NANOClearString the block has no bytes.
  // The encoder refuses that state instead of writing an empty string.
  auto* block = static_cast<NANOArray*>(event->messageInfo()->fields[APMPBEvent::kName]);
  NANOClearString(block);
  EXPECT_EQ(event->protoBuffer(), std::nullopt);
  // As in the depth test, a pre-filled output buffer is emptied when -1 is returned. A null output
  // pointer also gives -1.
  platform::Data out = {1, 2, 3};
  EXPECT_EQ(NANOEncodeMessageInfo(APMPBEvent::kDescriptor, event->messageInfo(), &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(NANOEncodeMessageInfo(APMPBEvent::kDescriptor, event->messageInfo(), nullptr), -1);

  // Element sizes computed in the sizing pass are reused: a deep tree encodes to libprotobuf's bytes.
  apmpb::MeasurementBatch theirs;
  nano_test::fillEveryField(&theirs, 7, 5, 3);
  auto batch = APMPBMeasurementBatch::initWithBuffer(theirs.SerializeAsString());
  ASSERT_TRUE(batch);
  platform::Data bytes;
  // NANOEncodeMessageInfo returns the number of bytes written, which must equal ByteSizeLong. A
  // wrong reused element size would change a length prefix, and with it both the count and the
  // bytes.
  int32_t length = NANOEncodeMessageInfo(APMPBMeasurementBatch::kDescriptor, batch->messageInfo(), &bytes);
  EXPECT_EQ(length, static_cast<int32_t>(theirs.ByteSizeLong()));
  EXPECT_EQ(nano_test::asString(bytes), theirs.SerializeAsString());
}

// ---- records ----

TEST(NANORuntimeTest, CopyIsDeepAndFreeReleasesEverything) {
  apmpb::MeasurementBundle theirs;
  nano_test::fillEveryField(&theirs, 3);
  auto original = APMPBMeasurementBundle::initWithBuffer(theirs.SerializeAsString());
  ASSERT_TRUE(original);
  MessageInfo* copy = nullptr;
  // NANOCopyMessageInfo returns 1 on success and stores a newly made record in copy. The caller
  // owns that record and releases it with NANOFreeMessageInfo, as done just below.
  ASSERT_EQ(NANOCopyMessageInfo(APMPBMeasurementBundle::kDescriptor, &copy, original->messageInfo()), 1);
  // Copy over an existing record: the old one is freed (the sanitizer checks for leaks).
  ASSERT_EQ(NANOCopyMessageInfo(APMPBMeasurementBundle::kDescriptor, &copy, original->messageInfo()), 1);
  // initWithMessageInfo builds on its own record (the message-name test shows the two records
  // differ), so copy can be freed right after while fromCopy stays usable.
  auto fromCopy = APMPBMeasurementBundle::initWithMessageInfo(copy);
  ASSERT_EQ(NANOFreeMessageInfo(APMPBMeasurementBundle::kDescriptor, copy), 1);
  ASSERT_TRUE(fromCopy);
  EXPECT_EQ(nano_test::compareFields(*fromCopy, theirs), "");
  // Changing the copy leaves the original alone.
  NANOSetString(fromCopy, APMPBMeasurementBundle::kAppId, "changed");
  NANOSetArray(fromCopy, APMPBMeasurementBundle::kEvents, std::nullopt);
  EXPECT_EQ(nano_test::compareFields(*original, theirs), "");

  // A null destination, a null source and a null record to free are each refused with 0, rather
  // than treated as empty records.
  EXPECT_EQ(NANOCopyMessageInfo(APMPBMeasurementBundle::kDescriptor, nullptr, original->messageInfo()), 0);
  EXPECT_EQ(NANOCopyMessageInfo(APMPBMeasurementBundle::kDescriptor, &copy, nullptr), 0);
  EXPECT_EQ(NANOFreeMessageInfo(APMPBMeasurementBundle::kDescriptor, nullptr), 0);
}

// A decoded record holds its strings, item arrays and repeated cells in its own allocation: each
// field of every kind is released, or its string replaced, on its own, leaving the rest intact
// (the sanitizer checks that nothing is freed twice, freed wrongly or leaked).
TEST(NANORuntimeTest, DecodedFieldsReleaseAndReplaceOneByOne) {
  apmpb::MeasurementBundle theirs;
  nano_test::fillEveryField(&theirs, 5);
  const std::string bytes = theirs.SerializeAsString();
  const NANOMessageDescriptor& d = APMPBMeasurementBundle::kDescriptor;
  const google::protobuf::Reflection* reflection = theirs.GetReflection();
  // For each slot index a fresh decode is made. d.layout->fields[i].tag turns the index into the
  // wire tag used to find libprotobuf's field; index and tag differ, as the encoding test's
  // indexes 6 and 20 for tags 26 and 27 show.
  for (uint32_t i = 0; i < d.fieldCount; ++i) {
    const google::protobuf::FieldDescriptor* field =
        theirs.GetDescriptor()->FindFieldByNumber(static_cast<int>(d.layout->fields[i].tag));
    ASSERT_NE(field, nullptr);
    SCOPED_TRACE(field->name());

    auto released = APMPBMeasurementBundle::initWithBuffer(bytes);
    ASSERT_TRUE(released);
    // After one field is released, the record must equal a libprotobuf message with that same
    // field cleared, both field by field and in encoded bytes.
    ASSERT_EQ(NANODeallocMessageField(d, released->messageInfo(), static_cast<int32_t>(i)), 1);
    apmpb::MeasurementBundle expected = theirs;
    reflection->ClearField(&expected, field);
    EXPECT_EQ(nano_test::compareFields(*released, expected), "");
    EXPECT_EQ(bytesOf(released->protoBuffer()), expected.SerializeAsString());

    // Only string fields, singular or repeated, go on to the replacement check; every other kind
    // stops after the release check.
    if ((d.types[i] & kNANOString) == 0) continue;
    auto replaced = APMPBMeasurementBundle::initWithBuffer(bytes);
    ASSERT_TRUE(replaced);
    void** slot = &replaced->messageInfo()->fields[i];
    expected = theirs;
    // A repeated string's header holds an array of per-item string slots in data. Item 1 is
    // replaced in place, so the assert requires at least two decoded items.
    if ((d.types[i] & kNANORepeated) != 0) {
      auto* header = static_cast<NANOArray*>(*slot);
      ASSERT_GT(header->count, 1u);
      NANOSetStringValue(&static_cast<void**>(header->data)[1], "replaced", 8);
      reflection->SetRepeatedString(&expected, field, 1, "replaced");
    } else {
      // The lengths are passed explicitly: 26 and 8 are the byte counts of the two literals,
      // without a terminator. The singular replacement is longer than a short decoded value.
      NANOSetStringValue(slot, "a longer replacement value", 26);
      reflection->SetString(&expected, field, "a longer replacement value");
    }
    EXPECT_EQ(nano_test::compareFields(*replaced, expected), "");
    EXPECT_EQ(bytesOf(replaced->protoBuffer()), expected.SerializeAsString());
  }
}

TEST(NANORuntimeTest, InitWithMessageInfoChecksTheMessageName) {
  auto event = std::make_shared<APMPBEvent>();
  NANOSetString(event, APMPBEvent::kName, "e");
  // A record made for an event is refused by the user-attribute class, which returns nullptr
  // instead of reading a record of another message.
  EXPECT_EQ(APMPBUserAttribute::initWithMessageInfo(event->messageInfo()), nullptr);
  auto copy = APMPBEvent::initWithMessageInfo(event->messageInfo());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->messageInfo(), event->messageInfo());
  EXPECT_EQ(NANOGetString(copy, APMPBEvent::kName), "e");
  // A null record gives a fresh, empty message rather than nullptr. It encodes to zero bytes and
  // carries the name "Event".
  auto empty = APMPBEvent::initWithMessageInfo(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->protoBuffer()->empty());
  EXPECT_STREQ(empty->messageID(), "Event");
  EXPECT_EQ(empty->messageInfo()->name, empty->messageID());
}

TEST(NANORuntimeTest, ReleaseFieldRejectsUnknownIndexes) {
  auto event = std::make_shared<APMPBEvent>();
  NANOOutputCapture capture;
  // The event has five fields (the verification test lists five kind words), so index 5 is one
  // past the end. A negative index is refused too. A null record also returns 0 but prints
  // nothing, as the expected text has only two lines.
  EXPECT_EQ(NANODeallocMessageField(APMPBEvent::kDescriptor, event->messageInfo(), 5), 0);
  EXPECT_EQ(NANODeallocMessageField(APMPBEvent::kDescriptor, event->messageInfo(), -1), 0);
  EXPECT_EQ(NANODeallocMessageField(APMPBEvent::kDescriptor, nullptr, 0), 0);
  EXPECT_EQ(capture.text(),
            "<ERROR> Event: Cannot deallocate field 5: Unknown field\n"
            "<ERROR> Event: Cannot deallocate field -1: Unknown field\n");
  // Decoding into a null record returns 0 and prints the decoder error under the message's name.
  EXPECT_EQ(NANODecodeMessageInfo(APMPBEvent::kDescriptor, nullptr, 0, nullptr), 0);
  EXPECT_NE(capture.text().find("<ERROR> Event decoder failed: message_info is NULL\n"), std::string::npos);
}

TEST(NANORuntimeTest, ValueStoreFunctionsReportNullDestinations) {
  // Each null destination produces one line in call order and no other effect.
  NANOOutputCapture capture;
  NANOClearArray(nullptr);
  NANOClearString(nullptr);
  NANOSetBoolValue(nullptr, true);
  NANOSetUInt32Value(nullptr, 1);
  NANOSetUInt64Value(nullptr, 1);
  NANOSetFloatValue(nullptr, 1);
  NANOSetDoubleValue(nullptr, 1);
  NANOSetStringValue(nullptr, "a", 1);
  EXPECT_EQ(capture.text(),
            "<ERROR> Unable to initialize the array. Array pointer is NULL\n"
            "<ERROR> Unable to dealloc string field. String struct is NULL\n"
            "<ERROR> Unable to set bool. Destination pointer is NULL\n"
            "<ERROR> Unable to set uint32. Destination pointer is NULL\n"
            "<ERROR> Unable to set uint64. Destination pointer is NULL\n"
            "<ERROR> Unable to set float. Destination pointer is NULL\n"
            "<ERROR> Unable to set double. Destination pointer is NULL\n"
            "<ERROR> Unable to set string. Destination array is NULL\n");

  // Cells are made once and overwritten in place; strings keep a zero byte after their bytes.
  void* slot = nullptr;
  // The first store puts a new cell into the empty slot. Later stores of either width reuse that
  // cell, as the pointer comparison shows, so a cell first made for a uint32 still has room for 64
  // bits.
  NANOSetUInt32Value(&slot, 0xFFFFFFFFu);
  void* cell = slot;
  NANOSetUInt64Value(&slot, 0x1122334455667788ull);
  EXPECT_EQ(slot, cell);
  uint64_t value;
  memcpy(&value, slot, sizeof(value));
  EXPECT_EQ(value, 0x1122334455667788ull);
  // Storing a uint32 over a uint64 rewrites all eight bytes, so a 64-bit read afterwards sees only
  // the new value.
  NANOSetUInt32Value(&slot, 0xFFFFFFFFu);
  memcpy(&value, slot, sizeof(value));
  EXPECT_EQ(value, 0xFFFFFFFFull);  // the high half is zero
  free(slot);

  void* string = nullptr;
  NANOSetStringValue(&string, "abc", 3);
  // Storing a shorter string over a longer one sets count to the new length and keeps a zero byte
  // after the bytes, so data reads as a C string.
  NANOSetStringValue(&string, "de", 2);
  auto* block = static_cast<NANOArray*>(string);
  EXPECT_EQ(block->count, 2u);
  EXPECT_STREQ(static_cast<const char*>(block->data), "de");
  // NANOClearString frees the bytes and resets data and count, but leaves the block itself for the
  // caller to free.
  NANOClearString(block);
  EXPECT_EQ(block->data, nullptr);
  EXPECT_EQ(block->count, 0u);
  free(block);
}

// ---- descriptors ----

TEST(NANORuntimeTest, VerificationFindsKindWordsThatDisagreeWithNanopb) {
  // The generated descriptor verifies cleanly: the result has one line per problem and is empty
  // when there are none.
  EXPECT_EQ(NANOVerifyMessageDescriptor(APMPBEvent::kDescriptor), "");
  // Each wrong kind word replaces the real one at its index. Index 0 (params) is a repeated
  // message paired with the wrong child descriptor, index 2 (timestamp) names a type nanopb's
  // table disagrees with, and index 3 combines two kinds in one word.
  const uint32_t wrongKinds[] = {
      kNANORepeated | kNANOMessage, kNANOOptional | kNANOString, kNANOOptional | kNANOUInt64,
      kNANOOptional | kNANOInt64 | kNANOInt32, kNANOOptional | kNANOInt32,
  };
  const NANOMessageDescriptor* const wrongChildren[] = {&APMPBEvent::kDescriptor, nullptr, nullptr,
                                                        nullptr, nullptr};
  NANOMessageDescriptor broken = APMPBEvent::kDescriptor;
  broken.types = wrongKinds;
  broken.children = wrongChildren;
  std::string problems = NANOVerifyMessageDescriptor(broken);
  EXPECT_NE(problems.find("Event.params (index 0, tag 1): child descriptor APMPBEvent is not nanopb's sub-message"),
            std::string::npos)
      << problems;
  // The message prints the kind word as its raw decimal value, next to nanopb's type numbers.
  EXPECT_NE(problems.find("Event.timestamp (index 2, tag 3): kind word 1026 expects nanopb type 18, nanopb has 17"),
            std::string::npos)
      << problems;
  EXPECT_NE(problems.find("Event.previous_timestamp (index 3, tag 4): kind word 642 is not one label and one kind"),
            std::string::npos)
      << problems;

  // A class may leave trailing fields of the table without a slot (a wider wire table), but never
  // declare more fields than the table has.
  NANOMessageDescriptor shortOne = APMPBEvent::kDescriptor;
  shortOne.fieldCount = 4;
  EXPECT_EQ(NANOVerifyMessageDescriptor(shortOne), "");
  const uint32_t sixKinds[] = {
      APMPBEvent::kDescriptor.types[0], APMPBEvent::kDescriptor.types[1], APMPBEvent::kDescriptor.types[2],
      APMPBEvent::kDescriptor.types[3], APMPBEvent::kDescriptor.types[4], kNANOOptional | kNANOInt32,
  };
  NANOMessageDescriptor longOne = APMPBEvent::kDescriptor;
  longOne.fieldCount = 6;
  longOne.types = sixKinds;
  // Six declared fields against the table's five give exactly one line naming both counts. No
  // per-field lines appear, since the first five kind words are the real ones.
  EXPECT_EQ(NANOVerifyMessageDescriptor(longOne), "the class declares 6 fields, the .proto 5\n");
}

}  // namespace
