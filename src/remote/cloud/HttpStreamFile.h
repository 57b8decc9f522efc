#pragma once
// Reads a file of a cloud account as a stream: one HTTP request whose reply
// body is the file's content, opened at a byte offset ("Range") and read in
// blocks as the data arrives, with the reply's buffer limited to 4 MiB so
// memory stays bounded whatever the file's size. The base of every cloud
// file: the provider's file class sets the download address, method, body,
// extra headers and the size from the file's metadata.
//
// Used on the thread that made it (a job's thread, or the GUI thread) and
// blocking there in nested event loops. Opening waits at most the request
// time limit for the first answer and each read at most the block time limit
// (CloudSettings); a stalled stream fails as a time-out. A stream whose
// transfer failed or was cut short is at its end (reads give nothing) but
// not complete: callers test isComplete before they trust what they read.

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QUrl>
#include <QVector>

class CloudStorageConnection;

class HttpStreamFile : public QObject
{
    Q_OBJECT

public:
    HttpStreamFile(CloudStorageConnection *connection, const QString &path, int method,
                   QObject *parent = nullptr);
    ~HttpStreamFile() override;

    // True when the reply's status is 200 or 206 (206 required from a
    // non-zero offset, so a server that ignores the range is refused).
    virtual bool open(qint64 offset = 0);
    virtual void close();
    // At most maxlen bytes (1 .. 4 MiB; otherwise min(size, 4 MiB), or 4 MiB
    // when the size is unknown); waits
    // until that many are buffered or the download has ended.
    virtual QByteArray read(qint64 maxlen);
    virtual qint64 pos() const;
    virtual bool seek(qint64 offset);
    // The download has ended and everything that arrived was read, or it failed.
    virtual bool atEnd() const;

    // The download ended without an error and every byte up to the known
    // size was read.
    bool isComplete() const;
    int networkErrorCode() const { return networkError; }
    // The provider's "error_summary" of a refused opening; empty otherwise.
    QString streamErrorSummary() const { return errorSummary; }
    qint64 streamSize() const { return fileSize; }

    static int httpStatusToNetworkError(int status);

    static constexpr qint64 ReadBufferSize = 4194304;

signals:
    void signalReadTimeout();

public slots:
    void slotOpen(bool *pReturnSuccess, QEventLoop *pLoop, qlonglong offset);
    void slotReadArray(QEventLoop *pLoop, QByteArray *data, qlonglong maxlen);
    void slotError(QNetworkReply::NetworkError error);
    void slotSslErrors(const QList<QSslError> &sslerrors);
    void slotWaitTimeout();

protected:
    // Opens, refreshing an expired token once and trying again after a
    // refusal for load or a server fault as HttpRequest does.
    bool doOpen(qint64 offset);
    bool openOnce(qint64 offset);
    void doRead(QByteArray *data, qint64 n);
    bool waitForResponse(int ms);
    bool waitForData(int ms);
    bool onMainThread() const;

    qint64 fileSize = 0;
    QUrl url;
    QByteArray body;
    QVector<QPair<QByteArray, QByteArray>> extraHeaders;
    QString filePath;
    QString token;
    int method;
    QNetworkAccessManager *manager;
    QEventLoop loop;
    QNetworkReply *reply = nullptr;
    qint64 readBufferSize = ReadBufferSize;
    qint64 position = 0;
    int httpStatus = 0;
    QList<QSslError> sslErrors;
    int networkError = QNetworkReply::NoError;
    int responseTimeout;
    bool responseTimedOut = false;
    int readTimeout;
    bool readTimedOut = false;
    QString errorSummary;
};
