/*
 * Looks up cloud settings by key in a table of names and built-in defaults, letting a value stored
 * in the user's INI settings override the default. The typed readers build on one another: a port
 * is a checked number, a number is parsed text, and an endpoint is resolved against a base address
 * that also starts as text. Readers and writers alike open the settings anew for the one call, so
 * they share no state but the stored settings.
 */
#include "remote/cloud/CloudSettings.h"

#include <QCoreApplication>
#include <QSettings>

namespace {

// The key's numeric value is the index into the table, unchecked, so a key added or moved in the
// enum needs the same change here.
struct Entry
{
    const char *name;
    const char *value;
};

// In the order of CloudSettings::Key.
const Entry Entries[] = {
    {"cloud/dropbox/clientId", "k4tr9vmwegxu2np"},
    {"cloud/dropbox/clientSecret", "q2wmx8hudaly3fs"},
    {"cloud/dropbox/webUrl", "https://www.dropbox.com/"},
    {"cloud/dropbox/apiUrl", "https://api.dropboxapi.com/"},
    {"cloud/dropbox/contentUrl", "https://content.dropboxapi.com/"},
    {"cloud/google/clientId", "530918274463-q7ht2mza6wcx9rjb4ekp1sdny5vgf0lu"},
    {"cloud/google/clientIdSuffix", ".apps.googleusercontent.com"},
    {"cloud/google/clientSecret", "Ku7TbqW2nZxd9LmRf4HvYa3c"},
    {"cloud/google/accountsUrl", "https://accounts.google.com/"},
    {"cloud/google/apiUrl", "https://www.googleapis.com/"},
    {"cloud/onedrive/clientId", "3b91d64e-8f07-4c2a-9e13-5a7d0c28b6f4"},
    {"cloud/onedrive/clientSecret", "Pqa2!mTzw9R#fuE6+bNk0Lo"},
    {"cloud/onedrive/loginUrl", "https://login.microsoftonline.com/"},
    {"cloud/onedrive/graphUrl", "https://graph.microsoft.com/"},
    {"cloud/requestTimeoutMs", "60000"},
    {"cloud/blockTimeoutMs", "10000"},
    {"cloud/uploadPieceBytes", "10485760"},
    {"cloud/singleUploadLimitBytes", "157286400"},
    {"cloud/retryAttempts", "4"},
    {"cloud/retryBaseMs", "1000"},
    {"cloud/retryMaxWaitMs", "30000"},
    // At the service's 2,000 entries a page, ten million entries.
    {"cloud/listPageLimit", "5000"},
    {"cloud/dropbox/redirectPort", "40180"},
    {"cloud/google/redirectPort", "8090"},
    {"cloud/onedrive/redirectPort", "8100"},
};

// The caller owns the result. The application and organisation names choose the file, so they must
// be set before the first call.
QSettings *open()
{
    return new QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                         QCoreApplication::applicationName());
}

} // namespace

QString CloudSettings::settingName(Key key)
{
    return QString::fromLatin1(Entries[key].name);
}

QString CloudSettings::defaultValue(Key key)
{
    return QString::fromLatin1(Entries[key].value);
}

QString CloudSettings::text(Key key)
{
    QScopedPointer<QSettings> settings(open());
    const QVariant stored = settings->value(settingName(key));
    // Only a missing entry gives the default; a stored empty text counts as set and comes back
    // empty.
    return stored.isValid() ? stored.toString().trimmed() : defaultValue(key);
}

int CloudSettings::number(Key key)
{
    bool ok = false;
    const int value = text(key).toInt(&ok);
    // Every number but the count of tries must be positive; no tries at all
    // is a choice of its own, not the default.
    if (ok && (value > 0 || (value == 0 && key == RetryAttempts)))
        return value;
    // Reached for text that is no int, for negatives and for a zero elsewhere than RetryAttempts.
    return defaultValue(key).toInt();
}

quint16 CloudSettings::port(Key key)
{
    const int value = number(key);
    // A stored 70000 gives the default; the bare cast would wrap it to 4464.
    return quint16(value <= 65535 ? value : defaultValue(key).toInt());
}

QUrl CloudSettings::baseUrl(Key key)
{
    QString base = text(key);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QUrl(base, QUrl::TolerantMode);
}

QUrl CloudSettings::endpoint(Key key, const QString &path)
{
    return baseUrl(key).resolved(QUrl(path, QUrl::TolerantMode));
}

void CloudSettings::setValue(Key key, const QString &value)
{
    QScopedPointer<QSettings> settings(open());
    settings->setValue(settingName(key), value);
    settings->sync();
}

void CloudSettings::clear(Key key)
{
    QScopedPointer<QSettings> settings(open());
    settings->remove(settingName(key));
    settings->sync();
}
