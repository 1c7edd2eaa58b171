// The recordings that a capture has closed, held until the server has ended them: a disconnect
// that the server has confirmed, a creation that it refused, or a kill of the source output that
// carries its tag where its creation goes unanswered for a while. A new recording of a sink input
// waits until the recordings of it held here have ended, so that the recordings of one sink input
// never pile up on the server however quickly captures follow each other. Every function runs on
// the loop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

namespace capture_stream {
class Capture;
}

namespace recording_endings {

// The property that names each recording on the server, "PID.N": the one way to find a recording
// there before the server has answered its creation.
constexpr char kRecordingTag[] = "auricap.recording";

// Ends a recording, whatever its state; no callback of the capture runs for it afterwards. One
// that is ready, or still being made, is held until the server has ended it.
void closeStream(pa_stream* stream, uint32_t sinkInput, const std::string& tag);

// Whether recordings of the sink input are still being ended.
bool holds(uint32_t sinkInput);

// Has `capture` hear (Capture::resume) of each sink input whose last recording held here has
// ended, until it stops waiting.
void wait(capture_stream::Capture* capture);
void stopWaiting(capture_stream::Capture* capture);

}  // namespace recording_endings
