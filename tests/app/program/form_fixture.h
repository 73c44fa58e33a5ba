// What the main window's tests share: a disk control tool that answers from a
// script, the modal boxes and dialogs answered as they come, and disks set up as
// if mounted.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DiskControl.h"
#include "DriveLists.h"
#include "ProgramStart.h"
#include "TMarrowgate.h"

namespace brimlet::test {

// Records each command; unmount replies come per letter ("OK 0" when none is
// scripted), and a hook may run inside an unmount, as the user's clicks do while
// the real tool runs.
class FakeTool : public DiskControl {
 public:
  std::vector<std::string> calls;
  std::map<char, std::deque<std::string>> unmountReplies;
  std::string mountReply = "OK 0";
  std::function<void(char)> duringUnmount;

  std::string Mount(int device, const std::string& imagePath, int sizeMb, char letter,
                    const std::string& password) override {
    calls.push_back("Mount " + std::to_string(device) + " " + imagePath + " " +
                    std::to_string(sizeMb) + " " + letter + " " + password);
    return mountReply;
  }
  std::string Unmount(char letter) override {
    calls.push_back(std::string("Unmount ") + letter);
    if (duringUnmount) duringUnmount(letter);
    auto& replies = unmountReplies[letter];
    if (replies.empty()) return "OK 0";
    std::string reply = replies.front();
    replies.pop_front();
    return reply;
  }
  std::string Status(char letter) override {
    calls.push_back(std::string("Status ") + letter);
    return "OK 0";
  }
  // The mount commands among the calls.
  std::vector<std::string> Mounts() const {
    std::vector<std::string> mounts;
    for (const std::string& call : calls)
      if (call.rfind("Mount ", 0) == 0) mounts.push_back(call);
    return mounts;
  }
};

// One modal window that came up, as the answerer saw it.
struct SeenModal {
  QString kind;  // "box" or the class name of a dialog
  QString title;
  QString text;  // a box's text
  int icon = 0;  // a box's QMessageBox::Icon
};

// Answers each modal window as it comes up: a message box with OK, a dialog with
// the next scripted action (Cancel when none is left).
class ModalAnswerer : public QObject {
 public:
  using Action = std::function<void(QDialog*)>;
  std::vector<SeenModal> seen;
  std::deque<Action> dialogActions;

  ModalAnswerer() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
  }

  int Boxes() const {
    int n = 0;
    for (const SeenModal& m : seen) n += m.kind == "box";
    return n;
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == last_) return;
    last_ = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen.push_back({"box", box->windowTitle(), box->text(), box->icon()});
      QTimer::singleShot(0, box, [box] { box->accept(); });
      return;
    }
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog == nullptr) return;
    seen.push_back({modal->metaObject()->className(), modal->windowTitle(), {}, 0});
    Action action =
        dialogActions.empty() ? Action([](QDialog* d) { d->reject(); }) : dialogActions.front();
    if (!dialogActions.empty()) dialogActions.pop_front();
    QPointer<QDialog> guarded = dialog;
    QTimer::singleShot(0, dialog, [guarded, action, this] {
      if (guarded == nullptr) return;
      last_ = nullptr;  // the same dialog may come again
      action(guarded);
    });
  }

  QTimer timer_;
  QPointer<QWidget> last_;
};

// The forms on a private system root (or on the one HALVERN_ROOT names), with
// the fake tool in place.
class Forms {
 public:
  enum Root { PrivateRoot, GivenRoot };
  explicit Forms(Root root = PrivateRoot) {
    if (root == PrivateRoot) qputenv("HALVERN_ROOT", root_.path().toUtf8());
    CreateForms();
    Marrowgate->Tool = &tool;
  }
  ~Forms() { FreeForms(); }

  // A disk as the mount flow leaves it: its slot, its page, its letter out of
  // both lists.
  void AddDisk(int slot, char letter) {
    TMarrowgate* w = Marrowgate;
    w->DiskSlots[slot] = DiskSlot{letter, SlotInUse};
    ++w->MountedCount;
    const QString root = QString(QChar(letter)) + ":\\";
    for (QComboBox* list : {w->ComboBox1, w->UnusedDrv}) {
      const int at = list->findText(root);
      if (at >= 0) list->removeItem(at);
    }
    auto* page = new QWidget;
    page->setObjectName(QString("disk") + letter);
    w->PageControl->addTab(page, root);
  }

  QStringList PageCaptions() const {
    QStringList captions;
    for (int i = 0; i < Marrowgate->PageControl->count(); ++i)
      captions << Marrowgate->PageControl->tabText(i);
    return captions;
  }

  FakeTool tool;

 private:
  QTemporaryDir root_;
};

}  // namespace brimlet::test
