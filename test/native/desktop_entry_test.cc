// The texts that the Linux capture service reads to find an application's category: desktop
// entries (the [Desktop Entry] group, the escapes of string values, the program of Exec, the first
// of Categories) and a process environment (GIO_LAUNCHED_DESKTOP_FILE and its pid).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auricap/linux/desktop_entry_text.h"

namespace desktop_entry {

bool operator==(const Entry& a, const Entry& b) {
  return a.categories == b.categories && a.exec == b.exec && a.tryExec == b.tryExec &&
         a.hidden == b.hidden;
}

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << "{categories: \"" << entry.categories << "\", exec: \"" << entry.exec << "\", tryExec: \""
       << entry.tryExec << "\", hidden: " << entry.hidden << "}";
}

}  // namespace desktop_entry

namespace {

using desktop_entry::Entry;

std::string entry(std::initializer_list<const char*> lines) {
  std::string text = "[Desktop Entry]\n";
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

TEST(DesktopEntry, TheGroupTheKeysAndTheEscapesOfTheirValues) {
  struct Row {
    const char* what;
    std::string text;
    std::optional<Entry> want;
  };
  const Row rows[] = {
      {"the keys read",
       entry({"Type=Application", "Exec=tone --x", "TryExec=tone", "Categories=Game;",
              "Hidden=false"}),
       Entry{"Game;", "tone --x", "tone", false}},
      {"no [Desktop Entry] group", "[Desktop Action new]\nExec=tone\n", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"keys of other groups are not read",
       entry({"Exec=a"}) + "[Desktop Action x]\nExec=b\nCategories=X;\n",
       Entry{"", "a", "", false}},
      {"comments, blank lines, CR line ends and spaces around = are skipped",
       "# comment\r\n\r\n[Desktop Entry]\r\n  Exec = tone  \r\n#Exec=other\r\nCategories "
       "=Audio;\r\n",
       Entry{"Audio;", "tone", "", false}},
      {"the escapes \\s \\n \\t \\r \\\\ are undone, an unknown one keeps its character",
       entry({"Exec=/opt/My\\sApp/run\\t\\n\\r\\\\x\\q"}),
       Entry{"", "/opt/My App/run\t\n\r\\xq", "", false}},
      {"a trailing backslash stays", entry({"TryExec=tone\\"}), Entry{"", "", "tone\\", false}},
      {"Hidden=true hides it; a line without = is ignored", entry({"Hidden=true", "garbage"}),
       Entry{"", "", "", true}},
      {"a later key wins", entry({"Exec=a", "Exec=b"}), Entry{"", "b", "", false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(desktop_entry::parseEntry(row.text), row.want);
  }
}

TEST(DesktopEntry, TheProgramOfExecAndTheFirstCategory) {
  const std::pair<std::string, std::string> programs[] = {
      {"tone --name x", "tone"},
      {"  /usr/bin/tone\t%U", "/usr/bin/tone"},
      {"\"/opt/My Apps/tone\" --x", "/opt/My Apps/tone"},
      {"\"/opt/a\\\"b/tone\"", "/opt/a\"b/tone"},
      {"\"/opt/unterminated", "/opt/unterminated"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [exec, program] : programs) {
    SCOPED_TRACE("Exec=" + exec);
    EXPECT_EQ(desktop_entry::execProgram(exec), program);
  }
  const std::pair<const char*, std::optional<std::string>> categories[] = {
      {"Categories=Game;AudioVideo;", "Game"}, {"Categories=;; AudioVideo ;Audio;", "AudioVideo"},
      {"Categories=Single", "Single"},         {"Categories=;;", std::nullopt},
      {"Type=Application", std::nullopt},
  };
  for (const auto& [line, first] : categories) {
    SCOPED_TRACE(line);
    std::optional<Entry> parsed = desktop_entry::parseEntry(entry({line}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(desktop_entry::firstCategoryOf(*parsed), first);
  }
}

TEST(DesktopEntry, TheDesktopFileALauncherRecordedInAProcessEnvironment) {
  // Variables each followed by its NUL.
  auto variables = [](std::initializer_list<const char*> vars) {
    std::string text;
    for (const char* var : vars) text += std::string(var) + '\0';
    return text;
  };
  const char* file = "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/tone.desktop";
  const std::optional<std::string> tone = "/usr/share/applications/tone.desktop";
  struct Row {
    const char* what;
    std::string environment;
    int32_t pid;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"file and pid of this process", variables({"A=1", file, "GIO_LAUNCHED_DESKTOP_FILE_PID=42"}),
       42, tone},
      {"the pid of another process (inherited by a child)",
       variables({file, "GIO_LAUNCHED_DESKTOP_FILE_PID=41"}), 42, std::nullopt},
      {"no pid", variables({file}), 42, std::nullopt},
      {"a relative path",
       variables({"GIO_LAUNCHED_DESKTOP_FILE=tone.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=42"}),
       42, std::nullopt},
      {"an empty path",
       variables({"GIO_LAUNCHED_DESKTOP_FILE=", "GIO_LAUNCHED_DESKTOP_FILE_PID=42"}), 42,
       std::nullopt},
      {"a pid with more after it", variables({file, "GIO_LAUNCHED_DESKTOP_FILE_PID=420"}), 42,
       std::nullopt},
      {"a name that only begins like it",
       variables({"GIO_LAUNCHED_DESKTOP_FILEX=/x.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=42"}), 42,
       std::nullopt},
      {"the last variable without its NUL",
       std::string(file) + '\0' + "GIO_LAUNCHED_DESKTOP_FILE_PID=42", 42, tone},
      {"an empty environment", "", 42, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(desktop_entry::launchedDesktopFile(row.environment, row.pid), row.want);
  }
}

}  // namespace
