#pragma once
// The one error type of the vault library. Every failure a caller must see is
// thrown as an XELException by value and caught by reference; the outward
// interface (VaultAPI) turns it into its result code, named there, so no
// exception ever leaves the library. Thread-neutral value type.

#include "vault/VaultAPI.h"

#include <QByteArray>
#include <QString>

#include <exception>

namespace Coffrex {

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
