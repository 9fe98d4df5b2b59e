/*
 * Tests that QPLMutableDictionary replaces values per key and stores the null object as a value.
 * It also checks that dictionary() is a snapshot, and that concurrent writers, removers and
 * readers leave exactly the expected keys.
 */
#include "platform/utilities/QPLMutableDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Object;

TEST(QPLMutableDictionaryTest, StoresReplacesAndRemoves) {
  QPLMutableDictionary dictionary;
  EXPECT_FALSE(dictionary.objectForKey("a"));
  dictionary.setObject(Object("1"), "a");
  dictionary.setObject(Object::null(), "n");  // the null object is a value, not an absence
  // Replaces the value under a, so the count stays 2, with keys a and n.
  dictionary.setObject(Object::integer(2), "a");
  EXPECT_EQ(dictionary.count(), 2u);
  EXPECT_EQ(dictionary.objectForKey("a"), Object::integer(2));
  EXPECT_EQ(dictionary.objectForKey("n"), Object::null());

  platform::Dictionary copy = dictionary.dictionary();
  dictionary.removeObjectForKey("a");
  dictionary.removeObjectForKey("missing");
  EXPECT_EQ(copy.size(), 2u);  // the copy does not follow later changes
  EXPECT_EQ(dictionary.count(), 1u);
  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
  EXPECT_TRUE(dictionary.dictionary().empty());
}

TEST(QPLMutableDictionaryTest, ConcurrentWritersAndReadersKeepItConsistent) {
  QPLMutableDictionary dictionary;
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&dictionary, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        dictionary.setObject(Object::integer(i), key);
        if (i % 2 == 1) dictionary.removeObjectForKey(key);
        if (i % 50 == 0) (void)dictionary.dictionary();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread writes 500 keys of its own and removes the odd ones, keeping 250; 8 threads leave
  // 2000 keys.
  EXPECT_EQ(dictionary.count(), size_t{kThreads * kKeys / 2});
  EXPECT_EQ(dictionary.objectForKey("3:42"), Object::integer(42));
  // Key 3:42 is even and kept, while 3:43 is odd and removed.
  EXPECT_FALSE(dictionary.objectForKey("3:43"));
}

}  // namespace
