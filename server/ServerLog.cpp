// The server log: one file per local day, each line written with a single
// append so that lines of different threads (and of the desktop program and
// the service sharing the folder) never interleave.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/Config.h"
#include "server/Server.h"

namespace qv {

namespace fs = std::filesystem;

std::string TFileServer::LogFileName(const std::string& ALogDir, std::time_t AWhen) {
  std::tm tm{};
  localtime_r(&AWhen, &tm);
  char name[40];
  std::snprintf(name, sizeof name, "server-%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return (fs::path(ALogDir) / name).string();
}

void TFileServer::Log(const std::string& AText) {
  // Lines carry client text (logins, tokens, paths); a control character in it
  // would break the one-line-per-event log or forge a line.
  std::string line = AText;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (TLogProc receiver = OnLog()) receiver(line);
  AppendLogLine(line);
}

void TFileServer::LogBlockStart(const std::string& AKey) {
  LogText("log.login_blocked", {{"fails", std::to_string(FGuard.MaxFails())},
                                {"key", AKey},
                                {"seconds", std::to_string(FGuard.BlockSeconds())}});
}

void TFileServer::AppendLogLine(const std::string& AText) {
  try {
    const TSettings s = Config().Get();
    if (!s.LogEnabled) return;
    std::string dir = s.LogDir.empty() ? (fs::path(DataDirectory()) / "logs").string() : s.LogDir;
    std::time_t now = FLogClock ? FLogClock() : std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string line = stamp + AText + "\r\n";
    std::lock_guard lock(FLogLock);
    std::error_code ec;
    fs::create_directories(dir, ec);
    int fd = ::open(LogFileName(dir, now).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
    // A line that cannot be written is lost from the file only; OnLog had it.
  }
}

void TFileServer::HandleConnectionException(const std::string& ATypeName, const std::string& AMessage,
                                            bool ASilent) {
  if (FStopping || ASilent) return;
  LogText("log.connection_failed", {{"type", ATypeName}, {"error", AMessage}});
}

}  // namespace qv
