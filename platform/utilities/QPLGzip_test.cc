/*
 * Checks the gzip helpers against the system gzip tool in both directions, then checks that
 * inflation joins concatenated members, rejects damaged or foreign input with an error in
 * kQPLGzipErrorDomain, and stops at an output bound. The fixture gives each test a temporary
 * directory for the files that shell commands read and write, so these tests need gzip on the
 * PATH.
 */
#include "platform/utilities/QPLGzip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

using platform::Data;
using platform::Error;

Data dataOf(std::string_view s) { return Data(s.begin(), s.end()); }

// Bytes that compress poorly: a fixed linear congruential sequence.
Data noise(size_t n, uint32_t seed) {
  // Each step is a 32-bit multiply-add that wraps. It keeps the top byte because the low bits of
  // such a sequence repeat quickly. A given seed always yields the same bytes.
  Data out(n);
  for (auto& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

class GzipTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path(name); }

  static void writeFile(const std::string& path, const Data& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Data readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return dataOf(out.str());
  }
  // Runs a shell command; answers its exit status.
  static int run(const std::string& command) {
    // Stays -1 if commandOutput does not set it; stderr is discarded, so a failing command shows
    // only in its status.
    int status = -1;
    vlx::test::commandOutput(command + " 2>/dev/null", &status);
    return status;
  }

  vlx::test::TemporaryDirectory dir_;
};

TEST_F(GzipTest, OutputIsStandardGzipThatTheGzipToolReadsBack) {
  struct Case {
    const char* name;
    Data input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", dataOf("The quick brown fox jumps over the lazy dog\n")},
      {"binary with zeros", Data{0, 1, 2, 0, 0, 255, 0x1f, 0x8b}},
      {"incompressible 1 MiB", noise(1 << 20, 7)},
      {"compressible 5 MiB", Data(5 << 20, 'a')},
  };
  for (const Case& c : cases) {
    Error error;
    auto gz = qpl_dataByGzippingData(c.input, &error);
    ASSERT_TRUE(gz) << c.name << ": " << error.description();
    // 18 bytes is the smallest member: a 10-byte header plus an 8-byte trailer of CRC-32 and
    // length, a size that even the empty input reaches.
    ASSERT_GE(gz->size(), 18u) << c.name;
    EXPECT_EQ((*gz)[0], 0x1f) << c.name;
    EXPECT_EQ((*gz)[1], 0x8b) << c.name;
    writeFile(path("out.gz"), *gz);
    // Paths are single-quoted for the shell; gzip -t verifies the stream and its checks without
    // writing output.
    EXPECT_EQ(run("gzip -t '" + path("out.gz") + "'"), 0) << c.name;
    ASSERT_EQ(run("gzip -dc '" + path("out.gz") + "' > '" + path("out") + "'"), 0) << c.name;
    EXPECT_TRUE(readFile(path("out")) == c.input) << c.name;

    // And our inflation reads what the gzip tool writes.
    writeFile(path("in"), c.input);
    // Maximum compression gives the inflater streams written by another encoder.
    ASSERT_EQ(run("gzip -c -9 '" + path("in") + "' > '" + path("in.gz") + "'"), 0) << c.name;
    auto inflated = qpl_dataByInflatingGzippedData(readFile(path("in.gz")), &error);
    ASSERT_TRUE(inflated) << c.name << ": " << error.description();
    EXPECT_TRUE(*inflated == c.input) << c.name;
  }
}

TEST_F(GzipTest, ConcatenatedMembersInflateToTheirConcatenation) {
  const Data a = dataOf("first member|");
  const Data b = noise(100000, 3);
  Data joined = *qpl_dataByGzippingData(a, nullptr);
  const Data second = *qpl_dataByGzippingData(b, nullptr);
  // The two members are simply appended; inflation must go on past the first trailer to produce
  // both.
  joined.insert(joined.end(), second.begin(), second.end());
  Data expected = a;
  expected.insert(expected.end(), b.begin(), b.end());

  Error error;
  auto inflated = qpl_dataByInflatingGzippedData(joined, &error);
  ASSERT_TRUE(inflated) << error.description();
  EXPECT_TRUE(*inflated == expected);
  // The gzip tool agrees on what the stream holds.
  writeFile(path("joined.gz"), joined);
  ASSERT_EQ(run("gzip -dc '" + path("joined.gz") + "' > '" + path("joined") + "'"), 0);
  EXPECT_TRUE(readFile(path("joined")) == expected);
}

TEST_F(GzipTest, BadInputGivesAnErrorNeverData) {
  const Data good = *qpl_dataByGzippingData(dataOf("some text that is long enough to matter, some text"), nullptr);
  Data badCrc = good;
  // The last 8 bytes are the trailer: CRC-32 from size-8, then ISIZE little-endian, so the last
  // byte is the length's high byte.
  badCrc[badCrc.size() - 8] ^= 0xff;  // the CRC-32 of the trailer
  Data badLength = good;
  badLength[badLength.size() - 1] ^= 0x01;  // ISIZE
  Data badBody = good;
  // Byte 12 is inside the deflate data past the 10-byte header. The damage may surface as a
  // decoding failure or only at the CRC, so this case gives code 0 and only the domain is checked.
  badBody[12] ^= 0xff;
  Data trailingGarbage = good;
  // Bytes after a complete member that do not form another member count as corruption, not as
  // ignorable padding.
  trailingGarbage.insert(trailingGarbage.end(), {'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 'r', 'q', 'p'});
  Data zlibNotGzip = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

  struct Case {
    const char* name;
    Data input;
    int code;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kQPLGzipErrorNotGzip},
      {"plain text", dataOf("hello, this is not compressed"), kQPLGzipErrorNotGzip},
      {"zlib stream", zlibNotGzip, kQPLGzipErrorNotGzip},
      {"bad crc", badCrc, kQPLGzipErrorCorrupt},
      {"bad length", badLength, kQPLGzipErrorCorrupt},
      {"bad body", badBody, 0},
      {"trailing garbage", trailingGarbage, kQPLGzipErrorCorrupt},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(qpl_dataByInflatingGzippedData(c.input, &error)) << c.name;
    EXPECT_EQ(error.domain(), kQPLGzipErrorDomain) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
    }
    EXPECT_FALSE(error.localizedDescription().empty()) << c.name;
  }
  // Every proper prefix of a valid stream is cut short.
  for (size_t length = 1; length < good.size(); ++length) {
    Error error;
    EXPECT_FALSE(qpl_dataByInflatingGzippedData(Data(good.begin(), good.begin() + static_cast<long>(length)), &error))
        << length;
    EXPECT_EQ(error.domain(), kQPLGzipErrorDomain) << length;
    // Prefixes shorter than the 10-byte header may be refused as not gzip, so the truncated code
    // is required only from 10 bytes on.
    if (length >= 10) {
      EXPECT_EQ(error.code(), kQPLGzipErrorTruncated) << length << ": " << error.description();
    }
  }
  // A null error pointer is fine.
  EXPECT_FALSE(qpl_dataByInflatingGzippedData(dataOf("junk"), nullptr));
}

TEST_F(GzipTest, OutputBeyondTheBoundIsAnError) {
  const Data zeros(1 << 20, 0);
  // A mebibyte of zeros deflates to under 2000 bytes, the kind of expansion the bound must stop.
  const Data bomb = *qpl_dataByGzippingData(zeros, nullptr);
  ASSERT_LT(bomb.size(), 2000u);

  Error error;
  // The bound is inclusive: one byte below the output size fails with kQPLGzipErrorTooLarge, while
  // exactly the size succeeds.
  EXPECT_FALSE(qpl_dataByInflatingGzippedData(bomb, &error, zeros.size() - 1));
  EXPECT_EQ(error.code(), kQPLGzipErrorTooLarge);
  auto exact = qpl_dataByInflatingGzippedData(bomb, &error, zeros.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), zeros.size());
  // The bound covers all members together.
  Data twice = bomb;
  twice.insert(twice.end(), bomb.begin(), bomb.end());
  // Two 1 MiB members give 2 MiB, over a bound of 1 MiB plus 10, though each member alone would
  // fit.
  EXPECT_FALSE(qpl_dataByInflatingGzippedData(twice, &error, zeros.size() + 10));
  EXPECT_EQ(error.code(), kQPLGzipErrorTooLarge);
}

}  // namespace
