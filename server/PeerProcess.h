// What the kernel tells about the process at the other end of a connection,
// read from /proc and the socket diagnostics: the facts the peer check needs
// beyond the signature of its executable. Pure parsing plus reads of the
// kernel's files; safe on any thread; never throws (absent = cannot tell).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::PeerProcess {

// Why a process started with this environment (environ: NUL-separated,
// as /proc/<pid>/environ gives it) may run code other than its own.
std::optional<std::string> environmentRefusal(std::string_view environ);
// The TracerPid value of a /proc/<pid>/status text.
std::optional<long> tracerOf(std::string_view status);
// The start time (field 22, clock ticks since boot) of a /proc/<pid>/stat
// text; the command name in it may hold spaces and parentheses.
std::optional<unsigned long long> startTimeOf(std::string_view stat);

// A file of /proc/<pid>/, whole, or absent when it cannot be read or is
// longer than limit bytes.
std::optional<std::string> read(pid_t pid, const char* name, std::size_t limit);

// Every process (pid) that has the other end of a connected unix socket
// open; absent when that cannot be told.
std::optional<std::vector<pid_t>> holdersOfPeerEnd(int socket);

}  // namespace vellora::PeerProcess
