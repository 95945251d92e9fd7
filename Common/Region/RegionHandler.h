#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/Region.h"

#include <list>

/// The pool of known servers and the lookups over their regions.
///
/// Each program installs its handler with setProgramHandler (the singleton of
/// its subclass does so when created); Region resolves neighbour ids through
/// it. The pool owns its servers; a pointer to an entry stays valid until the
/// entry is removed. Main thread only.
class RegionHandler {
public:
    /// Cells of the two cuts of a single region in an overloaded server's
    /// load report: 2x2x2 and 3x3x3.
    static constexpr unsigned int TwoCells = 8;
    static constexpr unsigned int ThreeCells = 27;

    RegionHandler() = default;
    RegionHandler(RegionHandler const&) = delete;
    RegionHandler& operator=(RegionHandler const&) = delete;
    /// Empties the pool; uninstalls itself if it is the program's handler.
    virtual ~RegionHandler();

    /// The pool entry with this id; a new one at the front of the pool if none.
    virtual ControllingServer* AddServerToPool(unsigned int id);
    /// Destroys the first entry with s's id, and its regions.
    virtual void RemoveServerFromPool(ControllingServer* s);

    ControllingServer* getControllingServer(unsigned int id);
    /// First region with this id in pool order, then region order.
    Region* getRegion(unsigned int id);
    /// r.min - margin < p <= r.max + margin on every axis.
    static bool pointIsInRegion(Region const* r, Vector3 p, float margin);
    /// Every region holding p, in pool order, then region order.
    std::list<Region*> getRegionsPointIsIn(Vector3 p, float margin);
    void resetIsUpdated();
    std::list<ControllingServer*> getNotUpdatedServers();
    /// The entry whose TCP connection is `s`, or null.
    ControllingServer* getServer(boost::asio::ip::tcp::socket const* s);
    ControllingServer* getServer(TcpSocketPtr const& s) { return getServer(s.get()); }
    /// The entry with this qport whose TCP peer has e's address (ports not
    /// compared); entries without a TCP connection never match.
    ControllingServer* getServer(boost::asio::ip::udp::endpoint const* e, unsigned int qport);

    /// The handler Region operations look ids up in; may be null.
    static RegionHandler* getProgramHandler() { return programHandler; }
    static void setProgramHandler(RegionHandler* handler) { programHandler = handler; }

    /// Destroys every entry, one at a time (never servers.clear(): regions
    /// unlink themselves through this pool while they are destroyed).
    void clearPool();

    /// Newest first.
    std::list<ControllingServer> servers;

protected:
    /// Destroys the entry `it` points to.
    void eraseServer(std::list<ControllingServer>::iterator it);

private:
    static RegionHandler* programHandler;
};
