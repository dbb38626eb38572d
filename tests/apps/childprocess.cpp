/*
 * Spawns a program with both output streams redirected into pipes and collects what it writes in
 * two growing strings. Pump does all the reading: ReadOutLine calls it until a line is complete,
 * Wait calls it between checks for the child's end and again afterwards to drain the pipes. A
 * descriptor of -1 marks a stream that has ended, and FReaped marks a pid that must no longer be
 * signalled or waited for.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vandrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

void ClosePipe(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& Argv,
                             const std::vector<std::string>& Env) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of the started program; the copies dup2 makes on
  // descriptors 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The child starts with default signal dispositions and an empty mask, whatever the test's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const auto& e : Env) envText.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, because growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawnp(&FPid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  FOut = outPipe[0];
  FErr = errPipe[0];
  // posix_spawnp returns its error number instead of setting errno. The destructor does not run
  // when a constructor throws, so the read ends are closed here.
  if (rc != 0) {
    ClosePipe(FOut);
    ClosePipe(FErr);
    throw std::runtime_error("cannot start " + Argv[0] + ": " + std::strerror(rc));
  }
}

TChildProcess::~TChildProcess() {
  if (!FReaped) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  ClosePipe(FOut);
  ClosePipe(FErr);
}

// A true result does not promise new data: a timeout or an interrupted poll gives it too, so
// callers check their own deadline.
bool TChildProcess::Pump(Clock::time_point Until) {
  pollfd fds[2];
  nfds_t count = 0;
  int* owners[2];
  if (FOut >= 0) {
    fds[count] = {FOut, POLLIN, 0};
    owners[count++] = &FOut;
  }
  if (FErr >= 0) {
    fds[count] = {FErr, POLLIN, 0};
    owners[count++] = &FErr;
  }
  if (count == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now());
  const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  const int ready = ::poll(fds, count, timeout);
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    // A hang-up also sets revents, so read runs, returns 0 at end of file, and the descriptor is
    // closed.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (owners[i] == &FOut ? FOutText : FErrText).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ClosePipe(*owners[i]);
    }
  }
  return true;
}

std::optional<std::string> TChildProcess::ReadOutLine(std::chrono::milliseconds Timeout) {
  const auto until = Clock::now() + Timeout;
  for (;;) {
    // With "ab\ncd" buffered and FOutLineStart 0, the LF is at 2: "ab" is returned and the start
    // moves to 3. "cd" stays buffered until its LF arrives.
    const auto end = FOutText.find('\n', FOutLineStart);
    if (end != std::string::npos) {
      std::string line = FOutText.substr(FOutLineStart, end - FOutLineStart);
      FOutLineStart = end + 1;
      return line;
    }
    if (FOut < 0 || Clock::now() >= until) return std::nullopt;
    Pump(until);
  }
}

void TChildProcess::Signal(int Sig) {
  if (!FReaped) ::kill(FPid, Sig);
}

TProcessResult TChildProcess::Wait(std::chrono::milliseconds Timeout) {
  const auto until = Clock::now() + Timeout;
  while (!FReaped) {
    int status = 0;
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid) {
      // Once reaped, the pid may be reused by an unrelated process, so Signal and the destructor
      // check this flag first.
      FReaped = true;
      if (WIFSIGNALED(status)) {
        FResult.Signaled = true;
        FResult.TermSignal = WTERMSIG(status);
      } else {
        FResult.ExitCode = WEXITSTATUS(status);
      }
      break;
    }
    if (Clock::now() >= until) {
      FResult.TimedOut = true;
      ::kill(FPid, SIGKILL);
      // Goes round again so that waitpid collects the killed child and its status is recorded.
      continue;
    }
    // Pump also paces this loop: it returns as soon as output arrives or after a short while.
    if (!Pump(std::min(until, Clock::now() + std::chrono::milliseconds(10)))) {
      ::poll(nullptr, 0, 5);
    }
  }
  // Grandchildren could hold the pipes open; reading stops at a bounded deadline all the same.
  const auto drainUntil = Clock::now() + std::chrono::seconds(2);
  // Output written just before the exit can still sit in the pipes; the loop ends early when Pump
  // reports both streams closed.
  while (Clock::now() < drainUntil && Pump(drainUntil)) {
  }
  FResult.Out = FOutText;
  FResult.Err = FErrText;
  return FResult;
}

TProcessResult RunProcess(const std::vector<std::string>& Argv, std::chrono::milliseconds Timeout,
                          const std::vector<std::string>& Env) {
  TChildProcess child(Argv, Env);
  return child.Wait(Timeout);
}

}  // namespace vandrel::testing
