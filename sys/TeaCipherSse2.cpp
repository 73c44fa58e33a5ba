// The buffer transform with SSE2: four blocks per vector, the y words of the blocks
// in one register and their z words in another, and four such pairs interleaved so
// that the processor always has independent work while a TEA cycle's chain runs.
// Built with -msse2; called only when the processor and the system offer SSE2.
#include "TeaCipher.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

constexpr unsigned int VectorBytes = 16;  // four 4-byte words
constexpr unsigned int PairBytes = 2 * VectorBytes;  // four blocks

struct Keys {
  __m128i k0, k1, k2, k3;
};

inline Keys LoadKeys(const unsigned char* key) {
  unsigned int k[4];
  for (int i = 0; i < 4; ++i)
    k[i] = static_cast<unsigned int>(key[4 * i]) | static_cast<unsigned int>(key[4 * i + 1]) << 8 |
           static_cast<unsigned int>(key[4 * i + 2]) << 16 |
           static_cast<unsigned int>(key[4 * i + 3]) << 24;
  return {_mm_set1_epi32(static_cast<int>(k[0])), _mm_set1_epi32(static_cast<int>(k[1])),
          _mm_set1_epi32(static_cast<int>(k[2])), _mm_set1_epi32(static_cast<int>(k[3]))};
}

// ((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb), lane by lane.
inline __m128i Mix(__m128i v, __m128i sum, __m128i ka, __m128i kb) {
  const __m128i left = _mm_add_epi32(_mm_slli_epi32(v, 4), ka);
  const __m128i right = _mm_add_epi32(_mm_srli_epi32(v, 5), kb);
  return _mm_xor_si128(_mm_xor_si128(left, _mm_add_epi32(v, sum)), right);
}

// Loads N * 4 blocks and splits them into y and z words. The lanes come out in a
// shuffled block order; Store undoes exactly that shuffle.
template <int N>
inline void Load(const unsigned char* source, __m128i* y, __m128i* z) {
  for (int i = 0; i < N; ++i) {
    const __m128 a = _mm_castsi128_ps(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * PairBytes)));
    const __m128 b = _mm_castsi128_ps(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * PairBytes + VectorBytes)));
    y[i] = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    z[i] = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

template <int N>
inline void Store(unsigned char* target, const __m128i* y, const __m128i* z) {
  for (int i = 0; i < N; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i * PairBytes),
                        _mm_unpacklo_epi32(y[i], z[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i * PairBytes + VectorBytes),
                        _mm_unpackhi_epi32(y[i], z[i]));
  }
}

// All loads come before any store, so source and target may be the same bytes.
template <int N>
inline void Encipher(const unsigned char* source, unsigned char* target, const Keys& k) {
  __m128i y[N], z[N];
  Load<N>(source, y, z);
  const __m128i delta = _mm_set1_epi32(static_cast<int>(0x9E3779B9u));
  __m128i sum = _mm_setzero_si128();
  for (int cycle = 0; cycle < 32; ++cycle) {
    sum = _mm_add_epi32(sum, delta);
    for (int i = 0; i < N; ++i) y[i] = _mm_add_epi32(y[i], Mix(z[i], sum, k.k0, k.k1));
    for (int i = 0; i < N; ++i) z[i] = _mm_add_epi32(z[i], Mix(y[i], sum, k.k2, k.k3));
  }
  Store<N>(target, y, z);
}

template <int N>
inline void Decipher(const unsigned char* source, unsigned char* target, const Keys& k) {
  __m128i y[N], z[N];
  Load<N>(source, y, z);
  const __m128i delta = _mm_set1_epi32(static_cast<int>(0x9E3779B9u));
  __m128i sum = _mm_set1_epi32(static_cast<int>(0xC6EF3720u));
  for (int cycle = 0; cycle < 32; ++cycle) {
    for (int i = 0; i < N; ++i) z[i] = _mm_sub_epi32(z[i], Mix(y[i], sum, k.k2, k.k3));
    for (int i = 0; i < N; ++i) y[i] = _mm_sub_epi32(y[i], Mix(z[i], sum, k.k0, k.k1));
    sum = _mm_sub_epi32(sum, delta);
  }
  Store<N>(target, y, z);
}

}  // namespace

void TeaEncipherBufferSse2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key) {
  const Keys k = LoadKeys(key);
  unsigned int offset = 0;
  for (; length - offset >= 4 * PairBytes; offset += 4 * PairBytes)
    Encipher<4>(source + offset, target + offset, k);
  for (; length - offset >= PairBytes; offset += PairBytes)
    Encipher<1>(source + offset, target + offset, k);
  for (; length - offset >= 8; offset += 8) TeaEncipher(source + offset, target + offset, key);
}

void TeaDecipherBufferSse2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key) {
  const Keys k = LoadKeys(key);
  unsigned int offset = 0;
  for (; length - offset >= 4 * PairBytes; offset += 4 * PairBytes)
    Decipher<4>(source + offset, target + offset, k);
  for (; length - offset >= PairBytes; offset += PairBytes)
    Decipher<1>(source + offset, target + offset, k);
  for (; length - offset >= 8; offset += 8) TeaDecipher(source + offset, target + offset, key);
}

#endif
