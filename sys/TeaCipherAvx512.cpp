// The buffer transform with AVX-512: sixteen blocks per vector, the y words of the
// blocks in one register and their z words in another, and four such pairs interleaved so
// that the processor always has independent work while a TEA cycle's chain runs.
// Built with -mavx512f; called only when the processor and the system offer AVX-512.
#include "TeaCipher.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" vector, which
// its own flow analysis then reports as maybe uninitialised (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr unsigned int VectorBytes = 64;  // sixteen 4-byte words
constexpr unsigned int PairBytes = 2 * VectorBytes;  // sixteen blocks

struct Keys {
  __m512i k0, k1, k2, k3;
};

inline Keys LoadKeys(const unsigned char* key) {
  unsigned int k[4];
  for (int i = 0; i < 4; ++i)
    k[i] = static_cast<unsigned int>(key[4 * i]) | static_cast<unsigned int>(key[4 * i + 1]) << 8 |
           static_cast<unsigned int>(key[4 * i + 2]) << 16 |
           static_cast<unsigned int>(key[4 * i + 3]) << 24;
  return {_mm512_set1_epi32(static_cast<int>(k[0])), _mm512_set1_epi32(static_cast<int>(k[1])),
          _mm512_set1_epi32(static_cast<int>(k[2])), _mm512_set1_epi32(static_cast<int>(k[3]))};
}

// ((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb), lane by lane.
inline __m512i Mix(__m512i v, __m512i sum, __m512i ka, __m512i kb) {
  const __m512i left = _mm512_add_epi32(_mm512_slli_epi32(v, 4), ka);
  const __m512i right = _mm512_add_epi32(_mm512_srli_epi32(v, 5), kb);
  return _mm512_ternarylogic_epi32(left, _mm512_add_epi32(v, sum), right, 0x96);  // three-way xor
}

// Loads N * 16 blocks and splits them into y and z words. The lanes come out in a
// shuffled block order; Store undoes exactly that shuffle.
template <int N>
inline void Load(const unsigned char* source, __m512i* y, __m512i* z) {
  for (int i = 0; i < N; ++i) {
    const __m512 a = _mm512_castsi512_ps(
        _mm512_loadu_si512(reinterpret_cast<const __m512i*>(source + i * PairBytes)));
    const __m512 b = _mm512_castsi512_ps(
        _mm512_loadu_si512(reinterpret_cast<const __m512i*>(source + i * PairBytes + VectorBytes)));
    y[i] = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    z[i] = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

template <int N>
inline void Store(unsigned char* target, const __m512i* y, const __m512i* z) {
  for (int i = 0; i < N; ++i) {
    _mm512_storeu_si512(reinterpret_cast<__m512i*>(target + i * PairBytes),
                        _mm512_unpacklo_epi32(y[i], z[i]));
    _mm512_storeu_si512(reinterpret_cast<__m512i*>(target + i * PairBytes + VectorBytes),
                        _mm512_unpackhi_epi32(y[i], z[i]));
  }
}

// All loads come before any store, so source and target may be the same bytes.
template <int N>
inline void Encipher(const unsigned char* source, unsigned char* target, const Keys& k) {
  __m512i y[N], z[N];
  Load<N>(source, y, z);
  const __m512i delta = _mm512_set1_epi32(static_cast<int>(0x9E3779B9u));
  __m512i sum = _mm512_setzero_si512();
  for (int cycle = 0; cycle < 32; ++cycle) {
    sum = _mm512_add_epi32(sum, delta);
    for (int i = 0; i < N; ++i) y[i] = _mm512_add_epi32(y[i], Mix(z[i], sum, k.k0, k.k1));
    for (int i = 0; i < N; ++i) z[i] = _mm512_add_epi32(z[i], Mix(y[i], sum, k.k2, k.k3));
  }
  Store<N>(target, y, z);
}

template <int N>
inline void Decipher(const unsigned char* source, unsigned char* target, const Keys& k) {
  __m512i y[N], z[N];
  Load<N>(source, y, z);
  const __m512i delta = _mm512_set1_epi32(static_cast<int>(0x9E3779B9u));
  __m512i sum = _mm512_set1_epi32(static_cast<int>(0xC6EF3720u));
  for (int cycle = 0; cycle < 32; ++cycle) {
    for (int i = 0; i < N; ++i) z[i] = _mm512_sub_epi32(z[i], Mix(y[i], sum, k.k2, k.k3));
    for (int i = 0; i < N; ++i) y[i] = _mm512_sub_epi32(y[i], Mix(z[i], sum, k.k0, k.k1));
    sum = _mm512_sub_epi32(sum, delta);
  }
  Store<N>(target, y, z);
}

}  // namespace

void TeaEncipherBufferAvx512(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key) {
  const Keys k = LoadKeys(key);
  unsigned int offset = 0;
  for (; length - offset >= 4 * PairBytes; offset += 4 * PairBytes)
    Encipher<4>(source + offset, target + offset, k);
  for (; length - offset >= PairBytes; offset += PairBytes)
    Encipher<1>(source + offset, target + offset, k);
  for (; length - offset >= 8; offset += 8) TeaEncipher(source + offset, target + offset, key);
}

void TeaDecipherBufferAvx512(const unsigned char* source, unsigned char* target, unsigned int length,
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
