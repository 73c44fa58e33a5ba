// The unmount of the active disk page's disk.
#include <QPointer>

#include "DriveLists.h"
#include "SlotTable.h"
#include "TCTabPanel.h"
#include "TMarrowgate.h"

namespace brimlet {

void TMarrowgate::UnmountDiskPage() {
  // The page is held from the start: the user may choose another page while the
  // tool runs, and it is this page's disk that is unmounted.
  QPointer<QWidget> page = PageControl->currentWidget();
  const char letter = static_cast<char>(ActivePageCaption()[0].toLatin1());
  const std::string reply = Tool->Unmount(letter);
  if (reply != UnmountSuccessReply) {
    ErrorBox("Acces is denied\nDics may be in use");
    return;
  }
  MarkUnmounted(DiskSlots, letter);
  --MountedCount;
  const QString root = QString(QChar(letter)) + ":\\";
  AddSorted(UnusedDrv, root);
  AddSorted(ComboBox1, root);

  if (page != nullptr) {
    const int index = PageControl->indexOf(page);
    const bool wasActive = PageControl->currentWidget() == page;
    changingPageInCode_ = true;
    PageControl->removeTab(index);
    delete page;
    // The page after it becomes active, or the Mount page after the last one.
    if (wasActive) PageControl->setCurrentIndex(index < PageControl->count() ? index : 0);
    changingPageInCode_ = false;
  }
  PageControlChange(this);
}

}  // namespace brimlet
