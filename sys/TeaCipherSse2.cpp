// The buffer transform with SSE2: four blocks per vector, through the
// vector body of TeaCipherVector.h. Built with -msse2; called only when the
// processor and the system offer SSE2.
#include "TeaCipherVector.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

struct Sse2Ops {
    typedef __m128i Vector;
    static const unsigned int VectorBytes = 16;  // four 4-byte words

    static Vector Set(unsigned int word) { return _mm_set1_epi32(static_cast<int>(word)); }
    static Vector Add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm_sub_epi32(a, b); }
    static Vector Xor3(Vector a, Vector b, Vector c)
    {
        return _mm_xor_si128(_mm_xor_si128(a, b), c);
    }
    static Vector ShiftLeft4(Vector v) { return _mm_slli_epi32(v, 4); }
    static Vector ShiftRight5(Vector v) { return _mm_srli_epi32(v, 5); }

    // The lanes come out in a shuffled block order; Join undoes exactly that shuffle.
    static void Split(const unsigned char* blocks, Vector* y, Vector* z)
    {
        const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const Vector*>(blocks)));
        const __m128 b =
            _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const Vector*>(blocks) + 1));
        *y = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *z = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static void Join(unsigned char* blocks, Vector y, Vector z)
    {
        _mm_storeu_si128(reinterpret_cast<Vector*>(blocks), _mm_unpacklo_epi32(y, z));
        _mm_storeu_si128(reinterpret_cast<Vector*>(blocks) + 1, _mm_unpackhi_epi32(y, z));
    }
};

}  // namespace

void TeaEncipherBufferSse2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key)
{
    TeaVector::EncipherBuffer<Sse2Ops>(source, target, length, key);
}

void TeaDecipherBufferSse2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key)
{
    TeaVector::DecipherBuffer<Sse2Ops>(source, target, length, key);
}

#endif
