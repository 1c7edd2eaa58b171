// Finds the desktop entry of a running process, as desktop shells do, and reads its categories.
//
// A process has a desktop entry when a launcher started it from one (GLib's launchers leave
// GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID in its environment), or when an
// entry of the XDG data directories names its executable: an entry whose file id is the
// executable's name, else the first entry, in the directories' order of precedence, whose TryExec
// or Exec program is that executable. Files and process records are outside input: each is read
// up to its size and a bound, and a line or value that does not parse finds nothing. Nothing here
// keeps state: every function runs on the thread that asks, the service thread in a listing.

#include "auricap/linux/desktop_entry.h"

#include "auricap/linux/desktop_entry_text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using desktop_entry::Entry;

constexpr size_t kMaxFileBytes = 1 << 20;  // a desktop entry or a process environment
constexpr int kMaxDirectoryDepth = 4;

// At most kMaxFileBytes of a file. Any thread.
std::optional<std::string> readFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char block[4096];
  size_t got;
  while (text.size() < kMaxFileBytes && (got = std::fread(block, 1, sizeof block, file)) > 0) {
    text.append(block, std::min(got, kMaxFileBytes - text.size()));
  }
  std::fclose(file);
  return text;
}

// The entry of the desktop file at `path`. Any thread.
std::optional<Entry> entryAt(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  return desktop_entry::parseEntry(*text);
}

// Any thread.
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The applications folders of the XDG data directories, most important first. Any thread.
std::vector<std::string> applicationDirectories() {
  std::vector<std::string> dirs;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && dataHome[0] == '/') {
    dirs.push_back(dataHome);
  } else if (home && home[0] == '/') {
    dirs.push_back(std::string(home) + "/.local/share");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share/:/usr/share/";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    start = end + 1;
  }
  for (std::string& dir : dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/applications";
  }
  return dirs;
}

// Adds the desktop files under `dir` as (file id, path), the id being the path below the
// applications folder with '/' turned into '-'. Any thread.
void listEntries(const std::string& dir, const std::string& idPrefix, int depth,
                 std::vector<std::pair<std::string, std::string>>* found) {
  // scandir() keeps the folder's descriptor inside the C library, where ThreadSanitizer does not
  // see it (closedir() would be seen closing a number that the runtime may still hold for one of
  // libuv's descriptors, which libuv closes where it does not see: pidfd.h).
  dirent** items = nullptr;
  int count = scandir(dir.c_str(), &items, nullptr, nullptr);
  if (count < 0) return;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = items[i]->d_name;
    if (name != "." && name != "..") names.push_back(name);
    std::free(items[i]);
  }
  std::free(items);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth < kMaxDirectoryDepth) listEntries(path, idPrefix + name + "-", depth + 1, found);
    } else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
      found->emplace_back(idPrefix + name, path);
    }
  }
}

// The path of the process's executable. Any thread.
std::optional<std::string> executable(int32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char path[4096];
  ssize_t length = readlink(link.c_str(), path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
  std::string exe(path, static_cast<size_t>(length));
  static const std::string kDeleted = " (deleted)";  // the file was replaced while running
  if (exe.size() > kDeleted.size() &&
      exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

// Whether a TryExec or Exec program is the executable, by path or by name. Any thread.
bool namesExecutable(const std::string& program, const std::string& exe) {
  if (program.empty()) return false;
  if (program == exe) return true;
  return baseName(program) == baseName(exe);
}

// The visible entry named after the executable, else the first visible one that runs it. Any
// thread.
std::optional<Entry> entryOfExecutable(const std::string& exe) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& dir : applicationDirectories()) {
    std::vector<std::pair<std::string, std::string>> inDir;
    listEntries(dir, std::string(), 0, &inDir);
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  // An id found again in a less important directory is shadowed by the first one.
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> visible;
  for (auto& file : files) {
    if (seen.insert(file.first).second) visible.push_back(std::move(file));
  }
  std::string byId = baseName(exe) + ".desktop";
  for (const auto& [id, path] : visible) {
    if (id != byId) continue;
    std::optional<Entry> entry = entryAt(path);
    if (entry && !entry->hidden) return entry;
  }
  for (const auto& [id, path] : visible) {
    std::optional<Entry> entry = entryAt(path);
    if (!entry || entry->hidden) continue;
    if (namesExecutable(entry->tryExec, exe) ||
        namesExecutable(desktop_entry::execProgram(entry->exec), exe)) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

// Any thread.
std::optional<std::string> desktop_entry::firstCategory(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::string> environment = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::optional<std::string> launched =
      environment ? desktop_entry::launchedDesktopFile(*environment, pid) : std::nullopt;
  if (launched) {
    if (std::optional<Entry> entry = entryAt(*launched))
      return desktop_entry::firstCategoryOf(*entry);
  }
  std::optional<std::string> exe = executable(pid);
  if (!exe) return std::nullopt;
  std::optional<Entry> entry = entryOfExecutable(*exe);
  if (!entry) return std::nullopt;
  return desktop_entry::firstCategoryOf(*entry);
}
