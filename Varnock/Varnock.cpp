// Command line, handshake and replies of the disk control tool.
//
//   Varnock challenge answer Mount  device path pathLength sizeInMiB letter key
//   Varnock challenge answer Umount letter
//   Varnock challenge answer Status letter
//
// Every reply goes to standard output without a line end; the exit code is
// always 0, callers judge a command by its reply alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Decimal.h"
#include "Varnock.h"
#include "Md5.h"

namespace {

void WriteText(const char* text) { WriteOutput(text, (DWORD)strlen(text)); }

void WriteResult(int result) {
  char reply[16];
  int length = snprintf(reply, sizeof reply, "OK %d", result);
  WriteOutput(reply, (DWORD)length);
}

// The answer must begin with the 32 lower-case hex digits of the challenge's
// MD5 digest; whatever follows them is not looked at.
bool HandshakeMatches(const char* challenge, const char* answer) {
  Md5Digest digest;
  Md5OfText(challenge, (DWORD)strlen(challenge), &digest);
  char expected[Md5HexLength + 1];
  Md5ToHex(&digest, expected);
  expected[Md5HexLength] = '\0';
  // strncmp stops at the end of a shorter answer, which then never matches.
  return strncmp(answer, expected, Md5HexLength) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    WriteText("Error: Invalid arguments");
    return 0;
  }
  if (!HandshakeMatches(argv[1], argv[2])) {
    WriteText("CRC failed");
    return 0;
  }
  const char* command = argv[3];
  if (strcmp(command, "Mount") == 0) {
    if (argc < 10 || strlen(argv[9]) < 16) {
      WriteText("Error: Invalid argument");
      return 0;
    }
    WriteResult(MountImage(ReadDecimal32(argv[4]), argv[5], ReadDecimal32(argv[6]),
                           ReadDecimal64(argv[7]), argv[8][0], argv[9]));
  } else if (strcmp(command, "Umount") == 0) {
    WriteResult(UnmountImage(argv[4][0]));
  } else if (strcmp(command, "Status") == 0) {
    WriteResult(ShowImageStatus(argv[4][0]));
  } else {
    WriteText("Error: Invalid argument ");
    WriteText(command);
  }
  return 0;
}
