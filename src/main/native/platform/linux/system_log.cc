// The system log on Linux: standard error.

#include "../../system_log.h"

#include <cstdio>
#include <string>

void system_log::writeLine(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}
