// The Linux backend of auricap (backend.h): the PulseAudio protocol through libpulse, spoken by
// PulseAudio and by PipeWire's PulseAudio server alike.
//
// - The applications: one listing of the sink inputs and one of the clients, on the one connection
//   of the backend. Each process that has a playback stream (a sink input) is one application, in
//   the order of its oldest stream: name application.name, identifier (the `bundleId` that start
//   takes) application.id where the client set one and application.process.binary otherwise,
//   process id application.process.id; a property that the sink input lacks is taken from its
//   client (playback_identity.h). Streams without a process id belong to no application, and an
//   application without a name or an identifier is not listed. Its category is the first of the
//   Categories of its desktop entry (desktop_entry.h).
// - A capture: the same listing finds the first application with the identifier, or the one with
//   the identifier and the process id asked for; its process is captured on the same connection
//   (capture_stream.h).
// - Every listing and every start is answered within kRequestBound: a server that does not answer
//   in time (it is stopped, or hangs) gives libpulse's text for a timeout, "Timeout".
// - Permissions: there is no capture permission on this platform; both queries answer true.
//
// Threads (service_threads.h): the calls of backend.h run on the threads that call them and only
// hand work over: to the loop thread, which alone touches libpulse, and to the service thread,
// which runs every completion, every start's outcome and the stop events. None of them ever waits
// for the server or for a lock that the server's answers hold.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auricap/backend.h"
#include "auricap/linux/capture_stream.h"
#include "auricap/linux/desktop_entry.h"
#include "auricap/linux/playback_query.h"
#include "auricap/linux/server_connection.h"
#include "auricap/linux/service_threads.h"

namespace backend = auricap_backend;

using server_connection::Error;

namespace {

// How long a listing or a start may take before it fails with the library's timeout text.
constexpr auto kRequestBound = std::chrono::seconds(5);

// One process that plays audio, as the server's properties name it.
struct Player {
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  int32_t processID;
};

using PlayersCompletion = std::function<void(const std::vector<Player>* players, const Error*)>;

// A listing in flight: answered once, by the loop thread or when its bound has passed.
class PlayersOutcome : public service_threads::Outcome {
 public:
  explicit PlayersOutcome(PlayersCompletion completion) : completion_(std::move(completion)) {}

  // Has the service thread run the completion, unless the outcome is settled already. Any thread.
  void report(std::optional<std::vector<Player>> players, std::optional<Error> error) {
    if (!settle()) return;
    // Runs on the service thread.
    service_threads::onService([completion = std::move(completion_), players = std::move(players),
                                error = std::move(error)] {
      completion(players ? &*players : nullptr, error ? &*error : nullptr);
    });
  }

  // Runs on the service thread, by the one that settled it.
  void run(const Error& error) {
    PlayersCompletion completion = std::move(completion_);
    completion(nullptr, &error);
  }

 private:
  PlayersCompletion completion_;
};

// One player per process, in the order of its oldest sink input. Runs on the loop thread.
std::vector<Player> playersOf(std::vector<playback_query::Playback> playbacks) {
  std::stable_sort(playbacks.begin(), playbacks.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<Player> players;
  for (const auto& playback : playbacks) {
    int32_t pid = playback.identity.processID;
    if (pid == 0) continue;
    bool listed = std::any_of(players.begin(), players.end(),
                              [pid](const Player& player) { return player.processID == pid; });
    if (listed) continue;
    players.push_back({playback.identity.identifier, playback.identity.name, pid});
  }
  return players;
}

// Asks the server who plays audio; the completion runs once, on the service thread, within
// kRequestBound. Any thread.
void askPlayers(PlayersCompletion completion) {
  auto outcome = std::make_shared<PlayersOutcome>(std::move(completion));
  // Runs on the service thread.
  service_threads::expireAt(service_threads::Clock::now() + kRequestBound, outcome, [outcome] {
    outcome->run(server_connection::libraryError(PA_ERR_TIMEOUT));
  });
  // Runs on the loop thread, as do the callbacks within.
  service_threads::onLoop([outcome] {
    server_connection::whenReady(
        [outcome](pa_context* context) {
          if (outcome->settled()) return;
          playback_query::Query::listAll(
              context, [outcome](const std::vector<playback_query::Playback>* playbacks,
                                 const Error* error) {
                if (error) return outcome->report(std::nullopt, *error);
                outcome->report(playersOf(*playbacks), std::nullopt);
              });
        },
        [outcome](const Error& error) { outcome->report(std::nullopt, error); });
  });
}

// One capture, from its start until stop(). The capture itself lives on the loop thread; the
// handle only posts to it, so that no thread that holds a handle ever waits for the server.
class LinuxCapture : public backend::Capture {
 public:
  explicit LinuxCapture(backend::CaptureEvents events) : events_(std::move(events)) {}
  // Runs on the thread that lets go of the handle last.
  ~LinuxCapture() override { stop(); }

  // A start not reported yet is reported as cancelled now, and the capture is closed on the loop
  // thread. Any thread.
  void stop() override;

  // Captures the first player with the identifier, unless stop() came first. Runs on the service
  // thread.
  void begin(const std::string& bundleId, std::optional<int32_t> pid,
             const std::vector<Player>* players, const Error* error);

 private:
  // Runs on the service thread.
  void fail(backend::Failure::Kind kind, std::string text = std::string()) {
    backend::Failure failure{kind, std::move(text)};
    events_.started(&failure);
  }

  const backend::CaptureEvents events_;
  const std::shared_ptr<capture_stream::Shared> shared_ =
      std::make_shared<capture_stream::Shared>();
  std::shared_ptr<capture_stream::Capture> capture_;  // guarded by shared_->mutex
};

void LinuxCapture::stop() {
  std::shared_ptr<capture_stream::StartOutcome> start;
  std::shared_ptr<capture_stream::Capture> held;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopRequested = true;
    start = std::move(shared_->start);
    held = std::move(capture_);
  }
  shared_->released = true;
  if (start) start->report(backend::Failure{backend::Failure::Kind::kCancelled, std::string()});
  // Runs on the loop thread.
  if (held) service_threads::onLoop([held = std::move(held)] { held->close(); });
}

void LinuxCapture::begin(const std::string& bundleId, std::optional<int32_t> pid,
                         const std::vector<Player>* players, const Error* error) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopRequested) {
      backend::Failure cancelled{backend::Failure::Kind::kCancelled, std::string()};
      return events_.started(&cancelled);
    }
  }
  if (error) return fail(backend::Failure::Kind::kPlatform, error->text);
  auto target = std::find_if(players->begin(), players->end(), [&](const Player& player) {
    return player.identifier && *player.identifier == bundleId &&
           (!pid || player.processID == *pid);
  });
  if (target == players->end()) return fail(backend::Failure::Kind::kNotFound);

  auto start = std::make_shared<capture_stream::StartOutcome>(events_.started);
  capture_stream::Settings settings;
  settings.processIDs = {target->processID};
  settings.chunk = events_.chunk;
  // Runs on the service thread.
  settings.stopped = [stopped = events_.stopped](const Error& reason) { stopped(reason.text); };
  // The capture's last reference goes on the loop thread, where ~Capture frees what it holds of
  // libpulse: the handle's is handed there by stop(), this function's by the task that starts
  // it, and the bound holds it weakly.
  std::shared_ptr<capture_stream::Capture> capture;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopRequested) {
      start->report(backend::Failure{backend::Failure::Kind::kCancelled, std::string()});
      return;
    }
    capture = std::make_shared<capture_stream::Capture>(std::move(settings), shared_);
    shared_->start = start;
    capture_ = capture;
  }
  std::weak_ptr<capture_stream::Capture> bound = capture;
  // Runs on the service thread.
  service_threads::expireAt(service_threads::Clock::now() + kRequestBound, start, [start, bound] {
    backend::Failure timeout =
        capture_stream::failureOf(server_connection::libraryError(PA_ERR_TIMEOUT));
    start->run(&timeout);
    // Runs on the loop thread.
    service_threads::onLoop([bound] {
      if (std::shared_ptr<capture_stream::Capture> held = bound.lock()) held->close();
    });
  });
  // Runs on the loop thread.
  service_threads::onLoop([capture = std::move(capture)] { capture->start(); });
}

}  // namespace

namespace auricap_backend {

// Runs on the JavaScript thread.
void listApps(ListCompletion completion) {
  // Runs on the service thread.
  askPlayers(
      [completion = std::move(completion)](const std::vector<Player>* players, const Error* error) {
        if (error) {
          Failure failure{Failure::Kind::kPlatform, error->text};
          return completion(nullptr, &failure);
        }
        std::vector<App> apps;
        for (const Player& player : *players) {
          if (!player.identifier || !player.name) continue;
          std::optional<std::string> category = desktop_entry::firstCategory(player.processID);
          apps.push_back({*player.name, *player.identifier, player.processID,
                          category ? *category : std::string()});
        }
        completion(&apps, nullptr);
      });
}

// Runs on the JavaScript thread.
std::shared_ptr<Capture> startCapture(const std::string& bundleId, std::optional<int32_t> pid,
                                      CaptureEvents events) {
  auto capture = std::make_shared<LinuxCapture>(std::move(events));
  // Runs on the service thread.
  askPlayers([capture, bundleId, pid](const std::vector<Player>* players, const Error* error) {
    capture->begin(bundleId, pid, players, error);
  });
  return capture;
}

bool hasPermission() { return true; }

bool requestPermission() { return true; }

void extendExports(Napi::Env, Napi::Object) {}

}  // namespace auricap_backend
