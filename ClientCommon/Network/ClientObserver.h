#pragma once
#include "Common/Math/Vector3.h"

class CommEndpoint;

#include <cstdint>
#include <string>

/// What the client's networking tells the program around it: the graphical
/// client draws explosions, the headless player counts hand-overs. Every call
/// but onExit comes on the main thread; onExit may come from the I/O thread.
class ClientObserver {
public:
    virtual ~ClientObserver() = default;

    /// The first server took the connection at `peer` ("address:port"); the
    /// login is on its way.
    virtual void onConnected(std::string const& /*peer*/) {}
    virtual void onWelcome(uint64_t /*playerId*/, uint32_t /*qport*/) {}
    /// The master is now the server at `peer` ("address:port").
    virtual void onMasterChanged(std::string const& /*peer*/) {}
    /// A watch connection was opened to `peer`.
    virtual void onWatchConnected(std::string const& /*peer*/) {}
    /// A watch connection was closed for distance.
    virtual void onWatchClosed(std::string const& /*peer*/) {}
    /// A sample of the own ship arrived and was taken: `predictedBefore` is
    /// where the client believed the ship to be just before (the previous
    /// sample carried on), `predictedAfter` where this sample puts it at that
    /// moment (the server's position carried forward by the sample's age; the
    /// shown ship blends between the two); `source` the connection it came by
    /// (the master's or a watched server's).
    virtual void onOwnShipSample(CommEndpoint const* /*source*/, Vector3 const& /*predictedBefore*/,
                                 Vector3 const& /*predictedAfter*/) {}
    /// A player this client did not know was described to it.
    virtual void onPlayerDescribed(uint64_t /*id*/, std::string const& /*name*/, Vector3 const& /*position*/) {}
    /// A projectile ended at `position`: the place for an explosion.
    virtual void onExplosion(Vector3 const& /*position*/) {}
};
