// Finds the desktop entry of a running process, as desktop shells do, and reads its categories.
//
// A process has a desktop entry when a launcher started it from one (GLib's launchers leave
// GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID in its environment), or when an
// entry of the XDG data directories names its executable: an entry whose file id is the
// executable's name, else the first entry, in the directories' order of precedence, whose TryExec
// or Exec program is that executable. Files and process records are outside input: each is read
// up to its size and a bound, and a line or value that does not parse finds nothing. Nothing here
// keeps state: every function runs on the thread that asks, the service thread in a listing.

#include "desktop_entry.h"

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

constexpr size_t kMaxFileBytes = 1 << 20;  // a desktop entry or a process environment
constexpr int kMaxDirectoryDepth = 4;

struct Entry {
  std::string categories;
  std::string exec;
  std::string tryExec;
  bool hidden = false;
};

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

// Any thread.
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A value of type string with the escapes of the desktop entry format undone. Any thread.
std::string unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += next;
    }
  }
  return out;
}

// The keys read from the [Desktop Entry] group; nullopt when the file has no such group. Any
// thread.
std::optional<Entry> parseEntry(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  if (!text) return std::nullopt;
  Entry entry;
  bool inGroup = false;
  bool sawGroup = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = trim(text->substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    size_t equals = line.find('=');
    if (!inGroup || equals == std::string::npos) continue;
    std::string key = trim(line.substr(0, equals));
    std::string value = unescape(trim(line.substr(equals + 1)));
    if (key == "Categories") {
      entry.categories = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "TryExec") {
      entry.tryExec = value;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    }
  }
  if (!sawGroup) return std::nullopt;
  return entry;
}

// The first non-empty item of the Categories list. Any thread.
std::optional<std::string> firstCategoryOf(const Entry& entry) {
  size_t start = 0;
  while (start <= entry.categories.size()) {
    size_t end = entry.categories.find(';', start);
    if (end == std::string::npos) end = entry.categories.size();
    std::string category = trim(entry.categories.substr(start, end - start));
    if (!category.empty()) return category;
    start = end + 1;
  }
  return std::nullopt;
}

// The program of an Exec value: its first word, which may be quoted. Any thread.
std::string execProgram(const std::string& exec) {
  std::string program;
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return program;
  if (exec[i] != '"') {
    size_t end = exec.find_first_of(" \t", i);
    return exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }
  for (++i; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    program += exec[i];
  }
  return program;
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
  DIR* stream = opendir(dir.c_str());
  if (!stream) return;
  std::vector<std::string> names;
  while (dirent* item = readdir(stream)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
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

// The desktop file a launcher started the process from, recorded in its environment. Any thread.
std::optional<std::string> launchedDesktopFile(int32_t pid) {
  std::optional<std::string> environ = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return std::nullopt;
  std::optional<std::string> file;
  bool launchedAsThisProcess = false;
  size_t start = 0;
  while (start < environ->size()) {
    size_t end = environ->find('\0', start);
    if (end == std::string::npos) end = environ->size();
    std::string variable = environ->substr(start, end - start);
    start = end + 1;
    static const std::string kFile = "GIO_LAUNCHED_DESKTOP_FILE=";
    static const std::string kPid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    if (variable.compare(0, kFile.size(), kFile) == 0) {
      file = variable.substr(kFile.size());
    } else if (variable.compare(0, kPid.size(), kPid) == 0) {
      launchedAsThisProcess = variable.substr(kPid.size()) == std::to_string(pid);
    }
  }
  if (!launchedAsThisProcess || !file || file->empty() || (*file)[0] != '/') return std::nullopt;
  return file;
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
    std::optional<Entry> entry = parseEntry(path);
    if (entry && !entry->hidden) return entry;
  }
  for (const auto& [id, path] : visible) {
    std::optional<Entry> entry = parseEntry(path);
    if (!entry || entry->hidden) continue;
    if (namesExecutable(entry->tryExec, exe) || namesExecutable(execProgram(entry->exec), exe)) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

// Any thread.
std::optional<std::string> desktop_entry::firstCategory(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  if (std::optional<std::string> launched = launchedDesktopFile(pid)) {
    if (std::optional<Entry> entry = parseEntry(*launched)) return firstCategoryOf(*entry);
  }
  std::optional<std::string> exe = executable(pid);
  if (!exe) return std::nullopt;
  std::optional<Entry> entry = entryOfExecutable(*exe);
  if (!entry) return std::nullopt;
  return firstCategoryOf(*entry);
}
