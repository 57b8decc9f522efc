#pragma once
// The counter-mode keystream shared by the vault's data files and the peer
// link. A keystream block is E(ctr) for one part and E(ctr) XOR
// E(ctr XOR key[16(parts-1) .. 16 parts - 1]) for more, E being AES-128 under
// the schedule of key bytes 0..15. The counter is an 8-byte prefix and a 64-bit
// big-endian block number whose carry never reaches the prefix. The bulk
// routines encrypt batches of counter blocks in single OpenSSL calls.

#include <QtGlobal>

namespace Coffrex {

class XELAesSchedule;

class XELKeystream
{
public:
    // One keystream block for counter into out; key holds at least 16 * parts bytes.
    static int keystreamBlock(const unsigned char *counter, unsigned char *out, XELAesSchedule &schedule,
                              const unsigned char *key, int parts);

    // XORs length bytes with the keystream that starts at counter and position
    // (0..15 inside the counter's block) and leaves both past the bytes used.
    static int cryptStream(char *buffer, qint64 length, unsigned char *counter, int &position,
                           XELAesSchedule &schedule, const unsigned char *key, int parts);
    // The same from in to out (which may be in): one pass over the bytes.
    static int cryptStream(const char *in, char *out, qint64 length, unsigned char *counter, int &position,
                           XELAesSchedule &schedule, const unsigned char *key, int parts);

    // XORs the length bytes that stand at byte offset of a stream with the given
    // 8-byte nonce; both directions are the same operation.
    static void cryptAt(char *buffer, qint64 length, qint64 offset, const unsigned char *nonce,
                        XELAesSchedule &schedule, const unsigned char *key, int parts);
    static void cryptAt(const char *in, char *out, qint64 length, qint64 offset, const unsigned char *nonce,
                        XELAesSchedule &schedule, const unsigned char *key, int parts);

    // Adds 1 to the block number in counter bytes 8..15, dropping the carry out of byte 8.
    static void incrementCounter(unsigned char *counter);
};

} // namespace Coffrex
