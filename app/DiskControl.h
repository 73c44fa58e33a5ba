#pragma once
// The disk control tool's commands as the main window runs them: one hidden
// run of the tool per command, its reply returned unchanged. A test may put
// another in place of the real tool.
#include <string>

namespace brimlet {

class DiskControl {
 public:
  virtual ~DiskControl() = default;
  virtual std::string Mount(int device, const std::string& imagePath, int sizeMb, char letter,
                            const std::string& password) = 0;
  virtual std::string Unmount(char letter) = 0;
  virtual std::string Status(char letter) = 0;
};

// The real tool, through RunMountCommand, RunUnmountCommand and RunStatusCommand.
DiskControl& ToolCommands();

}  // namespace brimlet
