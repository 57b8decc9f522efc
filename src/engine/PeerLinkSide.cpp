#include "engine/PeerLinkSide.h"

#include "peer/Network.h"

namespace {

DestinationSide::Traits peerTraits(DestinationSide::Traits t)
{
    // The database holds only a tree received from a member; no tree of
    // this computer stands behind it.
    t.keepsBaseline = false;
    t.localTree = false;
    t.changes = DestinationSide::ChangeWatch::SendsItsOwn;
    return t;
}

} // namespace

PeerLinkSide::PeerLinkSide(const SyncEntry &entry)
    : LocalSide(entry, Destination, peerTraits(localTraits())), link(new Network)
{
}

PeerLinkSide::~PeerLinkSide()
{
    delete link;
}

void PeerLinkSide::open()
{
    // The tree a member sends is put into this database as it is.
    install(new Folder, false);
    connectLink();
}

void PeerLinkSide::connectLink()
{
    const QString broker = job.destinationOption(DestinationOption::Broker).toString();
    const QString groupId = job.destinationOption(DestinationOption::GroupId).toString();
    emit detail(tr("connecting to %1 with uuid %2").arg(broker, groupId));
    link->start(broker, groupId, job.destinationOption(DestinationOption::GroupKey).toString());
    link->rootDir = job.sourcePath;
}

void PeerLinkSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    takeSettings(entry);
    if (!link)
        return;
    // A link that is closed reconnects by itself with the values it holds.
    if (link->socket && link->socket->isOpen()) {
        link->socket->close();
        connectLink();
    }
    link->rootDir = entry.sourcePath;
}

void PeerLinkSide::close()
{
    delete link;
    link = nullptr;
}

bool PeerLinkSide::available(bool, const Folder &, QString *why)
{
    if (link && link->partnersPresent)
        return true;
    *why = tr("No other computer of the group is connected.");
    return false;
}
