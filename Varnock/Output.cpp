#include <stdio.h>

#include "Varnock.h"

void WriteOutput(const char* text, DWORD length) {
  fwrite(text, 1, length, stdout);
  fflush(stdout);
}
