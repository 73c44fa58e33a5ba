#pragma once
// The program start of the first instance: the application's title, then the
// forms in their order, then the message loop.

namespace brimlet {

// Makes the main window, the formatting-progress window and the About box, in
// this order, shows the main window unless it starts hidden, and runs the
// message loop; returns its exit code. A QApplication must exist.
int RunApplication();

// The same forms without the message loop, for tests; FreeForms frees them.
void CreateForms();
void FreeForms();

}  // namespace brimlet
