#pragma once
// Installation settings of the cloud back-ends: the OAuth client identifiers
// and secrets of each provider, the providers' base addresses, the time
// limits of requests and the size of upload pieces. They live in the
// installation settings file (the toolkit's INI settings of the organisation
// and application), apart from the user's job list, so that an installation
// can point a provider elsewhere and tests can point it at a local stand-in.
// An empty client identifier means that sign-in to that provider is not
// configured. Read on whatever thread asks; nothing is cached, so a changed
// file applies to the next object made.

#include <QString>
#include <QUrl>

class CloudSettings
{
public:
    enum Key
    {
        DropboxClientId,
        DropboxClientSecret,
        DropboxWebUrl,     // sign-in pages
        DropboxApiUrl,     // JSON calls and the token endpoint
        DropboxContentUrl, // downloads and uploads
        GoogleClientId,
        GoogleClientIdSuffix,
        GoogleClientSecret,
        GoogleAccountsUrl,
        GoogleApiUrl,
        OneDriveClientId,
        OneDriveClientSecret,
        OneDriveLoginUrl,
        OneDriveGraphUrl,
        RequestTimeoutMs,       // longest wait for the first answer of a request or stream
        BlockTimeoutMs,         // longest wait for each further block of a reply
        UploadPieceBytes,       // bytes per request of an upload session
        SingleUploadLimitBytes, // files up to this size go up in one request
        RetryAttempts,          // tries after a refusal for load (429) or a server fault (5xx); 0: none
        RetryBaseMs,            // first wait before such a try when the reply names none; doubles
        RetryMaxWaitMs,         // longest single wait, whatever the reply asks for
        ListPageLimit,          // most pages of one listing; a listing that goes on is a failure
        // The local port of each provider's sign-in redirect: the one
        // registered with the provider, unless an installation registered
        // another (or a test needs a free one).
        DropboxRedirectPort,
        GoogleRedirectPort,
        OneDriveRedirectPort
    };

    static QString text(Key key);
    static int number(Key key);
    // A number that is a TCP port (1 to 65535), else the default.
    static quint16 port(Key key);
    // A base address for joining endpoint paths: ends with "/".
    static QUrl baseUrl(Key key);
    // The endpoint: the base address of key followed by path (no leading "/").
    static QUrl endpoint(Key key, const QString &path);

    // The settings key, as in the installation file ("cloud/dropbox/clientId").
    static QString settingName(Key key);
    static QString defaultValue(Key key);

    // Stores a value in the installation settings (an empty client identifier
    // turns that provider's sign-in off); clear restores the default.
    static void setValue(Key key, const QString &value);
    static void clear(Key key);

    static constexpr int DefaultUploadPieceBytes = 10 * 1024 * 1024;
    static constexpr int DefaultSingleUploadLimitBytes = 150 * 1024 * 1024;
};
