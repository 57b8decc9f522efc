// The corpus replay of a fuzz target in the normal build: every file of the
// folders (or the files) named on the command line goes through the target's
// function once, in name order. A broken invariant or a crash fails the test.
// The address space is capped, so a reader that reserves what a damaged count
// or size declares fails here as it would under the fuzzer's malloc limit,
// instead of getting the pages from the kernel's overcommit. Under
// AddressSanitizer, which reserves terabytes of address space for itself,
// the bound is its own: one allocation above it is an error.

#include "FuzzTarget.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define TANDREL_REPLAY_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_REPLAY_ASAN
#endif
#endif

#ifdef TANDREL_REPLAY_ASAN
// The same 1536 MiB as the cap below.
extern "C" const char *__asan_default_options()
{
    return "max_allocation_size_mb=1536";
}
#endif

int main(int argc, char **argv)
{
#ifndef TANDREL_REPLAY_ASAN
    const rlim_t addressSpace = rlim_t(1536) << 20;
    rlimit limit{addressSpace, addressSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::fprintf(stderr, "the address space could not be capped\n");
#endif
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString given = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(given).isDir()) {
            QDirIterator it(given, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
        } else {
            files << given;
        }
    }
    std::sort(files.begin(), files.end());
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (files.isEmpty()) {
        std::fprintf(stderr, "no corpus files given\n");
        return 1;
    }
    for (const QString &path : qAsConst(files)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray input = file.readAll();
        std::fprintf(stderr, "%s\n", qPrintable(QFileInfo(path).fileName()));
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    }
    std::fprintf(stderr, "%d inputs replayed\n", int(files.size()));
    return 0;
}
