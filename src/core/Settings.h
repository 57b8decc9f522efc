#pragma once
// The settings store: one map from string keys to variants, kept in the
// settings file ("config.dat" in the data folder) as the format version 1
// followed by the map at the system's stream version. The main window creates
// one store at start-up, reads it once and writes the whole map after every
// change it wants kept. GUI thread only; owned by the main window.
//
// A file that exists but does not read back cleanly (damaged, cut short, of an
// unknown version) is a failure, never an empty map: it is copied aside
// before anything can be written over it and the user is told. Should that
// copy fail, the store refuses to write, so the original is never lost.
// Writes go to a temporary file that replaces the old one only when complete;
// the leftovers of an interrupted write are removed by the next read.

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class Settings : public QObject
{
    Q_OBJECT

public:
    explicit Settings(const QString &path);

    // 0 when the file was loaded or does not exist, 1 on any failure.
    int read();
    // 0 when the file was written, 1 on failure (the old file is kept).
    int write();

    QVariant value(const QString &key) const { return map.value(key); }
    QVariant value(const QString &key, const QVariant &defaultValue) const
    {
        return map.value(key, defaultValue);
    }
    void setValue(const QString &key, const QVariant &value);

    // The last read found a file it could not use; cleared by a successful write.
    bool readFailed() const { return unreadable; }
    // Where the unreadable file was copied; empty when there was nothing to
    // keep or the copy failed.
    QString damagedCopyPath() const { return damagedCopy; }
    // Text of the last read or write failure.
    QString lastError() const { return error; }
    // The settings file the store reads and writes.
    QString filePath() const { return path; }

    // The caller could not use all of what the file holds: the file as it
    // stands is copied aside (once for the same bytes) before any write can
    // drop that part, and when no copy can be made the file is not replaced,
    // as after a failed read. The copy's path, or an empty text.
    QString keepCopy();

    static constexpr qint32 FormatVersion = 1;

    // The bytes of a settings file read as read() reads them: true when they
    // are of the current format and read cleanly to their end (map then
    // holds them); version is the format version found. Any thread.
    static bool parse(const QByteArray &bytes, qint32 &version, QMap<QString, QVariant> &map);

private:
    // Removes the temporary files an interrupted write left beside the file.
    void removeLeftovers() const;
    // Copies the unreadable file (these bytes) aside, unless an earlier copy
    // holds the same bytes.
    void keepAside(const QByteArray &bytes);
    void tellUser(const QString &text) const;

    QMap<QString, QVariant> map;
    QString path;
    bool unreadable = false;
    QString damagedCopy;
    QString error;
};
