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
  vcl::Application()->SetTitle(ApplicationTitle);
  vcl::Application()->ShowMainForm = true;
  Marrowgate = new TMarrowgate;
  vcl::Application()->SetMainForm(Marrowgate);
  Ostrel64 = new TOstrel64;
  About = new TAbout;
}

void FreeForms() {
  delete About;
  About = nullptr;
  delete Ostrel64;
  Ostrel64 = nullptr;
  vcl::Application()->SetMainForm(nullptr);
  delete Marrowgate;
  Marrowgate = nullptr;
}

int RunApplication() {
  CreateForms();
  if (vcl::Application()->ShowMainForm) Marrowgate->show();
  const int code = QApplication::exec();
  FreeForms();
  return code;
}

}  // namespace brimlet
