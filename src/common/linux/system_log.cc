// The system log on Linux: standard error, one line per call.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system_log.h"

// The whole line in one write where the descriptor takes it, so that lines written from different
// threads do not interleave.
void system_log::writeLine(const std::string& line) {
  std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}
