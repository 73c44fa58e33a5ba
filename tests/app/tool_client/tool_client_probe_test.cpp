// The command lines the tool client builds, byte for byte, as a stand-in
// "Varnock" beside this test program receives them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Md5.h"
#include "ToolClient.h"

namespace {

// Gives the MD5 of the text as Md5HexLength hex characters. The buffer is copied by length, so no
// terminator is needed.
std::string DigestText(const std::string& text) {
  Md5Digest digest;
  Md5OfText(text.data(), static_cast<std::uint32_t>(text.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  return std::string(hex, Md5HexLength);
}

struct Received {
  std::string line;
  std::vector<std::string> words;
};

// The first line is the command line. The rest is read as "<length>:<bytes>" plus a newline, so a
// word holding a blank, colon or newline is taken whole. For "cmd\n3:a b\n", line is "cmd" and at
// moves from 4 to 5+1+3+1 = 10, ending with words {"a b"}.
Received Parse(const std::string& reply) {
  Received received;
  size_t end = reply.find('\n');
  received.line = reply.substr(0, end);
  size_t at = end == std::string::npos ? reply.size() : end + 1;
  while (at < reply.size()) {
    size_t colon = reply.find(':', at);
    size_t length = std::stoul(reply.substr(at, colon - at));
    received.words.push_back(reply.substr(colon + 1, length));
    at = colon + 1 + length + 1;
  }
  return received;
}

// Checks the handshake at the start of the words and answers the challenge.
long CheckHandshake(const Received& received, long bound) {
  // The challenge must be plain decimal with no leading zero and below bound, and the second word
  // must be its digest. With fewer than two words, the failure is recorded and -1 is returned.
  EXPECT_GE(received.words.size(), 2u);
  if (received.words.size() < 2) return -1;
  const std::string& challenge = received.words[0];
  EXPECT_TRUE(std::regex_match(challenge, std::regex("0|[1-9][0-9]*"))) << challenge;
  long value = std::stol(challenge);
  EXPECT_LT(value, bound);
  EXPECT_EQ(received.words[1], DigestText(challenge));
  return value;
}

// Empty when no words came back, so the line checks still run and fail instead of crashing.
std::string Challenge(const Received& received) {
  return received.words.empty() ? "" : received.words[0];
}

struct MountRow {
  const char* name;
  int device;
  std::string path;
  int size;
  char letter;
  std::string password;
  std::string quotedPath;  // between the quotes on the line
};
void PrintTo(const MountRow& row, std::ostream* os) { *os << row.name; }

class MountLine : public testing::TestWithParam<MountRow> {};

TEST_P(MountLine, IsExactlyTheToolsLine) {
  const MountRow& row = GetParam();
  Received got =
      Parse(RunMountCommand(row.device, row.path, row.size, row.letter, row.password, nullptr));
  CheckHandshake(got, ChallengeBound);
  std::string challenge = Challenge(got);
  // The length field counts row.path before escaping, and the password is sent only as its digest.
  std::string expected = "Varnock " + challenge + " " + DigestText(challenge) + " Mount " +
                         std::to_string(row.device) + " \"" + row.quotedPath + "\" " +
                         std::to_string(row.path.size()) + " " + std::to_string(row.size) + " " +
                         row.letter + " " + DigestText(row.password);
  EXPECT_EQ(got.line, expected);
  std::vector<std::string> words = {challenge,
                                    DigestText(challenge),
                                    "Mount",
                                    std::to_string(row.device),
                                    row.path,
                                    std::to_string(row.path.size()),
                                    std::to_string(row.size),
                                    std::string(1, row.letter),
                                    DigestText(row.password)};
  // The words show that the tool's own parsing gets the path back unescaped.
  EXPECT_EQ(got.words, words);
}

// QuoteInPath's path mimics the fields that follow it, so an unescaped quote would shift every
// later word.
INSTANTIATE_TEST_SUITE_P(
    Rows, MountLine,
    testing::Values(
        MountRow{"ExistingImage", 0, "/home/user/disk.img", 0, 'M', "secret",
                 "/home/user/disk.img"},
        MountRow{"NewImageWithBlanks", 3, "/home/user/My Images/new disk.img", 100, 'Z',
                 "pass word ", "/home/user/My Images/new disk.img"},
        MountRow{"WindowsPath", 1, "C:\\Images\\a b.img", 5, 'G', "", "C:\\Images\\a b.img"},
        MountRow{"EightBitPathAndPassword", 2, "/srv/d\xc3\xa9j\xc3\xa0.img", 0, 'Q', "p\xc3\xa4ss",
                 "/srv/d\xc3\xa9j\xc3\xa0.img"},
        // Characters that would end the quoted path early are escaped; the
        // tool still gets the path whole and its length counts the path alone.
        MountRow{"QuoteInPath", 0, "/tmp/a\" 0 9 Z x.img", 0, 'M', "k", "/tmp/a\\\" 0 9 Z x.img"},
        MountRow{"TrailingBackslash", 0, "/tmp/odd\\", 0, 'M', "k", "/tmp/odd\\\\"}),
    [](const testing::TestParamInfo<MountRow>& info) { return std::string(info.param.name); });

TEST(UnmountLine, IsExactlyTheToolsLine) {
  Received got = Parse(RunUnmountCommand('K', nullptr));
  CheckHandshake(got, ChallengeBound);
  std::string challenge = Challenge(got);
  EXPECT_EQ(got.line, "Varnock " + challenge + " " + DigestText(challenge) + " Umount K");
  EXPECT_EQ(got.words.size(), 4u);
}

TEST(StatusLine, IsExactlyTheToolsLineWithASmallChallenge) {
  for (int i = 0; i < 20; ++i) {
    Received got = Parse(RunStatusCommand('S', nullptr));
    // Status challenges stay below 10000, and twenty draws check this repeatedly.
    long value = CheckHandshake(got, 10000);
    EXPECT_GE(value, 0);
    std::string challenge = Challenge(got);
    EXPECT_EQ(got.line, "Varnock " + challenge + " " + DigestText(challenge) + " Status S");
  }
}

// Fails only if six draws in a row give the same challenge.
TEST(Challenge, IsDrawnAfreshForEveryLine) {
  std::string first = Parse(RunUnmountCommand('K', nullptr)).words.at(0);
  bool differs = false;
  for (int i = 0; i < 5 && !differs; ++i)
    differs = Parse(RunUnmountCommand('K', nullptr)).words.at(0) != first;
  EXPECT_TRUE(differs);
}

}  // namespace
