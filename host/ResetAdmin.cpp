#include "host/ResetAdmin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>

#include "core/Config.h"
#include "server/Server.h"

namespace qv {

int RunResetAdmin() {
  try {
    TServerConfig& config = Config();
    const std::string password = config.ResetAdminPassword();
    const TSettings settings = config.Get();
    std::printf("Новый пароль администратора записан в %s\n",
                (std::filesystem::path(config.FileName()).parent_path() / "admin-password.txt").c_str());
    std::printf("Логин: %s\nПароль: %s\n", settings.AdminUser.c_str(), password.c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    ReportStartupFailure(std::string("Не удалось сменить пароль администратора: ") + e.what());
    return 1;
  }
}

void ReportStartupFailure(const std::string& AMessage) {
  std::fprintf(stderr, "%s\n", AMessage.c_str());
  std::fflush(stderr);
  try {
    const std::string folder = (std::filesystem::path(DataDirectory()) / "logs").string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string line = stamp + AMessage + "\r\n";
    const int fd = ::open(TFileServer::LogFileName(folder, now).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
    // stderr has it.
  }
}

}  // namespace qv
