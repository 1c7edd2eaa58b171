// The directory of lumisip's Linux backend: the video publishers of the PipeWire daemon, the nodes
// of media class Video/Source or Stream/Output/Video, as the registry of a connection of its own
// lists them. It also tells each client when its publisher goes and asks the publisher which
// formats it offers. directory.cc implements the directory's operations of backend.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumisip_linux {

// A client's hold on one publisher, by the publisher's object.serial (which the daemon never hands
// out twice): the directory tells it when the publisher goes and what it offers.
class PublisherWatch {
 public:
  explicit PublisherWatch(uint64_t serial) : serial_(serial) {}
  PublisherWatch(const PublisherWatch&) = delete;
  PublisherWatch& operator=(const PublisherWatch&) = delete;

  uint64_t serial() const { return serial_; }

  // Runs on the PipeWire thread: the publisher has left the registry.
  virtual void publisherGone() = 0;
  // Runs on the PipeWire thread: the publisher offers only these formats (by name, in its order),
  // none of which the client takes.
  virtual void offerUnusable(const std::vector<std::string>& offered) = 0;

 protected:
  ~PublisherWatch() = default;

 private:
  uint64_t serial_;
};

// The serial of the publisher that the directory lists under this uuid, as its last listing took
// it in; the directory is started first where it has not been. On a JavaScript thread, without
// the thread loop's lock.
std::optional<uint64_t> publisherSerial(const std::string& uuid);

// With the thread loop's lock held: follows the watch's publisher when the registry holds it now,
// and then asks it which formats it offers (offerUnusable answers, once all are in, if none is
// one the client takes). False, following nothing, when the publisher is not there.
bool follow(PublisherWatch& watch);

// With the thread loop's lock held: the watch is no longer told anything, and its question about
// the offer is dropped. Does nothing for a watch that is not followed.
void unfollow(PublisherWatch& watch);

}  // namespace lumisip_linux
