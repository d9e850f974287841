#include "host/CommandLine.h"

#include "core/Types.h"

namespace qv {

TArgs ArgsOf(int argc, char** argv) {
  TArgs args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool HasSwitch(const TArgs& AArgs, const std::string& ASwitch) {
  for (const std::string& arg : AArgs)
    if (SameTextAscii(arg, ASwitch)) return true;
  return false;
}

int FirstSwitchPresent(const TArgs& AArgs, const std::vector<std::string>& ASwitches) {
  for (std::size_t i = 0; i < ASwitches.size(); ++i)
    if (HasSwitch(AArgs, ASwitches[i])) return static_cast<int>(i);
  return -1;
}

std::string AddPathOf(const TArgs& AArgs) {
  // The last argument cannot introduce a path, so it is not looked at.
  for (std::size_t i = 0; i + 1 < AArgs.size(); ++i)
    if (SameTextAscii(AArgs[i], "/add") || SameTextAscii(AArgs[i], "-add")) return AArgs[i + 1];
  return "";
}

TDesktopStart DesktopStartOf(const TArgs& AArgs) {
  TDesktopStart start;
  start.Tray = HasSwitch(AArgs, "/tray");
  start.AddPath = AddPathOf(AArgs);
  start.StartHidden = start.Tray || !start.AddPath.empty();
  return start;
}

std::string UsageText() {
  return "Использование: quenvale [ключ]\n"
         "\n"
         "Без ключей запускается окно программы в области уведомлений.\n"
         "\n"
         "  /service            работать как служба (сервер без окна, до SIGTERM)\n"
         "  /installsvc         установить службу пользователя systemd и запустить её\n"
         "  /removesvc          остановить и удалить службу\n"
         "  /firewall [порт]    открыть порт сервера в брандмауэре (ufw или firewalld)\n"
         "  /extractweb         распаковать веб-клиент в папку web рядом с программой\n"
         "  /resetadmin         новый пароль администратора (admin-password.txt)\n"
         "  /tray               запустить окно скрытым в области уведомлений\n"
         "  /add <путь>         опубликовать файл или папку (или передать путь\n"
         "                      уже запущенной программе)\n"
         "  --help, -h          показать эту справку\n"
         "\n"
         "Ключи можно писать в любом регистре и в любом месте командной строки;\n"
         "из нескольких ключей режима действует первый в этом списке.\n";
}

}  // namespace qv

namespace qv {

namespace {
std::string GStartupNotice;
}

void SetStartupNotice(const std::string& ANotice) {
  GStartupNotice = ANotice;
}
std::string StartupNotice() {
  return GStartupNotice;
}

}  // namespace qv
