/*
 * Builds one disk page inside a page control and fills it from the drive it names. The constructor
 * lays out fixed-position labels, two colour swatches, a pie chart and a Format button on a sunken
 * panel. RefreshDiskTab takes the drive root from the page's caption, asks for total and free
 * bytes, and writes the figures and the pie. FormatButtonClick asks for confirmation, hands a
 * format request to the progress window Ostrel64 and then refreshes. The swatches share their
 * colours with the pie's slices, so they act as its legend.
 */
#include "TCTabPanel.h"

#include <QGraphicsLayout>
#include <QPainter>
#include <algorithm>
#include <QtCharts/QChart>
#include <QtCharts/QPieSlice>

#include "Constants.h"
#include "DiskFigures.h"
#include "DiskSpaceKludge.h"
#include "ElidedLabel.h"
#include "FormatRequest.h"
#include "TOstrel64.h"
#include "vcl/Application.h"

namespace brimlet {

namespace {

// Colour of the used slice and of its swatch; Fuchsia below is the colour of the free slice.
const QColor Blue(0, 0, 255);
const QColor Fuchsia(255, 0, 255);

// A label placed by its top-left corner and shrunk to its text; SetValue resizes it again after
// each new value.
QLabel* ValueLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// A 14 by 14 sunken square at ColorSwatchLeft. Without auto-fill the palette's Window colour would
// not be painted.
QFrame* Swatch(QWidget* parent, const char* name, int top, const QColor& colour) {
  auto* swatch = new QFrame(parent);
  swatch->setObjectName(name);
  swatch->setFrameShape(QFrame::Panel);
  swatch->setFrameShadow(QFrame::Sunken);
  swatch->setGeometry(ColorSwatchLeft, top, 14, 14);
  swatch->setAutoFillBackground(true);
  QPalette palette = swatch->palette();
  palette.setColor(QPalette::Window, colour);
  swatch->setPalette(palette);
  return swatch;
}

// Writes a figure converted by Ansi and resizes the label, so a longer figure is not clipped.
void SetValue(QLabel* label, const std::string& text) {
  label->setText(halvern::vcl::Ansi(text));
  label->adjustSize();
}

}  // namespace

TCTabPanel::TCTabPanel(QTabWidget* pageControl, const QString& driveLetter,
                       const QString& imagePath)
    : pageControl_(pageControl) {
  setObjectName("CTabPanel");
  // The caption is the drive letter plus ":\", e.g. "E" gives "E:\". RefreshDiskTab and
  // FormatButtonClick read the drive back from this caption.
  pageControl->addTab(this, driveLetter + ":\\");

  SheetPanel = new QFrame(this);
  SheetPanel->setObjectName("SheetPanel");
  SheetPanel->setFrameShape(QFrame::Box);
  SheetPanel->setFrameShadow(QFrame::Sunken);
  SheetPanel->setGeometry(DiskPanelOffset, DiskPanelOffset, DiskPanelWidth, DiskPanelHeight);

  LabelTotal = ValueLabel(SheetPanel, "LabelTotal", 40, CapacityLabelTop, "Capacity:");
  LabelUsed = ValueLabel(SheetPanel, "LabelUsed", 40, 155, "Used:");
  LabelFree = ValueLabel(SheetPanel, "LabelFree", 40, 175, "Free:");
  LabelTotalVal = ValueLabel(SheetPanel, "LabelTotalVal", 150, 135, "0 MB");
  LabelUsedVal = ValueLabel(SheetPanel, "LabelUsedVal", 150, 155, "0 MB");
  LabelFreeVal = ValueLabel(SheetPanel, "LabelFreeVal", 150, 175, "0 MB");
  // A path wider than the page is shown shortened in its middle, so that the
  // drive's folder and the file name both stay readable; the text itself (and
  // the hint) keep the whole path.
  LabelFile = new ElidedLabel("File :  " + imagePath, SheetPanel);
  LabelFile->setObjectName("LabelFile");
  LabelFile->move(20, 195);
  LabelFile->adjustSize();
  // Caps the width at the panel's width less the 20-pixel left offset and an 8-pixel right margin,
  // so a long path is elided instead of running past the panel.
  LabelFile->resize(std::min(LabelFile->width(), DiskPanelWidth - 20 - 8), LabelFile->height());
  PanelBlue = Swatch(SheetPanel, "PanelBlue", 155, Blue);
  PanelFuxia = Swatch(SheetPanel, "PanelFuxia", 175, Fuchsia);
  FormatButton = new QPushButton("Format", SheetPanel);
  FormatButton->setObjectName("FormatButton");
  FormatButton->setGeometry(FormatButtonLeft, 220, 75, 25);
  connect(FormatButton, &QPushButton::clicked, this, [this] { FormatButtonClick(FormatButton); });

  auto* chart = new QChart;
  chart->legend()->hide();
  chart->setTitle(QString());
  chart->setBackgroundVisible(false);
  // Zero margins on both the chart and its layout let the pie fill the 154 by 128 view.
  chart->setMargins(QMargins(0, 0, 0, 0));
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  Chart1 = new QChartView(chart, SheetPanel);
  Chart1->setObjectName("Chart1");
  Chart1->setFrameShape(QFrame::NoFrame);
  Chart1->setStyleSheet("background: transparent");
  Chart1->setRenderHint(QPainter::Antialiasing);
  Chart1->setGeometry(45, 5, 154, 128);

  Series1 = new QPieSeries;
  Series1->setObjectName("Series1");
  // Slice labels and the legend are hidden; the swatches and value labels carry the meaning.
  Series1->setLabelsVisible(false);
  chart->addSeries(Series1);

  // A path too long for the page can be read in the hint.
  LabelFile->setToolTip(LabelFile->text());
}

// Looks up the page's current index on each call instead of keeping one, and returns that tab's
// text.
QString TCTabPanel::Caption() const { return pageControl_->tabText(pageControl_->indexOf(this)); }

void TCTabPanel::RefreshDiskTab() {
  const QByteArray caption = Caption().toUtf8();
  char root[4] = {0, 0, 0, 0};
  // Positions are 1-based: position p fills root[p-1], and a caption shorter than p leaves '\0'
  // there. root[3] is never written, so the root always stays terminated; for example, reading the
  // caption "E:\" from position 1 gives the root "E:\".
  for (int position = CaptionRootStart; position <= 3; ++position)
    root[position - 1] = position - 1 < caption.size() ? caption[position - 1] : '\0';

  const LONGLONG total = GetDriveTotalBytes(root);
  const LONGLONG free = GetDriveFreeBytes(root);
  const DiskFigures figures = ComputeDiskFigures(total, free);
  SetValue(LabelTotalVal, figures.total);
  SetValue(LabelUsedVal, figures.used);
  SetValue(LabelFreeVal, figures.free);

  // The series is cleared first so that each refresh replaces the slices instead of adding to
  // them. While the total shows as "0" the pie stays empty.
  Series1->clear();
  if (LabelTotalVal->text() != "0") {
    QPieSlice* used = Series1->append(QString(), figures.usedBytes);
    used->setColor(Blue);
    used->setBorderColor(Blue);
    QPieSlice* freeSlice = Series1->append(QString(), figures.freeBytes);
    freeSlice->setColor(Fuchsia);
    freeSlice->setBorderColor(Fuchsia);
  }
}

void TCTabPanel::FormatButtonClick(QObject*) {
  // Anything but OK, including closing the box, leaves the disk untouched.
  if (halvern::vcl::Application()->MessageBox("All data on virtual disk will be lost. Format disk?",
                                              "Confirm", MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
    return;
  Ostrel64->ProgressBar1->setValue(ProgressStart);
  Ostrel64->show();
  // The caption's first character is the drive letter, e.g. "E:\" gives the target "E:".
  const std::string letter = Caption().left(1).toStdString();
  const FormatRequest request =
      MakeFormatRequest(ProgressWindowClass, ProgressWindowTitle, letter + ":", VolumeLabel);
  // Kestraume returns once the worker thread has taken the request, not when the format ends. The
  // refresh below therefore shows the drive as it is at that moment; the progress window's done
  // message later calls the main window's PageControlChange.
  Ostrel64->Kestraume(request);
  RefreshDiskTab();
}

}  // namespace brimlet
