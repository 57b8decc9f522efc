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
    t.ordersToGroup = true;
    t.holdsReceivedTree = true;
    // A member's tree crosses the link; its names are checked as a
    // listing's are.
    t.names = PathGuard::Names::Portable;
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
    link->setRootFolder(job.sourcePath);
    link->start(broker, groupId, job.destinationOption(DestinationOption::GroupKey).toString());
}

void PeerLinkSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    takeSettings(entry);
    if (!link)
        return;
    // New values take effect at once, whether the link is open, waiting to
    // reconnect or asleep (then the wake-up logs in with them): a closed
    // link would otherwise log in again with the old ones.
    link->setRootFolder(entry.sourcePath);
    link->restart(entry.destinationOption(DestinationOption::Broker).toString(),
                  entry.destinationOption(DestinationOption::GroupId).toString(),
                  entry.destinationOption(DestinationOption::GroupKey).toString());
}

void PeerLinkSide::close()
{
    delete link;
    link = nullptr;
}

bool PeerLinkSide::available(bool, const Folder &, QString *why)
{
    if (link && link->partnersPresent())
        return true;
    *why = tr("No other computer of the group is connected.");
    return false;
}
