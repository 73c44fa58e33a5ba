// TEA block operations, the portable buffer transform, and the choice of the fastest
// buffer transform that the processor offers.
//
// This file is compiled for general-purpose registers only: the portable path then
// needs no extended processor state saved around it.
#include "TeaCipher.h"

#if defined(__x86_64__) || defined(__i386__)
#define TEA_HAVE_X86_PATHS 1
#include <cpuid.h>
// The vector paths, each in a file of its own built for its instruction set.
void TeaEncipherBufferSse2(const unsigned char*, unsigned char*, unsigned int,
                           const unsigned char*);
void TeaDecipherBufferSse2(const unsigned char*, unsigned char*, unsigned int,
                           const unsigned char*);
void TeaEncipherBufferAvx2(const unsigned char*, unsigned char*, unsigned int,
                           const unsigned char*);
void TeaDecipherBufferAvx2(const unsigned char*, unsigned char*, unsigned int,
                           const unsigned char*);
void TeaEncipherBufferAvx512(const unsigned char*, unsigned char*, unsigned int,
                             const unsigned char*);
void TeaDecipherBufferAvx512(const unsigned char*, unsigned char*, unsigned int,
                             const unsigned char*);
#else
#define TEA_HAVE_X86_PATHS 0
#endif

namespace {

constexpr unsigned int TeaDelta = 0x9E3779B9u;
constexpr unsigned int TeaDecipherSum = 0xC6EF3720u;  // TeaDelta * 32, modulo 2^32

inline unsigned int LoadWord(const unsigned char* p)
{
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8 |
           static_cast<unsigned int>(p[2]) << 16 | static_cast<unsigned int>(p[3]) << 24;
}

inline void StoreWord(unsigned char* p, unsigned int w)
{
    p[0] = static_cast<unsigned char>(w);
    p[1] = static_cast<unsigned char>(w >> 8);
    p[2] = static_cast<unsigned char>(w >> 16);
    p[3] = static_cast<unsigned char>(w >> 24);
}

void EncipherBufferScalar(const unsigned char* source, unsigned char* target, unsigned int length,
                          const unsigned char* key)
{
    for (unsigned int offset = 0; length - offset >= 8; offset += 8)
        TeaEncipher(source + offset, target + offset, key);
}

void DecipherBufferScalar(const unsigned char* source, unsigned char* target, unsigned int length,
                          const unsigned char* key)
{
    for (unsigned int offset = 0; length - offset >= 8; offset += 8)
        TeaDecipher(source + offset, target + offset, key);
}

// Paths that this processor and its operating system offer, as a bit set by TeaPath;
// bit 31 tells that the set is known. Computed once: cpuid is slow, and under a
// hypervisor very slow. Racing first callers compute the same value.
unsigned int g_availablePaths = 0;
constexpr unsigned int PathsKnown = 1u << 31;

#if TEA_HAVE_X86_PATHS
unsigned long long ReadXcr0()
{
    unsigned int low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<unsigned long long>(high) << 32 | low;
}
#endif

unsigned int ProbePaths()
{
    unsigned int paths = 1u << TeaPathScalar;
#if TEA_HAVE_X86_PATHS
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return paths;
    if (d & (1u << 26))
        paths |= 1u << TeaPathSse2;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx)
        return paths;
    // The operating system must save the registers too, not only the processor have them.
    const unsigned long long xcr0 = ReadXcr0();
    const unsigned long long ymmState = TeaStateLegacySse | TeaStateAvx;
    const unsigned long long zmmState = ymmState | TeaStateAvx512;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return paths;
    if ((b & (1u << 5)) && (xcr0 & ymmState) == ymmState)
        paths |= 1u << TeaPathAvx2;
    if ((b & (1u << 16)) && (xcr0 & zmmState) == zmmState)
        paths |= 1u << TeaPathAvx512;
#endif
    return paths;
}

unsigned int AvailablePaths()
{
    unsigned int paths = __atomic_load_n(&g_availablePaths, __ATOMIC_RELAXED);
    if (paths & PathsKnown)
        return paths;
    paths = ProbePaths() | PathsKnown;
    __atomic_store_n(&g_availablePaths, paths, __ATOMIC_RELAXED);
    return paths;
}

}  // namespace

void TeaEncipher(const unsigned char* input, unsigned char* output, const unsigned char* key)
{
    unsigned int y = LoadWord(input), z = LoadWord(input + 4);
    const unsigned int k0 = LoadWord(key), k1 = LoadWord(key + 4), k2 = LoadWord(key + 8),
                       k3 = LoadWord(key + 12);
    unsigned int sum = 0;
    for (int cycle = 0; cycle < 32; ++cycle) {
        sum += TeaDelta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    StoreWord(output, y);
    StoreWord(output + 4, z);
}

void TeaDecipher(const unsigned char* input, unsigned char* output, const unsigned char* key)
{
    unsigned int y = LoadWord(input), z = LoadWord(input + 4);
    const unsigned int k0 = LoadWord(key), k1 = LoadWord(key + 4), k2 = LoadWord(key + 8),
                       k3 = LoadWord(key + 12);
    unsigned int sum = TeaDecipherSum;
    for (int cycle = 0; cycle < 32; ++cycle) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= TeaDelta;
    }
    StoreWord(output, y);
    StoreWord(output + 4, z);
}

bool TeaPathAvailable(TeaPath path)
{
    if (path < TeaPathScalar || path >= TeaPathCount)
        return false;
    return (AvailablePaths() & (1u << path)) != 0;
}

TeaPath TeaBufferPath(void)
{
    const unsigned int paths = AvailablePaths();
    if (paths & (1u << TeaPathAvx512))
        return TeaPathAvx512;
    if (paths & (1u << TeaPathAvx2))
        return TeaPathAvx2;
    if (paths & (1u << TeaPathSse2))
        return TeaPathSse2;
    return TeaPathScalar;
}

const char* TeaPathName(TeaPath path)
{
    switch (path) {
    case TeaPathScalar:
        return "scalar";
    case TeaPathSse2:
        return "sse2";
    case TeaPathAvx2:
        return "avx2";
    case TeaPathAvx512:
        return "avx512";
    default:
        return "unknown";
    }
}

unsigned long long TeaPathStateMask(TeaPath path)
{
    switch (path) {
    case TeaPathSse2:
        return TeaStateLegacySse;
    case TeaPathAvx2:
        return TeaStateLegacySse | TeaStateAvx;
    case TeaPathAvx512:
        return TeaStateLegacySse | TeaStateAvx | TeaStateAvx512;
    default:
        return 0;
    }
}

unsigned long long TeaBufferStateMask(void)
{
    return TeaPathStateMask(TeaBufferPath());
}

typedef void (*TeaBufferRoutine)(const unsigned char* source, unsigned char* target,
                                 unsigned int length, const unsigned char* key);

static TeaBufferRoutine BufferRoutine(TeaPath path, bool encipher)
{
    switch (path) {
#if TEA_HAVE_X86_PATHS
    case TeaPathSse2:
        return encipher ? TeaEncipherBufferSse2 : TeaDecipherBufferSse2;
    case TeaPathAvx2:
        return encipher ? TeaEncipherBufferAvx2 : TeaDecipherBufferAvx2;
    case TeaPathAvx512:
        return encipher ? TeaEncipherBufferAvx512 : TeaDecipherBufferAvx512;
#endif
    default:
        return encipher ? EncipherBufferScalar : DecipherBufferScalar;
    }
}

bool TeaEncipherBufferWith(TeaPath path, const unsigned char* source, unsigned char* target,
                           unsigned int length, const unsigned char* key)
{
    if (!TeaPathAvailable(path))
        return false;
    BufferRoutine(path, true)(source, target, length, key);
    return true;
}

bool TeaDecipherBufferWith(TeaPath path, const unsigned char* source, unsigned char* target,
                           unsigned int length, const unsigned char* key)
{
    if (!TeaPathAvailable(path))
        return false;
    BufferRoutine(path, false)(source, target, length, key);
    return true;
}

void TeaEncipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                       const unsigned char* key)
{
    TeaEncipherBufferWith(TeaBufferPath(), source, target, length, key);
}

void TeaDecipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                       const unsigned char* key)
{
    TeaDecipherBufferWith(TeaBufferPath(), source, target, length, key);
}
