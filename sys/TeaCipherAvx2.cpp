// The buffer transform with AVX2: eight blocks per vector, through the
// vector body of TeaCipherVector.h. Built with -mavx2; called only when the
// processor and the system offer AVX2.
#include "TeaCipherVector.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

struct Avx2Ops {
    typedef __m256i Vector;
    static const unsigned int VectorBytes = 32;  // eight 4-byte words

    static Vector Set(unsigned int word) { return _mm256_set1_epi32(static_cast<int>(word)); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
    static Vector Sub(Vector a, Vector b) { return _mm256_sub_epi32(a, b); }
    static Vector Xor3(Vector a, Vector b, Vector c)
    {
        return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
    }
    static Vector ShiftLeft4(Vector v) { return _mm256_slli_epi32(v, 4); }
    static Vector ShiftRight5(Vector v) { return _mm256_srli_epi32(v, 5); }

    // The lanes come out in a shuffled block order; Join undoes exactly that shuffle.
    static void Split(const unsigned char* blocks, Vector* y, Vector* z)
    {
        const __m256 a =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const Vector*>(blocks)));
        const __m256 b =
            _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const Vector*>(blocks) + 1));
        *y = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        *z = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static void Join(unsigned char* blocks, Vector y, Vector z)
    {
        _mm256_storeu_si256(reinterpret_cast<Vector*>(blocks), _mm256_unpacklo_epi32(y, z));
        _mm256_storeu_si256(reinterpret_cast<Vector*>(blocks) + 1, _mm256_unpackhi_epi32(y, z));
    }
};

}  // namespace

void TeaEncipherBufferAvx2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key)
{
    TeaVector::EncipherBuffer<Avx2Ops>(source, target, length, key);
}

void TeaDecipherBufferAvx2(const unsigned char* source, unsigned char* target, unsigned int length,
                           const unsigned char* key)
{
    TeaVector::DecipherBuffer<Avx2Ops>(source, target, length, key);
}

#endif
