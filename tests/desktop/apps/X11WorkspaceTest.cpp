// The X backend's installed applications and launching, on desktop entries
// written to temporary XDG folders. Needs no X server: nothing here asks
// about windows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Workspace.h"
#include "tests/harness/Files.h"

namespace vellora::x11 {
namespace {

namespace fs = std::filesystem;

bool waitForFile(const fs::path& p) {
  // The recorder renames its finished report into place.
  return harness::waitForPath(p, harness::Presence::Present, harness::soon());
}

class X11WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vellora-workspace-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
    home = root / "home";
    system = root / "system";
    other = root / "other";
    for (auto& d : {home / "applications", system / "applications", other / "applications"}) fs::create_directories(d);
    saved("XDG_DATA_HOME");
    saved("XDG_DATA_DIRS");
    saved("LANGUAGE");
    saved("LC_ALL");
    saved("LC_MESSAGES");
    saved("LANG");
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_DATA_DIRS", (system.string() + ":relative/share:" + other.string() + "/").c_str(), 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
  }
  void TearDown() override {
    for (auto& [name, value] : env_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void saved(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string entry(const std::string& name, const std::string& exec, const std::string& more = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + more;
  }
  // A program that writes its arguments, working folder, open descriptors,
  // session and two environment variables to `report`.
  fs::path recorder(const fs::path& report) {
    fs::path script = root / "bin" / "record";
    write(script,
          "#!/bin/sh\n"
          "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
          "  printf 'pwd=%s\\n' \"$(pwd)\"\n"
          "  printf 'fds=%s\\n' \"$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"\n"
          "  printf 'pid=%s\\n' \"$$\"\n"
          "  printf 'file=%s\\n' \"$GIO_LAUNCHED_DESKTOP_FILE\"\n"
          "  printf 'filepid=%s\\n' \"$GIO_LAUNCHED_DESKTOP_FILE_PID\"\n"
          "  printf 'startup=%s\\n' \"${DESKTOP_STARTUP_ID-unset}\"\n"
          "  printf 'qt=%s chromium=%s gnome=%s\\n' \"$QT_LINUX_ACCESSIBILITY_ALWAYS_ON\" \"$ACCESSIBILITY_ENABLED\" "
          "\"$GNOME_ACCESSIBILITY\"\n"
          "} > '" +
              report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" + report.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  fs::path root, home, system, other;
  X11Context context;
  X11Workspace workspace{context};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(X11WorkspaceTest, FoldersFollowTheXdgOrderAndSkipRelativeOnes) {
  EXPECT_EQ(workspace.applicationFolders(),
            (std::vector<std::string>{home / "applications", system / "applications", other / "applications"}));
  EXPECT_EQ(workspace.applicationFileEnding(), ".desktop");
}

TEST_F(X11WorkspaceTest, EntriesAreFoundByIdWithTheFirstFolderWinning) {
  write(home / "applications/org.example.Editor.desktop", entry("Home Editor", "editor"));
  write(system / "applications/org.example.Editor.desktop", entry("System Editor", "editor"));
  write(system / "applications/kde/konsole.desktop", entry("Konsole", "konsole"));
  write(home / "applications/gone.desktop", entry("Gone", "gone", "Hidden=true\n"));
  write(other / "applications/gone.desktop", entry("Gone Below", "gone"));
  write(other / "applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.org\n");
  write(other / "applications/broken.desktop", "this is not a key file\n");
  write(other / "applications/tool.desktop",
        entry("Tool", "tool", "NoDisplay=true\nName[de]=Werkzeug\nName[fr_FR]=Outil\n"));

  EXPECT_EQ(workspace.urlForApplication("org.example.Editor"), home / "applications/org.example.Editor.desktop");
  EXPECT_EQ(workspace.urlForApplication("kde-konsole"), system / "applications/kde/konsole.desktop");
  EXPECT_EQ(workspace.urlForApplication("tool"), other / "applications/tool.desktop");
  for (const char* missing : {"gone", "link", "broken", "konsole", "", "../applications/tool", "org.example.editor"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(workspace.urlForApplication(missing));
  }

  EXPECT_EQ(workspace.bundleIdentifierAt(system / "applications/org.example.Editor.desktop"), "org.example.Editor");
  EXPECT_EQ(workspace.bundleIdentifierAt(system / "applications/kde/konsole.desktop"), "kde-konsole");
  EXPECT_FALSE(workspace.bundleIdentifierAt(home / "applications/gone.desktop"));
  EXPECT_FALSE(workspace.bundleIdentifierAt(other / "applications/link.desktop"));
  EXPECT_FALSE(workspace.bundleIdentifierAt(root / "elsewhere/tool.desktop"));
  EXPECT_FALSE(workspace.bundleIdentifierAt(other / "applications/../applications/tool.desktop"));

  EXPECT_EQ(workspace.displayNameAtPath(other / "applications/tool.desktop"), "Tool");
  setenv("LANG", "de_DE.UTF-8", 1);
  // A changed file is read again; the name follows the language.
  write(other / "applications/tool.desktop", entry("Tool", "tool", "Name[de]=Werkzeug\n"));
  EXPECT_EQ(workspace.displayNameAtPath(other / "applications/tool.desktop"), "Werkzeug");
  EXPECT_EQ(workspace.displayNameAtPath(root / "notes.txt"), "notes.txt");

  auto top = workspace.contentsOfDirectory(system / "applications");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (std::vector<std::string>{"kde", "org.example.Editor.desktop"}));
  EXPECT_FALSE(workspace.contentsOfDirectory(root / "absent"));
}

TEST_F(X11WorkspaceTest, KeptEntriesFollowEveryChangeToTheirFolders) {
  // Folders last changed a while ago, so that what was read from them is
  // kept until they change.
  auto age = [&] {
    for (auto& top : {home, system, other})
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory())
          fs::last_write_time(it->path(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  write(home / "applications/first.desktop", entry("First", "first"));
  age();
  EXPECT_EQ(workspace.urlForApplication("first"), home / "applications/first.desktop");

  write(other / "applications/added.desktop", entry("Added", "added"));
  EXPECT_EQ(workspace.urlForApplication("added"), other / "applications/added.desktop");
  age();
  fs::remove(home / "applications/first.desktop");
  EXPECT_FALSE(workspace.urlForApplication("first"));
  age();
  write(system / "applications/sub/deep.desktop", entry("Deep", "deep"));
  EXPECT_EQ(workspace.urlForApplication("sub-deep"), system / "applications/sub/deep.desktop");
  age();
  write(system / "applications/sub/deeper.desktop", entry("Deeper", "deeper"));
  EXPECT_EQ(workspace.urlForApplication("sub-deeper"), system / "applications/sub/deeper.desktop");
  age();
  fs::path extra = root / "extra";
  write(extra / "applications/extra.desktop", entry("Extra", "extra"));
  age();
  setenv("XDG_DATA_DIRS", (system.string() + ":" + extra.string()).c_str(), 1);
  EXPECT_EQ(workspace.urlForApplication("extra"), extra / "applications/extra.desktop");
  EXPECT_FALSE(workspace.urlForApplication("added"));

  // A second change within the folder clock's tick leaves its time as the
  // first one set it; what was read right after the first is not trusted.
  fs::path folder = other / "applications";
  setenv("XDG_DATA_DIRS", (system.string() + ":" + other.string()).c_str(), 1);
  write(folder / "tick.desktop", entry("Tick", "tick"));
  auto tick = fs::last_write_time(folder);
  EXPECT_EQ(workspace.urlForApplication("tick"), folder / "tick.desktop");
  write(folder / "same-tick.desktop", entry("Same Tick", "same-tick"));
  fs::last_write_time(folder, tick);
  EXPECT_EQ(workspace.urlForApplication("same-tick"), folder / "same-tick.desktop");
}

TEST_F(X11WorkspaceTest, OpeningRunsTheExecDirectlyAndDetached) {
  fs::path report = root / "report";
  fs::path program = recorder(report);
  fs::path work = root / "work";
  fs::create_directories(work);
  fs::path file = system / "applications/recorder.desktop";
  write(file, entry("Recorder", "'" + program.string() + "' %U --name=%c %i \"a b\" ; rm -rf / | `x` $HOME %k",
                    "Icon=recorder-icon\nPath=" + work.string() + "\n"));
  setenv("DESKTOP_STARTUP_ID", "someone-else", 1);
  // The person's own accessibility switch stays as they set it.
  setenv("GNOME_ACCESSIBILITY", "0", 1);
  int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(inheritable, 57), 57);
  bool completed = false;
  workspace.openApplication(file, [&] { completed = true; });
  unsetenv("DESKTOP_STARTUP_ID");
  unsetenv("GNOME_ACCESSIBILITY");
  close(57);
  close(inheritable);
  EXPECT_TRUE(completed);
  ASSERT_TRUE(waitForFile(report));
  std::string r = harness::readFile(report);
  EXPECT_EQ(r.substr(0, r.find("pwd=")),
            "arg=--name=Recorder\narg=--icon\narg=recorder-icon\narg=a b\narg=;\n"
            "arg=rm\narg=-rf\narg=/\narg=|\narg=`x`\narg=$HOME\n");
  EXPECT_NE(r.find("pwd=" + work.string() + "\n"), std::string::npos) << r;
  // A descriptor this process leaves inheritable is not passed on (the
  // others listed are the script's shell's own).
  auto fds = r.substr(r.find("fds="), r.find('\n', r.find("fds=")) - r.find("fds="));
  EXPECT_EQ(fds.find(" 57 "), std::string::npos) << fds;
  EXPECT_NE(r.find("file=" + file.string() + "\n"), std::string::npos);
  auto pidAt = r.find("pid=");
  std::string pid = r.substr(pidAt + 4, r.find('\n', pidAt) - pidAt - 4);
  EXPECT_NE(r.find("filepid=" + pid + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("startup=unset\n"), std::string::npos);
  EXPECT_NE(r.find("qt=1 chromium=1 gnome=0\n"), std::string::npos) << r;
}

TEST_F(X11WorkspaceTest, EntriesThatCannotRunStillCompleteAndRunNothing) {
  fs::path report = root / "report";
  fs::path program = recorder(report);
  static const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing program", entry("Missing", "vellora-no-such-program --x")},
      {"relative path", entry("Relative", "bin/record")},
      {"unclosed quote", entry("Unclosed", "\"" + program.string())},
      {"needs a terminal", entry("Term", program.string(), "Terminal=true\n")},
      {"try-exec missing", entry("Try", program.string(), "TryExec=vellora-no-such-program\n")},
      {"hidden", entry("Hidden", program.string(), "Hidden=true\n")},
      {"not an application", "[Desktop Entry]\nType=Link\nName=L\nExec=" + program.string() + "\n"},
      {"working folder missing", entry("NoDir", program.string(), "Path=" + (root / "absent").string() + "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = system / "applications/case.desktop";
    write(file, c.text);
    bool completed = false;
    workspace.openApplication(file, [&] { completed = true; });
    EXPECT_TRUE(completed);
  }
  bool completed = false;
  workspace.openApplication(root / "elsewhere.desktop", [&] { completed = true; });
  EXPECT_TRUE(completed);
  // Anything started would have written its report long before now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace vellora::x11
