// The disk control tool client: one hidden run of the tool per command, its
// standard output on an anonymous pipe that is read once the tool has ended.
#include "ToolClient.h"

#include <windows.h>

#include <random>
#include <vector>

#include "Md5.h"

namespace {

// The 32 lower-case hexadecimal digits of the MD5 digest of the text's bytes.
std::string DigestText(const std::string& text) {
  Md5Digest digest;
  Md5OfText(text.data(), static_cast<std::uint32_t>(text.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  return std::string(hex, Md5HexLength);
}

// A number drawn uniformly below bound from a generator seeded afresh from the
// performance counter (the tick count where there is none).
std::int32_t DrawBelow(std::int32_t bound) {
  LARGE_INTEGER counter;
  unsigned long long seed = QueryPerformanceCounter(&counter)
                                ? static_cast<unsigned long long>(counter.QuadPart)
                                : GetTickCount();
  std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  std::mt19937 generator(sequence);
  std::uniform_int_distribution<std::int32_t> distribution(0, bound - 1);
  return distribution(generator);
}

// The handshake that begins every line: "<challenge> <answer>".
std::string Handshake(std::int32_t bound) {
  std::string challenge = std::to_string(DrawBelow(bound));
  return challenge + " " + DigestText(challenge);
}

// The image path between its double quotes. A path of this machine may hold a
// double quote, or end in a backslash, which would end the quoted part early
// and shift every argument after it: such characters are escaped as the
// command-line rules want, so the tool gets the path whole. Other paths pass
// unchanged.
std::string QuotedPathBody(const std::string& path) {
  std::string out;
  std::size_t backslashes = 0;
  for (char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  return out;
}

}  // namespace

std::string RunConsoleTool(const std::string& commandLine, const ProcessMessages& processMessages) {
  SECURITY_ATTRIBUTES security = {};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = NULL;
  security.bInheritHandle = TRUE;
  HANDLE readEnd = NULL;
  HANDLE writeEnd = NULL;
  if (!CreatePipe(&readEnd, &writeEnd, &security, PipeBufferSize)) return std::string();

  std::vector<char> buffer(ReadPieceSize + ReadBufferExtra, '\0');

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = readEnd;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION process = {};
  std::string line = commandLine;  // CreateProcessA may write to its line
  if (!CreateProcessA(NULL, &line[0], &security, &security, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL,
                      &startup, &process)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return std::string();
  }
  // Only the child's copy keeps the pipe open now, so the pipe ends with it.
  CloseHandle(writeEnd);

  // Events keep being dispatched while the tool runs; a failed wait counts as the end.
  DWORD waited;
  do {
    waited = WaitForSingleObject(process.hProcess, 100);
    if (processMessages) processMessages();
  } while (waited == WAIT_TIMEOUT);

  std::string output;
  DWORD got;
  do {
    got = 0;
    if (!ReadFile(readEnd, buffer.data(), ReadPieceSize, &got, NULL)) got = 0;
    buffer[got] = '\0';
    OemToCharA(buffer.data(), buffer.data());
    output += buffer.data();  // up to the first NUL
  } while (got == ReadPieceSize);

  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(readEnd);
  return output;
}

std::string RunMountCommand(std::int32_t deviceNumber, const std::string& imagePath,
                            std::int32_t sizeInMiB, char driveLetter, const std::string& password,
                            const ProcessMessages& processMessages) {
  std::string line = CommandHead + Handshake(ChallengeBound) + " " + MountCommandWord + " " +
                     std::to_string(deviceNumber) + " \"" + QuotedPathBody(imagePath) + "\" " +
                     std::to_string(imagePath.size()) + " " + std::to_string(sizeInMiB) + " " +
                     driveLetter + " " + DigestText(password);
  return RunConsoleTool(line, processMessages);
}

std::string RunUnmountCommand(char driveLetter, const ProcessMessages& processMessages) {
  std::string line =
      CommandHead + Handshake(ChallengeBound) + " " + UnmountCommandWord + " " + driveLetter;
  return RunConsoleTool(line, processMessages);
}

std::string RunStatusCommand(char driveLetter, const ProcessMessages& processMessages) {
  std::string line = CommandHead + Handshake(StatusChallengeBound) + " Status " + driveLetter;
  return RunConsoleTool(line, processMessages);
}
