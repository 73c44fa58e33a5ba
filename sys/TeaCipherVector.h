// The vector buffer transform: one body for every instruction set. Each vector
// holds one 32-bit word of several blocks, the y words of the blocks in one
// register and their z words in another, and four such pairs run interleaved so
// that the processor always has independent work while a TEA cycle's chain runs.
//
// Driver code: no standard library. The instruction set comes in as `Ops`, a
// struct of static functions over its register type:
//
//   typedef ... Vector;                      one register of 32-bit lanes
//   static const unsigned int VectorBytes;   its size: 4 bytes per lane
//   Vector Set(unsigned int word);           the word in every lane
//   Vector Add(Vector, Vector), Sub(Vector, Vector), Xor3(Vector, Vector, Vector);
//   Vector ShiftLeft4(Vector), ShiftRight5(Vector);
//   void Split(const unsigned char* blocks, Vector* y, Vector* z);
//       2 * VectorBytes bytes of blocks into their y and z words, in any lane order
//   void Join(unsigned char* blocks, Vector y, Vector z);
//       exactly the inverse of Split
//
// Each instruction set's file is compiled for that set alone and instantiates
// the body with its Ops; tests instantiate it with Ops of their own.
#pragma once

#include "TeaCipher.h"

namespace TeaVector {

template <class Ops>
struct Keys {
    typename Ops::Vector k0, k1, k2, k3;
};

template <class Ops>
inline Keys<Ops> LoadKeys(const unsigned char* key)
{
    unsigned int k[4];
    for (int i = 0; i < 4; ++i) {
        k[i] = static_cast<unsigned int>(key[4 * i]) |
               static_cast<unsigned int>(key[4 * i + 1]) << 8 |
               static_cast<unsigned int>(key[4 * i + 2]) << 16 |
               static_cast<unsigned int>(key[4 * i + 3]) << 24;
    }
    return {Ops::Set(k[0]), Ops::Set(k[1]), Ops::Set(k[2]), Ops::Set(k[3])};
}

// ((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb), lane by lane.
template <class Ops>
inline typename Ops::Vector Mix(typename Ops::Vector v, typename Ops::Vector sum,
                                typename Ops::Vector ka, typename Ops::Vector kb)
{
    // Named steps: the order in which they are written is the order the compiler
    // schedules them in, and SSE2's sixteen registers have no room for another.
    const typename Ops::Vector left = Ops::Add(Ops::ShiftLeft4(v), ka);
    const typename Ops::Vector right = Ops::Add(Ops::ShiftRight5(v), kb);
    return Ops::Xor3(left, Ops::Add(v, sum), right);
}

// N pairs of vectors: N * 2 * VectorBytes bytes, enciphered (Forward) or
// deciphered. All loads come before any store, so source and target may be the
// same bytes.
template <class Ops, int N, bool Forward>
inline void TransformPairs(const unsigned char* source, unsigned char* target, const Keys<Ops>& k)
{
    typename Ops::Vector y[N], z[N];
    for (int i = 0; i < N; ++i) {
        Ops::Split(source + i * 2 * Ops::VectorBytes, &y[i], &z[i]);
    }
    const typename Ops::Vector delta = Ops::Set(0x9E3779B9u);
    if constexpr (Forward) {
        typename Ops::Vector sum = Ops::Set(0);
        for (int cycle = 0; cycle < 32; ++cycle) {
            sum = Ops::Add(sum, delta);
            for (int i = 0; i < N; ++i)
                y[i] = Ops::Add(y[i], Mix<Ops>(z[i], sum, k.k0, k.k1));
            for (int i = 0; i < N; ++i)
                z[i] = Ops::Add(z[i], Mix<Ops>(y[i], sum, k.k2, k.k3));
        }
    } else {
        typename Ops::Vector sum = Ops::Set(0xC6EF3720u);
        for (int cycle = 0; cycle < 32; ++cycle) {
            for (int i = 0; i < N; ++i)
                z[i] = Ops::Sub(z[i], Mix<Ops>(y[i], sum, k.k2, k.k3));
            for (int i = 0; i < N; ++i)
                y[i] = Ops::Sub(y[i], Mix<Ops>(z[i], sum, k.k0, k.k1));
            sum = Ops::Sub(sum, delta);
        }
    }
    for (int i = 0; i < N; ++i) {
        Ops::Join(target + i * 2 * Ops::VectorBytes, y[i], z[i]);
    }
}

// The buffer transform as TeaCipher.h states it: four pairs at a time, then one
// pair at a time, then the blocks that fill no pair one by one.
template <class Ops, bool Forward>
void TransformBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                     const unsigned char* key)
{
    const unsigned int pairBytes = 2 * Ops::VectorBytes;
    const Keys<Ops> k = LoadKeys<Ops>(key);
    unsigned int offset = 0;
    for (; length - offset >= 4 * pairBytes; offset += 4 * pairBytes) {
        TransformPairs<Ops, 4, Forward>(source + offset, target + offset, k);
    }
    for (; length - offset >= pairBytes; offset += pairBytes) {
        TransformPairs<Ops, 1, Forward>(source + offset, target + offset, k);
    }
    for (; length - offset >= 8; offset += 8) {
        if constexpr (Forward) {
            TeaEncipher(source + offset, target + offset, key);
        } else {
            TeaDecipher(source + offset, target + offset, key);
        }
    }
}

template <class Ops>
void EncipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                    const unsigned char* key)
{
    TransformBuffer<Ops, true>(source, target, length, key);
}

template <class Ops>
void DecipherBuffer(const unsigned char* source, unsigned char* target, unsigned int length,
                    const unsigned char* key)
{
    TransformBuffer<Ops, false>(source, target, length, key);
}

}  // namespace TeaVector
