#pragma once
// How a program over this layer is entered, as the Windows C runtime enters it:
// main's argc and argv are the words of GetCommandLineA, split by the Windows
// rules, whatever the process's own argv holds.
namespace halvern::win32 {

using ProgramMain = int (*)(int argc, char** argv, char** envp);

// Takes the arguments the process was started with as its command line (the
// creator's line when CreateProcessA started it), wipes every argument after
// the program's name from the process's own argument memory, which every user
// can read in /proc/<pid>/cmdline, and runs programMain with the words of
// GetCommandLineA. Answers what programMain answers.
int RunProgramMain(int argc, char** argv, char** envp, ProgramMain programMain);

}  // namespace halvern::win32
