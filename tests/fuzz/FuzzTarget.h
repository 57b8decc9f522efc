#pragma once
// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput,
// calls one of the program's readers of outside bytes with the input and
// checks an invariant; a broken invariant aborts, which libFuzzer reports as
// a crash and the corpus replay as a failed test. Built two ways: with
// libFuzzer (clang, -DTANDREL_FUZZ=ON) and with FuzzReplay.cpp, a plain main
// that feeds the files of the corpus folders to the same function.

#include "core/Logger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace Fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// One application object for the whole run: several readers need one (the
// meta-type system, standard paths, timers).
inline QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "tandrel-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        // The program's log lines would drown the fuzzer's report.
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
        Logger::setConsoleEnabled(false);
        auto *made = new QCoreApplication(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        return made;
    }();
    return *app;
}

// A scratch folder that lives for the whole run.
inline const QString &scratch()
{
    static QTemporaryDir *dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tandrel-fuzz-XXXXXX"));
    static const QString path = dir->path();
    return path;
}

// Writes bytes to a file of the scratch folder and gives its path.
QString writeScratchFile(const QString &name, const QByteArray &content);

} // namespace Fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Set-up that takes longer than an input may (libFuzzer's timeout counts
// only the inputs): a target that needs it defines this, and both mains call
// it once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
