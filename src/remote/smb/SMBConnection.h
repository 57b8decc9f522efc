#pragma once
// The connection settings of one SMB job (server, port, share, the job's folder
// inside the share, user name and password) and one session used to learn
// whether the share can be reached. Folder and file objects copy the settings
// and open sessions of their own; no file operation runs over this session.
// Made, used and deleted by the job's engine on the job's thread.

#include "remote/smb/SMBObject.h"
#include "remote/smb/SmbClient.h"

#include <memory>

class SMBConnection : public SMBObject
{
    Q_OBJECT
public:
    SMBConnection(QString server, QString user, QString password, QString share, QString rootPath,
                  QObject *parent = nullptr);
    ~SMBConnection() override;

    // Replaces the five settings and connects again (disconnecting first when
    // connected); the result shows in isConnected().
    void setup(QString server, QString user, QString password, QString share, QString rootPath);

    void connectShare();
    void disconnectShare();

    QString errorString() const;
    QString lastError() const { return lastConnectError; }

    QString server() const { return serverName; }
    QString share() const { return shareName; }
    // Empty (the share's top folder) or ending with "/", without a leading "/".
    QString rootPath() const { return root; }
    QString user() const { return userName; }
    QString password() const { return secret; }
    quint16 port() const { return serverPort; }
    // Takes effect at the next connect; folder and file objects made afterwards use it.
    void setPort(quint16 port);
    int maxReadSize() const { return readSize; }
    int maxWriteSize() const { return writeSize; }
    quint16 securityMode() const { return security; }
    bool isConnected() const { return shareConnected; }
    bool isInitialized() const { return contextCreated; }

    // A new session for a folder or file object: a context with these settings
    // whose login and tree connect were tried at once. connected tells whether
    // the share answered; warnings name the path the object stands for.
    std::unique_ptr<SmbContext> openSession(const QString &relativePath, bool *connected) const;
    // The URL of a path relative to the job's folder on the share.
    QByteArray urlOf(const QString &relativePath) const;

signals:
    void info(QString text);
    void initialized();
    void initializeError();
    void connected();
    void connectionError(QString error);
    void disconnected();
    void disconnectionError(QString error);

private:
    void createContext();
    static QString normalisedRoot(QString rootPath);

    QString serverName;
    QString shareName;
    QString root;
    QString userName;
    QString secret;
    quint16 serverPort = SmbClient::DefaultPort;
    QString lastConnectError;
    bool shareConnected = false;
    int readSize = 4096;
    int writeSize = 4096;
    quint16 security = 0;
    bool contextCreated = false;
    std::unique_ptr<SmbContext> context;
};
