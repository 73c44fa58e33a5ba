#pragma once
// The desktop application's program constants.
#include <windows.h>

#include "Kestra.h"

namespace brimlet {

// Disk slots: one per disk device of the driver (its default number of devices).
constexpr int DiskSlotCount = 4;
constexpr int FirstSlotIndex = 0;
constexpr int LastIndexOffset = 1;
// An unmounted slot (state -SlotInUse) equals SlotFree, so it is taken again.
constexpr LONG SlotInUse = 1;
constexpr LONG SlotFree = -SlotInUse;
constexpr LONG SlotUsedThreshold = 0;
constexpr int InitialMountedCount = 0;
// A mount is refused once every disk device carries a disk: the Mount and New
// pages plus one page per device; an empty letter list has nothing to mount on.
constexpr int FreeLetterFloor = 0;
constexpr int PageCountLimit = 2 + DiskSlotCount;

// Drive letters offered: D to Z, as Windows offers them for added disks
// (A and B are floppies, C the system disk). Every letter of the mask is looked at.
constexpr int FirstOfferedLetter = 'D';
constexpr int LastOfferedLetter = 'Z';
constexpr int FirstDriveBit = 0;
constexpr int LastDriveBit = 25;
constexpr int FirstListIndex = 0;
constexpr LONGLONG DriveSpaceFailValue = -1;

constexpr const char* NewPageCaption = "New";
constexpr const char* MountPageCaption = "Mount";
constexpr const char* NewButtonCaption = "Create";
constexpr const char* MountButtonCaption = "Mount";
constexpr const char* UnmountButtonCaption = "Unmount";
constexpr const char* WarningBoxCaption = "Warning";
constexpr const char* ErrorBoxCaption = "Error";
constexpr const char* BlankText = "";
constexpr const char* MainWindowTitle = "Quendle 1.1.0";
constexpr const char* ApplicationTitle = "Quendle";

// Replies judged by the flows. The tool never prints the two markers, which the
// mount flow puts in place of a reply when the new drive cannot be entered.
constexpr const char* UnmountSuccessReply = "OK 0";
constexpr const char* InvalidPasswordReply = "pass";
constexpr const char* FileNotFoundReply = "nofile";
constexpr char PathSeparator = '/';

// The largest new image, in MB: within the tool's and driver's 64-bit sizes and
// NTFS's limits, and a multiple of the spin edit's step.
constexpr int MaxImageSizeMb = 1000000;

// Disk page layout (the Mount and New pages' panel place and size).
constexpr int DiskPanelOffset = 10;
constexpr int DiskPanelWidth = 245;
constexpr int DiskPanelHeight = 255;
constexpr int CapacityLabelTop = 135;
constexpr int ColorSwatchLeft = 20;
constexpr int FormatButtonLeft = 85;
constexpr int CaptionRootStart = 1;  // positions count from 1: the caption's first character

// The progress window and its format worker.
constexpr const char* ProgressWindowClass = "TOstrel64";
constexpr const char* ProgressWindowTitle = "Formatting new volume";
constexpr const char* VolumeLabel = "QMI";
constexpr int ProgressStart = 0;
constexpr int ProgressMinimum = 0;
constexpr int CompletingThreshold = 99;
constexpr UINT WorkerStackSize = 0;      // the run-time library's default
constexpr UINT WorkerCreationFlags = 0;  // runs at once
constexpr UINT WM_ACTIVATE_INSTANCE = 0x8046;
constexpr UINT WM_OPEN_IMAGE = 0x8047;
constexpr UINT ProgressMessageOffset = WM_FORMAT_PROGRESS - WM_APP;

// The Run entry that "Run on startup" writes and the main window's start-up
// check mark reads.
constexpr const char* RunKeyPath = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* RunCheckValueName = "Tolvane";

// Main window start-up and the notification-area icon.
constexpr UINT TrayIconId = 1;
constexpr int AutoSwitchArgumentIndex = 1;
constexpr int ImagePathArgumentIndex = 1;
constexpr UINT WM_TRAY_NOTIFY = WM_USER + 1;

}  // namespace brimlet
