// The create flow of the New page, the mount flow of the Mount page, and the
// judgement of the tool's reply with the bookkeeping of a success.
#include <QFile>
#include <QFileInfo>

#include "DriveLists.h"
#include "PageRules.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"

namespace brimlet {

namespace {

bool FileExists(const std::string& path) {
  const QFileInfo info(halvern::vcl::Ansi(path));
  return info.exists() && info.isFile();
}

// The letter of a list's selected item; 0 when no item is selected (a typed
// text that names no item selects none).
char SelectedLetter(const QComboBox* list) {
  const QString item = EntryAt(list, list->currentIndex());
  return item.isEmpty() ? '\0' : static_cast<char>(item[0].toLatin1());
}

}  // namespace

void TMarrowgate::CreateFlow(int slot) {
  const std::string fileName = halvern::vcl::AnsiOf(FileName->text());
  const std::string path = BuildImagePath(halvern::vcl::AnsiOf(Location->text()), fileName);
  std::string reply;
  bool mount = true;
  if (FileExists(path)) {
    if (halvern::vcl::Application()->MessageBox(
            halvern::vcl::Ansi("File " + fileName + " exists. Replace file?"), "Confirm",
            MB_OKCANCEL | MB_ICONQUESTION) != IDOK) {
      mount = false;
    } else if (!QFile::remove(halvern::vcl::Ansi(path))) {
      halvern::vcl::Application()->MessageBox(
          halvern::vcl::Ansi("File " + fileName + " cannot be deleted"),
          halvern::vcl::Application()->Title(), MB_OK);
      mount = false;
    }
  }
  const char letter = SelectedLetter(UnusedDrv);
  if (mount && letter != '\0') {
    reply = Tool->Mount(slot, path, SizeMb->value(), letter, halvern::vcl::AnsiOf(Passwd->text()));
    if (reply == "OK 0") {
      Ostrel64->ProgressBar1->setValue(0);
      Ostrel64->show();
      const FormatRequest request = MakeFormatRequest(ProgressWindowClass, ProgressWindowTitle,
                                                      std::string(1, letter) + ":", VolumeLabel);
      Ostrel64->Kestraume(request);
    }
  }
  Judgement(slot, reply, letter, path, false);
}

void TMarrowgate::MountFlow(int slot) {
  const char letter = SelectedLetter(ComboBox1);
  const std::string path = halvern::vcl::AnsiOf(FilePath2->text());
  std::string reply;
  if (letter != '\0') {
    reply = Tool->Mount(slot, path, 0, letter, halvern::vcl::AnsiOf(Passwd2->text()));
    LONGLONG freeBytes = 0, totalBytes = 0;
    if (!GetDriveSpace(letter, freeBytes, totalBytes)) {
      Tool->Unmount(letter);
      reply = FileExists(path) ? InvalidPasswordReply : FileNotFoundReply;
    }
  }
  Judgement(slot, reply, letter, path, true);
}

void TMarrowgate::Judgement(int slot, const std::string& reply, char letter,
                            const std::string& imagePath, bool mountPage) {
  const std::string failure = JudgeReply(reply);
  if (!failure.empty()) {
    ErrorBox(failure);
    return;
  }
  ++MountedCount;
  DiskSlots[slot].driveLetter = letter;
  Tool->Status(letter);
  DiskSlots[slot].state = SlotInUse;

  // The mounted letter leaves both lists by its text, not by the selection: a
  // WM_FORMAT_DONE handled during the status command may have refilled the
  // lists and moved their selections.
  const QString root = QString(QChar(letter)) + ":\\";
  for (QComboBox* list : {UnusedDrv, ComboBox1}) {
    const int index = list->findText(root, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) list->removeItem(index);
    list->setCurrentIndex(list->count() - LastIndexOffset);
  }

  auto* page = new TCTabPanel(PageControl, QString(QChar(letter)), halvern::vcl::Ansi(imagePath));
  SetActivePage(PageControl->indexOf(page));
  // A new image's page shows its figures when its format ends. A small format may
  // have ended already, during the status command, before the page was there:
  // then nothing would refresh the page later, so it is refreshed now.
  const bool formatEnded =
      Ostrel64 != nullptr && Ostrel64->FormatEnded(std::string(1, letter) + ":");
  if (mountPage || formatEnded) PageControlChange(this);
}

}  // namespace brimlet
