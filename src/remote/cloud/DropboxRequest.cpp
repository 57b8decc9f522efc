/*
 * Shared steps for the Dropbox calls: encoding arguments, posting, reading the reply and reporting
 * the outcome. A derived class names its endpoint in the constructor, posts through postJson or
 * postContent and gets the reply body back as the return value. Separately, onResponse passes the
 * result to the class's respond, which the derived classes turn into their own signals.
 */
#include "remote/cloud/DropboxRequest.h"

#include "remote/cloud/DropboxMetadata.h"

#include <QDebug>
#include <QJsonParseError>

DropboxRequest::DropboxRequest(QNetworkAccessManager *manager, const QString &token, CloudSettings::Key host,
                               const QString &path, const QString &name, QObject *parent)
    : HttpRequest(manager, CloudSettings::endpoint(host, path), Post, token.toLocal8Bit(), name, parent)
{
}

QByteArray DropboxRequest::apiArgument(const QJsonObject &argument)
{
    const QString text = QString::fromUtf8(QJsonDocument(argument).toJson(QJsonDocument::Compact));
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x7f)
            out.append(char(c.unicode()));
        else
            out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toLatin1());
    }
    return out;
}

QString DropboxRequest::servicePath(const QString &path)
{
    return path == QLatin1String("/") ? QString() : path;
}

QJsonValue DropboxRequest::writeMode(const QString &replacing)
{
    if (replacing.isEmpty())
        return QStringLiteral("add");
    QJsonObject mode;
    mode.insert(QStringLiteral(".tag"), QStringLiteral("update"));
    mode.insert(QStringLiteral("update"), replacing);
    return mode;
}

QByteArray DropboxRequest::postJson(const QJsonObject &object)
{
    return startRequestPOST(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

QByteArray DropboxRequest::postContent(const QJsonObject &argument, const QByteArray &data)
{
    // The headers belong to the request and must be set before the POST starts.
    request.setRawHeader("Dropbox-API-Arg", apiArgument(argument));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    return startRequestPOST(data);
}

bool DropboxRequest::parseReply(const QByteArray &reply, QVariantMap *map, QString *error)
{
    QJsonParseError parseError;
    // Valid JSON that is not an object, such as an array, still returns true with an empty map. On
    // a parse error the map is left untouched.
    const QJsonDocument document = QJsonDocument::fromJson(reply, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString();
        return false;
    }
    *map = document.object().toVariantMap();
    return true;
}

void DropboxRequest::onResponse(int networkError, int httpCode, bool redirected)
{
    qDebug() << logPrefix() << "NetworkResponse:" << networkError << "HTTPCODE:" << httpCode
             << "IsRedirected:" << (redirected ? "true" : "false");
    // Success here rests on the network error alone; the HTTP code is only logged.
    if (networkError == 0)
        respond(true, QStringLiteral("Success"));
    else
        respond(false, errorString());
}

bool DropboxRequest::relocateEntry(const QString &fromPath, const QString &toPath, int type)
{
    // Checked before anything is posted, so an unknown type changes nothing at the service.
    if (type != CloudStorageEntryType::File && type != CloudStorageEntryType::Directory) {
        qWarning() << "Unknown entry type provided!" << Q_FUNC_INFO;
        return false;
    }
    QJsonObject object;
    object.insert(QStringLiteral("from_path"), fromPath);
    object.insert(QStringLiteral("to_path"), toPath);
    QVariantMap map;
    QString error;
    if (!parseReply(postJson(object), &map, &error)) {
        qWarning().noquote() << name << "JSON parse error:" << error;
        return false;
    }
    // An error reply has no "metadata", which gives an empty map, hence an empty id and false. For
    // a file, a damaged size gives false as well.
    const QVariantMap metadata = map.value(QStringLiteral("metadata")).toMap();
    if (type == CloudStorageEntryType::File)
        return DropboxMetadata::parseFileFields(metadata).exists;
    return DropboxMetadata::parseEntry(metadata).exists;
}
