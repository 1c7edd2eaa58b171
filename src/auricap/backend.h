// What the auricap add-on asks of a capture backend, in auricap's own terms: list the applications
// that play audio, capture one of them, stop. One backend is linked into each build: macos/ (the
// driver over ScreenCaptureKit's seam; the stand-in of that seam in test builds) or linux/.
//
// The add-on checks every argument, numbers the starts and decides what JavaScript sees: which
// start is current, every message and every value. A backend owns its threads, queues, bounds and
// formats. It never calls into the add-on but through the callbacks handed to it, and it never
// runs one of them while a lock of the add-on is held by the same thread (it holds none of the
// add-on's locks), so a callback may take the add-on's lock.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace auricap_backend {

// One application that can be captured, as the backend found it.
struct App {
  std::string name;
  std::string bundleId;  // what start() takes to name it
  int32_t pid = 0;
  std::string category;  // empty where the platform gives none
};

// Why a listing or a start failed. The add-on turns each kind into its message.
struct Failure {
  enum class Kind {
    kPlatform,         // the platform's own error; `text` is its description, maybe empty
    kNotFound,         // no application with the bundle id
    kNoDisplay,        // the platform offered nothing to attach the capture to
    kAddOutputFailed,  // the platform refused the audio output without saying why
    kCancelled,        // Capture::stop() came first
  };
  Kind kind;
  std::string text;
};

// Runs once, on a backend thread: the applications in the platform's order, or the failure.
using ListCompletion = std::function<void(const std::vector<App>* apps, const Failure* failure)>;

// What a capture tells while it runs. Each runs on a backend thread that the backend names, never
// on a JavaScript thread; they may run after Capture::stop(), and the add-on ignores what comes
// from a capture that is no longer current.
struct CaptureEvents {
  // Runs once: null when the capture started, else why it did not.
  std::function<void(const Failure* failure)> started;
  // One chunk of mono float samples at 48 kHz, borrowed for the call. Chunks of one capture come
  // one at a time and in order.
  std::function<void(const float* samples, size_t count)> chunk;
  // The capture stopped by itself: the platform's reason, or nullopt where it gave none.
  std::function<void(const std::optional<std::string>& reason)> stopped;
  // The capture's audio is dropped, for the reason given (an unsupported format): once.
  std::function<void(const std::string& reason)> audioDropped;
};

// One capture, from its start until the last handle goes.
class Capture {
 public:
  virtual ~Capture() = default;
  // Ends the capture: a start still under way reports kCancelled (or, where it got through, is
  // stopped again at once); a running stream is asked to stop. Never waits, idempotent. Any
  // thread.
  virtual void stop() = 0;
};

// Lists the capturable applications. Runs on the JavaScript thread and only hands work over.
void listApps(ListCompletion completion);

// Starts capturing the application with `bundleId`: the first listed, or with `pid` the one whose
// process id it is (kNotFound where the bundle id's applications have none such). Runs on the
// JavaScript thread and only hands work over; `events.started` reports the outcome.
std::shared_ptr<Capture> startCapture(const std::string& bundleId, std::optional<int32_t> pid,
                                      CaptureEvents events);

// The capture permission: held or not, without prompting; and the prompting request. Run on the
// JavaScript thread; the request for as long as the platform's prompt takes.
bool hasPermission();
bool requestPermission();

// Adds the backend's own exports to the module's; only the stand-in has any.
void extendExports(Napi::Env env, Napi::Object exports);

}  // namespace auricap_backend
