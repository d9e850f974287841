#pragma once

// Fake system tools on PATH for a desktop test (systemctl, loginctl, ufw,
// pkexec, ...): each logs "<tool> <args>" and answers from
// <tool>-<verb>.out/.rc in its folder, where verb is the first argument that
// is not --user, --force or --permanent, cut at "=". PATH holds only them.

#include <QString>
#include <QStringList>

namespace qv::test {

class TFakeTools {
 public:
  // AFolder: an empty folder of the test's own.
  TFakeTools(const QString& AFolder, const QStringList& ATools);
  ~TFakeTools();
  TFakeTools(const TFakeTools&) = delete;
  TFakeTools& operator=(const TFakeTools&) = delete;

  void Answer(const QString& AKey, const QString& AOutput, int ACode = 0) const;
  QStringList Calls() const;
  void ClearCalls() const;

 private:
  QString FFolder;
  QByteArray FOldPath;
};

}  // namespace qv::test
