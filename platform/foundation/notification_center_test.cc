/*
 * Tests for NotificationCenter covering matching by name and sender, synchronous delivery order on
 * the posting thread, removal by token and by observer identity, adding, removing and posting from
 * inside a delivery, delivery on an observer's queue and its cancellation, and concurrent use.
 * Every test except the last builds its own center, so registrations never leak between them; the
 * stress test uses the process-wide defaultCenter().
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Two distinct senders (only their addresses matter).
char kSenderA;
char kSenderB;

TEST(NotificationCenterTest, FiltersByNameAndSender) {
  struct Case {
    const char* observedName;
    const void* observedSender;
    const char* postedName;
    const void* postedSender;
    bool delivered;
  } cases[] = {
      {"didBecomeActive", nullptr, "didBecomeActive", &kSenderA, true},
      {"didBecomeActive", nullptr, "willResignActive", &kSenderA, false},
      {"didBecomeActive", &kSenderA, "didBecomeActive", &kSenderA, true},
      {"didBecomeActive", &kSenderA, "didBecomeActive", &kSenderB, false},
      {"didBecomeActive", &kSenderA, "didBecomeActive", nullptr, false},
      {"", nullptr, "anything", nullptr, true},
      {"", &kSenderB, "anything", &kSenderB, true},
      {"", &kSenderB, "anything", &kSenderA, false},
  };
  for (const Case& c : cases) {
    // A fresh center per case, so only this case's single registration can match the post.
    NotificationCenter center;
    int calls = 0;
    Notification received;
    // `received` is overwritten on each call, so after a delivery it holds a copy of the last
    // notification seen.
    center.addObserver(c.observedName, c.observedSender, [&](const Notification& n) {
      ++calls;
      received = n;
    });
    // The userInfo entry lets delivered cases check that the dictionary reaches the block intact.
    center.post(c.postedName, c.postedSender, {{"key", Object("value")}});
    // An empty observed name prints as " -> anything", which still tells the wildcard cases apart.
    SCOPED_TRACE(std::string(c.observedName) + " -> " + c.postedName);
    EXPECT_EQ(calls, c.delivered ? 1 : 0);
    if (c.delivered) {
      EXPECT_EQ(received.name, c.postedName);
      EXPECT_EQ(received.sender, c.postedSender);
      EXPECT_EQ(received.userInfo.at("key"), Object("value"));
    }
  }
}

TEST(NotificationCenterTest, DeliversSynchronouslyOnThePostingThreadInRegistrationOrder) {
  NotificationCenter center;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  for (const char* name : {"first", "second", "third"}) {
    // `name` is captured by value because the loop variable changes; `order` and `threads` are
    // captured by reference.
    center.addObserver("ping", nullptr, [&, name](const Notification&) {
      order.push_back(name);
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::thread::id poster;
  // Posting from a second thread makes the thread-id check meaningful, and join() orders the
  // block's writes before the main thread reads them.
  std::thread([&] {
    poster = std::this_thread::get_id();
    center.post("ping");
    // Delivered before post returned.
    EXPECT_EQ(order.size(), 3u);
  }).join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  for (const auto& id : threads) EXPECT_EQ(id, poster);
}

TEST(NotificationCenterTest, RemovesByTokenAndAllOfOneObserver) {
  NotificationCenter center;
  int owner1 = 0, owner2 = 0;
  std::vector<std::string> calls;
  // Only the token of owner1's first registration is kept; its "b" registration can only go by
  // identity.
  auto t1 = center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("o1-a"); }, &owner1);
  center.addObserver("b", nullptr, [&](const Notification&) { calls.push_back("o1-b"); }, &owner1);
  center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("o2-a"); }, &owner2);
  auto anonymous = center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("anon-a"); });

  EXPECT_TRUE(center.removeObserver(t1));
  // A token already removed is unknown, so the second removal reports false.
  EXPECT_FALSE(center.removeObserver(t1));
  center.post("a");
  EXPECT_EQ(calls, (std::vector<std::string>{"o2-a", "anon-a"}));

  calls.clear();
  // Removes only owner2's registration; owner1's "b" and the anonymous one stay.
  center.removeObserver(&owner2);
  center.removeObserver(static_cast<const void*>(nullptr));  // removes nothing
  center.post("a");
  center.post("b");
  // Calls follow post order: the "a" post runs before the "b" post.
  EXPECT_EQ(calls, (std::vector<std::string>{"anon-a", "o1-b"}));

  calls.clear();
  center.removeObserver(&owner1);
  // The anonymous registration has no identity, so only its token can remove it.
  center.removeObserver(anonymous);
  center.post("a");
  center.post("b");
  EXPECT_TRUE(calls.empty());
}

TEST(NotificationCenterTest, ObserversMayPostAddAndRemoveFromInsideADelivery) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Captured by reference, so by the time the outer block runs it holds the token assigned below.
  NotificationCenter::Token later = 0;
  center.addObserver("outer", nullptr, [&](const Notification&) {
    calls.push_back("outer-1");
    center.post("inner");                                   // re-entrant post
    center.removeObserver(later);                           // not yet called in this delivery
    // Every outer delivery adds one more "added" observer, including the second post's, whose new
    // observer is not called in that same delivery.
    center.addObserver("outer", nullptr, [&](const Notification&) { calls.push_back("added"); });
  });
  center.addObserver("inner", nullptr, [&](const Notification&) { calls.push_back("inner"); });
  // Registered after the outer observer, so it is still waiting its turn when the outer block
  // removes it.
  later = center.addObserver("outer", nullptr, [&](const Notification&) { calls.push_back("removed"); });

  center.post("outer");
  // The observer removed mid-delivery is not called; the one added joins from the next post.
  EXPECT_EQ(calls, (std::vector<std::string>{"outer-1", "inner"}));
  calls.clear();
  // The removed observer is gone; only the observer added during the first post runs, after the
  // re-entrant "inner".
  center.post("outer");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer-1", "inner", "added"}));
}

TEST(NotificationCenterTest, QueueObserverRunsOnItsQueueUnlessRemovedFirst) {
  NotificationCenter center;
  // A serial queue runs one block at a time, which the second half relies on to hold back the
  // delivery.
  auto queue = DispatchQueue::serial("com.test.observer");
  std::vector<std::string> calls;  // touched on the queue only
  bool onQueue = false;
  auto token = center.addObserver("n", nullptr, [&](const Notification& n) {
    // Recorded on the queue and read on the test thread only after drain().
    onQueue = queue->isCurrent();
    calls.push_back(n.object.description());
  }, nullptr, queue);

  // Aggregate order is name, sender, userInfo, object; a string object's description is the string
  // itself.
  Notification first{"n", nullptr, {}, Object("payload")};
  center.post(first);
  // ASSERT stops the test if draining fails, before `calls` is read from this thread.
  ASSERT_TRUE(queue->drain());
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(calls, std::vector<std::string>{"payload"});

  // Posted while the queue is busy, removed before it runs: never delivered.
  Semaphore hold;
  // Occupies the serial queue so the delivery queued by the next post cannot start yet.
  queue->async([hold]() mutable { hold.wait(30); });
  center.post(Notification{"n", nullptr, {}, Object("late")});
  // Removed while its delivery is still queued behind the blocker.
  EXPECT_TRUE(center.removeObserver(token));
  // Releases the blocker; the pending delivery then finds its observer removed.
  hold.signal();
  ASSERT_TRUE(queue->drain());
  EXPECT_EQ(calls, std::vector<std::string>{"payload"});
}

TEST(NotificationCenterTest, ConcurrentPostsAndRemovalsAreSafe) {
  NotificationCenter& center = NotificationCenter::defaultCenter();
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread registers before it posts, so its own post sees at least this observer;
        // other threads' observers can add more calls.
        auto token = center.addObserver("stress", nullptr, [&](const Notification&) { delivered.fetch_add(1); });
        center.post("stress", &kSenderA);
        center.removeObserver(token);
      }
      (void)t;
    });
  }
  for (auto& thread : threads) thread.join();
  // Each post reaches at least its own observer.
  EXPECT_GE(delivered.load(), 800);
}

}  // namespace
}  // namespace platform
