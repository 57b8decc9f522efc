#include "vault/XELKeystream.h"

#include "vault/XELAesSchedule.h"

#include <QtEndian>

#include <cstring>

namespace Coffrex {

namespace {
constexpr int BatchBlocks = 512;

// Keystream of `blocks` consecutive counters starting at prefix || BE64(number).
void keystreamBatch(const unsigned char *prefix, quint64 number, int blocks, unsigned char *out,
                    unsigned char *scratch, XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    unsigned char *ctrs = scratch;
    for (int b = 0; b < blocks; ++b) {
        std::memcpy(ctrs + 16 * b, prefix, 8);
        qToBigEndian<quint64>(number + quint64(b), ctrs + 16 * b + 8);
    }
    if (parts <= 1) {
        schedule.encryptBlocks(ctrs, out, blocks);
        return;
    }
    const unsigned char *mix = key + 16 * (parts - 1);
    unsigned char *mixed = scratch + 16 * BatchBlocks;
    for (int i = 0; i < 16 * blocks; ++i)
        mixed[i] = ctrs[i] ^ mix[i & 15];
    schedule.encryptBlocks(ctrs, out, blocks);
    schedule.encryptBlocks(mixed, mixed, blocks);
    for (int i = 0; i < 16 * blocks; ++i)
        out[i] ^= mixed[i];
}
} // namespace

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
    if (length <= 0)
        return 0;
    auto *data = reinterpret_cast<unsigned char *>(buffer);
    unsigned char block[16];
    qint64 done = 0;
    if (position != 0) {
        keystreamBlock(counter, block, schedule, key, parts);
        incrementCounter(counter);
        while (done < length && position != 0) {
            data[done++] ^= block[position];
            position = (position + 1) & 15;
        }
    }
    unsigned char stream[16 * BatchBlocks];
    unsigned char scratch[2 * 16 * BatchBlocks];
    while (length - done >= 16) {
        const int blocks = int(qMin<qint64>((length - done) / 16, BatchBlocks));
        keystreamBatch(counter, qFromBigEndian<quint64>(counter + 8), blocks, stream, scratch, schedule, key,
                       parts);
        qToBigEndian<quint64>(qFromBigEndian<quint64>(counter + 8) + quint64(blocks), counter + 8);
        unsigned char *p = data + done;
        for (int i = 0; i < 16 * blocks; ++i)
            p[i] ^= stream[i];
        done += 16 * blocks;
    }
    if (done < length) {
        keystreamBlock(counter, block, schedule, key, parts);
        incrementCounter(counter);
        while (done < length) {
            data[done++] ^= block[position];
            position = (position + 1) & 15;
        }
    }
    return 0;
}

void XELKeystream::cryptAt(char *buffer, qint64 length, qint64 offset, const unsigned char *nonce,
                           XELAesSchedule &schedule, const unsigned char *key, int parts)
{
    unsigned char counter[16];
    std::memcpy(counter, nonce, 8);
    qToBigEndian<quint64>(quint64(offset) / 16, counter + 8);
    int position = int(quint64(offset) % 16);
    cryptStream(buffer, length, counter, position, schedule, key, parts);
}

} // namespace Coffrex
