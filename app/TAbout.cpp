#include "TAbout.h"

#include <windows.h>

#include <QMouseEvent>
#include <QPushButton>
#include <QTextEdit>

#include "AboutAddresses.h"
#include "AppIcon.h"
#include "Constants.h"
#include "Fonts.h"
#include "vcl/Application.h"

namespace brimlet {

TAbout* About = nullptr;

const char* const AboutFirstLine = "Quendle: password-protected disk images";
const char* const AboutThirdLine = "Brimlet, the Halvern desktop application";
const char* const SupportMailAddress = BRIMLET_SUPPORT_ADDRESS;

namespace {

// The page the web link opens when the build names no web address: the help,
// which lies beside the program in the build tree and in an installed tree.
constexpr const char* HelpPageName = "help.html";

// The links' places: each starts where the form puts it; the first ends short of
// the second, the second where the memo ends.
constexpr int Link1Left = 48;
constexpr int Link2Left = 179;
constexpr int LinksTop = 104;
constexpr int LinkGap = 8;
constexpr int LinksRight = 16 + 305;

}  // namespace

QString WebSiteAddress() {
  const QString configured = QString::fromLocal8Bit(BRIMLET_WEB_ADDRESS);
  if (!configured.isEmpty()) return configured;
  const QString program = halvern::vcl::Application()->ExeName();
  return "file://" + program.left(program.lastIndexOf(PathSeparator) + 1) + HelpPageName;
}

TLinkLabel::TLinkLabel(QWidget* parent) : ElidedLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  QFont font = FormFont(11);
  font.setUnderline(true);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, Qt::blue);
  setPalette(palette);
}

void TLinkLabel::SetLink(const QString& caption, const QString& hint) {
  setText(caption);
  Hint = hint;
  adjustSize();  // bounded by the maximum width
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

TAbout::TAbout(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("About");
  setWindowTitle("About");
  setWindowIcon(BrimletIcon());
  setFont(FormFont(11));
  setFixedSize(337, 161);
  move(613, 286);

  Memo1 = new QTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(16, 8, 305, 89);
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setFont(FormFont(13));
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette memoPalette = Memo1->palette();
  memoPalette.setColor(QPalette::Base, QColor(0xC8, 0xC8, 0xC8));  // clScrollBar
  Memo1->setPalette(memoPalette);

  Label1 = new TLinkLabel(this);
  Label1->setObjectName("Label1");
  Label1->move(Link1Left, LinksTop);
  Label1->setMaximumWidth(Link2Left - LinkGap - Link1Left);
  Label2 = new TLinkLabel(this);
  Label2->setObjectName("Label2");
  Label2->move(Link2Left, LinksTop);
  Label2->setMaximumWidth(LinksRight - Link2Left);

  OK = new QPushButton("OK", this);
  OK->setObjectName("OK");
  OK->setGeometry(64, 128, 75, 25);

  connect(OK, &QPushButton::clicked, this, &TAbout::OKClick);
  connect(Label1, &TLinkLabel::clicked, this, &TAbout::Label1Click);
  connect(Label2, &TLinkLabel::clicked, this, &TAbout::Label2Click);

  FormCreate();
}

void TAbout::FormCreate() {
  Memo1->clear();
  Memo1->setAlignment(Qt::AlignHCenter);
  for (const char* line : {AboutFirstLine, "1.1.0", AboutThirdLine}) {
    Memo1->append(QString::fromLocal8Bit(line));
    Memo1->setAlignment(Qt::AlignHCenter);
  }

  const QString web = WebSiteAddress();
  const QString support = QString::fromLocal8Bit(SupportMailAddress);
  Label1->SetLink(web, web);
  Label2->SetLink(support, "mailto:" + support);
}

void TAbout::OKClick() { close(); }

void TAbout::Label1Click() { OpenLink(sender()); }

void TAbout::Label2Click() { OpenLink(sender()); }

void TAbout::OpenLink(QObject* sender) {
  auto* label = qobject_cast<TLinkLabel*>(sender);
  if (label == nullptr) return;
  QByteArray target = label->Hint.toLocal8Bit();
  // The shell's answer is not examined: a link it cannot open does nothing here.
  ShellExecuteA(halvern::vcl::Application()->Handle(), "open", target.constData(), nullptr, nullptr,
                SW_SHOWNORMAL);
}

}  // namespace brimlet
