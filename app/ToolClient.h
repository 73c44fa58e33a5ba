// The disk control tool client: runs the tool as a hidden console child with its
// standard output on a pipe, and builds the tool's command lines (handshake,
// command word, arguments). Every builder returns the tool's whole reply
// unchanged, or the empty text when the tool could not be started.
//
// The wait for the tool dispatches the UI thread's events between 100 ms steps,
// so any handler (also another command) can run while a command runs; the
// application passes QCoreApplication::processEvents as `processMessages`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Dispatches the events that are waiting, and returns.
using ProcessMessages = std::function<void()>;

// The tool's program file name and the blank before the challenge: the tool is
// looked for beside the application first.
constexpr char CommandHead[] = "Varnock ";
constexpr char MountCommandWord[] = "Mount";
constexpr char UnmountCommandWord[] = "Umount";
// Mount and unmount challenges are drawn from 0 to ChallengeBound - 1.
constexpr std::int32_t ChallengeBound = 1000000000;
// The tool's longest reply, a status line with a full image path and "OK 0",
// is a few hundred bytes; one page holds it with room to spare.
constexpr std::uint32_t PipeBufferSize = 4096;
// Room for the NUL after a full piece of output.
constexpr std::uint32_t ReadBufferExtra = 1;
// Output is read in pieces of this many bytes, after the tool has ended.
constexpr std::uint32_t ReadPieceSize = 2400;
// The status challenge is drawn below this bound.
constexpr std::int32_t StatusChallengeBound = 10000;

// Runs the command line hidden and returns what the process printed on its
// standard output, converted from the OEM to the ANSI code page; a piece of
// output is cut at a NUL in it. The empty text when the pipe or the process
// cannot be created.
std::string RunConsoleTool(const std::string& commandLine, const ProcessMessages& processMessages);

// Mounts (sizeInMiB 0) or creates (sizeInMiB > 0) the image on disk device
// deviceNumber and drive letter driveLetter; only the digest text of the
// password travels.
std::string RunMountCommand(std::int32_t deviceNumber, const std::string& imagePath,
                            std::int32_t sizeInMiB, char driveLetter, const std::string& password,
                            const ProcessMessages& processMessages);

std::string RunUnmountCommand(char driveLetter, const ProcessMessages& processMessages);

// On success the status line, then "OK 0".
std::string RunStatusCommand(char driveLetter, const ProcessMessages& processMessages);
