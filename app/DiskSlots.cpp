// The action button's frame (page recognition, validation, slot choice and the
// refusals) and the page-change handler.
#include "DriveLists.h"
#include "PageRules.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"

namespace brimlet {

void TMarrowgate::SuperButtonClick(QObject*) {
  // A click while a tool command of an earlier click still runs is ignored: one
  // mount or unmount at a time, as a user expects of one button.
  if (commandRunning_) return;
  RunActionButton();
  // Images opened while the command ran are mounted now, in the order they came.
  while (!queuedMounts_.empty()) {
    const QueuedMount next = queuedMounts_.front();
    queuedMounts_.pop_front();
    FilePath2->setText(next.path);
    Passwd2->setText(next.password);
    SetActivePage(0);  // the Mount page, as the opening made it
    RunActionButton();
  }
}

void TMarrowgate::MountOpenedImage(const QString& password) {
  if (commandRunning_) {
    // The command under way would drop a run asked for now: this mount waits
    // for it, with the path and password the user gave.
    queuedMounts_.push_back({FilePath2->text(), password});
    return;
  }
  Passwd2->setText(password);
  SuperButtonClick(SuperButton);
}

void TMarrowgate::RunActionButton() {
  commandRunning_ = true;
  SuperButton->setEnabled(false);

  const QString caption = ActivePageCaption();
  if (caption == NewPageCaption || caption == MountPageCaption) {
    const bool newPage = caption == NewPageCaption;
    const Validation validation = newPage
                                      ? ValidateNewPage(halvern::vcl::AnsiOf(Passwd->text()),
                                                        halvern::vcl::AnsiOf(CnfPasswd->text()))
                                      : ValidateMountPage(halvern::vcl::AnsiOf(FilePath2->text()),
                                                          halvern::vcl::AnsiOf(Passwd2->text()));
    if (validation.box != BoxKind::None) {
      if (validation.box == BoxKind::Warning)
        WarningBox(validation.text);
      else
        ErrorBox(validation.text);
      if (validation.clearPasswords) {
        Passwd->setText(BlankText);
        CnfPasswd->setText(BlankText);
      }
    } else {
      const int slot = ChooseSlot(DiskSlots);
      if (MountRefused(MountedCount, UnusedDrv->count(), PageControl->count()))
        ErrorBox("No devices available");
      else if (newPage)
        CreateFlow(slot);
      else
        MountFlow(slot);
    }
  } else {
    UnmountDiskPage();
  }

  Passwd->setText(BlankText);
  Passwd2->setText(BlankText);
  FilePath2->setText(BlankText);
  CnfPasswd->setText(BlankText);
  SuperButton->setEnabled(true);
  commandRunning_ = false;
}

void TMarrowgate::PageControlChange(QObject*) {
  FillDriveLetterLists(ComboBox1, UnusedDrv);
  const QString caption = ActivePageCaption();
  if (caption == NewPageCaption) {
    SuperButton->setText(NewButtonCaption);
  } else if (caption == MountPageCaption) {
    SuperButton->setText(MountButtonCaption);
  } else {
    SuperButton->setText(UnmountButtonCaption);
    if (auto* page = qobject_cast<TCTabPanel*>(PageControl->currentWidget()))
      page->RefreshDiskTab();
  }
}

}  // namespace brimlet
