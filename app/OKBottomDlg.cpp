#include "OKBottomDlg.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "AppIcon.h"
#include "PasswordField.h"

namespace brimlet {

TOKBottomDlg::TOKBottomDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("OKBottomDlg");
  setWindowTitle("Disk password");
  setWindowIcon(BrimletIcon());
  setFixedSize(234, 125);

  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::Box);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(8, 8, 217, 73);

  Label1 = new QLabel("Disk password : ", this);
  Label1->setObjectName("Label1");
  Label1->move(72, 24);
  Label1->adjustSize();

  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  ShowAsStars(Edit1);
  Edit1->setGeometry(32, 48, 169, 21);

  OKBtn = new QPushButton("OK", this);
  OKBtn->setObjectName("OKBtn");
  OKBtn->setGeometry(31, 92, 75, 25);
  OKBtn->setDefault(true);

  CancelBtn = new QPushButton("Cancel", this);
  CancelBtn->setObjectName("CancelBtn");
  CancelBtn->setGeometry(111, 92, 75, 25);
  CancelBtn->setAutoDefault(false);

  setTabOrder(Edit1, OKBtn);
  setTabOrder(OKBtn, CancelBtn);
  Edit1->setFocus();

  connect(OKBtn, &QPushButton::clicked, this, &TOKBottomDlg::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TOKBottomDlg::CancelBtnClick);
}

int TOKBottomDlg::ShowModal() {
  // Centred on the screen, not on the owner: the owner may be hidden.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  Edit1->setFocus();
  return exec();
}

void TOKBottomDlg::OKBtnClick() { done(mrOk); }

void TOKBottomDlg::CancelBtnClick() { done(mrCancel); }

void TOKBottomDlg::reject() { done(mrCancel); }

}  // namespace brimlet
