// The main window's small handlers: "Run on startup", Help, About, the folder and
// file pickers, and the hints of the two path fields.
#include <QComboBox>
#include <QDir>
#include <QFileDialog>

#include "RegistryHelpers.h"
#include "TAbout.h"
#include "TMarrowgate.h"

namespace brimlet {

namespace {

constexpr const char* RunProgramName = "\\Brimlet.exe";
constexpr const char* RunArguments = " -auto";

constexpr const char* FolderBrowserCaption = "Folder of the new image";
// Empty: the browser starts at the top of the user's own files.
constexpr const char* FolderBrowserRoot = "";
constexpr ULONG_PTR HelpFinderData = 0;

// The open-file filter "Quendle image  (*.qmi)|*.qmi|All files  (*.*)|*": what
// each entry shows, and what it lists ("*": names without a dot too).
const char* const OpenFilterShown[] = {"Quendle image  (*.qmi)", "All files  (*.*)"};
const QStringList OpenFilterLists = {"Quendle image (*.qmi)", "All files (*)"};

}  // namespace

void TMarrowgate::ConnectSmallHandlers() {
  // The item's check mark follows the entry, not the click: the handler sets it.
  connect(Runonstartup1, &QAction::triggered, this, [this](bool toggled) {
    Runonstartup1->setChecked(!toggled);
    Runonstartup1Click(Runonstartup1);
  });
  connect(Help1, &QAction::triggered, this, [this] { Help1Click(Help1); });
  connect(About1, &QAction::triggered, this, [this] { About1Click(About1); });
  connect(OpenLocation, &QPushButton::clicked, this, [this] { OpenLocationClick(OpenLocation); });
  connect(OpenLocation2, &QPushButton::clicked, this,
          [this] { OpenLocation2Click(OpenLocation2); });
  connect(Location, &QLineEdit::textChanged, this, [this] { LocationChange(Location); });
  connect(FilePath2, &QLineEdit::textChanged, this, [this] { FilePath2Change(FilePath2); });
}

void TMarrowgate::Runonstartup1Click(QObject*) {
  if (Runonstartup1->isChecked()) {
    // A failed deletion is not reported: the next start shows the item checked.
    try {
      DeleteRegistryValue(HKEY_LOCAL_MACHINE, RunKeyPath, RunCheckValueName);
    } catch (const ERegistryException&) {
    }
    Runonstartup1->setChecked(false);
    return;
  }
  char directory[4096] = "";
  const DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
  if (length == 0 || length >= sizeof directory) directory[0] = '\0';
  // The program's path is quoted: a blank in the folder's name must not make a
  // shorter prefix of it the program that starts.
  const std::string data = "\"" + std::string(directory) + RunProgramName + "\"" + RunArguments;
  try {
    WriteRegistryValue(HKEY_LOCAL_MACHINE, RunKeyPath, RunCheckValueName, RegistryDataType::String,
                       RegistryValue(data), true);
  } catch (const ERegistryException& error) {
    ShowException(error.what());
    return;
  }
  Runonstartup1->setChecked(true);
}

void TMarrowgate::Help1Click(QObject*) {
  halvern::vcl::Application()->HelpCommand(HELP_FINDER, HelpFinderData);
}

void TMarrowgate::About1Click(QObject*) {
  if (About == nullptr) return;
  About->show();
  About->raise();
  About->activateWindow();
}

void TMarrowgate::OpenLocationClick(QObject*) {
  QFileDialog browser(this, FolderBrowserCaption);
  browser.setObjectName("FolderBrowser");
  browser.setFileMode(QFileDialog::Directory);
  browser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  browser.setDirectory(*FolderBrowserRoot != '\0' ? QString(FolderBrowserRoot) : QDir::homePath());
  if (browser.exec() != QDialog::Accepted || browser.selectedFiles().isEmpty()) return;
  Location->setText(QDir::cleanPath(browser.selectedFiles().first()));
}

void TMarrowgate::OpenLocation2Click(QObject*) {
  OpenDialog1->setOptions(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setNameFilters(OpenFilterLists);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  // The dialog would fold the filter texts' double blanks and show its own
  // patterns; its list shows the filter's own texts instead (it selects by place).
  if (auto* types = OpenDialog1->findChild<QComboBox*>("fileTypeCombo")) {
    for (int i = 0; i < types->count() && i < 2; ++i) types->setItemText(i, OpenFilterShown[i]);
  }
  if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty()) return;
  FilePath2->setText(QDir::cleanPath(OpenDialog1->selectedFiles().first()));
}

void TMarrowgate::LocationChange(QObject*) { Location->setToolTip(Location->text()); }

void TMarrowgate::FilePath2Change(QObject*) { FilePath2->setToolTip(FilePath2->text()); }

// The application's default display of an error that ends a handler.
void TMarrowgate::ShowException(const std::string& text) {
  halvern::vcl::Application()->MessageBox(
      halvern::vcl::Ansi(text), halvern::vcl::Application()->Title(), MB_OK | MB_ICONERROR);
}

}  // namespace brimlet
