// The desktop entry of a running process, the Linux counterpart of an application's bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace desktop_entry {

// The first of the Categories of the desktop entry of the application that runs as `pid`;
// nullopt when no entry is found for it or the entry names no category. Any thread.
std::optional<std::string> firstCategory(int32_t pid);

}  // namespace desktop_entry
