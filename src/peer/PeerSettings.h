#pragma once
// What an installation tells the peer link, read from the installation
// settings file (QSettings, INI format, user scope, organisation and
// application name of the process: ~/.config/XEL Security/Tandrel.ini on
// Linux), group "peer". The client's private key is never a resource: the
// installation names the PEM file that holds it, and only the file's path is
// kept in the settings.
//
//   [peer]
//   clientKeyFile=/path/to/client-key.pem   ; unset: no client certificate is presented
//   clientCertificateFile=:/certs/cert.pem  ; the certificate that key belongs to
//   caFile=/path/to/extra-ca.pem            ; an authority trusted beside the built-in one
//   reconnectDelay=30000                    ; ms after an error or disconnection
//   wakeupDelay=5000                        ; ms after the computer woke up
//   sleepGuardDelay=60000                   ; ms after going to sleep: reconnect even
//                                           ; when no wake-up event comes
//   ordersTimeout=300000                    ; ms a member waits for the master's orders
//   resendDelay=60000                       ; ms a file sent to a member is not sent to it
//                                           ; again unchanged (it may still be on its way)
//
// Plain value type; load() may run on any thread.

#include <QString>

struct PeerSettings
{
    static constexpr int DefaultReconnectDelay = 30000;
    static constexpr int DefaultWakeupDelay = 5000;
    static constexpr int DefaultSleepGuardDelay = 60000;
    static constexpr int DefaultOrdersTimeout = 300000;
    static constexpr int DefaultResendDelay = 60000;
    // Delays outside this range are taken as the nearest bound, so a typing
    // error can neither hammer the relay nor stop the retries for good.
    static constexpr int MinimumDelay = 100;
    static constexpr int MaximumDelay = 3600000;

    static const char *const ClientKeyFileKey;
    static const char *const ClientCertificateFileKey;
    static const char *const CaFileKey;
    static const char *const ReconnectDelayKey;
    static const char *const WakeupDelayKey;
    static const char *const SleepGuardDelayKey;
    static const char *const OrdersTimeoutKey;
    static const char *const ResendDelayKey;

    QString clientKeyFile;
    QString clientCertificateFile = QStringLiteral(":/certs/cert.pem");
    QString caFile;
    int reconnectDelay = DefaultReconnectDelay;
    int wakeupDelay = DefaultWakeupDelay;
    int sleepGuardDelay = DefaultSleepGuardDelay;
    int ordersTimeout = DefaultOrdersTimeout;
    int resendDelay = DefaultResendDelay;

    static PeerSettings load();
};
