// Commands run without a window: no shell, stdin from /dev/null, standard
// output and error captured in a memory file (a pipe would stall or kill a
// child that outlives the wait), bounded wait.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/ServiceCtl.h"

extern char** environ;

namespace qv {

namespace {

// Children that outlived their wait or were never waited for; reaped at the
// next run so none stays a zombie for long.
std::mutex GLeftLock;
std::vector<pid_t> GLeft;

void ReapLeft() {
  std::lock_guard lock(GLeftLock);
  std::erase_if(GLeft, [](pid_t APid) { return ::waitpid(APid, nullptr, WNOHANG) != 0; });
}

void Leave(pid_t APid) {
  std::lock_guard lock(GLeftLock);
  GLeft.push_back(APid);
}

// The child gets default signal handling and an empty mask: the service
// host blocks its stop signals in every thread, which a child would inherit.
bool Spawn(const std::vector<std::string>& AArgs, int AOutFd, pid_t& APid) {
  if (AArgs.empty()) return false;
  std::vector<char*> argv;
  for (const std::string& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (AOutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, AOutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, AOutFd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawnp(&APid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

std::string ReadAll(int AFd) {
  constexpr std::size_t kLimit = 256 * 1024;
  std::string text;
  char buf[4096];
  off_t offset = 0;
  while (text.size() < kLimit) {
    const ssize_t n = ::pread(AFd, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

THiddenRun RunHiddenCaptured(const std::vector<std::string>& AArgs, int ATimeoutMs) {
  ReapLeft();
  THiddenRun run;
  const int out = ::memfd_create("quenvale-run", MFD_CLOEXEC);
  pid_t pid = 0;
  if (!Spawn(AArgs, out, pid)) {
    if (out >= 0) ::close(out);
    return run;
  }
  run.Started = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.Finished = true;
      run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      Leave(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out >= 0) {
    run.Output = ReadAll(out);
    ::close(out);
  }
  return run;
}

bool RunHidden(const std::vector<std::string>& AArgs) {
  return RunHiddenCaptured(AArgs).Started;
}

bool RunElevated(const std::string& AExePath, const std::string& AParams) {
  ReapLeft();
  std::vector<std::string> args{"pkexec", AExePath};
  std::size_t pos = 0;
  while (pos < AParams.size()) {
    const std::size_t start = AParams.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(AParams.find(' ', start), AParams.size());
    args.push_back(AParams.substr(start, end - start));
    pos = end;
  }
  // Nobody waits for the privileged run: it does its work and exits.
  pid_t pid = 0;
  if (!Spawn(args, -1, pid)) return false;
  Leave(pid);
  return true;
}

}  // namespace qv
