// Child processes for tests that drive real executables (vandrel-send, nfcapd, nfdump).
//
// A TChildProcess starts a program with its standard output and standard error captured through
// pipes, lets the test read lines as they come, send signals and wait with a deadline. Every wait
// is bounded: a child still running when its deadline passes is killed (SIGKILL) and reported as
// timed out. The destructor kills and reaps a child that is still running. One thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing {

struct TProcessResult {
  bool TimedOut = false;
  bool Signaled = false;  // ended by a signal (TermSignal), not by exit (ExitCode)
  int ExitCode = -1;
  int TermSignal = 0;
  std::string Out;  // all of standard output
  std::string Err;  // all of standard error
};

class TChildProcess {
 public:
  // Starts Argv[0] (searched in PATH) with the given arguments; Env entries "NAME=value" are
  // added to the environment. Throws std::runtime_error when it cannot be started.
  explicit TChildProcess(const std::vector<std::string>& Argv,
                         const std::vector<std::string>& Env = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }

  // The next complete line of standard output (without its LF), or nullopt when the output
  // ended or the timeout passed first.
  std::optional<std::string> ReadOutLine(std::chrono::milliseconds Timeout);

  void Signal(int Sig);

  // Waits for the end, reading both pipes, up to Timeout; then kills the child when it still
  // runs. The result holds all output, also the lines already handed out by ReadOutLine.
  TProcessResult Wait(std::chrono::milliseconds Timeout);

 private:
  // Reads whatever the pipes hold, waiting at most until Until; false when both have ended.
  bool Pump(std::chrono::steady_clock::time_point Until);

  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
  bool FReaped = false;
  std::string FOutText;
  std::string FErrText;
  std::size_t FOutLineStart = 0;  // first byte of FOutText not yet handed out as a line
  TProcessResult FResult;
};

// Runs a program to its end (bounded by Timeout) and answers what it did.
TProcessResult RunProcess(const std::vector<std::string>& Argv, std::chrono::milliseconds Timeout,
                          const std::vector<std::string>& Env = {});

}  // namespace vandrel::testing
