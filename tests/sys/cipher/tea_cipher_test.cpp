/*
 * Tests the library's TEA block and buffer functions against a reference written over 32-bit
 * words. The checks cover little-endian byte order, keys used as raw bytes, blocks enciphered
 * independently of their position, and the choice among SIMD paths. They then check every
 * available path, and the shared vector body at three emulated widths, against the single-block
 * functions. All random data comes from one fixed-seed generator, so runs repeat.
 */
#include "TeaCipher.h"
#include "TeaCipherVector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Block = std::array<unsigned char, 8>;
using Key = std::array<unsigned char, 16>;

std::mt19937& Random() {
  // One generator for every helper: each run draws the same sequence, though what a test draws
  // depends on the tests run before it.
  static std::mt19937 random(0x7EA);
  return random;
}

template <typename Bytes>
Bytes RandomBytes() {
  Bytes bytes;
  // Each byte is the low 8 bits of one 32-bit draw.
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(Random()());
  return bytes;
}

std::vector<unsigned char> RandomBuffer(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(Random()());
  return bytes;
}

// TEA over words, written from the published algorithm; the byte order is the test's.
void TeaWords(std::uint32_t& y, std::uint32_t& z, const std::uint32_t k[4]) {
  std::uint32_t sum = 0;
  // 32 cycles; sum grows before use, and z's half round already sees the new y.
  for (int i = 0; i < 32; ++i) {
    sum += 0x9E3779B9u;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
}

std::uint32_t Little(const unsigned char* p) {
  // The cast before << 24 avoids an int overflow for bytes of 0x80 and up; the bytes 30 31 32 33
  // give 0x33323130.
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t Big(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The enciphered words of a block, with block and key read in the given byte order.
std::pair<std::uint32_t, std::uint32_t> Reference(const Block& block, const Key& key,
                                                  std::uint32_t (*read)(const unsigned char*)) {
  // The first four bytes form y and the next four z; the key gives four words in order.
  std::uint32_t y = read(block.data()), z = read(block.data() + 4);
  const std::uint32_t k[4] = {read(key.data()), read(key.data() + 4), read(key.data() + 8),
                              read(key.data() + 12)};
  TeaWords(y, z, k);
  return {y, z};
}

Block Encipher(const Block& block, const Key& key) {
  Block out;
  TeaEncipher(block.data(), out.data(), key.data());
  return out;
}

Block Decipher(const Block& block, const Key& key) {
  Block out;
  TeaDecipher(block.data(), out.data(), key.data());
  return out;
}

TEST(TeaBlock, PublishedVector) {
  const Block zero{};
  const Key key{};
  const Block cipher = Encipher(zero, key);
  EXPECT_EQ(Little(cipher.data()), 0x41ea3a0au);
  EXPECT_EQ(Little(cipher.data() + 4), 0x94baa940u);
  // Besides fixed expected words, deciphering must give the input back.
  EXPECT_EQ(Decipher(cipher, key), zero);
}

TEST(TeaBlock, DecipherUndoesEncipherAlsoInPlace) {
  for (int i = 0; i < 1000; ++i) {
    const Block plain = RandomBytes<Block>();
    const Key key = RandomBytes<Key>();
    const Block cipher = Encipher(plain, key);
    // A random block enciphering to itself is taken as a failure.
    ASSERT_NE(cipher, plain);
    ASSERT_EQ(Decipher(cipher, key), plain);

    // With input and output on one pointer, the result must match, so the functions read the whole
    // block before writing.
    Block inPlace = plain;
    TeaEncipher(inPlace.data(), inPlace.data(), key.data());
    ASSERT_EQ(inPlace, cipher);
    TeaDecipher(inPlace.data(), inPlace.data(), key.data());
    ASSERT_EQ(inPlace, plain);
  }
}

// A port to a big-endian reading of words or key would give other bytes.
TEST(TeaBlock, WordsAndKeyAreLittleEndian) {
  for (int i = 0; i < 100; ++i) {
    const Block plain = RandomBytes<Block>();
    const Key key = RandomBytes<Key>();
    const Block cipher = Encipher(plain, key);
    const auto little = Reference(plain, key, Little);
    EXPECT_EQ(Little(cipher.data()), little.first);
    EXPECT_EQ(Little(cipher.data() + 4), little.second);
    // Reading both block and key big-endian must give other words, so the byte order is pinned
    // down.
    const auto big = Reference(plain, key, Big);
    EXPECT_NE(std::make_pair(Big(cipher.data()), Big(cipher.data() + 4)), big);
  }
}

// A key text of hexadecimal digits is 16 raw character bytes, never the 8 bytes the
// digits spell.
TEST(TeaBlock, KeyTextIsUsedAsCharacterBytes) {
  const char* text = "0123456789abcdef";
  Key characters;
  std::memcpy(characters.data(), text, 16);
  EXPECT_EQ(Little(characters.data()), 0x33323130u);                 // '0' '1' '2' '3'
  // Aggregate initialisation fills the last eight of the sixteen bytes with zeros.
  const Key parsed{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};  // the digits' value

  const Block plain = RandomBytes<Block>();
  const Block cipher = Encipher(plain, characters);
  const auto expected = Reference(plain, characters, Little);
  EXPECT_EQ(Little(cipher.data()), expected.first);
  EXPECT_EQ(Little(cipher.data() + 4), expected.second);
  EXPECT_NE(cipher, Encipher(plain, parsed));
}

TEST(TeaBlock, WrongKeyDeciphersToOtherBytes) {
  // 4096 bytes are 512 blocks.
  const std::vector<unsigned char> plain = RandomBuffer(4096);
  Key right = RandomBytes<Key>();
  Key wrong = right;
  // Flips the lowest bit of the last key byte.
  wrong[15] ^= 1;  // one bit away
  std::vector<unsigned char> image(plain.size()), read(plain.size());
  TeaEncipherBuffer(plain.data(), image.data(), static_cast<unsigned int>(image.size()),
                    right.data());
  TeaDecipherBuffer(image.data(), read.data(), static_cast<unsigned int>(read.size()),
                    wrong.data());
  // Each block must go wrong, so no block's decipher ignores that key bit.
  for (std::size_t offset = 0; offset < plain.size(); offset += 8)
    ASSERT_NE(0, std::memcmp(read.data() + offset, plain.data() + offset, 8))
        << "block at " << offset;
  // The right key restores the same image, so the errors above come from the key alone.
  TeaDecipherBuffer(image.data(), read.data(), static_cast<unsigned int>(read.size()),
                    right.data());
  EXPECT_EQ(read, plain);
}

TEST(TeaBuffer, EqualBlocksAreStoredEqualWhereverTheyStand) {
  std::vector<unsigned char> plain = RandomBuffer(8192);
  // Copies block 0 into block 512; equal images mean no chaining or position-dependent tweak.
  std::memcpy(plain.data() + 4096, plain.data(), 8);
  const Key key = RandomBytes<Key>();
  std::vector<unsigned char> image(plain.size());
  TeaEncipherBuffer(plain.data(), image.data(), static_cast<unsigned int>(image.size()),
                    key.data());
  EXPECT_EQ(0, std::memcmp(image.data(), image.data() + 4096, 8));
  EXPECT_NE(0, std::memcmp(image.data(), plain.data(), 8));
}

TEST(TeaBuffer, TransferEqualsItsHalves) {
  const std::vector<unsigned char> plain = RandomBuffer(1024);
  const Key key = RandomBytes<Key>();
  std::vector<unsigned char> whole(1024), halves(1024);
  // One call of 1024 bytes must equal two calls of 512, so nothing depends on where a buffer is
  // split.
  TeaEncipherBuffer(plain.data(), whole.data(), 1024, key.data());
  TeaEncipherBuffer(plain.data(), halves.data(), 512, key.data());
  TeaEncipherBuffer(plain.data() + 512, halves.data() + 512, 512, key.data());
  EXPECT_EQ(whole, halves);
}

TEST(TeaBuffer, UsesTheBestPathOffered) {
  const TeaPath chosen = TeaBufferPath();
  EXPECT_TRUE(TeaPathAvailable(chosen));
  // Enum order is taken as preference order: every path numbered after the chosen one must be
  // unavailable.
  for (int path = chosen + 1; path < TeaPathCount; ++path)
    EXPECT_FALSE(TeaPathAvailable(static_cast<TeaPath>(path)))
        << TeaPathName(static_cast<TeaPath>(path));
  EXPECT_EQ(TeaBufferStateMask(), TeaPathStateMask(chosen));
  // The scalar path needs no extra state and is always available.
  EXPECT_EQ(TeaPathStateMask(TeaPathScalar), 0u);
  EXPECT_TRUE(TeaPathAvailable(TeaPathScalar));
}

TEST(TeaBuffer, UnavailablePathWritesNothing) {
  // The loop reaches TeaPathCount itself, so a value past the last path must also report
  // unavailable.
  for (int path = 0; path <= TeaPathCount; ++path) {
    if (TeaPathAvailable(static_cast<TeaPath>(path))) continue;
    const std::vector<unsigned char> plain = RandomBuffer(256);
    std::vector<unsigned char> target(256, 0xAA);
    const Key key = RandomBytes<Key>();
    EXPECT_FALSE(TeaEncipherBufferWith(static_cast<TeaPath>(path), plain.data(), target.data(), 256,
                                       key.data()));
    EXPECT_FALSE(TeaDecipherBufferWith(static_cast<TeaPath>(path), plain.data(), target.data(), 256,
                                       key.data()));
    // The 0xAA fill must survive both refused calls.
    EXPECT_EQ(target, std::vector<unsigned char>(256, 0xAA));
  }
}

// Every path against the single-block operations. The lengths cover one block, the
// tails after whole vectors and whole interleaved groups of every path, sector and
// page sizes, and 1 MiB; guard bytes behind the buffer must stay untouched.
class TeaPaths : public testing::TestWithParam<TeaPath> {};

TEST_P(TeaPaths, MatchTheSingleBlockOperations) {
  const TeaPath path = GetParam();
  // Skipped rather than failed where the processor cannot run the path.
  if (!TeaPathAvailable(path))
    GTEST_SKIP() << "this processor or system does not offer the " << TeaPathName(path) << " path";

  constexpr std::size_t Guard = 64;
  // All are multiples of 8; pairs such as 120, 128 and 136 sit one block below, at and above a
  // boundary.
  const unsigned int lengths[] = {8,    16,   24,   32,   56,    64,    120,         128,
                                  136,  248,  256,  264,  504,   512,   520,         1016,
                                  1024, 1032, 4096, 4104, 65536, 65544, 1048576 - 8, 1048576};
  for (const unsigned int length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::vector<unsigned char> plain = RandomBuffer(length + Guard);
    const Key key = RandomBytes<Key>();

    // Bytes past length stay equal to plain, and the outputs below carry the same guard bytes, so
    // matching proves the guard untouched.
    std::vector<unsigned char> expected = plain;
    for (unsigned int offset = 0; offset < length; offset += 8)
      TeaEncipher(plain.data() + offset, expected.data() + offset, key.data());

    // The 0xC3 fill makes a byte that was never written show up as a mismatch.
    std::vector<unsigned char> image(length + Guard, 0xC3);
    std::memcpy(image.data() + length, plain.data() + length, Guard);
    ASSERT_TRUE(TeaEncipherBufferWith(path, plain.data(), image.data(), length, key.data()));
    ASSERT_EQ(image, expected);

    std::vector<unsigned char> read(length + Guard, 0x3C);
    std::memcpy(read.data() + length, plain.data() + length, Guard);
    ASSERT_TRUE(TeaDecipherBufferWith(path, image.data(), read.data(), length, key.data()));
    ASSERT_EQ(read, plain);

    // In place, as the worker does it.
    std::vector<unsigned char> buffer = plain;
    ASSERT_TRUE(TeaEncipherBufferWith(path, buffer.data(), buffer.data(), length, key.data()));
    ASSERT_EQ(buffer, expected);
    ASSERT_TRUE(TeaDecipherBufferWith(path, buffer.data(), buffer.data(), length, key.data()));
    ASSERT_EQ(buffer, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(Cipher, TeaPaths,
                         testing::Values(TeaPathScalar, TeaPathSse2, TeaPathAvx2, TeaPathAvx512),
                         [](const testing::TestParamInfo<TeaPath>& info) {
                           return std::string(TeaPathName(info.param));
                         });

// The vector body of every instruction set, instantiated over registers that
// plain C++ emulates lane by lane, with the x86 lane order of the shuffle and
// unpack instructions (per 128-bit group). Sixteen lanes is AVX-512's width, so
// that path's body stays checked on a processor that cannot run it.
template <unsigned Lanes>
struct EmulatedOps {
  struct Vector {
    std::uint32_t lane[Lanes];
  };
  // 16 bytes for 4 lanes, 64 for 16.
  static const unsigned int VectorBytes = 4 * Lanes;

  template <typename F>
  static Vector Each(F f) {
    Vector r;
    for (unsigned i = 0; i < Lanes; ++i) r.lane[i] = f(i);
    return r;
  }
  static Vector Set(unsigned int word) {
    return Each([&](unsigned) { return word; });
  }
  static Vector Add(Vector a, Vector b) {
    return Each([&](unsigned i) { return a.lane[i] + b.lane[i]; });
  }
  static Vector Sub(Vector a, Vector b) {
    return Each([&](unsigned i) { return a.lane[i] - b.lane[i]; });
  }
  static Vector Xor3(Vector a, Vector b, Vector c) {
    return Each([&](unsigned i) { return a.lane[i] ^ b.lane[i] ^ c.lane[i]; });
  }
  // Only the two shifts that the TEA round uses.
  static Vector ShiftLeft4(Vector v) {
    return Each([&](unsigned i) { return v.lane[i] << 4; });
  }
  static Vector ShiftRight5(Vector v) {
    return Each([&](unsigned i) { return v.lane[i] >> 5; });
  }

  // shuffle_ps(a, b, (2,0,2,0)) and (3,1,3,1) per group of four lanes.
  static void Split(const unsigned char* blocks, Vector* y, Vector* z) {
    // Reads 2 * VectorBytes bytes, one block per lane: a holds the first half and b the second.
    // With 8 lanes, y becomes blocks 0, 1, 4, 5, 2, 3, 6, 7, and Join restores that order.
    Vector a, b;
    for (unsigned i = 0; i < Lanes; ++i) {
      a.lane[i] = Little(blocks + 4 * i);
      b.lane[i] = Little(blocks + VectorBytes + 4 * i);
    }
    for (unsigned g = 0; g < Lanes; g += 4) {
      const std::uint32_t ys[4] = {a.lane[g], a.lane[g + 2], b.lane[g], b.lane[g + 2]};
      const std::uint32_t zs[4] = {a.lane[g + 1], a.lane[g + 3], b.lane[g + 1], b.lane[g + 3]};
      for (unsigned i = 0; i < 4; ++i) {
        y->lane[g + i] = ys[i];
        z->lane[g + i] = zs[i];
      }
    }
  }
  // unpacklo_epi32 and unpackhi_epi32 per group of four lanes.
  static void Join(unsigned char* blocks, Vector y, Vector z) {
    // The inverse of Split: with 4 lanes, y = [B0, B1, B2, B3] gives lo = B0y B0z B1y B1z and hi =
    // B2 and B3.
    Vector lo, hi;
    for (unsigned g = 0; g < Lanes; g += 4) {
      const std::uint32_t l[4] = {y.lane[g], z.lane[g], y.lane[g + 1], z.lane[g + 1]};
      const std::uint32_t h[4] = {y.lane[g + 2], z.lane[g + 2], y.lane[g + 3], z.lane[g + 3]};
      for (unsigned i = 0; i < 4; ++i) {
        lo.lane[g + i] = l[i];
        hi.lane[g + i] = h[i];
      }
    }
    for (unsigned i = 0; i < Lanes; ++i) {
      PutLittle(blocks + 4 * i, lo.lane[i]);
      PutLittle(blocks + VectorBytes + 4 * i, hi.lane[i]);
    }
  }
  static void PutLittle(unsigned char* p, std::uint32_t w) {
    // Low byte first, mirroring Little.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(w >> (8 * i));
  }
};

template <typename Ops>
void ExpectVectorBodyMatchesTheSingleBlockOperations() {
  // Around each step of the body: four pairs, one pair, single blocks.
  const unsigned int pair = 2 * Ops::VectorBytes;
  const unsigned int lengths[] = {8,        pair - 8,     pair,          pair + 8, 4 * pair - 8,
                                  4 * pair, 4 * pair + 8, 5 * pair + 24, 8 * pair, 65536 + 8};
  for (const unsigned int length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    // Sixteen extra bytes stay equal to plain in both image and expected, so writes past length
    // would fail the check.
    const std::vector<unsigned char> plain = RandomBuffer(length + 16);
    const Key key = RandomBytes<Key>();
    std::vector<unsigned char> expected = plain;
    for (unsigned int offset = 0; offset + 8 <= length; offset += 8)
      TeaEncipher(plain.data() + offset, expected.data() + offset, key.data());

    std::vector<unsigned char> image = plain;
    TeaVector::EncipherBuffer<Ops>(plain.data(), image.data(), length, key.data());
    ASSERT_EQ(image, expected);
    std::vector<unsigned char> buffer = image;
    // Decipher runs in place over the image.
    TeaVector::DecipherBuffer<Ops>(buffer.data(), buffer.data(), length, key.data());
    ASSERT_EQ(buffer, plain);
  }
}

TEST(TeaVectorBody, MatchesTheSingleBlockOperationsAtEveryWidth) {
  {
    // Each trace is scoped to its braces, so a failure names its width.
    SCOPED_TRACE("4 lanes (SSE2's width)");
    ExpectVectorBodyMatchesTheSingleBlockOperations<EmulatedOps<4>>();
  }
  {
    SCOPED_TRACE("8 lanes (AVX2's width)");
    ExpectVectorBodyMatchesTheSingleBlockOperations<EmulatedOps<8>>();
  }
  {
    SCOPED_TRACE("16 lanes (AVX-512's width)");
    ExpectVectorBodyMatchesTheSingleBlockOperations<EmulatedOps<16>>();
  }
}

}  // namespace
