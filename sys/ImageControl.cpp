// The mount request check and the status reply: pure logic over byte buffers, shared
// by the driver's dispatch routine and the unit tests.
#include "ImageControl.h"

namespace {

unsigned int ReadNameLength(const unsigned char* record)
{
    return static_cast<unsigned int>(record[offsetof(MountRequest, nameLength)]) |
           static_cast<unsigned int>(record[offsetof(MountRequest, nameLength) + 1]) << 8;
}

}  // namespace

bool CheckMountRequest(const unsigned char* input, unsigned int length)
{
    if (input == nullptr || length < MountRequestMinimumLength)
        return false;
    // nameLength is 16 bits wide, so the sum cannot wrap.
    return length >= ReadNameLength(input) + MountRecordOverhead;
}

bool BuildMountStatus(unsigned char* output, unsigned int capacity, unsigned long long imageSize,
                      unsigned char readOnly, const unsigned char* name, unsigned short nameLength,
                      unsigned int* bytesReturned)
{
    const unsigned int replyLength = nameLength + MountRecordOverhead;
    if (output == nullptr || capacity < replyLength)
        return false;

    // Zero first: the key's place and the slack after the name never carry old bytes.
    for (unsigned int i = 0; i < replyLength; ++i)
        output[i] = 0;
    for (unsigned int i = 0; i < 8; ++i)
        output[offsetof(MountStatus, imageSize) + i] =
            static_cast<unsigned char>(imageSize >> (8 * i));
    output[offsetof(MountStatus, readOnly)] = readOnly;
    output[offsetof(MountStatus, nameLength)] = static_cast<unsigned char>(nameLength);
    output[offsetof(MountStatus, nameLength) + 1] = static_cast<unsigned char>(nameLength >> 8);
    for (unsigned int i = 0; i < nameLength; ++i)
        output[offsetof(MountStatus, imageName) + i] = name[i];
    if (bytesReturned != nullptr)
        *bytesReturned = replyLength;
    return true;
}
