// MD5 as RFC 1321 describes it, with the buffering of its reference implementation.
#include "Md5.h"

#include <cstring>

namespace {

const unsigned char Md5Padding[64] = {0x80};
const char Md5Digits[] = "0123456789abcdef";

inline std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (~x & z);
}
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & z) | (y & ~z);
}
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

template <std::uint32_t (*Fn)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t t) {
  a = b + RotateLeft(a + Fn(b, c, d) + x + t, s);
}

}  // namespace

void Md5Decode(const unsigned char* bytes, std::uint32_t* words, std::uint32_t byteCount) {
  for (std::uint32_t i = 0; i < byteCount / 4; ++i) {
    const unsigned char* p = bytes + 4 * i;
    words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
  }
}

void Md5Encode(const std::uint32_t* words, unsigned char* bytes, std::uint32_t wordCount) {
  for (std::uint32_t i = 0; i < wordCount; ++i) {
    bytes[4 * i] = static_cast<unsigned char>(words[i]);
    bytes[4 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
    bytes[4 * i + 2] = static_cast<unsigned char>(words[i] >> 16);
    bytes[4 * i + 3] = static_cast<unsigned char>(words[i] >> 24);
  }
}

void Md5Block(const unsigned char* block, Md5Context* context) {
  std::uint32_t x[16];
  Md5Decode(block, x, 64);
  std::uint32_t a = context->state[0], b = context->state[1], c = context->state[2],
                d = context->state[3];

  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
}

void Md5ContextInit(Md5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

void Md5ContextUpdate(Md5Context* context, const unsigned char* bytes, std::uint32_t length) {
  std::uint32_t held = (context->count[0] >> 3) & 0x3F;
  std::uint32_t addedBits = length << 3;
  context->count[0] += addedBits;
  if (context->count[0] < addedBits) ++context->count[1];
  context->count[1] += length >> 29;

  std::uint32_t room = 64 - held;
  std::uint32_t i = 0;
  if (length >= room) {
    std::memcpy(context->buffer + held, bytes, room);
    Md5Block(context->buffer, context);
    // i + 63 < length, written so that it cannot wrap near 2^32.
    for (i = room; length - i >= 64; i += 64) Md5Block(bytes + i, context);
    held = 0;
  }
  if (length > i) std::memcpy(context->buffer + held, bytes + i, length - i);
}

void Md5ContextFinal(Md5Context* context, Md5Digest* digest) {
  unsigned char bits[8];
  Md5Encode(context->count, bits, 2);
  std::uint32_t held = (context->count[0] >> 3) & 0x3F;
  std::uint32_t pad = held < 56 ? 56 - held : 120 - held;
  Md5ContextUpdate(context, Md5Padding, pad);
  Md5ContextUpdate(context, bits, 8);
  Md5Encode(context->state, digest->bytes, 4);
  // The context held message bytes (a password): leave nothing of it behind. The
  // volatile writes keep the compiler from dropping the wipe as a dead store.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(context);
  for (std::size_t n = 0; n < sizeof *context; ++n) wipe[n] = 0;
}

void Md5OfText(const char* text, std::uint32_t length, Md5Digest* digest) {
  Md5Context context;
  Md5ContextInit(&context);
  Md5ContextUpdate(&context, reinterpret_cast<const unsigned char*>(text), length);
  Md5ContextFinal(&context, digest);
}

void Md5ToHex(const Md5Digest* digest, char* hex) {
  for (unsigned int i = 0; i < 16; ++i) {
    hex[2 * i] = Md5Digits[digest->bytes[i] >> 4];
    hex[2 * i + 1] = Md5Digits[digest->bytes[i] & 0x0F];
  }
}
