// The buffer transform with AVX-512: sixteen blocks per vector, through the
// vector body of TeaCipherVector.h. Built with -mavx512f; called only when the
// processor and the system offer AVX-512.
#include "TeaCipherVector.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" vector, which
// its own flow analysis then reports as maybe uninitialised (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

struct Avx512Ops {
    typedef __m512i Vector;
    static const unsigned int VectorBytes = 64;  // sixteen 4-byte words

    static Vector Set(unsigned int word) { return _mm512_set1_epi32(static_cast<int>(word)); }
    static Vector Add(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm512_sub_epi32(a, b); }
    // One instruction: 0x96 is the truth table of a ^ b ^ c.
    static Vector Xor3(Vector a, Vector b, Vector c)
    {
        return _mm512_ternarylogic_epi32(a, b, c, 0x96);
    }
    static Vector ShiftLeft4(Vector v) { return _mm512_slli_epi32(v, 4); }
    static Vector ShiftRight5(Vector v) { return _mm512_srli_epi32(v, 5); }

    // The lanes come out in a shuffled block order; Join undoes exactly that shuffle.
    static void Split(const unsigned char* blocks, Vector* y, Vector* z)
    {
        const __m512 a =
            _mm512_castsi512_ps(_mm512_loadu_si512(reinterpret_cast<const Vector*>(blocks)));
        const __m512 b =
            _mm512_castsi512_ps(_mm512_loadu_si512(reinterpret_cast<const Vector*>(blocks) + 1));
        *y = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *z = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static void Join(unsigned char* blocks, Vector y, Vector z)
    {
        _mm512_storeu_si512(reinterpret_cast<Vector*>(blocks), _mm512_unpacklo_epi32(y, z));
        _mm512_storeu_si512(reinterpret_cast<Vector*>(blocks) + 1, _mm512_unpackhi_epi32(y, z));
    }
};

}  // namespace

void TeaEncipherBufferAvx512(const unsigned char* source, unsigned char* target,
                             unsigned int length, const unsigned char* key)
{
    TeaVector::EncipherBuffer<Avx512Ops>(source, target, length, key);
}

void TeaDecipherBufferAvx512(const unsigned char* source, unsigned char* target,
                             unsigned int length, const unsigned char* key)
{
    TeaVector::DecipherBuffer<Avx512Ops>(source, target, length, key);
}

#endif
