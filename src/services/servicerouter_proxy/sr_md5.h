// MD5 message digest (RFC 1321): start a context, feed it bytes in pieces of
// any size, take the 16-byte digest. Part of the service-router client's
// utilities.
#pragma once

#include <cstdint>

struct MD5Context {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // bits fed so far, modulo 2^64, low word first
  uint8_t buffer[64];  // the bytes of an incomplete block
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const uint8_t* data, uint32_t length);
// Writes the digest (state words little-endian, A first), then zeroes the
// whole context: it must be started again before reuse.
void MD5Final(uint8_t digest[16], MD5Context* context);
// The compression function on one 64-byte block.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
