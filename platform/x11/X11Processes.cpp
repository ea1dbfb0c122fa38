#include "platform/x11/X11Processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vellora::x11 {
namespace {

// The fields of /proc/<pid>/stat after the name (which may hold anything
// but ends at the last parenthesis), from the state on; nullopt when the
// process is gone or, with `ownOnly`, not the person's.
std::optional<std::string> statOf(pid_t pid, bool ownOnly) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (ownOnly && (fstat(fd, &status) != 0 || status.st_uid != getuid())) {
    close(fd);
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return std::string();
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 > stat.size()) return std::string();
  return std::string(stat.substr(paren + 2));
}

// Field `number` (3 is the state) of what statOf answered; 0 when absent.
unsigned long long field(const std::string& fields, int number) {
  std::size_t at = 0;
  for (int i = 3; i <= number; ++i) {
    while (at < fields.size() && fields[at] == ' ') ++at;
    if (at >= fields.size()) return 0;
    auto end = fields.find(' ', at);
    if (end == std::string::npos) end = fields.size();
    if (i == number) return std::strtoull(fields.substr(at, end - at).c_str(), nullptr, 10);
    at = end;
  }
  return 0;
}

}  // namespace

std::optional<unsigned long long> startTimeOf(pid_t pid, bool ownOnly) {
  auto fields = statOf(pid, ownOnly);
  if (!fields) return ownOnly ? std::nullopt : std::optional<unsigned long long>(0);
  return field(*fields, 22);
}

pid_t parentOf(pid_t pid) {
  auto fields = statOf(pid, false);
  return fields ? static_cast<pid_t>(field(*fields, 4)) : 0;
}

bool processLives(pid_t pid) {
  auto fields = statOf(pid, false);
  return fields && !fields->empty() && (*fields)[0] != 'Z' && (*fields)[0] != 'X';
}

std::map<std::string, std::string> environmentOf(pid_t pid, std::initializer_list<const char*> names) {
  std::map<std::string, std::string> out;
  auto data = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!data) return out;
  std::size_t at = 0;
  while (at < data->size()) {
    auto end = data->find('\0', at);
    if (end == std::string::npos) end = data->size();
    std::string_view item(data->data() + at, end - at);
    for (const char* name : names) {
      std::size_t n = std::strlen(name);
      if (item.size() > n && item.compare(0, n, name) == 0 && item[n] == '=')
        out[name] = std::string(item.substr(n + 1));
    }
    at = end + 1;
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace vellora::x11
