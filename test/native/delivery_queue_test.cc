// The bounded queue of a start's chunks: the drops beyond the bound, the count of them that the
// next item taken carries, the one end after the last chunk, and the wake-ups. The bound is 10
// samples in the tables, so that they stay readable.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auricap/delivery_queue.h"

namespace {

using delivery_queue::Item;
using delivery_queue::Queue;

constexpr size_t kBound = 10;

// One call on the queue: a chunk of `samples` samples whose first is `tag`, an end, or a take.
struct Call {
  enum Kind { kChunk, kEnd, kTake } kind;
  size_t samples = 0;
  float tag = 0;
  std::optional<std::string> reason;
};

Call chunk(size_t samples, float tag) { return {Call::kChunk, samples, tag, std::nullopt}; }
Call endWith(std::optional<std::string> reason = std::nullopt) {
  return {Call::kEnd, 0, 0, std::move(reason)};
}
Call take() { return {Call::kTake, 0, 0, std::nullopt}; }

// What the takes gave, one word each: "t<tag>/<samples>" for a chunk, "end" or "end:<reason>",
// "-" for nothing; a take after drops starts with "[dropped N]".
std::string run(const std::vector<Call>& calls, Queue& queue) {
  std::string seen;
  for (const Call& call : calls) {
    if (call.kind == Call::kChunk) {
      std::vector<float> samples(call.samples, 0.0f);
      if (!samples.empty()) samples[0] = call.tag;
      queue.pushChunk(std::move(samples));
      continue;
    }
    if (call.kind == Call::kEnd) {
      queue.pushEnd(call.reason);
      continue;
    }
    std::optional<delivery_queue::Taken> taken = queue.take();
    if (!seen.empty()) seen += ' ';
    if (!taken) {
      seen += '-';
      continue;
    }
    if (taken->droppedTotal) seen += "[dropped " + std::to_string(*taken->droppedTotal) + "]";
    const Item& item = taken->item;
    if (item.kind == Item::Kind::kEnd) {
      seen += item.reason ? "end:" + *item.reason : "end";
    } else {
      std::string tag = item.samples.empty() ? "e" : std::to_string(int(item.samples[0]));
      seen += "t" + tag + "/" + std::to_string(item.samples.size());
    }
  }
  return seen;
}

struct Case {
  const char* what;
  std::vector<Call> calls;
  const char* seen;
  uint64_t dropped;
};

TEST(DeliveryQueue, DropsTheOldestBeyondTheBoundAndSaysSoBeforeTheNext) {
  const Case cases[] = {
      {"within the bound nothing is dropped",
       {chunk(4, 1), chunk(6, 2), take(), take(), take()},
       "t1/4 t2/6 -",
       0},
      {"one sample over drops the oldest",
       {chunk(4, 1), chunk(6, 2), chunk(1, 3), take(), take(), take()},
       "[dropped 1]t2/6 t3/1 -",
       1},
      {"a large chunk drops as many as it takes",
       {chunk(3, 1), chunk(3, 2), chunk(3, 3), chunk(8, 4), take(), take()},
       "[dropped 3]t4/8 -",
       3},
      {"a chunk over the bound by itself is kept alone",
       {chunk(2, 1), chunk(25, 2), chunk(1, 3), take(), take(), take()},
       "[dropped 2]t3/1 - -",
       2},
      {"the count is the total so far, given once per gap",
       {chunk(6, 1), chunk(6, 2), take(), chunk(2, 3), chunk(6, 4), chunk(3, 5), take(), take(),
        take()},
       "[dropped 1]t2/6 [dropped 2]t4/6 t5/3 -",
       2},
      {"taken chunks no longer count towards the bound",
       {chunk(8, 1), take(), chunk(8, 2), take()},
       "t1/8 t2/8",
       0},
      {"empty chunks count as one sample each",
       {chunk(0, 0), chunk(0, 0), chunk(9, 3), take(), take()},
       "[dropped 1]te/0 t3/9",
       1},
      {"the end comes after the last chunk, once; what follows it is ignored",
       {chunk(2, 1), endWith(std::string("No such process")), endWith(), chunk(2, 2), take(),
        take(), take()},
       "t1/2 end:No such process -",
       0},
      {"an end on request has no reason, and is never dropped",
       {chunk(9, 1), endWith(), chunk(9, 2), take(), take()},
       "t1/9 end",
       0},
  };
  for (const Case& c : cases) {
    Queue queue(kBound);
    EXPECT_EQ(run(c.calls, queue), c.seen) << c.what;
    EXPECT_EQ(queue.dropped(), c.dropped) << c.what;
    EXPECT_EQ(queue.size(), 0u) << c.what;
    EXPECT_EQ(queue.waitingSamples(), 0u) << c.what;
  }
}

TEST(DeliveryQueue, AsksForNoMoreWakeUpsThanItemsWait) {
  Queue queue(kBound);
  // Each of the first chunks needs a wake-up of its own.
  EXPECT_TRUE(queue.pushChunk(std::vector<float>(5)));
  EXPECT_TRUE(queue.pushChunk(std::vector<float>(5)));
  EXPECT_EQ(queue.wakes(), 2u);
  // A chunk that drops one takes that one's wake-up: two wait, two wake-ups are queued.
  EXPECT_FALSE(queue.pushChunk(std::vector<float>(5)));
  EXPECT_FALSE(queue.pushChunk(std::vector<float>(5)));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.wakes(), 2u);
  EXPECT_EQ(queue.dropped(), 2u);
  // The end needs one more, and every item is taken by one.
  EXPECT_TRUE(queue.pushEnd(std::nullopt));
  EXPECT_FALSE(queue.pushEnd(std::nullopt));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.take().has_value()) << i;
  EXPECT_EQ(queue.wakes(), 0u);
  EXPECT_FALSE(queue.take().has_value());
  EXPECT_TRUE(queue.ended());
}

TEST(DeliveryQueue, AWakeUpThatCouldNotBeQueuedIsAskedForAgain) {
  Queue queue(kBound);
  EXPECT_TRUE(queue.pushChunk(std::vector<float>(1)));
  queue.wakeFailed();
  EXPECT_TRUE(queue.pushChunk(std::vector<float>(1)));
  EXPECT_TRUE(queue.pushChunk(std::vector<float>(1)));
  EXPECT_EQ(queue.wakes(), 2u);
}

TEST(DeliveryQueue, TheDefaultBoundIsTwoSecondsAt48kHz) {
  Queue queue;
  for (int i = 0; i < 200; ++i) queue.pushChunk(std::vector<float>(480));
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_EQ(queue.waitingSamples(), 96000u);
  queue.pushChunk(std::vector<float>(480));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.size(), 200u);
}

}  // namespace
