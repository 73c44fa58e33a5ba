// The About box: the product's lines with its version, a web address and a support
// e-mail address that open in the user's browser and mail program.
//
// Created hidden at program start and shown, not modally, from Help > About; OK
// and the close box hide it again.
#pragma once

#include <QWidget>

#include "ElidedLabel.h"

class QPushButton;
class QTextEdit;

namespace brimlet {

// A label that acts as a link: hand cursor, blue and underlined; a left click
// emits clicked(). Its link target is its hint, which this form does not show.
// A caption wider than the label's place (its maximum width) is shown shortened
// in the middle; the caption and the hint stay whole.
class TLinkLabel : public ElidedLabel {
  Q_OBJECT

 public:
  explicit TLinkLabel(QWidget* parent);

  QString Hint;

  // Sets the caption and the hint, and sizes the label to its caption, at most
  // to its place.
  void SetLink(const QString& caption, const QString& hint);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TAbout : public QWidget {
  Q_OBJECT

 public:
  explicit TAbout(QWidget* parent = nullptr);

  QTextEdit* Memo1;
  TLinkLabel* Label1;
  TLinkLabel* Label2;
  QPushButton* OK;

 public slots:
  void FormCreate();
  void OKClick();
  void Label1Click();
  void Label2Click();

 private:
  void OpenLink(QObject* sender);
};

extern TAbout* About;

// The lines and addresses of the box. The support address is a build setting
// (BRIMLET_SUPPORT_ADDRESS); so is the web address (BRIMLET_WEB_ADDRESS), and
// without one it is the help page beside the running program, as a file:
// address, so that it is there wherever the program runs from.
extern const char* const AboutFirstLine;
extern const char* const AboutThirdLine;
QString WebSiteAddress();
extern const char* const SupportMailAddress;

}  // namespace brimlet
