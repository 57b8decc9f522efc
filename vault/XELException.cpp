/*
 * Gives error codes a fixed English text and carries code and text together through a throw. An
 * exception built from a code looks its text up with messageFor; one built from a text gets the
 * general error code. Both convert the text to UTF-8 at construction, so that what only has to
 * return a pointer.
 */
#include "vault/XELException.h"

#include "core/LogDevice.h"

namespace Coffrex {

QString XELException::messageFor(int code)
{
    switch (code) {
    case XEL_NO_ERROR:
        return QStringLiteral("No error.");
    case XEL_GENERAL_ERROR:
        return QStringLiteral("General error.");
    case XEL_DISK_FULL:
        return QStringLiteral("Disk is full.");
    case XEL_INVALID_FILENAME:
        return QStringLiteral("The filename contains characters that are not allowed on all platforms and "
                              "cannot be copied.");
    case XEL_FILE_EXISTS:
        return QStringLiteral("File already exists.");
    case XEL_CANNOT_ENCRYPT:
        return QStringLiteral("It is not possible to encrypt the selected file. This may be due to a "
                              "restriction of the USB flash drive file system or the drive is full.");
    case XEL_CANNOT_COPY:
        return QStringLiteral("Unable to copy the file.");
    case XEL_ITEM_NOT_FOUND:
        return QStringLiteral("The item was not found.");
    case XEL_DESTINATION_MISSING:
        return QStringLiteral("Destination directory does not exist.");
    case XEL_INVALID_POINTER:
        return QStringLiteral("Invalid pointer.");
    case XEL_WRITE_PROTECTED:
        return QStringLiteral("Vault is write protected.");
    case XEL_WRONG_KEY:
        return QStringLiteral("Wrong key.");
    case XEL_ITEM_LOCKED:
        return QStringLiteral("Item is locked by another thread.");
    case XEL_CANNOT_WRITE:
        return QStringLiteral("Cannot write data to disk.");
    case XEL_CANNOT_READ:
        return QStringLiteral("Cannot read data from disk.");
    case XEL_CANCELLED:
        return QStringLiteral("Action cancelled.");
    case XEL_VAULT_NOT_FOUND:
        return QStringLiteral("Vault not found.");
    case XEL_ENCRYPTION_ERROR:
        return QStringLiteral("Encryption error.");
    case XEL_ACCESS_DENIED:
        return QStringLiteral("Access denied.");
    case XEL_FILE_NOT_FOUND:
        return QStringLiteral("File not found.");
    case XEL_VAULT_IN_USE:
        return QStringLiteral("The vault is in use by another program.");
    case XEL_DAMAGED_INDEX:
        return QStringLiteral("The index of a vault folder is damaged.");
    case XEL_TARGET_CHANGED:
        return QStringLiteral("The item at the target changed.");
    // An exception built from such a code still carries the number, but its message and what() are
    // empty.
    default:
        return QString();
    }
}

// Fields are initialised in the order the class declares them, and utf8 reads message, so message
// must stay declared ahead of it.
XELException::XELException(int code) : message(messageFor(code)), utf8(message.toUtf8()), errorCode(code)
{
    // Logged at construction, so an exception that is built but not thrown appears too, while a
    // copy adds no second line.
    LOG_DEBUG << "Throwing exception:" << message;
}

// A handler that goes by code sees XEL_GENERAL_ERROR whatever the text says; only the message
// tells such failures apart.
XELException::XELException(const QString &text)
    : message(text), utf8(text.toUtf8()), errorCode(XEL_GENERAL_ERROR)
{
    LOG_DEBUG << "Throwing exception:" << message;
}

XELException::~XELException() = default;

const char *XELException::what() const noexcept
{
    // The pointer belongs to this object's buffer and is valid only while the exception lives;
    // keep a copy of the text to use it after the handler.
    return utf8.constData();
}

int XELException::code() const
{
    return errorCode;
}

} // namespace Coffrex
