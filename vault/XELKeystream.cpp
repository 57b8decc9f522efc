/*
 * XORs data with a counter-mode keystream, starting at a given byte offset, for single or layered
 * encryption. cryptAt() turns an offset into a counter and a position, and cryptStream() splits
 * the range into the rest of a started block, whole blocks and a tail. The edges go through
 * keystreamBlock() and the middle through xorBlocks(); both must yield the same keystream, so a
 * change to the formula belongs in both.
 */
#include "vault/XELKeystream.h"

#include "vault/XELAesSchedule.h"

#include <QtEndian>

#include <cstring>

namespace Coffrex {

namespace {
constexpr int BatchBlocks = 1024;

// dst = a XOR b over n bytes; dst may be a.
void xorInto(unsigned char *dst, const unsigned char *a, const unsigned char *b, size_t n)
{
    size_t i = 0;
    // memcpy allows unaligned pointers, and XOR gives the same bytes in either byte order. For n =
    // 20, two words go here and 4 bytes in the loop below.
    for (; i + 8 <= n; i += 8) {
        quint64 x;
        quint64 y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; ++i)
        dst[i] = a[i] ^ b[i];
}

// out = in XOR the keystream of the counters prefix || BE64(number + b) over
// `blocks` whole blocks. The first encryption runs as OpenSSL counter mode,
// which counts over 128 bits and so matches while the block number does not
// wrap; the mixed second encryption of the layered ciphers runs as ECB
// batches over out.
void xorBlocks(const unsigned char *in, unsigned char *out, const unsigned char *prefix, quint64 number,
               qint64 blocks, XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    // For number = 2^64 - 4, up to 3 blocks pass this test; at 5 the 128-bit count would carry
    // into the prefix, which must stay fixed.
    if (quint64(blocks) <= ~quint64(0) - number) {
        unsigned char counter[16];
        std::memcpy(counter, prefix, 8);
        qToBigEndian<quint64>(number, counter + 8);
        schedule.ctrXor(counter, 0, in, out, 16 * blocks);
    } else {
        // The block number wraps inside this range: build every counter.
        unsigned char ctrs[16 * BatchBlocks];
        for (qint64 done = 0; done < blocks;) {
            const int n = int(qMin<qint64>(blocks - done, BatchBlocks));
            for (int b = 0; b < n; ++b) {
                std::memcpy(ctrs + 16 * b, prefix, 8);
                qToBigEndian<quint64>(number + quint64(done + b), ctrs + 16 * b + 8);
            }
            schedule.encryptBlocks(ctrs, ctrs, n);
            xorInto(out + 16 * done, in + 16 * done, ctrs, 16 * size_t(n));
            done += n;
        }
    }
    if (parts <= 1)
        return;
    // For parts = 3 this is key bytes 32..47.
    const unsigned char *mix = key + 16 * (parts - 1);
    quint64 highMix;
    std::memcpy(&highMix, mix, 8);
    quint64 highPrefix;
    std::memcpy(&highPrefix, prefix, 8);
    // The high half is the same for every block, so it is mixed once, with both sides in native
    // order. The low half is converted because it meets a block number used in arithmetic.
    const quint64 mixedHigh = highPrefix ^ highMix;
    const quint64 lowMix = qFromBigEndian<quint64>(mix + 8);
    unsigned char mixed[16 * BatchBlocks];
    for (qint64 done = 0; done < blocks;) {
        const int n = int(qMin<qint64>(blocks - done, BatchBlocks));
        for (int b = 0; b < n; ++b) {
            std::memcpy(mixed + 16 * b, &mixedHigh, 8);
            // Add first, then mix: with lowMix = 3, blocks 5 and 6 give 6 and 5.
            qToBigEndian<quint64>((number + quint64(done + b)) ^ lowMix, mixed + 16 * b + 8);
        }
        schedule.encryptBlocks(mixed, mixed, n);
        // Reads out, not in: in an in-place call the input is already overwritten.
        xorInto(out + 16 * done, out + 16 * done, mixed, 16 * size_t(n));
        done += n;
    }
}
} // namespace

// counter is read again after out is written, so the two must not overlap when parts is above 1.
int XELKeystream::keystreamBlock(const unsigned char *counter, unsigned char *out, XELAesSchedule &schedule,
                                 const unsigned char *key, int parts)
{
    schedule.encryptBlocks(counter, out, 1);
    if (parts > 1) {
        const unsigned char *mix = key + 16 * (parts - 1);
        unsigned char x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = counter[i] ^ mix[i];
        schedule.encryptBlocks(x, x, 1);
        for (int i = 0; i < 16; ++i)
            out[i] ^= x[i];
    }
    return 0;
}

void XELKeystream::incrementCounter(unsigned char *counter)
{
    qToBigEndian<quint64>(qFromBigEndian<quint64>(counter + 8) + 1, counter + 8);
}

int XELKeystream::cryptStream(char *buffer, qint64 length, unsigned char *counter, int &position,
                              XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    return cryptStream(buffer, buffer, length, counter, position, schedule, key, parts);
}

// On entry counter names the block that position lies in. A length of zero or less returns with
// both untouched.
int XELKeystream::cryptStream(const char *input, char *output, qint64 length, unsigned char *counter,
                              int &position, XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    if (length <= 0)
        return 0;
    const auto *in = reinterpret_cast<const unsigned char *>(input);
    auto *out = reinterpret_cast<unsigned char *>(output);
    unsigned char block[16];
    qint64 done = 0;
    if (position != 0) {
        keystreamBlock(counter, block, schedule, key, parts);
        incrementCounter(counter);
        while (done < length && position != 0) {
            out[done] = in[done] ^ block[position];
            ++done;
            position = (position + 1) & 15;
        }
    }
    // position is 0 here, since the loop above leaves bytes over only when position wraps from 15
    // to 0.
    if (length - done >= 16) {
        const qint64 blocks = (length - done) / 16;
        const quint64 number = qFromBigEndian<quint64>(counter + 8);
        xorBlocks(in + done, out + done, counter, number, blocks, schedule, key, parts);
        qToBigEndian<quint64>(number + quint64(blocks), counter + 8);
        done += 16 * blocks;
    }
    if (done < length) {
        keystreamBlock(counter, block, schedule, key, parts);
        incrementCounter(counter);
        while (done < length) {
            out[done] = in[done] ^ block[position];
            ++done;
            position = (position + 1) & 15;
        }
    }
    return 0;
}

void XELKeystream::cryptAt(char *buffer, qint64 length, qint64 offset, const unsigned char *nonce,
                           XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    cryptAt(buffer, buffer, length, offset, nonce, schedule, key, parts);
}

void XELKeystream::cryptAt(const char *in, char *out, qint64 length, qint64 offset,
                           const unsigned char *nonce, XELAesSchedule &schedule, const unsigned char *key,
                           int parts)
{
    unsigned char counter[16];
    std::memcpy(counter, nonce, 8);
    // Offset 37 gives block 2, position 5. A length of 50 then takes 11 bytes from block 2, blocks
    // 3 and 4 whole, and 7 bytes from block 5.
    qToBigEndian<quint64>(quint64(offset) / 16, counter + 8);
    int position = int(quint64(offset) % 16);
    cryptStream(in, out, length, counter, position, schedule, key, parts);
}

} // namespace Coffrex
