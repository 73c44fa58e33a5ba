// Close, exit and the unmount of every disk at exit.
//
// Closing the window only hides it; the program ends only through "Exit", which
// first unmounts every disk. A disk that cannot be unmounted refuses the exit for
// now: the program stays, and the next close of the window tries again.
#include <QCloseEvent>
#include <QCoreApplication>

#include "DriveLists.h"
#include "TMarrowgate.h"

namespace brimlet {

void TMarrowgate::ConnectCloseAndExit() {
  connect(CloseForm, &QPushButton::clicked, this, [this] { CloseFormClick(CloseForm); });
  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(Exit1); });
  connect(mnuExit, &QAction::triggered, this, [this] { mnuExitClick(mnuExit); });
}

void TMarrowgate::CloseFormClick(QObject*) { hide(); }

void TMarrowgate::mnuExitClick(QObject*) {
  ExitRequested = true;
  close();
}

void TMarrowgate::Exit1Click(QObject*) {
  ExitRequested = true;
  close();
}

// The window framework's close sequence: the query first, then the close event
// itself; a close action other than "none" ends the application.
void TMarrowgate::closeEvent(QCloseEvent* event) {
  // A close asked for while the exit's own unmounts run (a second "Exit" from the
  // notification area, say) is dropped: the exit under way decides.
  if (closeQueryRunning_) {
    event->ignore();
    return;
  }
  bool canClose = true;
  closeQueryRunning_ = true;
  FormCloseQuery(this, canClose);
  closeQueryRunning_ = false;
  if (!canClose) {
    event->ignore();
    return;
  }
  TCloseAction action = caHide;
  FormClose(this, action);
  if (action == caNone) {
    event->ignore();
    return;
  }
  event->accept();
  QCoreApplication::quit();
}

void TMarrowgate::FormClose(QObject*, TCloseAction& Action) {
  if (!ExitRequested) {
    Action = caNone;
    hide();
  }
}

void TMarrowgate::FormCloseQuery(QObject*, bool& CanClose) {
  if (!ExitRequested) return;
  if (MountedCount > InitialMountedCount) {
    for (int i = FirstSlotIndex; i <= DiskSlotCount - 1; ++i) {
      if (DiskSlots[i].state <= SlotUsedThreshold) continue;
      const char letter = DiskSlots[i].driveLetter;
      const std::string reply = Tool->Unmount(letter);
      const QString root = QString(QChar(letter)) + ":\\";
      if (reply != UnmountSuccessReply) {
        ErrorBox(std::string("Cannot close disk: ") + letter + ":\\ is being used");
        CanClose = false;
        continue;
      }
      DiskSlots[i].state = -SlotInUse;
      --MountedCount;
      AddSorted(UnusedDrv, root);
      AddSorted(ComboBox1, root);
      for (int index = PageControl->count() - LastIndexOffset; index >= 0; --index) {
        // The page control chooses the page that becomes active.
        if (index < PageControl->count() && PageControl->tabText(index) == root)
          delete PageControl->widget(index);
        PageControlChange(this);
      }
    }
  }
  if (CanClose) Shell_NotifyIconA(NIM_DELETE, &TrayIconData);
}

}  // namespace brimlet
