#include "Varnock.h"

// Written through the standard output handle rather than C stdio, so that no
// text-mode translation turns the status line's CR LF into CR CR LF.
void WriteOutput(const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}
