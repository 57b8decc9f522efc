#pragma once
// The block copy of a local file with its abort flag and numbered results,
// and the guard every copier keeps on its source. Every path is an absolute
// local path with "/" separators unless said otherwise. A copy never exposes
// a half-written file under the final name: it writes a temporary file in the
// target's folder and renames it over the target only when every byte
// arrived.

#include <QString>

#include <atomic>
#include <functional>

struct stat;

namespace FileUtils {

// Results of every whole-file copy: copy here, and the transfers of the SMB,
// vault and cloud back-ends (SMBFile, VaultFileUtils, CloudTransfer).
enum CopyResult
{
    CopyDone = 0,        // copied (or a link recreated), modification time applied
    CopySourceError = 1, // the source could not be opened, or a link could not be read or made
    CopyOpenError = 2,   // the destination could not be opened for writing
    CopyReadError = 3,   // a read of the source failed
    CopyWriteError = 4,  // a write of the destination failed (also the final rename)
    CopyAborted = 5,     // the abort flag was set
    // The source changed under each of the copy's tries: it is being written
    // all the time (a log, a mail store, a database, a virtual disk), and
    // nothing of it went in place.
    CopySourceMoving = 6,
    // The receiving file system refused the file's size (EFBIG): a limit
    // its type does not tell, met only by writing. Copying it again gives
    // the same answer until the file or the drive changes.
    CopyTooLarge = 7
};

// How often a copier takes up a source that moved under its copy, within
// one transfer, before it gives up with CopySourceMoving.
constexpr int SourceMovingAttempts = 4;
// The tries of one copy: attempt sets moved when the source changed under
// it (and then left nothing in place); it is called again, after a wait
// that grows each time, until it ends without that, or SourceMovingAttempts
// tries have all met a moving source (CopySourceMoving). The abort flag
// (may be null) ends the waits (CopyAborted). Every copier that guards its
// source (SourceGuard) tries this way where what it records of the copy is
// what it wrote.
CopyResult retryWhileSourceMoves(const std::function<CopyResult(bool *moved)> &attempt,
                                 const std::atomic<bool> *abort);

// Whether a copy may replace what stands at its target.
enum class ExistingTarget
{
    Replace,
    // Something at the target (also one that appears while the copy runs)
    // is never replaced: the copy ends with CopyOpenError and leaves it.
    Keep
};

// Looks at what stands at a copy's target just before the copy replaces it
// (the entry itself, never what a link points to); false keeps it, and the
// copy ends with CopyOpenError: a file changed since the scan is not the
// version the comparison decided to replace.
using ReplaceCheck = std::function<bool(const struct stat &)>;

// The version of a source file a copy is meant to carry, as the scan saw it:
// a source that stands otherwise when the copy opens it is not copied (the
// record would name a version the copy does not hold). nsec -1: the second
// alone is compared.
struct ExpectedSource
{
    qint64 size = -1;
    qint64 seconds = 0;
    qint32 nsec = -1;
    bool isValid() const { return size >= 0; }
};

// Copies a file or a symbolic link from src to dst and gives dst the source's
// modification time (with its nanoseconds where dst's file system keeps
// them) and permission bits. The abort flag (may be null) is read before
// every block read and every block write, never written. On any result but
// CopyDone the previous dst is untouched and no temporary file is left.
//
// A copy is put in place only when it holds the source whole as it was
// when the copy began: after the last read the source is looked at again,
// and one whose size or modification time moved meanwhile (an edit in the
// middle of the copy) is not put in place. Such a copy is made again, as
// the source then stands (retryWhileSourceMoves), unless it is bound to the
// expected version: then it ends with CopyReadError, or CopySourceMoving
// when the source goes on changing, and the next pass tries again.
//
// With expected valid and carried null, a source that is not that version
// at the open is not copied (CopyReadError). With carried given, the copy
// may carry a later version than expected (the record then names carried,
// which a CopyDone fills with the size and time of the version it holds).
CopyResult copy(const QString &src, const QString &dst, const std::atomic<bool> *abort,
                ExistingTarget existing = ExistingTarget::Replace,
                const ExpectedSource &expected = ExpectedSource(), ExpectedSource *carried = nullptr);

// The same into the entry name of the folder dirFd: the target's folder is
// never reached by a path, so a folder swapped for a link cannot lead the
// copy elsewhere. With Replace, check (when given) decides about what stands
// at the target at the moment it would be replaced. expected and carried
// as for copy.
CopyResult copyAt(const QString &src, int dirFd, const QString &name, const std::atomic<bool> *abort,
                  ExistingTarget existing, const ReplaceCheck &check = ReplaceCheck(),
                  const ExpectedSource &expected = ExpectedSource(), ExpectedSource *carried = nullptr);

// The look at a source file when its copy began, and the look again after
// its last read: every copier (local, share, vault, account, peer link)
// publishes a copy only when the two agree and the bytes read are the size
// it began with. Any thread.
class SourceGuard
{
public:
    // False (errno set) when the open file cannot be examined.
    bool begin(int fd);
    // The same from a look the caller has just taken of the open file.
    void begin(const struct stat &atOpen);
    qint64 size() const { return sizeAtBegin; }
    // After the last read of the file at path, open as fd: true when it
    // still has the size and modification time it began with and bytesRead
    // is that size; otherwise false with the reason in why.
    bool stillAsBegun(const QString &path, int fd, qint64 bytesRead, QString *why) const;

    // The version the last guard of this thread found whole after the last
    // read of path (stillAsBegun true): what a copier that guards its source
    // on the caller's thread carried, for a caller that records it without
    // the copier's help. Invalid when none did since forgetCarried.
    static ExpectedSource lastCarried(const QString &path);
    static void forgetCarried();

private:
    qint64 sizeAtBegin = -1;
    qint64 seconds = 0;
    long nsec = 0;
};

// Said by every copy after its last read of the source, just before the
// source is looked at again: the point where a test's hook (CoreTestKnobs)
// changes the source, as an edit in the middle of a copy would. Copiers
// that look at a remote source again call it too.
void noteLastRead(const QString &source);

} // namespace FileUtils
