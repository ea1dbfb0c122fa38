// What /proc tells about the person's processes: how long one has lived,
// its environment and executable. Free functions on any thread; a process
// that is gone or not readable gives no answer rather than an error.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace vellora::x11 {

// The process's start time in clock ticks since boot, which together with
// the pid names one process for good; 0 when it is gone. With `ownOnly`,
// nullopt when the process is not the person's (its /proc files belong to
// its owner). One open, one read.
std::optional<unsigned long long> startTimeOf(pid_t pid, bool ownOnly);

// The named variables of a process's environment that are set.
std::map<std::string, std::string> environmentOf(pid_t pid, std::initializer_list<const char*> names);

// The parent of a process; 0 when it is gone.
pid_t parentOf(pid_t pid);
// Whether a process still runs: an ended one that nobody reaped yet does not.
bool processLives(pid_t pid);

std::optional<std::string> readFile(const std::string& path);
std::optional<std::string> readLink(const std::string& path);
std::optional<std::string> realPath(const std::string& path);

}  // namespace vellora::x11
