#include "ProgramStart.h"

#include <QApplication>

#include "AppIcon.h"
#include "Constants.h"
#include "TAbout.h"
#include "TMarrowgate.h"
#include "TOstrel64.h"
#include "vcl/Application.h"

namespace brimlet {

void CreateForms() {
  // Every form's icon, and the message boxes'.
  QApplication::setWindowIcon(BrimletIcon());
  halvern::vcl::Application()->SetTitle(ApplicationTitle);
  halvern::vcl::Application()->ShowMainForm = true;
  Marrowgate = new TMarrowgate;
  halvern::vcl::Application()->SetMainForm(Marrowgate);
  Ostrel64 = new TOstrel64;
  About = new TAbout;
}

void FreeForms() {
  delete About;
  About = nullptr;
  delete Ostrel64;
  Ostrel64 = nullptr;
  halvern::vcl::Application()->SetMainForm(nullptr);
  delete Marrowgate;
  Marrowgate = nullptr;
}

int RunApplication() {
  CreateForms();
  if (halvern::vcl::Application()->ShowMainForm) Marrowgate->show();
  const int code = QApplication::exec();
  FreeForms();
  return code;
}

}  // namespace brimlet
