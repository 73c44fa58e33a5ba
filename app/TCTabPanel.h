#pragma once
// A disk page: the drive's capacity, used and free space with a pie of used
// against free space, the image path, and a Format button.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QtCharts/QChartView>
#include <QtCharts/QPieSeries>

namespace brimlet {

class TCTabPanel : public QWidget {
  Q_OBJECT
 public:
  // Adds the page as the last page of the page control, captioned with the
  // drive letter followed by ":\"; making it active is the caller's business.
  TCTabPanel(QTabWidget* pageControl, const QString& driveLetter, const QString& imagePath);

  QFrame* SheetPanel;
  QPushButton* FormatButton;
  QChartView* Chart1;
  QPieSeries* Series1;
  QLabel* LabelTotal;
  QLabel* LabelUsed;
  QLabel* LabelFree;
  QLabel* LabelTotalVal;
  QLabel* LabelUsedVal;
  QLabel* LabelFreeVal;
  QLabel* LabelFile;
  QFrame* PanelBlue;
  QFrame* PanelFuxia;

  // The page's caption, as the page control shows it.
  QString Caption() const;

 public slots:
  void RefreshDiskTab();
  void FormatButtonClick(QObject* sender);

 private:
  QTabWidget* pageControl_;
};

}  // namespace brimlet
