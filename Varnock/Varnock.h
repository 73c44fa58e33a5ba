#pragma once
// The disk control tool: one command per run (Mount, Umount, Status), checked by
// the caller's handshake, answered with one short reply on standard output.
#include <windows.h>
#include <winioctl.h>

// Mounts the image at imagePath on driveLetter through the driver's disk device
// deviceNumber. keyText holds at least 16 characters; its first 16 bytes are the
// disk key, and the text itself is overwritten once they are copied. Returns 0
// when the driver has accepted the mount, -1 after a failure that has been
// reported to the event log.
int MountImage(LONG deviceNumber, const char* imagePath, LONG pathLength, LONGLONG sizeInMiB,
               char driveLetter, char* keyText);

// Unmounts the image behind driveLetter and removes the letter's binding.
int UnmountImage(char driveLetter);

// Prints the status line of the image behind driveLetter.
int ShowImageStatus(char driveLetter);

// Writes one error event (source "Halvern") with the context and the system's
// text for the calling thread's last error. Fails silently.
void ReportLastError(const char* context);

// Writes text to standard output as it stands, unbuffered, so that nothing is
// lost however the process ends.
void WriteOutput(const char* text, DWORD length);

// The driver context of the events after a failed mount or unmount request.
extern const char DriverContext[];
