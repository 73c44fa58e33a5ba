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

  // The page control chooses the page that becomes active.
  delete page;
  PageControlChange(this);
}

}  // namespace brimlet
