// MD5 message digest (RFC 1321) and its text form: 32 lower-case hexadecimal digits.
//
// Used for the disk control tool's handshake (the digest text of the challenge) and
// for the key text of a mount (the digest text of the password). A text is a run of
// 8-bit characters with its own length: a NUL inside is an ordinary character. The
// unit keeps no state between calls and has no writable shared data.
//
//   Md5Digest digest;
//   Md5OfText(challenge, challengeLength, &digest);
//   char hex[Md5HexLength];           // exactly 32 characters, no terminator
//   Md5ToHex(&digest, hex);
#pragma once

#include <cstdint>

// The digest in the byte order of RFC 1321 section 3.5.
struct Md5Digest {
  unsigned char bytes[16];
};

// Characters of a digest text.
constexpr unsigned int Md5HexLength = 32;

// The working record of one digest computation; the caller owns it.
struct Md5Context {
  std::uint32_t state[4];    // buffer words A, B, C, D
  std::uint32_t count[2];    // bits taken in, modulo 2^64, low-order word first
  unsigned char buffer[64];  // bytes of the block not yet complete
};

// The digest of all `length` bytes of text, written to *digest.
void Md5OfText(const char* text, std::uint32_t length, Md5Digest* digest);

// Writes the digest as exactly 32 characters of "0123456789abcdef" to hex[0..31],
// two per byte, high four bits first; no terminator is written.
void Md5ToHex(const Md5Digest* digest, char* hex);

// Init, then Update any number of times (also with length 0), then Final once. Final
// writes the digest and leaves the context all zeros; Init it again before reuse.
void Md5ContextInit(Md5Context* context);
void Md5ContextUpdate(Md5Context* context, const unsigned char* bytes, std::uint32_t length);
void Md5ContextFinal(Md5Context* context, Md5Digest* digest);

// The block transform of one 64-byte block, added into context->state.
void Md5Block(const unsigned char* block, Md5Context* context);

// byteCount / 4 little-endian words from bytes.
void Md5Decode(const unsigned char* bytes, std::uint32_t* words, std::uint32_t byteCount);
// wordCount words to 4 * wordCount bytes, lowest-order byte first.
void Md5Encode(const std::uint32_t* words, unsigned char* bytes, std::uint32_t wordCount);
