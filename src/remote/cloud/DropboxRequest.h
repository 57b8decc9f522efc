#pragma once
// The common part of the Dropbox request classes: the endpoint on the API or
// content host, the POST-with-body method, the JSON body of the JSON calls
// and the "Dropbox-API-Arg" header of the content calls, and the response
// handler that logs each finished call. One object per call, on the caller's
// thread, destroyed when the call returns.

#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/HttpRequest.h"

#include <QJsonDocument>
#include <QJsonObject>

class DropboxRequest : public HttpRequest
{
    Q_OBJECT

public:
    DropboxRequest(QNetworkAccessManager *manager, const QString &token, CloudSettings::Key host,
                   const QString &path, const QString &name, QObject *parent = nullptr);

    // The argument header's value: compact JSON in which every character
    // beyond ASCII is written as a \u escape, as HTTP headers must be.
    static QByteArray apiArgument(const QJsonObject &argument);
    // A folder path as the service takes it: the account's root is "".
    static QString servicePath(const QString &path);
    // The write mode of an upload that may replace only the file of the
    // given revision ("update"), or, for an empty one, nothing ("add"). With
    // "autorename" false the service refuses (409, a "path/conflict/..."
    // error) a file of another revision, a file where a new one was to go,
    // and a folder. The default, lenient conflict check stays: a path where
    // nothing stands is written, and one holding the very same bytes is left
    // as it is and counts as written, so an upload repeated after its reply
    // was lost is no conflict.
    static QJsonValue writeMode(const QString &replacing);

protected:
    // Posts the object as an indented JSON body and returns the reply body.
    QByteArray postJson(const QJsonObject &object);
    // Posts with the argument header, an octet-stream content type and data.
    QByteArray postContent(const QJsonObject &argument, const QByteArray &data);
    // The reply as a map; false (with the parser's text) when it is not JSON.
    static bool parseReply(const QByteArray &reply, QVariantMap *map, QString *error);
    // The call of the copy and move requests: posts the two paths and tells
    // whether the reply describes the entry of the type at its new path.
    bool relocateEntry(const QString &fromPath, const QString &toPath, int type);

    void onResponse(int networkError, int httpCode, bool redirected) override;
    virtual void respond(bool succeed, const QString &messageStatus) = 0;
};
