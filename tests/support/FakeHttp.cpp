/*
 * Runs a Python HTTP server as a child process and exchanges data with it through files in a
 * sandbox directory. Routes go out in routes.json, and requests are read back from log.jsonl, one
 * JSON object per line. The constructor writes both files before the spawn and then waits for the
 * port on the child's standard output; the destructor kills and reaps the child.
 */
#include "tests/support/FakeHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "core/Types.h"

extern char** environ;

namespace qv::test {

namespace {

// Reads the fake's "PORT <n>" line, waiting at most ATimeoutMs.
int ReadPort(int AFd, int ATimeoutMs) {
  std::string line;
  // Only polls that bring nothing count, so a limit of 10000 allows 100 of them; end of file, as
  // when the child exits early, stops the loop at once.
  for (int waited = 0; waited < ATimeoutMs && line.find('\n') == std::string::npos;) {
    pollfd p{AFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    char buf[64];
    const ssize_t n = read(AFd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // "PORT 8080" gives 8080, read from just after the five-character prefix; any other text gives
  // 0, which the constructor treats as a failed start.
  if (line.rfind("PORT ", 0) != 0) return 0;
  return std::atoi(line.c_str() + 5);
}

}  // namespace

TFakeHttp::TFakeHttp(const nlohmann::json& ARoutes) {
  SetRoutes(ARoutes);
  FDir.Write("log.jsonl", "");
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = std::string(QV_SOURCE_DIR) + "/tests/fakes/fake_http.py";
  const std::string routes = FDir.Path("routes.json").string();
  const std::string log = FDir.Path("log.jsonl").string();
  const char* argv[] = {"python3", script.c_str(), routes.c_str(), log.c_str(), nullptr};
  const int rc = posix_spawnp(&FPid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, a child that died would never show as end of file in
  // ReadPort.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  FPort = ReadPort(out[0], 10000);
  close(out[0]);
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // here.
  if (FPort == 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    throw std::runtime_error("fake HTTP server did not start");
  }
}

TFakeHttp::~TFakeHttp() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

void TFakeHttp::SetRoutes(const nlohmann::json& ARoutes) {
  // Replaced by rename, so the fake never reads a half-written file.
  FDir.Write("routes.tmp", ARoutes.dump());
  std::filesystem::rename(FDir.Path("routes.tmp"), FDir.Path("routes.json"));
}

std::string TFakeHttp::Url(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::vector<nlohmann::json> TFakeHttp::Requests() const {
  std::vector<nlohmann::json> result;
  std::istringstream lines(TSandbox::ReadAll(FDir.Path("log.jsonl")));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) result.push_back(nlohmann::json::parse(line));
  return result;
}

std::vector<std::string> TFakeHttp::Paths() const {
  std::vector<std::string> result;
  for (const auto& request : Requests()) result.push_back(request["path"]);
  return result;
}

void TFakeHttp::ClearLog() {
  FDir.Write("log.jsonl", "");
}

std::string TFakeHttp::Header(const nlohmann::json& ARequest, const std::string& AName) {
  // Each header is a name and value pair and the first match wins; an absent header looks the same
  // as an empty one.
  for (const auto& header : ARequest["headers"])
    if (SameTextAscii(header[0].get<std::string>(), AName)) return header[1];
  return "";
}

int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero here, so the system picks a free one and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qv::test
