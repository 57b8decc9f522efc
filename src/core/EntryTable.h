#pragma once
// The table type of the folder-state database (FileEntryList,
// FolderEntryList): entries keyed by their path below the root, with the
// interface of the toolkit's hash that the engine, the remote back-ends, the
// peer link and the change reports use (find, insert, value, remove, erase,
// iteration with key(), the stream form of the state file). A value type,
// implicitly shared like the toolkit's containers, so a table handed on in a
// queued signal is not copied until one side changes it; not thread-safe.
//
// Why not the toolkit's hash: a job keeps two tables with an entry for every
// file of its tree, and each of them pays per entry. Here an entry costs its
// key and value in a block of entries (no node of its own) plus one 8-byte
// bucket of an open-addressing index, and iterating, copying and freeing a
// table walk blocks in memory order. Entries never move once placed (an
// insert never relocates another entry), so a reference into the table stays
// valid until that entry is removed. The order of iteration is the order of
// insertion, except that an insert may fill the place of a removed entry.

#include <QDataStream>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QSharedData>
#include <QString>
#include <QStringView>

#include <cstring>
#include <sys/mman.h>

#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

template <typename Entry> class EntryTable
{
    struct Slot
    {
        QString key;
        Entry value;
    };

    // Slot i lies in block blockOf(i); the first blocks are small, so a
    // table of a few entries stays small, and from 1024 slots on every block
    // holds 1024. A table whose size is known before it fills (reserve() on
    // an empty table, a copy) has one block of that size first instead.
    static constexpr quint32 FirstBlockBits = 4;
    static constexpr quint32 LargeBlockBits = 10;
    static constexpr quint32 LargeBlock = 1u << LargeBlockBits;
    static constexpr quint32 SmallBlocks = LargeBlockBits - FirstBlockBits + 1;

    static quint32 blockOf(quint32 i, quint32 *offset)
    {
        if (i >= LargeBlock) {
            *offset = i & (LargeBlock - 1);
            return SmallBlocks - 1 + (i >> LargeBlockBits);
        }
        if (i < (1u << FirstBlockBits)) {
            *offset = i;
            return 0;
        }
        const quint32 top = 31 - quint32(__builtin_clz(i)); // i lies in [2^top, 2^(top+1))
        *offset = i - (1u << top);
        return top - FirstBlockBits + 1;
    }
    static quint32 blockSize(quint32 block)
    {
        if (block == 0)
            return 1u << FirstBlockBits;
        return block < SmallBlocks ? 1u << (block + FirstBlockBits - 1) : LargeBlock;
    }

    // Large arrays come from the kernel with their pages in place: on a
    // virtual machine the first touch of each page is a trap that costs tens
    // of microseconds, far more than the page's share of the work. Zeroed.
    static constexpr size_t MappedBytes = 256 * 1024;
    static void *allocate(size_t bytes)
    {
        if (bytes >= MappedBytes) {
            void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            return p;
        }
        void *p = ::operator new(bytes);
        memset(p, 0, bytes);
        return p;
    }
    static void release(void *p, size_t bytes)
    {
        if (!p)
            return;
        if (bytes >= MappedBytes)
            ::munmap(p, bytes);
        else
            ::operator delete(p);
    }

    // slot: 0 for an empty bucket, Removed for one whose entry was removed
    // (probing goes on past it), otherwise the slot's index + 1.
    struct Bucket
    {
        quint32 hash;
        quint32 slot;
    };
    static constexpr quint32 Removed = 0xFFFFFFFFu;

    struct Data : QSharedData
    {
        std::vector<Slot *> blocks;
        quint32 first = 0;         // slots of a first block of its own size, or 0
        std::vector<quint64> live; // one bit per slot handed out
        std::vector<quint32> freeSlots;
        Bucket *buckets = nullptr; // a power of two of them, or none
        quint32 bucketCount = 0;
        quint32 used = 0; // slots handed out so far
        quint32 removedBuckets = 0;
        int count = 0;
        uint seed = uint(qGlobalQHashSeed());

        Data() = default;
        Data(const Data &other)
            : QSharedData(other), live(other.live), freeSlots(other.freeSlots),
              bucketCount(other.bucketCount), used(other.used), removedBuckets(other.removedBuckets),
              count(other.count), seed(other.seed)
        {
            // Every slot keeps its place, so the copied index stays right.
            if (bucketCount > 0) {
                buckets = static_cast<Bucket *>(allocate(bucketCount * sizeof(Bucket)));
                memcpy(buckets, other.buckets, bucketCount * sizeof(Bucket));
            }
            if (used > 0) {
                first = used;
                blocks.push_back(static_cast<Slot *>(allocate(size_t(first) * sizeof(Slot))));
            }
            for (quint32 i = 0; i < used; ++i) {
                if (isLive(i))
                    new (&slot(i)) Slot(other.slot(i));
            }
        }
        Data &operator=(const Data &) = delete;
        ~Data()
        {
            for (quint32 i = 0; i < used; ++i) {
                if (isLive(i))
                    slot(i).~Slot();
            }
            for (quint32 b = 0; b < blocks.size(); ++b)
                release(blocks[b], size_t(slotsIn(b)) * sizeof(Slot));
            release(buckets, bucketCount * sizeof(Bucket));
        }

        quint32 slotsIn(quint32 block) const
        {
            if (first > 0)
                return block == 0 ? first : blockSize(block - 1);
            return blockSize(block);
        }
        Slot &slot(quint32 i) const
        {
            if (i < first)
                return blocks[0][i];
            quint32 offset;
            const quint32 block = blockOf(i - first, &offset) + (first > 0 ? 1 : 0);
            return blocks[block][offset];
        }
        // A block for slot i when it has none yet.
        void makeRoomFor(quint32 i)
        {
            if (i < first)
                return;
            quint32 offset;
            const quint32 block = blockOf(i - first, &offset) + (first > 0 ? 1 : 0);
            if (block == blocks.size())
                blocks.push_back(static_cast<Slot *>(allocate(size_t(slotsIn(block)) * sizeof(Slot))));
        }
        // The first block for this many entries, on a table that has none.
        void placeFor(quint32 entries)
        {
            if (!blocks.empty() || entries < 2 * LargeBlock)
                return;
            first = entries;
            blocks.push_back(static_cast<Slot *>(allocate(size_t(first) * sizeof(Slot))));
        }
        bool isLive(quint32 i) const { return (live[i >> 6] >> (i & 63)) & 1; }
        quint32 nextLive(quint32 i) const
        {
            while (i < used && !isLive(i))
                ++i;
            return i;
        }

        uint hashOf(QStringView key) const
        {
            // The toolkit's string hash, mixed so that its low bits, which
            // pick the bucket, depend on all of it.
            uint h = qHash(key, seed);
            h ^= h >> 16;
            h *= 0x85ebca6bu;
            h ^= h >> 13;
            h *= 0xc2b2ae35u;
            h ^= h >> 16;
            return h;
        }

        // A null key's view has no data pointer, and memcmp may not be
        // handed one, not even for no bytes.
        static bool equal(const QString &stored, QStringView key)
        {
            return stored.size() == key.size() &&
                   (key.isEmpty() ||
                    memcmp(stored.constData(), key.data(), size_t(key.size()) * sizeof(QChar)) == 0);
        }

        // The bucket that holds key, or -1.
        qint64 findBucket(QStringView key, uint h) const
        {
            if (bucketCount == 0)
                return -1;
            const quint32 mask = bucketCount - 1;
            for (quint32 b = h & mask;; b = (b + 1) & mask) {
                const Bucket &bucket = buckets[b];
                if (bucket.slot == 0)
                    return -1;
                if (bucket.slot != Removed && bucket.hash == h && equal(slot(bucket.slot - 1).key, key))
                    return b;
            }
        }

        // Room in the index for this many keys, at most four in five buckets
        // taken (removed ones included).
        void growFor(quint32 entries)
        {
            const quint64 needed = quint64(entries) + removedBuckets;
            if (needed * 5 <= quint64(bucketCount) * 4)
                return;
            quint64 size = bucketCount == 0 ? 8 : bucketCount;
            while (quint64(entries) * 5 > size * 4)
                size *= 2;
            rebuildIndex(quint32(size));
        }
        void rebuildIndex(quint32 size)
        {
            Bucket *old = buckets;
            const quint32 oldCount = bucketCount;
            buckets = static_cast<Bucket *>(allocate(size * sizeof(Bucket)));
            bucketCount = size;
            removedBuckets = 0;
            const quint32 mask = size - 1;
            for (quint32 k = 0; k < oldCount; ++k) {
                const Bucket &bucket = old[k];
                if (bucket.slot == 0 || bucket.slot == Removed)
                    continue;
                quint32 b = bucket.hash & mask;
                while (buckets[b].slot != 0)
                    b = (b + 1) & mask;
                buckets[b] = bucket;
            }
            release(old, oldCount * sizeof(Bucket));
        }

        // Places a new entry; the key must not be in the table.
        quint32 add(uint h, const QString &key, const Entry &value)
        {
            growFor(quint32(count) + 1);
            quint32 i;
            if (!freeSlots.empty()) {
                i = freeSlots.back();
                new (&slot(i)) Slot{key, value};
                freeSlots.pop_back();
            } else {
                i = used;
                makeRoomFor(i);
                new (&slot(i)) Slot{key, value};
                ++used;
                if (live.size() * 64 < used)
                    live.push_back(0);
            }
            live[i >> 6] |= quint64(1) << (i & 63);
            const quint32 mask = bucketCount - 1;
            quint32 b = h & mask;
            while (buckets[b].slot != 0 && buckets[b].slot != Removed)
                b = (b + 1) & mask;
            if (buckets[b].slot == Removed)
                --removedBuckets;
            buckets[b] = Bucket{h, i + 1};
            ++count;
            return i;
        }

        void removeAt(quint32 bucketIndex)
        {
            const quint32 i = buckets[bucketIndex].slot - 1;
            slot(i).~Slot();
            live[i >> 6] &= ~(quint64(1) << (i & 63));
            freeSlots.push_back(i);
            buckets[bucketIndex].slot = Removed;
            ++removedBuckets;
            --count;
        }
    };

public:
    using key_type = QString;
    using mapped_type = Entry;
    using size_type = int;

    class const_iterator;
    class iterator
    {
        friend class EntryTable;
        friend class const_iterator;
        Data *d = nullptr;
        quint32 i = 0;
        iterator(Data *d, quint32 i) : d(d), i(i) {}

    public:
        using iterator_category = std::forward_iterator_tag;
        using difference_type = qptrdiff;
        using value_type = Entry;
        using pointer = Entry *;
        using reference = Entry &;

        iterator() = default;
        const QString &key() const { return d->slot(i).key; }
        Entry &value() const { return d->slot(i).value; }
        Entry &operator*() const { return value(); }
        Entry *operator->() const { return &value(); }
        iterator &operator++()
        {
            i = d->nextLive(i + 1);
            return *this;
        }
        iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator &o) const { return i == o.i; }
        bool operator!=(const iterator &o) const { return i != o.i; }
        bool operator==(const const_iterator &o) const { return i == o.i; }
        bool operator!=(const const_iterator &o) const { return i != o.i; }
    };

    class const_iterator
    {
        friend class EntryTable;
        friend class iterator;
        const Data *d = nullptr;
        quint32 i = 0;
        const_iterator(const Data *d, quint32 i) : d(d), i(i) {}

    public:
        using iterator_category = std::forward_iterator_tag;
        using difference_type = qptrdiff;
        using value_type = Entry;
        using pointer = const Entry *;
        using reference = const Entry &;

        const_iterator() = default;
        const_iterator(const iterator &o) : d(o.d), i(o.i) {}
        const QString &key() const { return d->slot(i).key; }
        const Entry &value() const { return d->slot(i).value; }
        const Entry &operator*() const { return value(); }
        const Entry *operator->() const { return &value(); }
        const_iterator &operator++()
        {
            i = d->nextLive(i + 1);
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator &o) const { return i == o.i; }
        bool operator!=(const const_iterator &o) const { return i != o.i; }
    };

    EntryTable() = default;
    EntryTable(std::initializer_list<std::pair<QString, Entry>> list)
    {
        reserve(int(list.size()));
        for (const auto &item : list)
            insert(item.first, item.second);
    }

    bool isEmpty() const { return size() == 0; }
    bool empty() const { return isEmpty(); }
    int size() const { return d ? d->count : 0; }
    int count() const { return size(); }

    void clear() { d.reset(); }
    void swap(EntryTable &other) noexcept { d.swap(other.d); }
    // Room for this many entries without a rebuild of the index.
    void reserve(int entries)
    {
        if (entries <= 0)
            return;
        detach();
        d->growFor(quint32(entries));
        d->placeFor(quint32(entries));
        d->live.reserve((quint32(entries) + 63) / 64);
    }

    bool contains(QStringView key) const { return d && d->findBucket(key, d->hashOf(key)) >= 0; }
    bool contains(const QString &key) const { return contains(QStringView(key)); }

    const_iterator find(QStringView key) const { return constFind(key); }
    const_iterator find(const QString &key) const { return constFind(QStringView(key)); }
    const_iterator constFind(const QString &key) const { return constFind(QStringView(key)); }
    const_iterator constFind(QStringView key) const
    {
        if (!d)
            return const_iterator();
        const qint64 b = d->findBucket(key, d->hashOf(key));
        return const_iterator(d.data(), b < 0 ? d->used : d->buckets[quint32(b)].slot - 1);
    }
    // The same, looking first at the entry that follows near: a walk over
    // a tree that meets entries in the order they were inserted finds each
    // one there, without hashing and without a jump in memory.
    const_iterator constFind(QStringView key, const_iterator near) const
    {
        if (d && near.d == d.data() && near.i < d->used) {
            const quint32 next = d->nextLive(near.i + 1);
            if (next < d->used && Data::equal(d->slot(next).key, key))
                return const_iterator(d.data(), next);
        }
        return constFind(key);
    }
    iterator find(const QString &key) { return find(QStringView(key)); }
    iterator find(QStringView key)
    {
        if (!d)
            return iterator();
        detach();
        const qint64 b = d->findBucket(key, d->hashOf(key));
        return iterator(d.data(), b < 0 ? d->used : d->buckets[quint32(b)].slot - 1);
    }

    Entry value(const QString &key) const
    {
        const const_iterator it = constFind(key);
        return it != cend() ? *it : Entry();
    }
    Entry value(const QString &key, const Entry &fallback) const
    {
        const const_iterator it = constFind(key);
        return it != cend() ? *it : fallback;
    }
    QList<QString> keys() const
    {
        QList<QString> out;
        out.reserve(size());
        for (const_iterator it = cbegin(); it != cend(); ++it)
            out.append(it.key());
        return out;
    }
    QList<Entry> values() const
    {
        QList<Entry> out;
        out.reserve(size());
        for (const Entry &e : *this)
            out.append(e);
        return out;
    }

    // Replaces the entry of an existing key (the stored key stays).
    iterator insert(const QString &key, const Entry &value)
    {
        detach();
        const uint h = d->hashOf(key);
        const qint64 b = d->findBucket(key, h);
        if (b >= 0) {
            const quint32 i = d->buckets[quint32(b)].slot - 1;
            d->slot(i).value = value;
            return iterator(d.data(), i);
        }
        return iterator(d.data(), d->add(h, key, value));
    }
    Entry &operator[](const QString &key)
    {
        iterator it = find(key);
        if (it == end())
            it = insert(key, Entry());
        return *it;
    }
    const Entry operator[](const QString &key) const { return value(key); }

    int remove(const QString &key)
    {
        if (!d)
            return 0;
        detach();
        const qint64 b = d->findBucket(key, d->hashOf(key));
        if (b < 0)
            return 0;
        d->removeAt(quint32(b));
        return 1;
    }
    Entry take(const QString &key)
    {
        iterator it = find(key);
        if (it == end())
            return Entry();
        Entry e = std::move(*it);
        erase(it);
        return e;
    }
    // The entry after the erased one.
    iterator erase(const_iterator it)
    {
        detach();
        const Slot &s = d->slot(it.i);
        const qint64 b = d->findBucket(s.key, d->hashOf(s.key));
        d->removeAt(quint32(b));
        return iterator(d.data(), d->nextLive(it.i + 1));
    }
    iterator erase(iterator it) { return erase(const_iterator(it)); }

    iterator begin()
    {
        if (!d)
            return iterator();
        detach();
        return iterator(d.data(), d->nextLive(0));
    }
    iterator end()
    {
        if (!d)
            return iterator();
        detach();
        return iterator(d.data(), d->used);
    }
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }
    const_iterator cbegin() const { return d ? const_iterator(d.data(), d->nextLive(0)) : const_iterator(); }
    const_iterator cend() const { return d ? const_iterator(d.data(), d->used) : const_iterator(); }
    const_iterator constBegin() const { return cbegin(); }
    const_iterator constEnd() const { return cend(); }

    // In the toolkit's hash stream form: the count, then key and entry
    // pairs in the order of iteration (so a table read back in that order
    // iterates as it did).
    friend QDataStream &operator<<(QDataStream &out, const EntryTable &table)
    {
        out << quint32(table.size());
        for (const_iterator it = table.cbegin(); it != table.cend(); ++it)
            out << it.key() << *it;
        return out;
    }

    // True when no other table shares this one's entries.
    bool isDetached() const { return !d || d->ref.loadAcquire() == 1; }

    // Makes the table this object's own (a copy when it was shared), as
    // every change does first. Two copies of one table may part on two
    // threads at once (the two sides of a job scan side by side): the load
    // acquires, so a count of one seen here comes after the other copy's
    // last read of the shared data.
    void detach()
    {
        if (!d)
            d = new Data;
        else if (d->ref.loadAcquire() != 1)
            d.detach();
    }

private:
    QExplicitlySharedDataPointer<Data> d;
};

// A table of registered entries is a meta-type of its own, named
// "EntryTable<FileEntry>", as a hash of them would be; it needs no
// declaration of its own for queued signals and signal spies.
template <typename Entry> struct QMetaTypeId<EntryTable<Entry>>
{
    enum
    {
        Defined = QMetaTypeId2<Entry>::Defined
    };
    static int qt_metatype_id()
    {
        static QBasicAtomicInt id = Q_BASIC_ATOMIC_INITIALIZER(0);
        if (const int known = id.loadRelaxed())
            return known;
        const QByteArray name =
            QByteArray("EntryTable<") + QMetaType::typeName(qMetaTypeId<Entry>()) + QByteArray(">");
        // The dummy says "not a typedef", which would look the id up here again
        // (the toolkit's own marker, a pointer no one follows).
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        auto *notTypedef = reinterpret_cast<EntryTable<Entry> *>(quintptr(-1));
        const int made = qRegisterNormalizedMetaType<EntryTable<Entry>>(name, notTypedef);
        id.storeRelease(made);
        return made;
    }
};
