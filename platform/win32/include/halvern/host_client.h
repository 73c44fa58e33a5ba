#pragma once
// Calls of the user-mode layer into the halvern host that are not plain device
// requests: formatting a drive's volume and setting its label. Each answers a
// Win32 error code (0 on success); ERROR_NOT_READY (21) when the host is not
// running.
#include <cstdint>
#include <functional>

namespace halvern::client {

// Formats the volume of drive `letter` (its device must hold an image) with the
// file system named (only "NTFS" is known), the label, a full format unless
// `quick`, and the cluster size in bytes (0: the file system's default). Each
// percentage the formatter reports is passed to `progress` on the calling thread
// as it arrives; the call returns when the format has ended, with *succeeded
// telling its outcome. Afterwards the new file system is mounted on the drive.
uint32_t FormatVolume(char letter, const char* fileSystem, const char* labelUtf8, bool quick,
                      uint32_t clusterSize, const std::function<void(int percent)>& progress,
                      bool* succeeded);

// Sets the label of the NTFS volume of drive `letter`.
uint32_t SetVolumeLabel(char letter, const char* labelUtf8);

// Makes sure the drive's file system is mounted and gives its mount point
// ("<runtime>/drives/X"); ERROR_NOT_READY when its volume holds no file system.
uint32_t EnterDrive(char letter, char* mountPoint, uint32_t capacity);

}  // namespace halvern::client
