// TEA, the Tiny Encryption Algorithm (32 cycles, reference form), and the buffer
// transform that the image worker runs over every transfer.
//
// Driver code: this header includes nothing and uses plain C types, so that it
// compiles in the kernel layer and against the Windows DDK alike. Blocks are two
// little-endian 32-bit words, the key four little-endian 32-bit words; each 8-byte
// block is enciphered on its own, its position never enters.
#pragma once

// One block. Both input words are read before the output is written, so input and
// output may be the same 8 bytes.
void TeaEncipher(const unsigned char* input, unsigned char* output, const unsigned char* key);
void TeaDecipher(const unsigned char* input, unsigned char* output, const unsigned char* key);

// The buffer transform: every 8-byte block of source, enciphered (deciphered) under
// key, goes to the same offset of target. `length` is a multiple of 8 (a trailing
// partial block is left untouched); source and target may be the same buffer, but
// must not otherwise overlap. The result is byte for byte that of TeaEncipher
// (TeaDecipher) applied to each block; the fastest path the processor offers is used.
void TeaEncipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                       const unsigned char* key);
void TeaDecipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                       const unsigned char* key);

// Extended processor state features (XSTATE mask bits as KeSaveExtendedProcessorState
// takes them) that the buffer transform touches on this processor; 0 when it uses no
// vector registers. Kernel code saves these around each call of the buffer transform.
unsigned long long TeaBufferStateMask(void);

// XSTATE feature bits, Windows numbering.
constexpr unsigned long long TeaStateLegacySse = 1ULL << 1;  // XMM registers
constexpr unsigned long long TeaStateAvx = 1ULL << 2;        // upper halves of YMM
constexpr unsigned long long TeaStateAvx512 = 7ULL << 5;     // opmask, ZMM upper halves, ZMM16-31

// The implementations of the buffer transform, for tests and benchmarks that want
// one in particular.
enum TeaPath {
    TeaPathScalar = 0,  // portable, general-purpose registers only
    TeaPathSse2 = 1,
    TeaPathAvx2 = 2,
    TeaPathAvx512 = 3,
    TeaPathCount = 4
};

// True when this build has the path and the processor and operating system offer it.
bool TeaPathAvailable(TeaPath path);
// The path that TeaEncipherBuffer and TeaDecipherBuffer use.
TeaPath TeaBufferPath(void);
// Short name of a path ("scalar", "sse2", "avx2", "avx512").
const char* TeaPathName(TeaPath path);
// State features that a path touches (see TeaBufferStateMask).
unsigned long long TeaPathStateMask(TeaPath path);

// The buffer transform through one path; false, and nothing written, when the path
// is not available.
bool TeaEncipherBufferWith(TeaPath path, const unsigned char* source, unsigned char* target,
                           unsigned int length, const unsigned char* key);
bool TeaDecipherBufferWith(TeaPath path, const unsigned char* source, unsigned char* target,
                           unsigned int length, const unsigned char* key);
