// The bounded queue of one start's chunks; see delivery_queue.h.

#include "auricap/delivery_queue.h"

#include <algorithm>
#include <utility>

namespace delivery_queue {

size_t Queue::weight(const Item& item) {
  return item.kind == Item::Kind::kChunk ? std::max<size_t>(item.samples.size(), 1) : 0;
}

// With 100 chunks of 960 samples waiting and 100 wake-ups queued, one more chunk drops the oldest,
// so the count stays 100 and the wake-up meant for the dropped chunk serves the new one.
bool Queue::wakeFor() {
  if (wakes_ >= items_.size()) return false;
  ++wakes_;
  return true;
}

bool Queue::pushChunk(std::vector<float> samples) {
  if (ended_) return false;
  Item item{Item::Kind::kChunk, std::move(samples), std::nullopt};
  size_t added = weight(item);
  // Only chunks wait before the end, so the front is always a chunk here.
  while (!items_.empty() && waiting_ + added > max_) {
    // Must precede the pop, which destroys the item being weighed.
    waiting_ -= weight(items_.front());
    items_.pop_front();
    ++dropped_;
    gap_ = true;
  }
  waiting_ += added;
  items_.push_back(std::move(item));
  return wakeFor();
}

bool Queue::pushEnd(std::optional<std::string> reason) {
  if (ended_) return false;
  ended_ = true;
  // Weighs nothing, so it never pushes out a waiting chunk.
  items_.push_back(Item{Item::Kind::kEnd, {}, std::move(reason)});
  return wakeFor();
}

void Queue::wakeFailed() {
  // The item stays queued; the lower count lets a later push ask again.
  if (wakes_) --wakes_;
}

std::optional<Taken> Queue::take() {
  // Counted down even when nothing is left, since this wake-up is spent either way.
  if (wakes_) --wakes_;
  if (items_.empty()) return std::nullopt;
  Taken taken{std::move(items_.front()), std::nullopt};
  items_.pop_front();
  waiting_ -= weight(taken.item);
  if (gap_) {
    taken.droppedTotal = dropped_;
    gap_ = false;
  }
  return taken;
}

}  // namespace delivery_queue
