// Opening an image by its path (a command-line argument, or a later start's
// WM_OPEN_IMAGE): the Mount page gets the path, the password dialog asks for the
// password, and the mount runs as the action button would run it.
#include <QMessageBox>

#include "OKBottomDlg.h"
#include "TMarrowgate.h"

namespace brimlet {

namespace {

// Room for an atom's name: at most 255 characters and the terminator. A later
// start hands over names of that length; cut by one, the name would open
// another file than the one the user chose.
constexpr int AtomNameBufferSize = 256;

}  // namespace

void TMarrowgate::ConnectOpenImage() {
  // Enter (character 13) in either password field runs the action button; the
  // key goes on to the field unchanged.
  connect(Passwd2, &QLineEdit::returnPressed, this, [this] {
    char key = 13;
    Passwd2KeyPress(Passwd2, key);
  });
  connect(CnfPasswd, &QLineEdit::returnPressed, this, [this] {
    char key = 13;
    CnfPasswdKeyPress(CnfPasswd, key);
  });
}

void TMarrowgate::Passwd2KeyPress(QObject*, char& Key) {
  if (Key == 13) SuperButtonClick(SuperButton);
}

void TMarrowgate::CnfPasswdKeyPress(QObject*, char& Key) {
  if (Key == 13) SuperButtonClick(SuperButton);
}

void TMarrowgate::FileClick(const std::string& path) {
  // A request that comes while a password dialog is open (a later start, or the
  // tool's wait dispatching messages) waits its turn: no dialog opens inside
  // another, and each path gets its own dialog once the one before has ended.
  pendingOpens_.push_back(path);
  if (fileClickRunning_) return;
  fileClickRunning_ = true;
  while (!pendingOpens_.empty()) {
    const std::string next = pendingOpens_.front();
    pendingOpens_.pop_front();
    OpenOneImage(next);
  }
  fileClickRunning_ = false;
}

void TMarrowgate::OpenOneImage(const std::string& path) {
  FilePath2->setText(halvern::vcl::Ansi(path));
  auto* dialog = new TOKBottomDlg(this);
  dialog->OKBtn->setDefault(true);
  SetActivePage(0);  // the Mount page, without the page-change handler

  for (;;) {
    if (dialog->ShowModal() != mrOk) break;
    const QString password = dialog->Edit1->text();
    if (password != BlankText) {
      MountOpenedImage(password);
      break;
    }
    // Owned by the dialog, which stays on top: the message must not open beneath it.
    QMessageBox box(QMessageBox::NoIcon, halvern::vcl::Application()->Title(), "Enter password",
                    QMessageBox::Ok, dialog);
    box.setStyleSheet("QLabel { min-width: 160px; }");  // room for the caption in the title bar
    box.exec();
  }

  Passwd2->setText(BlankText);
  dialog->Edit1->clear();
  dialog->deleteLater();
}

void OpenImageOfAtom(WPARAM wParam) {
  const ATOM atom = static_cast<ATOM>(wParam & 0xFFFF);
  char name[AtomNameBufferSize] = "";
  const UINT length = GlobalGetAtomNameA(atom, name, sizeof name);
  // The deletion goes first, whatever the name: the atom was made for this one
  // message.
  if (atom != 0) GlobalDeleteAtom(atom);
  halvern::vcl::Application()->BringToFront();
  // An atom whose name cannot be read (0, or one that is gone) opens nothing.
  if (length == 0 || Marrowgate == nullptr) return;
  Marrowgate->FileClick(std::string(name, length));
}

}  // namespace brimlet
