#pragma once
// The main window: the Mount and New pages, one page per mounted disk, the
// action button, the menus and the notification-area icon. Its handlers are
// spread over files by concern: start-up and the icon (TMarrowgate.cpp), the
// action button and page changes (DiskSlots.cpp), the create and mount flows
// (MountFlows.cpp), the unmount from a disk page (UnmountFlow.cpp).
#include <shellapi.h>
#include <windows.h>

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <deque>
#include <memory>
#include <string>

#include "Constants.h"
#include "DiskControl.h"
#include "SlotTable.h"
#include "vcl/Application.h"
#include "vcl/PageControl.h"
#include "vcl/WindowHandle.h"

namespace brimlet {

class TCTabPanel;

// What closing a form does, as the close event hands it on.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// WM_OPEN_IMAGE in the running instance: reads and deletes the atom of wParam,
// brings the application to the front and opens the named image (FileClick).
void OpenImageOfAtom(WPARAM wParam);

class TMarrowgate : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMarrowgate(QWidget* parent = nullptr);
  ~TMarrowgate() override;

  // Controls, named as the form names them.
  halvern::vcl::TPageControl* PageControl;
  QWidget* OpenSec;  // the Mount page
  QWidget* Main;     // the New page
  QPushButton* SuperButton;
  QPushButton* CloseForm;
  QFrame* Panel2;
  QComboBox* ComboBox1;
  QLineEdit* FilePath2;
  QLineEdit* Passwd2;
  QPushButton* OpenLocation2;
  QFrame* Panel1;
  QComboBox* UnusedDrv;
  QSpinBox* SizeMb;
  QLineEdit* Location;
  QLineEdit* FileName;
  QLineEdit* Passwd;
  QLineEdit* CnfPasswd;
  QPushButton* OpenLocation;
  QMenu* Options1;
  QAction* Runonstartup1;
  QAction* Exit1;
  QMenu* N1;
  QAction* Help1;
  QAction* About1;
  QMenu* PopupMenu1;
  QAction* mnuOpen;
  QAction* mnuExit;
  QFileDialog* OpenDialog1;

  // Program-wide state of the main window.
  DiskSlot DiskSlots[DiskSlotCount];
  int MountedCount = 0;
  bool ExitRequested = false;
  NOTIFYICONDATAA TrayIconData{};

  // The disk control tool the flows run; the real one unless a test sets another.
  DiskControl* Tool;

  HWND Handle() const { return window_->handle(); }
  // The caption of the active page.
  QString ActivePageCaption() const;
  // Makes a page active in code: PageControlChange does not run for it.
  void SetActivePage(int index);

 public slots:
  void FormCreate(QObject* sender);
  void FormShow(QObject* sender);
  void FormDestroy(QObject* sender);
  void mnuOpenClick(QObject* sender);
  void TrayIconMessage(halvern::vcl::TMsg& msg);
  void SuperButtonClick(QObject* sender);
  void PageControlChange(QObject* sender);
  // Close and exit (ExitFlow.cpp).
  void CloseFormClick(QObject* sender);
  void mnuExitClick(QObject* sender);
  void Exit1Click(QObject* sender);
  void FormCloseQuery(QObject* sender, bool& CanClose);
  void FormClose(QObject* sender, TCloseAction& Action);
  // Opening an image by path, and Enter in the password fields (OpenImage.cpp).
  void FileClick(const std::string& path);
  void Passwd2KeyPress(QObject* sender, char& Key);
  void CnfPasswdKeyPress(QObject* sender, char& Key);
  // Run on startup, help, About, pickers and hints (StartupItems.cpp).
  void Runonstartup1Click(QObject* sender);
  void Help1Click(QObject* sender);
  void About1Click(QObject* sender);
  void OpenLocationClick(QObject* sender);
  void OpenLocation2Click(QObject* sender);
  void LocationChange(QObject* sender);
  void FilePath2Change(QObject* sender);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildForm();
  void BuildMountPage();
  void BuildNewPage();
  void BuildMenus();
  // The flows the action button runs.
  void CreateFlow(int slot);
  void MountFlow(int slot);
  void Judgement(int slot, const std::string& reply, char letter, const std::string& imagePath,
                 bool mountPage);
  void UnmountDiskPage();
  // One run of the action button's handler, without the re-entry test.
  void RunActionButton();
  // The mount of an image opened by its path, once its password is given: at
  // once, or after the command under way.
  void MountOpenedImage(const QString& password);
  void WarningBox(const std::string& text);
  void ErrorBox(const std::string& text);

  void ConnectCloseAndExit();
  void ConnectOpenImage();
  void ConnectSmallHandlers();
  void OpenOneImage(const std::string& path);
  void ShowException(const std::string& text);

  std::unique_ptr<halvern::vcl::WindowHandle> window_;
  // Set while the close query runs its unmounts: a close asked for meanwhile is dropped.
  bool closeQueryRunning_ = false;
  // Set while FileClick's password dialog is up; later paths wait in the queue.
  bool fileClickRunning_ = false;
  std::deque<std::string> pendingOpens_;
  // Set while the action button's handler runs; it runs one command at a time.
  bool commandRunning_ = false;
  struct QueuedMount {
    QString path, password;
  };
  // Mounts of opened images that came while the handler ran.
  std::deque<QueuedMount> queuedMounts_;
};

extern TMarrowgate* Marrowgate;

}  // namespace brimlet
