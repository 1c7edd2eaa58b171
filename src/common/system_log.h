// One line in the system log, tagged "[PELORA] ".
#pragma once

#include <string>

namespace system_log {

// Writes one whole line, as given, to the platform's log. Any thread.
void writeLine(const std::string& line);

// Writes the tag followed by `text`. Any thread.
inline void log(const std::string& text) { writeLine("[PELORA] " + text); }

}  // namespace system_log
