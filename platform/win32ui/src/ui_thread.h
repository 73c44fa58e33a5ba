#pragma once
// Whether the calling thread is the one of the process's QApplication, the only
// thread on which the window services of this library run.
#include <QApplication>
#include <QThread>

namespace halvern::win32ui {

inline bool OnUiThread() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace halvern::win32ui
