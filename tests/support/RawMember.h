#pragma once
// A member of a relay group whose every frame the test writes itself: a TLS
// client of the relay stand-in (or any relay) that sends the login bytes it
// is given, joins the fragments it receives per sender and id, and hands each
// whole message to the test, which answers as it likes (as a computer of
// another version of the program would, or a hostile one). Lives on the
// test's thread.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QSslSocket>
#include <QString>
#include <QUuid>

#include <functional>

class RawMember : public QObject
{
    Q_OBJECT

public:
    struct Message
    {
        QUuid from; // null for a broadcast frame
        uchar id = 0;
        QByteArray payload;
    };

    explicit RawMember(QObject *parent = nullptr);

    // Connects to "localhost:port" trusting the authority in caFile, and
    // logs in with the login bytes once the session is encrypted.
    void start(quint16 port, const QString &caFile, const QByteArray &login);
    // Ends the connection at once.
    void stop() { socket.abort(); }
    // The address the relay gave (its message 7), null before.
    QUuid address() const { return own; }

    // Writes one message, cut into fragments as a member does.
    void sendBroadcast(uchar id, const QByteArray &payload);
    void sendAddressed(const QUuid &to, uchar id, const QByteArray &payload);

    // Called for every whole message, the relay's own address message too.
    std::function<void(const Message &)> onMessage;

private:
    void onReadable();
    void write(bool addressed, const QUuid &to, uchar id, const QByteArray &payload);

    QSslSocket socket;
    QByteArray login;
    QByteArray buffer;
    QUuid own;
    QHash<QPair<QUuid, uchar>, QByteArray> pending;
};
