// The disk control tool's commands, run by the tool client with the UI thread's
// events dispatched while the tool runs.
#include "DiskControl.h"
#include "ToolClient.h"
#include "vcl/Application.h"

namespace brimlet {

namespace {

class RealTool : public DiskControl {
 public:
  std::string Mount(int device, const std::string& imagePath, int sizeMb, char letter,
                    const std::string& password) override {
    return RunMountCommand(device, imagePath, sizeMb, letter, password, Dispatch());
  }
  std::string Unmount(char letter) override { return RunUnmountCommand(letter, Dispatch()); }
  std::string Status(char letter) override { return RunStatusCommand(letter, Dispatch()); }

 private:
  static ProcessMessages Dispatch() {
    return [] { halvern::vcl::Application()->ProcessMessages(); };
  }
};

}  // namespace

DiskControl& ToolCommands() {
  static RealTool tool;
  return tool;
}

}  // namespace brimlet
