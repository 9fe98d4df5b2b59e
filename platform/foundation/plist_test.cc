/*
 * Tests the property-list reader and writer in both binary and XML. The checks cover round trips
 * through this code, agreement with Python's plistlib and with libplist's plistutil as outside
 * readers and writers, refusal to write values that are not property lists, and rejection of
 * malformed or hostile input with a corrupt-read error instead of a crash. Values are compared
 * through canonical(), a text that keeps kinds apart, so an int64 read back as uint64 or a bool
 * read back as an integer fails the comparison. The PlistTest fixture owns a temporary folder and
 * runs Python scripts against it, and binaryPlist() assembles binary files by hand for the
 * malformed cases.
 */
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "platform/foundation/file_system.h"
#include "platform/foundation/plist_test_util.h"
#include "platform/foundation/url.h"
#include "tests/support/temp_files.h"

namespace platform {
namespace {

using testing::canonical;

// Fixture for every test below: a fresh temporary folder per test and a way to run Python scripts
// that can see it.
class PlistTest : public ::testing::Test {
 protected:
  // A test may install a faulting file system. Resetting it here keeps an installed fault from
  // leaking into later tests even when that test stops at a failed ASSERT.
  void TearDown() override { FileSystem::install(nullptr); }

  // Runs a Python snippet (after the canon() helper) with the folder as argv[1].
  std::string python(const std::string& script) {
    // Starts at 0 so a nonzero value can only come from the run itself.
    int status = 0;
    std::string output = testing::runPython(script, {dir_.path()}, &status);
    // EXPECT rather than ASSERT, so the output, which usually holds Python's traceback, is still
    // returned and shown when the script fails.
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  // Each test writes its files here; the folder holds nothing else, which the atomic-write test
  // relies on when it lists the folder.
  vlx::test::TemporaryDirectory dir_;
};

// Every kind, with the values where readers and writers usually go wrong.
Object sampleValue() {
  // Empty array, empty dictionary and empty string nested inside containers, since writers often
  // special-case empty values only at the top.
  Dictionary nested{{"list", Array{Object::integer(1), Object("two"), Array{}, Dictionary{}}},
                    {"empty string", Object("")}};
  // The integers straddle the 1, 2, 4 and 8 byte encoding sizes and the int64/uint64 boundary. The
  // reals include negative zero and the smallest subnormal, whose bits canonical() compares
  // exactly.
  return Dictionary{
      {"bool true", Object::boolean(true)},
      {"bool false", Object::boolean(false)},
      {"zero", Object::integer(0)},
      {"small", Object::integer(200)},
      {"int16", Object::integer(40000)},
      {"int32", Object::integer(4000000000)},
      {"negative", Object::integer(-1)},
      {"int64 min", Object::integer(std::numeric_limits<int64_t>::min())},
      {"int64 max", Object::integer(std::numeric_limits<int64_t>::max())},
      {"uint64 above int64", Object::unsignedInteger(18446744073709551615ull)},
      {"uint64 just above", Object::unsignedInteger(9223372036854775808ull)},
      {"real", Object::number(0.1)},
      {"real integral", Object::number(3.0)},
      {"real negative zero", Object::number(-0.0)},
      {"real tiny", Object::number(5e-324)},
      {"date", Object::date(1767225600.123456)},
      {"date before 2001", Object::date(946684799.5)},
      {"date far past", Object::date(-10000000000.0)},   // 1653, beyond 32-bit seconds
      {"date far future", Object::date(4102444800.0)},   // 2100
      {"data", Object::data(std::string_view("\x00\x01\xff bytes", 9))},
      {"ascii", Object("plain")},
      {"unicode", Object("Grüße \xF0\x9F\x98\x80 日本")},  // an emoji beyond the basic plane
      {"control characters", Object("tab\tline\nreturn\r")},
      {"nested", Object(nested)},
      {"long string", Object(std::string(300, 'x'))},
      {"many", Object(Array(20, Object::integer(7)))},
  };
}

// Binary writes must keep every value in sampleValue bit for bit, including number kinds and
// fractional date seconds.
TEST_F(PlistTest, BinaryRoundTripKeepsEveryKindAndValue) {
  Object value = sampleValue();
  Error error;
  std::optional<std::string> bytes = plistDataFromObject(value, PlistFormat::kBinary, &error);
  ASSERT_TRUE(bytes) << error.description();
  // The magic and version that the reader uses to tell binary from XML.
  EXPECT_EQ(bytes->substr(0, 8), "bplist00");
  std::optional<Object> back = objectFromPlistData(*bytes, &error);
  ASSERT_TRUE(back) << error.description();
  // canonical() rounds dates to microseconds, so the exact-date check follows separately.
  EXPECT_EQ(canonical(*back), canonical(value));
  // Dates keep the exact double, so sub-microsecond parts survive too.
  EXPECT_EQ(back->get("date")->asDate()->secondsSince1970, 1767225600.123456);
  // A value above INT64_MAX must come back as kUInt64 and -1 as kInt64; the canonical text prints
  // both only in decimal, so the kind is checked directly.
  EXPECT_TRUE(back->get("uint64 above int64")->asNumber()->kind() == Number::Kind::kUInt64);
  EXPECT_TRUE(back->get("negative")->asNumber()->kind() == Number::Kind::kInt64);
  // canonical() already compares the bits; signbit makes the negative-zero requirement explicit.
  EXPECT_TRUE(std::signbit(back->get("real negative zero")->asNumber()->doubleValue()));
}

// Python's plistlib is the outside reader here; its canon() must print exactly what canonical()
// prints for the value written.
TEST_F(PlistTest, PythonReadsWhatWeWriteWithTheSameKindsAndValues) {
  Object value = sampleValue();
  for (PlistFormat format : {PlistFormat::kBinary, PlistFormat::kXML}) {
    // Labels any failure inside the loop with the format being tested.
    SCOPED_TRACE(format == PlistFormat::kBinary ? "binary" : "XML");
    // The same file name is reused, so the XML pass overwrites the binary file.
    ASSERT_TRUE(writePlistFile(dir_.path("ours.plist"), value, format, nullptr));
    std::string theirs = python("print(canon(plistlib.load(open(sys.argv[1] + '/ours.plist', 'rb'))), end='')");
    Object expected = value;
    // Only the two dates with fractional seconds change. For example, 946684799.5 is expected back
    // as 946684799, and 1767225600.123456 as 1767225600; the other dates are already whole.
    if (format == PlistFormat::kXML) {
      // The XML form holds whole seconds.
      Dictionary d = *value.asDictionary();
      d["date"] = Object::date(1767225600);
      d["date before 2001"] = Object::date(946684799);
      expected = Object(d);
    }
    EXPECT_EQ(theirs, canonical(expected));
  }
}

// The reverse direction: plistlib writes both formats with sorted keys, and what it reads back
// from its own files is the expected text for what we read.
TEST_F(PlistTest, WeReadWhatPythonWritesWithTheSameKindsAndValues) {
  // For each format the script prints canon() of its own file and then a line "--", so the output
  // is binary text, "--\n", XML text, "--\n".
  std::string script = R"PY(
value = {
    "bool": True, "false": False, "zero": 0, "small": 17, "int16": 40000, "int32": 4000000000,
    "negative": -42, "min": -2**63, "max": 2**63 - 1, "u64": 2**64 - 1, "u64low": 2**63,
    "real": 0.1, "huge": 1e300, "negzero": -0.0,
    "date": datetime.datetime(2026, 1, 1, 12, 30, 15, 123456),
    "old date": datetime.datetime(1999, 12, 31, 23, 59, 59, 500000),
    "far past": datetime.datetime(1653, 2, 10, 6, 13, 20), "far future": datetime.datetime(2100, 1, 1),
    "data": b"\x00\x01\xfe\xff" * 5, "text": "Grüße 😀 日本", "empty": "", "ctl": "a\tb\nc",
    "nested": {"list": [1, "two", [], {}, [[[True]]]], "d": {}},
}
for fmt, name in ((plistlib.FMT_BINARY, "theirs.bplist"), (plistlib.FMT_XML, "theirs.xml")):
    with open(sys.argv[1] + "/" + name, "wb") as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=True)
    with open(sys.argv[1] + "/" + name, "rb") as f:
        print(canon(plistlib.load(f)), end="")
    print("--")
)PY";
  std::string output = python(script);
  // The first "--\n" ends the binary part. The tests never write "--" inside a canonical text,
  // since paths and values there are decimal, hex or kind names.
  size_t cut = output.find("--\n");
  ASSERT_NE(cut, std::string::npos) << output;
  std::string binaryCanon = output.substr(0, cut);
  // Skips the separator after the binary part and drops the trailing one. For output "A--\nB--\n",
  // cut is the length of A, and the substring starts at cut + 3 with length total − cut − 6, which
  // yields B.
  std::string xmlCanon = output.substr(cut + 3, output.size() - cut - 3 - 3);
  for (const auto& [name, expected] : {std::pair<std::string, std::string>{"theirs.bplist", binaryCanon},
                                       std::pair<std::string, std::string>{"theirs.xml", xmlCanon}}) {
    SCOPED_TRACE(name);
    Error error;
    std::optional<Object> ours = readPlistFile(dir_.path(name), &error);
    ASSERT_TRUE(ours) << error.description();
    EXPECT_EQ(canonical(*ours), expected);
    // canonical() already prints "bool", but a direct isBoolean check makes the true/false kind
    // requirement plain for both readers.
    EXPECT_TRUE(ours->get("bool")->asNumber()->isBoolean());
    EXPECT_EQ(ours->get("u64")->asNumber()->kind(), Number::Kind::kUInt64);
    // INT64_MIN is the most negative integer; reading it must not overflow while the sign is
    // applied.
    EXPECT_EQ(ours->get("min")->asNumber()->int64Value(), std::numeric_limits<int64_t>::min());
  }
}

// objectFromPlistData takes no format argument, so it must tell XML from binary by the bytes
// alone, and must also accept XML preceded by a UTF-8 byte order mark.
TEST_F(PlistTest, FormatIsDetectedFromTheBytes) {
  Object value = Dictionary{{"a", Array{Object::integer(1), Object::boolean(true), Object("x")}}};
  std::optional<std::string> xml = plistDataFromObject(value, PlistFormat::kXML, nullptr);
  std::optional<std::string> binary = plistDataFromObject(value, PlistFormat::kBinary, nullptr);
  ASSERT_TRUE(xml && binary);
  // rfind with position 0 tests only for a prefix: the XML writer must start with the declaration.
  EXPECT_EQ(xml->rfind("<?xml", 0), 0u);
  for (const std::string& bytes : {*xml, *binary, "\xEF\xBB\xBF" + *xml}) {
    std::optional<Object> back = objectFromPlistData(bytes, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(canonical(*back), canonical(value));
  }
}

// Both key and value hold markup characters and a carriage return. XML parsers turn a raw "\r\n"
// into "\n", so the writer must escape the "\r" for it to survive. "]]>" must also be escaped in
// text.
TEST_F(PlistTest, XMLKeepsCarriageReturnsAndEscapesMarkup) {
  Object value = Dictionary{{"k<&>\r", Object("a\r\nb <tag> & ]]>")}};
  std::optional<std::string> xml = plistDataFromObject(value, PlistFormat::kXML, nullptr);
  ASSERT_TRUE(xml);
  std::optional<Object> back = objectFromPlistData(*xml, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(canonical(*back), canonical(value));
  ASSERT_TRUE(writePlistFile(dir_.path("markup.plist"), value, PlistFormat::kXML, nullptr));
  // Python's reader must see the same escaped text as ours, not only our own reader.
  EXPECT_EQ(python("print(canon(plistlib.load(open(sys.argv[1] + '/markup.plist', 'rb'))), end='')"),
            canonical(value));
}

// One value the writer must refuse, in the format given, with an error whose debug text contains
// `mentions`.
struct RefusedValue {
  const char* name;
  Object value;
  PlistFormat format;
  const char* mentions;  // part of the error's debug description
};

TEST_F(PlistTest, WritingRefusesValuesThatAreNotPropertyLists) {
  // A URL object is an instance, not a property-list kind; the expected error names it NSURL.
  auto url = URL::parse("https://example.com/a")->toObject();
  Object deep = Object::integer(1);
  // kMaxPlistDepth + 1 array wrappings around an integer, one level beyond what the reader accepts
  // in the nesting test below.
  for (int i = 0; i < kMaxPlistDepth + 1; ++i) deep = Array{deep};
  // The expected texts show that errors name the failing value's path from the root, as in
  // root["a"][1], so a bad value deep in a tree can be found.
  const RefusedValue cases[] = {
      {"null at the top", Object::null(), PlistFormat::kBinary, "null at root"},
      {"nested null", Dictionary{{"a", Array{Object::integer(1), Object::null()}}}, PlistFormat::kBinary,
       "null at root[\"a\"][1]"},
      {"instance", Dictionary{{"u", url}}, PlistFormat::kXML, "NSURL at root[\"u\"]"},
      {"invalid UTF-8", Dictionary{{"s", Object(std::string("\xC3\x28"))}}, PlistFormat::kBinary, "UTF-8"},
      {"invalid UTF-8 key", Dictionary{{std::string("\xFF"), Object::integer(1)}}, PlistFormat::kXML, "UTF-8"},
      {"control character in XML", Object("bell\x07"), PlistFormat::kXML, "control character"},
      {"too deep", deep, PlistFormat::kBinary, "nested deeper"},
      {"too deep XML", deep, PlistFormat::kXML, "nested deeper"},
  };
  for (const RefusedValue& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    // Every refusal, in either format, must come back as the write-invalid code in the plist
    // domain, not as a crash or as partial output.
    EXPECT_FALSE(plistDataFromObject(c.value, c.format, &error));
    EXPECT_EQ(error.domain(), kPlistErrorDomain);
    EXPECT_EQ(error.code(), kPlistWriteInvalidError);
    // The debug description lives in userInfo under "NSDebugDescription"; at() throws if the key
    // is absent, which also fails the test.
    EXPECT_NE(error.userInfo().at("NSDebugDescription").asString()->find(c.mentions), std::string::npos)
        << *error.userInfo().at("NSDebugDescription").asString();
  }
  // A control character is fine in binary, which keeps it exactly.
  EXPECT_TRUE(plistDataFromObject(Object("bell\x07"), PlistFormat::kBinary, nullptr));
  // Writing a refused value leaves the file as it was.
  ASSERT_TRUE(writePlistFile(dir_.path("keep.plist"), Dictionary{{"a", Object::integer(1)}}, PlistFormat::kBinary, nullptr));
  // The refused value sits under the same key, so a write that went ahead would replace the 1 that
  // is read next.
  EXPECT_FALSE(writePlistFile(dir_.path("keep.plist"), Dictionary{{"a", url}}, PlistFormat::kBinary, nullptr));
  EXPECT_EQ(readPlistFile(dir_.path("keep.plist"), nullptr)->get("a")->asNumber()->int64Value(), 1);
}

// Builds a binary plist from raw objects (each a byte string) with 1-byte offsets and refs.
std::string binaryPlist(const std::vector<std::string>& objects, uint64_t top = 0, uint8_t refSize = 1) {
  // Objects follow the 8-byte magic directly; each offset recorded is that object's position from
  // the start of the file.
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  size_t table = out.size();
  // Every offset is below the table's position, so one byte suffices while the table starts under
  // 255. Past that, two big-endian bytes are used.
  uint8_t offsetSize = table + 1 < 256 ? 1 : 2;
  for (size_t offset : offsets) {
    if (offsetSize == 2) out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  // The 32-byte trailer: six zero bytes, offset size, reference size, then object count, top
  // object index and offset-table position as 8-byte big-endian integers.
  std::string trailer(6, '\0');
  trailer += static_cast<char>(offsetSize);
  trailer += static_cast<char>(refSize);
  auto be64 = [](uint64_t v) {
    std::string s;
    for (int k = 7; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
  };
  return out + trailer + be64(objects.size()) + be64(top) + be64(table);
}

// Every case must fail with the corrupt-read code, whether the damage is in the header, the
// trailer, an offset, a reference, a length, a kind the reader does not accept, or XML structure.
TEST_F(PlistTest, MalformedInputGivesAnErrorNeverACrash) {
  // A one-element array whose reference points at object 1, the integer. This is the base that the
  // corrupted copies are made from.
  std::string valid = binaryPlist({std::string("\xA1\x01", 2), std::string("\x10\x05", 2)});
  ASSERT_TRUE(objectFromPlistData(valid, nullptr)) << "the builder itself must be right";
  std::string badSizes = valid;
  // The trailer is the last 32 bytes; after its six zero bytes, the offset-size byte sits 26 bytes
  // from the end.
  badSizes[badSizes.size() - 26] = 3;  // offset size 3
  std::string hugeCount = valid;
  // 24 bytes from the end is the most significant byte of the object count, so 0x7F there makes
  // the count enormous.
  hugeCount[hugeCount.size() - 24] = '\x7F';  // object count far beyond the file
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"magic only", "bplist00"},
      {"other version", "bplist01" + valid.substr(8)},
      {"truncated", valid.substr(0, valid.size() - 1)},
      {"bad trailer sizes", badSizes},
      {"object count beyond the file", hugeCount},
      {"reference out of range", binaryPlist({std::string("\xA1\x07", 2), std::string("\x10\x05", 2)})},
      {"top object out of range", binaryPlist({std::string("\x10\x05", 2)}, 5)},
      {"array holding itself", binaryPlist({std::string("\xA1\x00", 2)})},
      {"indirect cycle", binaryPlist({std::string("\xA1\x01", 2), std::string("\xA1\x00", 2)})},
      {"non-string key", binaryPlist({std::string("\xD1\x01\x01", 3), std::string("\x10\x05", 2)})},
      {"UID", binaryPlist({std::string("\x80\x01", 2)})},
      {"set", binaryPlist({std::string("\xC0", 1)})},
      {"null object", binaryPlist({std::string("\x00", 1)})},
      {"string longer than the file", binaryPlist({std::string("\x5F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)})},
      {"data length wraps", binaryPlist({std::string("\x4F\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)})},
      {"unpaired surrogate", binaryPlist({std::string("\x61\xD8\x00", 3)})},
      {"integer of 32 bytes", binaryPlist({std::string("\x15") + std::string(32, '\1')})},
      {"integer beyond 64 bits",
       binaryPlist({std::string("\x14") + std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) + std::string(8, '\0')})},
      {"not a plist", "hello world"},
      {"XML not a plist", "<html><body>hi</body></html>"},
      {"unbalanced XML", "<plist><dict><key>a</key></plist>"},
      {"unterminated comment", "<plist><!-- <array>"},
      {"unterminated tag", "<plist><array"},
      {"NUL in XML", std::string("<plist><string>a\0b</string></plist>", 36)},
      {"reference to NUL", "<plist><string>a&#0;b</string></plist>"},
      {"hex reference to NUL", "<plist><string>a&#x000;b</string></plist>"},
  };
  // Structured bindings over pairs give each case its label for SCOPED_TRACE.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Error error;
    std::optional<Object> result = objectFromPlistData(bytes, &error);
    // The streamed message runs only when the expectation fails, that is when a value was read, so
    // dereferencing result there is valid.
    EXPECT_FALSE(result) << canonical(*result);
    // Domain and code are checked only when no value came back, since error is unset otherwise.
    if (!result) {
      EXPECT_EQ(error.domain(), kPlistErrorDomain);
      EXPECT_EQ(error.code(), kPlistReadCorruptError);
    }
  }
}

// The XML form refuses a malformed value of every kind, as the binary form does, instead of
// reading some other value for it.
TEST_F(PlistTest, MalformedXMLValuesAreRefused) {
  // A normal XML prologue. Bodies that supply their own prologue test root-level structure
  // instead.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    const char* name;
    std::string body;  // inside <plist>, unless it starts with "<?xml"
  };
  const Case cases[] = {
      {"integer below INT64_MIN", "<integer>-9223372036854775809</integer>"},
      {"integer above UINT64_MAX", "<integer>18446744073709551616</integer>"},
      {"integer far out of range", "<integer>99999999999999999999999999</integer>"},
      {"integer in exponent form", "<integer>1e3</integer>"},
      {"integer with trailing letters", "<integer>12abc</integer>"},
      {"integer with a fraction", "<integer>1.0</integer>"},
      {"empty integer", "<integer></integer>"},
      {"integer element without text", "<integer/>"},
      {"integer of two signs", "<integer>+-1</integer>"},
      {"hex integer without digits", "<integer>0x</integer>"},
      {"hex integer above UINT64_MAX", "<integer>0x10000000000000000</integer>"},
      {"real that is a word", "<real>abc</real>"},
      {"empty real", "<real></real>"},
      {"real with trailing text", "<real>1.5x</real>"},
      {"real with an empty exponent", "<real>1e</real>"},
      {"real with two points", "<real>1.2.3</real>"},
      {"garbage date", "<date>garbage</date>"},
      {"date without its zone", "<date>2020-01-01T00:00:00</date>"},
      {"date with month 13", "<date>2020-13-01T00:00:00Z</date>"},
      {"date on February 29th of a common year", "<date>2021-02-29T00:00:00Z</date>"},
      {"date at hour 24", "<date>2020-01-01T24:00:00Z</date>"},
      {"date with a space for T", "<date>2020-01-01 00:00:00Z</date>"},
      {"empty date", "<date></date>"},
      {"data with a character outside base64", "<data>AAEC!</data>"},
      {"data not a multiple of four", "<data>QUJDR</data>"},
      {"data unpadded", "<data>QQ</data>"},
      {"data after padding", "<data>QQ==QQ==</data>"},
      {"data with three padding characters", "<data>Q===</data>"},
      {"key without a value", "<dict><key>a</key></dict>"},
      {"key followed by a key", "<dict><key>a</key><key>b</key><string>x</string></dict>"},
      {"value without a key", "<dict><string>x</string></dict>"},
      {"key outside a dictionary", "<key>a</key>"},
      {"second value in plist", "<string>a</string><string>b</string>"},
      {"second root element",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a</string></plist><plist><string>b</string></plist>"},
      {"text after the root element", "<?xml version=\"1.0\"?><plist><string>a</string></plist>trailing"},
      {"plist without a value", "<?xml version=\"1.0\"?><plist version=\"1.0\"></plist>"},
      {"empty plist element", "<?xml version=\"1.0\"?><plist/>"},
      {"text inside an array", "<array>text</array>"},
      {"unknown element", "<set/>"},
      {"element inside a string", "<string>a<b/>c</string>"},
      {"unknown entity", "<string>&nbsp;</string>"},
      {"unterminated entity", "<string>a &amp b</string>"},
      {"end tag of another element", "<string>a</key>"},
      {"text in true", "<true>yes</true>"},
      {"raw control character", "<string>bell\x07</string>"},
  };
  // Each body must be refused outright; reading it as zero, an empty string or a truncated value
  // counts as a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A body that begins with "<?xml" is the whole document; any other body is wrapped in head and
    // a closing plist tag.
    std::string xml = c.body.rfind("<?xml", 0) == 0 ? c.body : head + c.body + "\n</plist>\n";
    Error error;
    std::optional<Object> result = objectFromPlistData(xml, &error);
    EXPECT_FALSE(result) << canonical(*result);
    EXPECT_EQ(error.domain(), kPlistErrorDomain);
    EXPECT_EQ(error.code(), kPlistReadCorruptError);
  }
}

// Well-formed XML in the shapes other writers produce reads as Python's plistlib reads it.
TEST_F(PlistTest, WellFormedXMLReadsAsPythonReadsIt) {
  // The DOCTYPE line that most writers emit, which the reader must skip.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // Lenient but valid forms, such as padded or signed integers, hex, infinities and NaN, year 1
  // and year 9999, folded base64, CDATA, comments, an empty key and a repeated key. Python's
  // reading of each defines the expected result.
  const std::pair<const char*, std::string> cases[] = {
      {"integer bounds",
       "<array><integer>-9223372036854775808</integer><integer>9223372036854775807</integer>"
       "<integer>9223372036854775808</integer><integer>18446744073709551615</integer></array>"},
      {"integer forms", "<array><integer> 42 </integer><integer>+7</integer><integer>-0</integer>"
                        "<integer>0x1F</integer><integer>007</integer></array>"},
      {"reals", "<array><real>1e3</real><real>.5</real><real>-0.0</real><real>1E-3</real><real>+2.5</real>"
                "<real>1e400</real><real>-inf</real><real>nan</real><real>5e-324</real></array>"},
      {"dates", "<array><date>2020-02-29T23:59:59Z</date><date>1969-12-31T23:59:59Z</date>"
                "<date>0001-01-01T00:00:00Z</date><date>9999-12-31T23:59:59Z</date></array>"},
      {"data", "<array><data>\n\tAAEC\n\t/w==\n</data><data></data><data/><data>QUJD</data><data>QUI=</data></array>"},
      {"strings", "<array><string>&lt;a&gt; &amp; &quot;&apos; &#233;&#x1F600;</string>"
                  "<string><![CDATA[<raw> & ]]></string><string>a\r\nb\rc</string><string/>"
                  "<string>  spaced  </string></array>"},
      {"dictionary with comments and a repeated key",
       "<dict>\n<!-- first -->\n<key>a</key>\n<integer>1</integer>\n<key>b</key><!-- between --><true/>"
       "<key>a</key><integer>2</integer><key></key><false></false><key>e</key><dict/></dict>"},
  };
  std::string files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name = "case" + std::to_string(i) + ".plist";
    // Written straight to the file system so the exact text is tested, not something our writer
    // produced.
    FileSystem::posix()->writeFile(dir_.path(name), head + cases[i].second + "\n</plist>\n", false, nullptr);
  }
  // Python reads the case files in the same index order, each followed by a "--" line.
  std::string theirs = python(
      "import glob\n"
      "for i in range(" + std::to_string(std::size(cases)) + "):\n"
      "    print(canon(plistlib.load(open(sys.argv[1] + '/case%d.plist' % i, 'rb'))), end='')\n"
      "    print('--')\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    // Each pass takes the text before the next separator and erases it along with the separator,
    // so case i meets the i-th block of Python's output.
    size_t cut = theirs.find("--\n");
    ASSERT_NE(cut, std::string::npos);
    std::string expected = theirs.substr(0, cut);
    theirs.erase(0, cut + 3);
    Error error;
    std::optional<Object> ours = readPlistFile(dir_.path("case" + std::to_string(i) + ".plist"), &error);
    ASSERT_TRUE(ours) << error.description();
    EXPECT_EQ(canonical(*ours), expected);
  }
}

// Depth must be limited in both readers: exactly kMaxPlistDepth arrays are read, and one more is
// refused.
TEST_F(PlistTest, NestingBeyondTheLimitIsRefused) {
  // Binary: object i is an array holding object i+1; the last is an integer.
  auto nested = [](int arrays) {
    std::vector<std::string> objects;
    for (int i = 0; i < arrays; ++i) {
      // The reference size is 2, so each reference is a big-endian pair of bytes holding the next
      // object's index.
      uint16_t next = static_cast<uint16_t>(i + 1);
      objects.push_back(std::string("\xA1", 1) + static_cast<char>(next >> 8) + static_cast<char>(next & 0xFF));
    }
    objects.push_back(std::string("\x10\x01", 2));
    // Object 0, the outermost array, is the top.
    return binaryPlist(objects, 0, 2);
  };
  EXPECT_TRUE(objectFromPlistData(nested(kMaxPlistDepth), nullptr));
  Error error;
  // kMaxPlistDepth + 1 arrays around the integer are refused, and the reason names the nesting.
  EXPECT_FALSE(objectFromPlistData(nested(kMaxPlistDepth + 1), &error));
  EXPECT_NE(error.userInfo().at("NSDebugDescription").asString()->find("nested deeper"), std::string::npos);

  auto xml = [](int arrays) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < arrays; ++i) text += "<array>";
    text += "<integer>1</integer>";
    for (int i = 0; i < arrays; ++i) text += "</array>";
    return text + "</plist>";
  };
  EXPECT_TRUE(objectFromPlistData(xml(kMaxPlistDepth), nullptr));
  EXPECT_FALSE(objectFromPlistData(xml(kMaxPlistDepth + 1), nullptr));
  // A bomb far beyond any stack.
  EXPECT_FALSE(objectFromPlistData(xml(1000000), nullptr));
  std::string bomb;
  for (int i = 0; i < 1000000; ++i) bomb += "<dict><key>k</key>";
  // An unterminated chain of dictionaries, each opened with a key but never closed, must also fail
  // early rather than build a million-level tree.
  EXPECT_FALSE(objectFromPlistData("<plist>" + bomb, nullptr));
}

// Object i holds object i+1 twice, so expanding the references doubles the tree at each level: 60
// levels describe 2^60 leaves. The reader must refuse this rather than try to build it.
TEST_F(PlistTest, SharedReferencesThatExpandToAHugeTreeAreRefused) {
  // Object i is [i+1, i+1]: 60 objects describe 2^60 values.
  std::vector<std::string> objects;
  // 61 objects in all, so 1-byte references suffice.
  for (int i = 0; i < 60; ++i) objects.push_back(std::string("\xA2", 1) + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  objects.push_back(std::string("\x10\x01", 2));
  Error error;
  EXPECT_FALSE(objectFromPlistData(binaryPlist(objects), &error));
  // The refusal must give the expansion as its reason, not some unrelated failure.
  EXPECT_NE(error.userInfo().at("NSDebugDescription").asString()->find("expand"), std::string::npos);
  // Modest sharing, as writers that unique equal values produce, is read.
  std::vector<std::string> shared = {std::string("\xA5\x01\x01\x01\x01\x01", 6), std::string("\x55hello", 6)};
  std::optional<Object> value = objectFromPlistData(binaryPlist(shared), nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->asArray()->size(), 5u);
  EXPECT_EQ(*value->asArray()->at(4).asString(), "hello");
}

// A rename that fails must leave the old file intact and no temporary file beside it, and reading
// a missing file must report the POSIX ENOENT error.
TEST_F(PlistTest, WritesAreAtomicAndAMissingFileIsENOENT) {
  std::string path = dir_.path("store.plist");
  ASSERT_TRUE(writePlistFile(path, Dictionary{{"v", Object::integer(1)}}, PlistFormat::kXML, nullptr));
  // The fault targets the rename of store.plist, so the new bytes can be written but not moved
  // into place.
  auto faulting = std::make_shared<FaultingFileSystem>();
  FileSystem::install(faulting);
  faulting->addFault(FaultingFileSystem::Operation::kRename, EIO, "store.plist");
  Error error;
  EXPECT_FALSE(writePlistFile(path, Dictionary{{"v", Object::integer(2)}}, PlistFormat::kXML, &error));
  EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
  // The file system's errno comes through unchanged, in the POSIX domain.
  EXPECT_EQ(error.code(), EIO);
  // Restores the real file system before the checks below, so they see the actual disk.
  FileSystem::install(nullptr);
  EXPECT_EQ(readPlistFile(path, nullptr)->get("v")->asNumber()->int64Value(), 1);
  // Only the original file remains; a leftover temporary file would show up in this listing.
  EXPECT_EQ(*FileSystem::posix()->contentsOfDirectory(dir_.path(), nullptr), std::vector<std::string>{"store.plist"});

  EXPECT_FALSE(readPlistFile(dir_.path("missing.plist"), &error));
  EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), ENOENT);
}

// plistutil from libplist serves as a second outside implementation besides Python.
TEST_F(PlistTest, PlistutilReadsOurBinaryAndXML) {
  // libplist's converter is a second outside reader.
  Object value = Dictionary{{"n", Object::integer(-7)}, {"s", Object("Grüße")}, {"b", Object::boolean(true)},
                            {"a", Array{Object::number(1.5), Object::data(std::string_view("xyz"))}}};
  for (PlistFormat format : {PlistFormat::kBinary, PlistFormat::kXML}) {
    std::string in = dir_.path("in.plist");
    std::string out = dir_.path("out.plist");
    ASSERT_TRUE(writePlistFile(in, value, format, nullptr));
    // plistutil converts each file to the other format, so it must parse ours, and our reader must
    // then parse what it wrote.
    std::string command = "plistutil -i '" + in + "' -o '" + out + "' -f " +
                          (format == PlistFormat::kBinary ? "xml" : "bin") + " 2>&1";
    int status = -1;
    std::string output = vlx::test::commandOutput(command, &status);
    ASSERT_EQ(status, 0) << command << "\n" << output;
    std::optional<Object> back = readPlistFile(out, nullptr);
    ASSERT_TRUE(back);
    // The value avoids dates and edge-case numbers, keeping the comparison to kinds that both
    // tools handle the same way.
    EXPECT_EQ(canonical(*back), canonical(value));
  }
}

}  // namespace
}  // namespace platform
