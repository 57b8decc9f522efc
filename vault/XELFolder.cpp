/*
 * Builds ordinary folder nodes.
 */
#include "vault/XELFolder.h"

namespace Coffrex {

// Only links up to parent; the caller must list it there.
XELFolder::XELFolder(const QString &name, XELItemContainer *parent) : XELItemContainer(name, parent) {}

} // namespace Coffrex
