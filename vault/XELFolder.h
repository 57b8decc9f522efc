#pragma once
// An ordinary folder of the vault tree (type 2); everything else is its
// container base.

#include "vault/XELItemContainer.h"

namespace Coffrex {

class XELFolder : public XELItemContainer
{
    Q_OBJECT

public:
    XELFolder(const QString &name, XELItemContainer *parent);
    int type() const override { return FolderType; }
};

} // namespace Coffrex
