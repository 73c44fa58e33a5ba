#pragma once
// The mount request as the tool sends it: the record head, the image's NT name
// and three zero bytes, in a zero-filled buffer taken from the heap.
#include <windows.h>

// Allocates and fills the request for the image path (pathLength, as the caller
// counts the path, only sizes the buffer), the size in MiB and the first 16 bytes
// of keyText. Sets *requestBytes to the length to send (the name's length + 31)
// and *bufferBytes to the size of the buffer, which the caller frees with free().
// Returns NULL with the last error set when the size is negative or its byte
// count does not fit 63 bits (ERROR_INVALID_PARAMETER), the buffer cannot be
// allocated (ERROR_NOT_ENOUGH_MEMORY) or the name does not fit its 16-bit length
// (ERROR_FILENAME_EXCED_RANGE).
BYTE* BuildMountRequest(const char* imagePath, LONG pathLength, LONGLONG sizeInMiB,
                        const char* keyText, DWORD* requestBytes, SIZE_T* bufferBytes);
