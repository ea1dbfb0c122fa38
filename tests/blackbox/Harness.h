// What the black-box tests drive the real helper with, the way a host would:
// a private socket folder, the helper as a child process with its standard
// error captured, and peer connections. Every wait takes a deadline and
// waits on the condition itself (process exit, a byte on a pipe, a file
// appearing), never on a guess. One test thread uses each object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellora::blackbox {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline within(std::chrono::milliseconds limit) { return Clock::now() + limit; }
inline Deadline soon() { return within(std::chrono::seconds(10)); }

// A fresh folder of mode 0700 under /tmp, removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process with its standard input, output and error on pipes,
// started without DISPLAY so the helper never reaches for a desktop.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& arguments);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void writeInput(const std::string& bytes);
  void closeInput();
  // The exit status, or nullopt if it still runs at the deadline. A process
  // killed by a signal reports 128 + the signal.
  std::optional<int> waitExit(Deadline deadline);
  // Everything the process wrote to standard error until now, after
  // reading until `text` appears or the deadline passes.
  std::string errorUntil(const std::string& text, Deadline deadline);
  // Standard output or error to the end, once the process has exited.
  std::string allOutput();
  std::string allError();

 private:
  void drain(int fd, std::string& into, Deadline deadline, const std::string& until);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string outputText_;
  std::string errorText_;
  std::optional<int> status_;
};

// Starts the helper on a socket path.
std::unique_ptr<Process> startHelper(const std::string& socketPath);
std::unique_ptr<Process> runHelper(const std::vector<std::string>& arguments);

// Waits until path exists (or, with exists false, is gone).
bool waitForPath(const std::string& path, bool exists, Deadline deadline);

// One connection to the helper, as this (signed) test program.
class Peer {
 public:
  // Connects once the helper listens; throws std::runtime_error at the
  // deadline.
  explicit Peer(const std::string& socketPath, Deadline deadline = soon());
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& bytes);
  void shutdownWriting();
  void close();
  // The next line without its line feed, or nullopt at end of stream or the
  // deadline.
  std::optional<std::string> readLine(Deadline deadline = soon());
  // Whether bytes are waiting to be read now.
  bool hasData();
  // Reads to the end of the stream; nullopt if it has not ended by the
  // deadline.
  std::optional<std::string> readToEnd(Deadline deadline = soon());

 private:
  int fd_ = -1;
  std::string pending_;
  // One read into pending_ (or the end of the stream); false at the deadline.
  bool receive(Deadline deadline);
  bool ended_ = false;
};

// Copies of the built programs, in folder: without their trailer, signed
// anew, or (vellora-peer) altered after signing but still runnable.
std::string unsignedCopy(const TempFolder& folder, const char* binary);
std::string copySignedAs(const TempFolder& folder, const char* binary, const std::string& identifier,
                         const std::string& key);
std::string peerCopyWithAlteredContents(const TempFolder& folder);
std::string newKey(const TempFolder& folder);

// Paths of the programs under test and the build's signing key.
extern const char* const helperBinary;
extern const char* const peerBinary;
extern const char* const codesignBinary;
extern const char* const signingKey;
extern const char* const peerIdentifier;

}  // namespace vellora::blackbox
