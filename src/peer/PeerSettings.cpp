/*
 * Reads the peer link's settings from the user's INI file into a plain value that the caller owns.
 * The load takes the three paths as text and passes each delay through one helper, which falls
 * back on unreadable input and clamps the rest. Nothing is kept between calls, so a change to the
 * file takes another load to be seen.
 */
#include "peer/PeerSettings.h"

#include <QCoreApplication>
#include <QSettings>

const char *const PeerSettings::ClientKeyFileKey = "peer/clientKeyFile";
const char *const PeerSettings::ClientCertificateFileKey = "peer/clientCertificateFile";
const char *const PeerSettings::CaFileKey = "peer/caFile";
const char *const PeerSettings::ReconnectDelayKey = "peer/reconnectDelay";
const char *const PeerSettings::WakeupDelayKey = "peer/wakeupDelay";
const char *const PeerSettings::SleepGuardDelayKey = "peer/sleepGuardDelay";
const char *const PeerSettings::OrdersTimeoutKey = "peer/ordersTimeout";
const char *const PeerSettings::ResendDelayKey = "peer/resendDelay";

namespace {
int delay(const QSettings &settings, const char *key, int fallback)
{
    bool ok = false;
    const int value = settings.value(QLatin1String(key), fallback).toInt(&ok);
    // A missing key yields the fallback, which converts; only text such as "30s" fails here, and
    // it gives the fallback too.
    if (!ok)
        return fallback;
    // A resendDelay of 5 becomes 100 and one of 7200000 becomes 3600000; zero and negative values
    // also end at 100, so none of these delays can be switched off.
    return qBound(PeerSettings::MinimumDelay, value, PeerSettings::MaximumDelay);
}
} // namespace

PeerSettings PeerSettings::load()
{
    const QSettings installation(QSettings::IniFormat, QSettings::UserScope,
                                 QCoreApplication::organizationName(), QCoreApplication::applicationName());
    PeerSettings result;
    result.clientKeyFile = installation.value(QLatin1String(ClientKeyFileKey)).toString();
    // The member's own initial value is the default, so a missing key keeps the built-in
    // certificate, while an entry present but empty replaces it.
    result.clientCertificateFile =
        installation.value(QLatin1String(ClientCertificateFileKey), result.clientCertificateFile).toString();
    result.caFile = installation.value(QLatin1String(CaFileKey)).toString();
    result.reconnectDelay = delay(installation, ReconnectDelayKey, DefaultReconnectDelay);
    result.wakeupDelay = delay(installation, WakeupDelayKey, DefaultWakeupDelay);
    result.sleepGuardDelay = delay(installation, SleepGuardDelayKey, DefaultSleepGuardDelay);
    result.ordersTimeout = delay(installation, OrdersTimeoutKey, DefaultOrdersTimeout);
    result.resendDelay = delay(installation, ResendDelayKey, DefaultResendDelay);
    return result;
}
