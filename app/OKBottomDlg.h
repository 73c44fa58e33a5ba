// The password dialog "Disk password": one masked field, OK and Cancel.
//
// Opening an image by path creates one, owned by the main window, shows it
// modally until the user gives a password or cancels, and releases it.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brimlet {

// Modal results of the dialog, with the values of the forms library it replaces.
constexpr int mrOk = 1;
constexpr int mrCancel = 2;

class TOKBottomDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TOKBottomDlg(QWidget* owner);

  QFrame* Bevel1;
  QLabel* Label1;
  QLineEdit* Edit1;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

  // Shows the dialog centred on the screen and runs its modal loop; answers the
  // modal result (mrOk, mrCancel).
  int ShowModal();

 public slots:
  void OKBtnClick();
  void CancelBtnClick();

  // Esc and the close box end the dialog as Cancel does.
  void reject() override;
};

}  // namespace brimlet
