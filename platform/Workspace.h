// Running and installed applications as the desktop knows them. Every call
// asks the system afresh; safe from any thread. Absent values are optional
// rather than errors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellora {

namespace activation {
inline constexpr int regular = 0;
inline constexpr int accessory = 1;
inline constexpr int prohibited = 2;
}  // namespace activation

struct RunningApp {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> executablePath;
  std::optional<std::string> localizedName;
  int activationPolicy = activation::regular;
  bool isActive = false;
  pid_t pid = 0;
  // The application's icon when it has one: an image file's path, or a name
  // for the desktop's icon theme.
  std::optional<std::string> iconPath;
};

// An installed application with the words a person may name it by besides
// its identifier and file name.
struct InstalledApp {
  std::string path;  // its location, as urlForApplication answers it
  // The file name of the program it runs, without the folder.
  std::optional<std::string> programName;
  // The name shown to the person first, then the other forms of it (the
  // untranslated one, then the translations).
  std::vector<std::string> names;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // In a stable order: the first match wins for callers that search it.
  virtual std::vector<RunningApp> runningApplications() = 0;
  virtual std::optional<RunningApp> frontmostApplication() = 0;
  virtual std::optional<RunningApp> runningApplication(pid_t pid) = 0;

  // Installed applications: location by identifier, identifier at a location.
  virtual std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) = 0;
  virtual std::optional<std::string> bundleIdentifierAt(const std::string& path) = 0;
  // The folders searched by file name, in order, and the ending an
  // application's file name carries there.
  virtual std::vector<std::string> applicationFolders() = 0;
  virtual std::string applicationFileEnding() = 0;
  // Top-level entries of a folder; nullopt when it cannot be listed.
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) = 0;
  virtual std::string displayNameAtPath(const std::string& path) = 0;
  // Every installed application, in the order the folders are searched.
  virtual std::vector<InstalledApp> installedApplications() { return {}; }

  // Starts the application at a location without activating it. The
  // completion runs once, on any thread, when the request has been handled.
  virtual void openApplication(const std::string& path, std::function<void()> completion) = 0;
  // Why the latest start of the application at a location ended before it
  // showed a window, in its own words; nullopt when it did not end or said
  // nothing.
  virtual std::optional<std::string> launchFailure(const std::string& /*path*/) { return std::nullopt; }
  virtual void openURL(const std::string& url) = 0;

  virtual pid_t ownPid() = 0;
};

}  // namespace vellora
