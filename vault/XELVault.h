#pragma once
// The root of an opened vault's tree: the folder that stands for the vault
// folder on disk. Holds the vault's master key and cipher id, reads
// "index.dat" when the vault is loaded and writes it (with every folder index
// that changed) when it is saved, and creates file items by path. Owned by the
// outward interface from open to close; used by the threads that hold its handle.

#include "vault/XELItemContainer.h"
#include "vault/XELKey.h"

namespace Coffrex {

class XELFile;

class XELVault : public XELItemContainer
{
    Q_OBJECT

public:
    static constexpr int IndexVersion = 3;

    XELVault(QObject *parent, const QString &name, const QString &folder, int cipherId, const XELKey &key);
    ~XELVault() override;

    int type() const override { return VaultType; }
    QString getVaultPath() override { return QString(); }
    QString getVaultPath_imp() override { return QString(); }
    bool canAddItems() const override { return loaded; }
    // 0 when index.dat and every changed folder index were written; 1 keeps
    // the unsaved flag and the old files.
    int save() override;
    int load_imp() override;
    virtual int cipherId() const { return cipher; }
    virtual bool indexExists() const;

    // Drops the tree from memory; 13 (tree kept) when an item stays held.
    int unload();
    void setSaveNeeded_imp();
    XELFile *createFileAt(const QString &parentPath, const QString &name);
    XELItemContainer *findFolder(const QString &path);
    QString directory();
    QString directory_imp() const { return folder; }
    QString indexPath() const;
    const XELKey &key() const { return vaultKey; }
    int indexVersion() const { return IndexVersion; }

    // Writes a compressed block as an encrypted index file: a temporary file,
    // flushed to the disk, renamed over target in one step. On failure the old
    // target stays and the temporary file is removed.
    bool writeIndexFile(const QString &temp, const QString &target, const QByteArray &block,
                        const QString &headerName);

    // Fault knob for tests: the next index writes fail as a full disk would.
    static void setFailIndexWrites(bool fail);

private:
    XELKey vaultKey;
    int cipher;
    QString folder;
    qint32 reserved = 0;
};

} // namespace Coffrex
