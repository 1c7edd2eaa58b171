// The chunks of one start on their way to JavaScript, with a bound: at most kMaxWaitingSamples
// (2 s at 48 kHz) wait, and beyond that the oldest are dropped and counted. The delivery ends with
// one end item, after the last chunk: the reason where the stream stopped by itself, or none.
//
// Besides the items, the queue counts the wake-ups queued for the JavaScript thread, so that no
// more are queued than there are items to take: a wake-up that finds the queue emptied by drops
// takes nothing.
//
// Not thread-safe by itself: its owner guards it with one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace delivery_queue {

// 2 s of mono audio at 48 kHz.
constexpr size_t kMaxWaitingSamples = 96000;

struct Item {
  enum class Kind { kChunk, kEnd };
  Kind kind;
  std::vector<float> samples;         // kChunk
  std::optional<std::string> reason;  // kEnd: the stop's reason, or none for an end on request
};

// An item taken off the queue. `droppedTotal` is set when chunks were dropped since the item
// taken before: the count dropped so far, all of them older than this item.
struct Taken {
  Item item;
  std::optional<uint64_t> droppedTotal;
};

class Queue {
 public:
  explicit Queue(size_t maxWaitingSamples = kMaxWaitingSamples) : max_(maxWaitingSamples) {}

  // Adds a chunk, after dropping the oldest chunks for as long as the waiting ones and this one
  // would be over the bound; a chunk counts as at least one sample, so that empty ones are bounded
  // too, and the newest chunk is always kept. Ignored once the end is in. Returns whether a
  // wake-up must be queued for it.
  bool pushChunk(std::vector<float> samples);

  // Adds the end, once: later ends and chunks are ignored. Returns whether a wake-up must be
  // queued for it.
  bool pushEnd(std::optional<std::string> reason);

  // A wake-up that was asked for could not be queued.
  void wakeFailed();

  // Runs for one wake-up: the oldest item, or nothing when drops took it.
  std::optional<Taken> take();

  bool ended() const { return ended_; }
  uint64_t dropped() const { return dropped_; }
  size_t waitingSamples() const { return waiting_; }
  size_t size() const { return items_.size(); }
  size_t wakes() const { return wakes_; }

 private:
  static size_t weight(const Item& item);
  bool wakeFor();

  const size_t max_;
  std::deque<Item> items_;
  size_t waiting_ = 0;  // the weights of the waiting chunks
  uint64_t dropped_ = 0;
  bool gap_ = false;  // chunks were dropped since the last take
  bool ended_ = false;
  size_t wakes_ = 0;  // wake-ups queued and not run yet
};

}  // namespace delivery_queue
