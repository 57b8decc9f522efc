#pragma once
// A folder tree for tests: a fresh temporary folder with helpers to make
// folders, files with a chosen content and modification time (to the
// millisecond), links, and to remove them again. Removed with its contents
// when the fixture goes out of scope.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

class TreeFixture
{
public:
    TreeFixture();
    // A fresh folder inside parent (a volume of a test) instead.
    explicit TreeFixture(const QString &parent);

    bool isValid() const { return dir.isValid(); }
    // The tree's root, without a final "/".
    QString root() const { return dir.path(); }
    QString path(const QString &relPath) const { return dir.path() + QLatin1Char('/') + relPath; }

    // Each creates missing parent folders and returns false on failure.
    bool makeFolder(const QString &relPath);
    bool writeFile(const QString &relPath, const QByteArray &content,
                   const QDateTime &modified = QDateTime());
    bool makeSymLink(const QString &relPath, const QString &target);
    // Sets the time of the entry itself (a link is not followed).
    bool setModified(const QString &relPath, const QDateTime &modified);
    // A file, a link or a whole folder.
    bool remove(const QString &relPath);

    // A UTC time from seconds since 1970 and milliseconds.
    static QDateTime utc(qint64 seconds, int milliseconds = 0);

private:
    QTemporaryDir dir;
};
