#include "Md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string HexOf(const std::string& text) {
  Md5Digest digest;
  Md5OfText(text.data(), static_cast<std::uint32_t>(text.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  return std::string(hex, Md5HexLength);
}

struct DigestRow {
  const char* name;
  std::string text;
  const char* hex;
};

void PrintTo(const DigestRow& row, std::ostream* os) { *os << row.name; }

class Md5Digests : public testing::TestWithParam<DigestRow> {};

TEST_P(Md5Digests, MatchReference) { EXPECT_EQ(HexOf(GetParam().text), GetParam().hex); }

// RFC 1321 appendix A.5, then the lengths around the padding boundary (55 bytes still
// fit one final block, 56 and more spill into a second), then a NUL inside a text.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321AndPadding, Md5Digests,
    testing::Values(
        DigestRow{"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestRow{"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        DigestRow{"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestRow{"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        DigestRow{"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        DigestRow{"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                  "d174ab98d277d9f5a5611c2c9f419d9f"},
        DigestRow{"digits80",
                  "1234567890123456789012345678901234567890123456789012345678901234567890123456"
                  "7890",
                  "57edf4a22be3c955ac49da2e2107b67a"},
        DigestRow{"a55", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        DigestRow{"a56", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        DigestRow{"a63", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        DigestRow{"a64", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        DigestRow{"a65", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        DigestRow{"nul_inside", std::string("ab\0cd", 5), "5d622b3d4d8cc07754fd386e7f29326e"},
        DigestRow{"upper_P", "Password", "dc647eb65e6711e155375218212b3964"},
        DigestRow{"lower_p", "password", "5f4dcc3b5aa765d61d8327deb882cf99"}),
    [](const testing::TestParamInfo<DigestRow>& info) { return std::string(info.param.name); });

TEST(Md5, NulDoesNotEndTheText) {
  EXPECT_NE(HexOf(std::string("ab\0cd", 5)), HexOf("ab"));
  EXPECT_NE(HexOf(std::string("ab\0", 3)), HexOf("ab"));
}

TEST(Md5, HexIsExactly32LowerCaseDigits) {
  struct Row {
    unsigned char fill;
    std::string hex;
  };
  for (const Row& row : {Row{0x00, std::string(32, '0')}, Row{0xFF, std::string(32, 'f')}}) {
    Md5Digest digest;
    std::memset(digest.bytes, row.fill, sizeof digest.bytes);
    char hex[Md5HexLength + 1];
    hex[Md5HexLength] = '#';  // nothing is written past the 32 digits
    Md5ToHex(&digest, hex);
    EXPECT_EQ(std::string(hex, Md5HexLength), row.hex);
    EXPECT_EQ(hex[Md5HexLength], '#');
  }
  Md5Digest digest;
  for (int i = 0; i < 16; ++i) digest.bytes[i] = static_cast<unsigned char>(i * 16 + (15 - i));
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  EXPECT_EQ(std::string(hex, Md5HexLength), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
}

// One message through Update in pieces of the given sizes (0 included), cycling the
// pattern; the digest must equal that of one call.
TEST(Md5, PiecesOfAnySizeEqualOneCall) {
  std::mt19937 random(1321);
  std::string message(1000, '\0');
  for (char& c : message) c = static_cast<char>(random());
  Md5Digest whole;
  Md5OfText(message.data(), static_cast<std::uint32_t>(message.size()), &whole);

  const std::vector<std::vector<std::uint32_t>> patterns = {
      {1}, {0, 1, 0, 7}, {63, 0, 65}, {64}, {55, 9, 0, 128}, {1000}, {0, 999, 0, 1, 0}};
  for (const auto& pattern : patterns) {
    Md5Context context;
    Md5ContextInit(&context);
    std::size_t position = 0;
    for (std::size_t i = 0; position < message.size(); ++i) {
      std::uint32_t piece = pattern[i % pattern.size()];
      piece = static_cast<std::uint32_t>(std::min<std::size_t>(piece, message.size() - position));
      Md5ContextUpdate(&context, reinterpret_cast<const unsigned char*>(message.data()) + position,
                       piece);
      position += piece;
    }
    Md5ContextUpdate(&context, nullptr, 0);
    Md5Digest pieces;
    Md5ContextFinal(&context, &pieces);
    EXPECT_EQ(0, std::memcmp(pieces.bytes, whole.bytes, 16)) << "pattern starting " << pattern[0];
  }
}

TEST(Md5, ContextIsAllZeroAfterFinal) {
  Md5Context context;
  Md5ContextInit(&context);
  const std::string secret = "a password of some length";
  Md5ContextUpdate(&context, reinterpret_cast<const unsigned char*>(secret.data()),
                   static_cast<std::uint32_t>(secret.size()));
  Md5Digest digest;
  Md5ContextFinal(&context, &digest);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&context);
  for (std::size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// The bit count is 64 bits wide: the low word's overflow carries into the high word.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  Md5Context context;
  Md5ContextInit(&context);
  context.count[0] = 0xFFFFFC00u;  // a whole number of blocks short of 2^32 bits
  const unsigned char bytes[128] = {};
  Md5ContextUpdate(&context, bytes, sizeof bytes);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
  Md5ContextUpdate(&context, bytes, 8);
  EXPECT_EQ(context.count[0], 64u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, EncodeAndDecodeAreLittleEndian) {
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xF0, 0xE0, 0xD0, 0xC0};
  std::uint32_t words[2] = {0, 0};
  Md5Decode(bytes, words, 8);
  EXPECT_EQ(words[0], 0x04030201u);
  EXPECT_EQ(words[1], 0xC0D0E0F0u);
  unsigned char back[8] = {};
  Md5Encode(words, back, 2);
  EXPECT_EQ(0, std::memcmp(back, bytes, 8));
}

}  // namespace
