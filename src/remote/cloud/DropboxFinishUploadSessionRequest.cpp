/*
 * Commits an upload session to a path with one request. Both public overloads build the commit
 * options and pass them to the private commit, which adds the session cursor, posts the argument
 * and turns the reply into the stored record. Each call overwrites that record, so it describes
 * the latest finish alone.
 */
#include "remote/cloud/DropboxFinishUploadSessionRequest.h"

#include <QDebug>

DropboxFinishUploadSessionRequest::DropboxFinishUploadSessionRequest(QNetworkAccessManager *manager,
                                                                     const QString &token, QObject *parent)
    : DropboxRequest(manager, token, CloudSettings::DropboxContentUrl,
                     QStringLiteral("2/files/upload_session/finish"),
                     QStringLiteral("DropboxFinishUploadSessionRequest"), parent)
{
}

bool DropboxFinishUploadSessionRequest::finish(const QString &sessionId, qint64 offset, const QString &path,
                                               const QString &replacing)
{
    QJsonObject commit;
    commit.insert(QStringLiteral("mode"), writeMode(replacing));
    commit.insert(QStringLiteral("path"), path);
    // With autorename off, a conflict at the path fails the commit instead of storing the file
    // under another name.
    commit.insert(QStringLiteral("autorename"), false);
    return this->commit(sessionId, offset, commit);
}

bool DropboxFinishUploadSessionRequest::finish(const QString &sessionId, qint64 offset, const QString &path,
                                               const QDateTime &clientModified, const QString &replacing)
{
    QJsonObject commit;
    commit.insert(QStringLiteral("mode"), writeMode(replacing));
    commit.insert(QStringLiteral("path"), path);
    commit.insert(QStringLiteral("autorename"), false);
    // An invalid time leaves the key out; the commit still goes ahead.
    if (clientModified.isValid())
        commit.insert(QStringLiteral("client_modified"), formatCloudDateTime(clientModified));
    return this->commit(sessionId, offset, commit);
}

bool DropboxFinishUploadSessionRequest::commit(const QString &sessionId, qint64 offset, QJsonObject commit)
{
    QJsonObject cursor;
    cursor.insert(QStringLiteral("session_id"), sessionId);
    // Must equal the bytes the session already holds: after appends of 4 and 3 bytes it is 7.
    cursor.insert(QStringLiteral("offset"), offset);
    QJsonObject argument;
    argument.insert(QStringLiteral("cursor"), cursor);
    argument.insert(QStringLiteral("commit"), commit);
    // The empty body means no last piece travels with the finish, so every byte must be appended
    // beforehand.
    const QByteArray reply = postContent(argument, QByteArray());
    // Only an accepted commit names the file that now stands there.
    if (httpCode != 200 || networkError != 0) {
        // Drops what an earlier finish left; a reply that is not JSON leaves the summary empty.
        record = DropboxFileMetadata();
        record.errorSummary =
            QJsonDocument::fromJson(reply).object().value(QStringLiteral("error_summary")).toString();
        return false;
    }
    record = DropboxMetadata::parseFileFields(QJsonDocument::fromJson(reply).object().toVariantMap());
    return record.exists;
}
