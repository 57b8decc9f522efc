#pragma once
// The one error type of the vault library. Every failure a caller must see is
// thrown as an XELException by value and caught by reference; the outward
// interface (VaultAPI) turns it into its integer code, so no exception ever
// leaves the library. Thread-neutral value type.

#include <QByteArray>
#include <QString>

#include <exception>

namespace Coffrex {

enum XELErrorCode
{
    XEL_NO_ERROR = 0,
    XEL_GENERAL_ERROR = 1,
    XEL_DISK_FULL = 2,
    XEL_INVALID_FILENAME = 3,
    XEL_FILE_EXISTS = 4,
    XEL_CANNOT_ENCRYPT = 5,
    XEL_CANNOT_COPY = 7,
    XEL_ITEM_NOT_FOUND = 8,
    XEL_DESTINATION_MISSING = 9,
    XEL_INVALID_POINTER = 10,
    XEL_WRITE_PROTECTED = 11,
    XEL_WRONG_KEY = 12,
    XEL_ITEM_LOCKED = 13,
    XEL_CANNOT_WRITE = 14,
    XEL_CANNOT_READ = 15,
    XEL_CANCELLED = 16,
    XEL_VAULT_NOT_FOUND = 17,
    XEL_ENCRYPTION_ERROR = 18,
    XEL_ACCESS_DENIED = 19,
    XEL_FILE_NOT_FOUND = 20,
    // Another program holds the vault open for writing.
    XEL_VAULT_IN_USE = 21,
    // A folder index that the vault's key opens no longer reads back (the
    // vault's own index proved the key, so this is no wrong password).
    XEL_DAMAGED_INDEX = 22,
    // What stands at the target of a replace is not what the caller expected
    // there (it changed, or appeared, since the caller looked).
    XEL_TARGET_CHANGED = 23,
};

class XELException : public std::exception
{
public:
    explicit XELException(int code);
    explicit XELException(const QString &text);
    XELException(const XELException &other) = default;
    ~XELException() override;

    const char *what() const noexcept override;
    virtual int code() const;

    // The fixed text of a code; empty for a value outside the table.
    static QString messageFor(int code);

private:
    QString message;
    QByteArray utf8;
    int errorCode;
};

} // namespace Coffrex
