// The texts that the desktop-entry lookup reads: a desktop entry file and a process environment.
// Pure functions of their input, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace desktop_entry {

// The keys that the lookup reads from an entry's [Desktop Entry] group, escapes undone.
struct Entry {
  std::string categories;
  std::string exec;
  std::string tryExec;
  bool hidden = false;
};

// The entry of a desktop file's text; nullopt when it has no [Desktop Entry] group.
std::optional<Entry> parseEntry(const std::string& text);

// A value of type string with the escapes of the desktop entry format undone: \s \n \t \r \\.
std::string unescape(const std::string& value);

// The program of an Exec value: its first word, which may be quoted.
std::string execProgram(const std::string& exec);

// The first non-empty item of the entry's Categories list.
std::optional<std::string> firstCategoryOf(const Entry& entry);

// The desktop file that a launcher started the process `pid` from, as GLib's launchers record it
// in the process environment (NUL-separated variables): GIO_LAUNCHED_DESKTOP_FILE, believed only
// when GIO_LAUNCHED_DESKTOP_FILE_PID names that very process and the path is absolute.
std::optional<std::string> launchedDesktopFile(const std::string& environment, int32_t pid);

}  // namespace desktop_entry
