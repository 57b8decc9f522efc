#pragma once
// The destination of a peer-link job: the source folders of the other
// computers of the group, reached through the job's Network link to the
// relay server. The engine's peer-link pass, orders and announcements use
// the link (peerLink()); the side's database only holds the tree last
// received from a member. The rest of the side is the local class under the
// record's destination path: a deletion answered for the destination of such
// a job is a local deletion there.
//
// Lives on the job's thread; owns the link, which it makes at construction
// so that the engine can connect to its signals before the link starts. No
// copy worker calls it: the peer link's pass is its own (the link's files
// come and go on the job's thread), not the copy run of the other kinds.

#include "engine/LocalSide.h"

class PeerLinkSide : public LocalSide
{
    Q_OBJECT

public:
    explicit PeerLinkSide(const SyncEntry &entry);
    ~PeerLinkSide() override;

    Network *peerLink() const override { return link; }

    void open() override;
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override;
    void close() override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;

private:
    void connectLink();

    Network *link = nullptr;
};
