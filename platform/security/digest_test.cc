#include "platform/security/digest.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vectors.h"

namespace platform {
namespace {

// "a*1000000" in the vectors file stands for one million 'a' characters.
std::string expandMessage(const std::string& message) {
  const auto star = message.find('*');
  if (star == std::string::npos || star == 0) return message;
  const std::string unit = message.substr(0, star);
  const size_t times = std::stoul(message.substr(star + 1));
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(DigestTest, MatchesPublishedVectors) {
  const auto vectors = nlohmann::json::parse(vlx::test::readVector("sha/fips180-examples.json"));
  const std::map<std::string, DigestAlgorithm> algorithms = {
      {"md5 (RFC 1321)", DigestAlgorithm::kMD5},
      {"sha1", DigestAlgorithm::kSHA1},
      {"sha256", DigestAlgorithm::kSHA256},
      {"sha384", DigestAlgorithm::kSHA384},
  };
  for (const auto& [name, algorithm] : algorithms) {
    ASSERT_TRUE(vectors.contains(name)) << name;
    for (const auto& [message, expected] : vectors[name].items()) {
      const std::string input = expandMessage(message);
      const Data raw = digest(algorithm, input);
      EXPECT_EQ(raw.size(), digestLength(algorithm)) << name << " " << message;
      EXPECT_EQ(hexString(raw), expected.get<std::string>()) << name << " " << message;
      // The Data overload digests the same bytes.
      EXPECT_EQ(digest(algorithm, Data(input.begin(), input.end())), raw) << name << " " << message;
    }
  }
}

// The digests are shared by the whole process: threads that digest at once, the first of them
// making the shared digest, all get the right answers.
TEST(DigestTest, ThreadsDigestingAtOnceAgree) {
  const std::string expected = "900150983cd24fb0d6963f7d28e17f72";  // MD5 of "abc"
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int round = 0; round < 50; ++round) results[i] = hexString(digest(DigestAlgorithm::kMD5, "abc"));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(DigestTest, HexStringIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hexString(Data{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hexString(Data{}), "");
}

}  // namespace
}  // namespace platform
