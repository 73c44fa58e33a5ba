// The main window's form, its start-up, the notification-area icon and the
// small handlers of showing and destroying it.
#include "TMarrowgate.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QMenuBar>
#include <QPainter>
#include <QShowEvent>

#include "AppIcon.h"
#include "DriveLists.h"
#include "Fonts.h"
#include "PasswordField.h"
#include "RegistryHelpers.h"
#include "TOstrel64.h"
#include "halvern/win32ui.h"
#include "vcl/FormHelp.h"

namespace brimlet {

// The main window's global pointer; it starts null.
TMarrowgate* Marrowgate = nullptr;

namespace {

// The window's help: F1 opens this topic of this file.
constexpr const char* HelpFileName = "help.hlp";
constexpr int MainHelpContext = 1;

// A label at its top-left corner, in the given font and shrunk to its text. No pointer is kept;
// the parent owns the label.
QLabel* MakeLabel(QWidget* parent, int left, int top, const QString& text, const QFont& font) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->move(left, top);
  label->adjustSize();
  return label;
}

QFrame* MakePanel(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameShape(QFrame::Box);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setGeometry(left, top, width, height);
  return panel;
}

// Names and places a control and returns it with its own type, so a control can be created, placed
// and stored in one expression.
template <class Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(name);
  control->setGeometry(left, top, width, height);
  return control;
}

}  // namespace

// Tool starts as the real command set, ToolCommands().
TMarrowgate::TMarrowgate(QWidget* parent) : QMainWindow(parent), Tool(&ToolCommands()) {
  setObjectName("Marrowgate");
  setWindowTitle(MainWindowTitle);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(BrimletIcon());  // also the notification-area icon
  setFont(FormFont(11));
  BuildForm();
  move(409, 119);
  // The window handle wrapper must exist before the help object below, which takes Handle(), and
  // before FormCreate, which gives that handle to the notification-area icon.
  window_ = std::make_unique<halvern::vcl::WindowHandle>(this, "TMarrowgate", windowTitle());
  new halvern::vcl::TFormHelp(this, Handle(), HelpFileName, MainHelpContext);
  // The signals are connected only after BuildForm has created the controls they name.
  connect(PageControl, &halvern::vcl::TPageControl::Change, this,
          [this] { PageControlChange(PageControl); });
  connect(SuperButton, &QPushButton::clicked, this, [this] { SuperButtonClick(SuperButton); });
  connect(mnuOpen, &QAction::triggered, this, [this] { mnuOpenClick(mnuOpen); });
  ConnectCloseAndExit();
  ConnectOpenImage();
  ConnectSmallHandlers();
  // FormCreate runs last because it fills controls, reads the registry and may open an image given
  // on the command line, and all of these need the built form.
  FormCreate(this);
}

// Removes the notification-area icon that FormCreate added.
TMarrowgate::~TMarrowgate() { FormDestroy(this); }

void TMarrowgate::BuildForm() {
  BuildMenus();
  auto* client = new QWidget(this);
  // The client keeps a fixed 289 by 352 size; the window's own fixed size, set below, adds the
  // menu bar's height to it.
  client->setFixedSize(289, 352);
  setCentralWidget(client);

  PageControl = Place(new halvern::vcl::TPageControl(client), "PageControl", 8, 8, 273, 305);
  OpenSec = new QWidget;
  OpenSec->setObjectName("OpenSec");
  Main = new QWidget;
  Main->setObjectName("Main");
  PageControl->addTab(OpenSec, MountPageCaption);
  PageControl->addTab(Main, NewPageCaption);
  // Index 0 is the Mount page (OpenSec) and index 1 the New page (Main).
  PageControl->SetActivePageIndex(0);
  BuildMountPage();
  BuildNewPage();

  SuperButton = Place(new QPushButton(client), "SuperButton", 40, 320, 75, 25);
  CloseForm = Place(new QPushButton("Close", client), "CloseForm", 173, 320, 75, 25);
  setFixedSize(289, 352 + menuBar()->sizeHint().height());
}

void TMarrowgate::BuildMountPage() {
  const QFont labelFont = FormFont(13);
  Panel2 = MakePanel(OpenSec, "Panel2", 10, 13, 245, 255);
  MakeLabel(Panel2, 40, 26, "Brimlet", FormFont(13, true));
  MakeLabel(Panel2, 104, 28, "Quendle", font());
  MakeLabel(Panel2, 18, 80, "Mount existing qmi disk:", labelFont);
  MakeLabel(Panel2, 18, 125, "Drive letter", labelFont);
  MakeLabel(Panel2, 18, 165, "File", labelFont);
  MakeLabel(Panel2, 18, 205, "Password", labelFont);

  ComboBox1 = Place(new QComboBox(Panel2), "ComboBox1", 126, 120, 105, 21);
  // The combo box is editable so a letter can be typed, but NoInsert keeps typed text out of the
  // list.
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->setAccessibleDescription("Available drive letters");  // its hint, not shown
  FilePath2 = Place(new QLineEdit(Panel2), "FilePath2", 126, 160, 105, 21);
  Passwd2 = Place(new QLineEdit(Panel2), "Passwd2", 126, 200, 105, 21);
  ShowAsStars(Passwd2);
  // The button lies over the right end of FilePath2 (the field spans 126 to 231, the button 210 to
  // 230), so raise() keeps it on top. OpenLocation on the New page does the same over Location.
  OpenLocation2 = Place(new QPushButton("...", Panel2), "OpenLocation2", 210, 162, 20, 18);
  OpenLocation2->raise();
  // Tab order runs from the drive letter through the file and the password to the browse button.
  QWidget::setTabOrder(ComboBox1, FilePath2);
  QWidget::setTabOrder(FilePath2, Passwd2);
  QWidget::setTabOrder(Passwd2, OpenLocation2);
}

void TMarrowgate::BuildNewPage() {
  Main->setFont(FormFont(12));
  // The page's own height: at 13 pixels the desktop's sans font runs
  // "Confirm password" into the field beside it.
  const QFont labelFont = FormFont(12);
  Panel1 = MakePanel(Main, "Panel1", 10, 10, 245, 255);
  const char* labels[] = {"Drive letter", "Size Mb",  "Location",
                          "File",         "Password", "Confirm password"};
  // Labels at tops 20, 60, 100, 140, 180 and 220 line up with the fields placed beside them.
  for (int i = 0; i < 6; ++i) MakeLabel(Panel1, 18, 20 + 40 * i, labels[i], labelFont);

  UnusedDrv = Place(new QComboBox(Panel1), "UnusedDrv", 136, 20, 89, 21);
  UnusedDrv->setToolTip("Available drive letters");
  SizeMb = Place(new QSpinBox(Panel1), "SizeMb", 136, 60, 89, 22);
  SizeMb->setSingleStep(10);
  SizeMb->setMinimum(10);
  // Minimum, maximum and value are all 10 here; FormCreate raises the maximum to MaxImageSizeMb.
  SizeMb->setMaximum(10);
  SizeMb->setValue(10);
  SizeMb->findChild<QLineEdit*>()->setReadOnly(true);  // stepped, never typed
  SizeMb->setToolTip("Virtual disk size");
  Location = Place(new QLineEdit(Panel1), "Location", 136, 100, 89, 21);
  FileName = Place(new QLineEdit("Image.qmi", Panel1), "FileName", 136, 140, 89, 21);
  Passwd = Place(new QLineEdit(Panel1), "Passwd", 136, 180, 89, 21);
  ShowAsStars(Passwd);
  CnfPasswd = Place(new QLineEdit(Panel1), "CnfPasswd", 136, 220, 89, 21);
  ShowAsStars(CnfPasswd);
  OpenLocation = Place(new QPushButton("...", Panel1), "OpenLocation", 203, 102, 20, 18);
  OpenLocation->setToolTip("Browse");
  OpenLocation->raise();
  QWidget::setTabOrder(UnusedDrv, SizeMb);
  QWidget::setTabOrder(SizeMb, Location);
  QWidget::setTabOrder(Location, FileName);
  QWidget::setTabOrder(FileName, Passwd);
  QWidget::setTabOrder(Passwd, CnfPasswd);
  QWidget::setTabOrder(CnfPasswd, OpenLocation);
}

void TMarrowgate::BuildMenus() {
  Options1 = menuBar()->addMenu("Options");
  Options1->setObjectName("Options1");
  Runonstartup1 = Options1->addAction("Run on startup");
  Runonstartup1->setObjectName("Runonstartup1");
  Runonstartup1->setCheckable(true);
  // A radio-style check mark, which may still be cleared.
  auto* runGroup = new QActionGroup(this);
  runGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  runGroup->addAction(Runonstartup1);
  Exit1 = Options1->addAction("Exit");
  Exit1->setObjectName("Exit1");
  N1 = menuBar()->addMenu("Help");
  N1->setObjectName("N1");
  Help1 = N1->addAction("Help");
  Help1->setObjectName("Help1");
  About1 = N1->addAction("About");
  About1->setObjectName("About1");

  // The notification-area icon's menu; TrayIconMessage pops it up on a right click.
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  mnuOpen = PopupMenu1->addAction("Open");
  mnuOpen->setObjectName("mnuOpen");
  mnuExit = PopupMenu1->addAction("Exit");
  mnuExit->setObjectName("mnuExit");
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
}

void TMarrowgate::FormCreate(QObject*) {
  // Each slot is reset to {0, 0} before the loop further down marks the used range free.
  for (DiskSlot& slot : DiskSlots) slot = DiskSlot{0, 0};

  // Run on startup shows as checked whenever the registry value differs from BlankText.
  const std::string run = ReadRegistryString(HKEY_LOCAL_MACHINE, RunKeyPath, RunCheckValueName);
  Runonstartup1->setChecked(run != BlankText);

  FillDriveLetterLists(ComboBox1, UnusedDrv);

  char directory[4096] = "";
  // GetCurrentDirectoryA returns 0 on failure and the needed size when the buffer is too small.
  // Only a length from 1 to 4095 is therefore a valid path; otherwise Location stays empty.
  const DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
  Location->setText(length > 0 && length < sizeof directory ? halvern::vcl::Ansi(directory)
                                                            : QString());
  Location->setCursorPosition(0);  // the folder shows from its start
  Location->setToolTip(Location->text());

  SuperButton->setText(MountButtonCaption);

  MountedCount = InitialMountedCount;
  ExitRequested = false;

  // Marks slots FirstSlotIndex through DiskSlotCount minus LastIndexOffset as free; slots outside
  // that range keep the zeroed state.
  for (int i = FirstSlotIndex; i <= DiskSlotCount - LastIndexOffset; ++i)
    DiskSlots[i].state = SlotFree;

  TrayIconData = NOTIFYICONDATAA{};
  TrayIconData.cbSize = 88;
  TrayIconData.hWnd = Handle();
  TrayIconData.uID = TrayIconId;
  TrayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  TrayIconData.uCallbackMessage = WM_TRAY_NOTIFY;
  TrayIconData.hIcon = halvern::win32ui::IconHandle(windowIcon());
  // The tip is cut to 63 characters, so the copy, with its terminator, writes at most 64 bytes
  // into szTip.
  const std::string tip = halvern::vcl::AnsiOf(halvern::vcl::Application()->Title()).substr(0, 63);
  std::memcpy(TrayIconData.szTip, tip.c_str(), tip.size() + 1);
  // Adds the icon. Its mouse messages come back to the window handle as WM_TRAY_NOTIFY and reach
  // TrayIconMessage through event().
  Shell_NotifyIconA(NIM_ADD, &TrayIconData);

  SizeMb->setMaximum(MaxImageSizeMb);

  const QStringList arguments = QCoreApplication::arguments();
  // A missing argument reads as empty, which opens nothing.
  const QString automatic =
      AutoSwitchArgumentIndex < arguments.size() ? arguments[AutoSwitchArgumentIndex] : QString();
  // With "-auto" the program starts with the main form hidden. Any other non-empty argument in
  // that position makes FileClick open the image path read at ImagePathArgumentIndex.
  if (automatic == "-auto") {
    halvern::vcl::Application()->ShowMainForm = false;
  } else if (!automatic.isEmpty()) {
    const QString path =
        ImagePathArgumentIndex < arguments.size() ? arguments[ImagePathArgumentIndex] : QString();
    FileClick(halvern::vcl::AnsiOf(path));
  }
}

void TMarrowgate::FormShow(QObject*) {
  // Gives the progress window a way back to this window, which it uses to refresh pages when a
  // format ends.
  if (Ostrel64 != nullptr) Ostrel64->MainWindowRef = this;
}

void TMarrowgate::FormDestroy(QObject*) { Shell_NotifyIconA(NIM_DELETE, &TrayIconData); }

void TMarrowgate::mnuOpenClick(QObject*) {
  // Showing, raising and activating together bring a hidden or covered window to the front.
  show();
  raise();
  activateWindow();
}

void TMarrowgate::TrayIconMessage(halvern::vcl::TMsg& msg) {
  // lParam carries the mouse message that happened on the icon.
  switch (msg.lParam) {
    case WM_RBUTTONDOWN: {
      activateWindow();
      // The cursor position is taken before ProcessMessages, so the menu opens where the click was
      // even if the mouse moves while pending messages run.
      const QPoint cursor = QCursor::pos();
      halvern::vcl::Application()->ProcessMessages();
      PopupMenu1->popup(cursor);
      break;
    }
    case WM_LBUTTONDBLCLK:
      mnuOpenClick(this);
      break;
    default:
      break;
  }
}

bool TMarrowgate::event(QEvent* event) {
  if (event->type() == halvern::vcl::PostedMessageEvent::EventType()) {
    halvern::vcl::TMsg& msg = static_cast<halvern::vcl::PostedMessageEvent*>(event)->msg();
    if (msg.message == WM_TRAY_NOTIFY) TrayIconMessage(msg);
    // Every posted message is consumed here, but only WM_TRAY_NOTIFY is acted on.
    return true;
  }
  return QMainWindow::event(event);
}

void TMarrowgate::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous show events come from the window system; FormShow runs only for a show the program
  // asked for.
  if (!event->spontaneous()) FormShow(this);
}

QString TMarrowgate::ActivePageCaption() const {
  return PageControl->tabText(PageControl->currentIndex());
}

void TMarrowgate::SetActivePage(int index) { PageControl->SetActivePageIndex(index); }

void TMarrowgate::WarningBox(const std::string& text) {
  // Converts the text via Ansi and blocks until OK is pressed. ErrorBox below differs only in its
  // caption and icon.
  halvern::vcl::Application()->MessageBox(halvern::vcl::Ansi(text), WarningBoxCaption,
                                          MB_OK | MB_ICONWARNING);
}

void TMarrowgate::ErrorBox(const std::string& text) {
  halvern::vcl::Application()->MessageBox(halvern::vcl::Ansi(text), ErrorBoxCaption,
                                          MB_OK | MB_ICONERROR);
}

}  // namespace brimlet
