// The texts of desktop entries and process environments; see desktop_entry_text.h. Nothing here
// keeps state, and every function runs on the thread that calls it.

#include "auricap/linux/desktop_entry_text.h"

#include <string>

namespace {

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

namespace desktop_entry {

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

std::optional<Entry> parseEntry(const std::string& content) {
  Entry entry;
  bool inGroup = false;
  bool sawGroup = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = trim(content.substr(start, end - start));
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

std::optional<std::string> launchedDesktopFile(const std::string& environment, int32_t pid) {
  std::optional<std::string> file;
  bool launchedAsThisProcess = false;
  size_t start = 0;
  while (start < environment.size()) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    std::string variable = environment.substr(start, end - start);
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

}  // namespace desktop_entry
