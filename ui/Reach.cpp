#include "ui/Reach.h"

#include "ui/Language.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

TReachProvider& Provider() {
  static TReachProvider provider;
  return provider;
}

}  // namespace

void SetReachProvider(TReachProvider AProvider) {
  Provider() = std::move(AProvider);
}

TReachReport WindowReachability() {
  const std::string lang = S(CurrentLanguage());
  return Provider() ? Provider()(lang) : CurrentReachability(lang);
}

QString ReachLine(const TReachReport& AReport) {
  if (AReport.State == TReachState::rsUnknown || AReport.Text.empty()) return QString();
  QString line = Q(AReport.Text);
  if (!AReport.Hint.empty()) line += QLatin1Char(' ') + Q(AReport.Hint);
  return line;
}

}  // namespace qv::ui
