// The job record and the job list as the settings file holds them. The first
// byte picks the reader: even, one SyncEntry; odd, a SyncEntryList. A read
// that fails leaves its target as it was; one that succeeds writes back and
// reads back to the same bytes.

#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "core/SyncEntry.h"

namespace {

template <typename T> QByteArray streamed(const T &value)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << value;
    return bytes;
}

SyncEntry marker()
{
    SyncEntry entry;
    entry.id = QUuid(QStringLiteral("{6c1e4e8a-6f0e-4e57-9a4b-0c1d2e3f4a5b}"));
    entry.name = QStringLiteral("kept");
    entry.includeList = QStringList{QStringLiteral("a")};
    // Not part of the stream: a read never touches it.
    entry.destinationOptions.insert(8, QStringLiteral("secret"));
    return entry;
}

template <typename T> void check(const QByteArray &input, const T &before)
{
    T value = before;
    DataStream in(input);
    in >> value;
    if (in.status() != QDataStream::Ok) {
        FUZZ_CHECK(streamed(value) == streamed(before));
        return;
    }
    const QByteArray written = streamed(value);
    T back;
    DataStream again(written);
    again >> back;
    FUZZ_CHECK(again.status() == QDataStream::Ok && again.atEnd());
    FUZZ_CHECK(streamed(back) == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        check(input, marker());
        SyncEntry entry = marker();
        DataStream in(input);
        in >> entry;
        FUZZ_CHECK(entry.destinationOptions == marker().destinationOptions);
    } else {
        check(input, SyncEntryList{marker()});
    }
    return 0;
}
