#pragma once

// What the dialog tests share: a sandbox this process uses from the start,
// and reaching and clicking a dialog's controls by name.

#include <QTest>
#include <QWidget>

#include "UiSandbox.h"
#include "ui/PaintedButton.h"

namespace qv::uitest {

// Made as the test object's first member, so the settings and the share
// store are first used inside it.
class TSandboxInUse : public TUiSandbox {
 public:
  TSandboxInUse() { UseForThisProcess(); }
};

template <class T>
T* Child(QWidget* AForm, const char* AName) {
  T* child = AForm->findChild<T*>(AName);
  if (!child) qFatal("no control %s", AName);
  return child;
}

// A real press and release on a painted button.
inline void Click(QWidget* AForm, const char* AButton) {
  QTest::mouseClick(Child<ui::TPaintedButton>(AForm, AButton), Qt::LeftButton);
}

}  // namespace qv::uitest
