// The entry of a program over the layer: the linker sends the start-up code's
// call of main here (--wrap=main), and the program's own main is __real_main.
#include "halvern/program_entry.h"

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  return halvern::win32::RunProgramMain(argc, argv, envp, __real_main);
}
