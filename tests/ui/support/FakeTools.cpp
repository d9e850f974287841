/*
 * Installs one shell script under each tool name and makes its folder the whole PATH, so commands
 * the tested code looks up there reach the script. The two sides meet only in files: Answer leaves
 * output and exit code for the script to read, and the script appends each call to a log that
 * Calls reads back.
 */
#include "FakeTools.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace qv::test {

namespace {

// Sticks to shell builtins, since PATH offers no cat or sed. For example, "systemctl --user enable
// x" looks up systemctl-enable; without an .rc file it exits 0.
const char* kFakeTool = R"(#!/bin/sh
dir='@DIR@'
tool=${0##*/}
echo "$tool $*" >>"$dir/calls.log"
verb=""
for a in "$@"; do
  case "$a" in --user|--force|--permanent) ;; *) verb=$a; break ;; esac
done
key="$tool-${verb%%=*}"
if [ -f "$dir/$key.out" ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$dir/$key.out"
fi
if [ -f "$dir/$key.rc" ]; then read -r rc <"$dir/$key.rc"; exit "$rc"; fi
exit 0
)";

void WriteFile(const QString& APath, const QByteArray& AContent) {
  QFile file(APath);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(AContent);
}

}  // namespace

TFakeTools::TFakeTools(const QString& AFolder, const QStringList& ATools) : FFolder(AFolder) {
  QDir().mkpath(FFolder + "/bin");
  for (const QString& tool : ATools) {
    const QString path = FFolder + "/bin/" + tool;
    WriteFile(path, QByteArray(kFakeTool).replace("@DIR@", FFolder.toUtf8()));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  FOldPath = qgetenv("PATH");
  ::setenv("PATH", (FFolder + "/bin").toUtf8().constData(), 1);
}

TFakeTools::~TFakeTools() {
  ::setenv("PATH", FOldPath.constData(), 1);
}

void TFakeTools::Answer(const QString& AKey, const QString& AOutput, int ACode) const {
  WriteFile(FFolder + "/" + AKey + ".out", AOutput.toUtf8());
  WriteFile(FFolder + "/" + AKey + ".rc", QByteArray::number(ACode) + "\n");
}

QStringList TFakeTools::Calls() const {
  QFile file(FFolder + "/calls.log");
  // No log means no tool has run yet.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TFakeTools::ClearCalls() const {
  QFile::remove(FFolder + "/calls.log");
}

}  // namespace qv::test
