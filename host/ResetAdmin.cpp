/*
 * Gives the administrator a new password from the command line and reports failures that may come
 * before any log is set up. The reset runs first, then the settings are read for the login name
 * and the language of the printed text. An exception on that way ends in ReportStartupFailure and
 * exit code 1. The failure report goes to stderr before the log is tried, so trouble with the log
 * costs nothing.
 */
#include "host/ResetAdmin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Lang.h"
#include "server/Server.h"

namespace qv {

int RunResetAdmin() {
  try {
    TServerConfig& config = Config();
    const std::string password = config.ResetAdminPassword();
    const TSettings settings = config.Get();
    const std::string lang = OwnerLanguage(settings.UiLanguage);
    const std::string file =
        (std::filesystem::path(config.FileName()).parent_path() / "admin-password.txt").string();
    std::printf(
        "%s\n%s\n", Text(lang, "cli.admin_password_written", {{"path", file}}).c_str(),
        Text(lang, "cli.admin_credentials", {{"login", settings.AdminUser}, {"password", password}}).c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    // The system's language, because reading the settings may be what threw.
    ReportStartupFailure(Text(SystemLanguage(), "cli.admin_reset_failed", {{"error", e.what()}}));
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
    // O_APPEND puts the line at the end even while another process writes to the same file.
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
