#pragma once
#include "Common/Network/CommEndpoint.h"

#include <cstddef>
#include <list>
#include <memory>

/// What the network layer needs of the server's watcher manager: a place for
/// the watcher endpoints it creates, and the list the broadcast flush sends to.
/// The server's WatcherManager implements it; the other programs have none.
class WatcherRegistry {
public:
    virtual ~WatcherRegistry() = default;

    /// Takes ownership of `endpoint` (role Watcher) and appends it.
    virtual void addNewWatcher(std::unique_ptr<CommEndpoint> endpoint) = 0;

    /// Every watcher endpoint in order of arrival (owned by the registry).
    virtual std::list<CommEndpoint*> watcherEndpoints() const = 0;
    virtual std::size_t numberOfWatchers() const { return watcherEndpoints().size(); }

    /// Watchers a server keeps at most; logins beyond are refused. Every
    /// client watches a few servers, so this is far above any real load while
    /// keeping a flood of logins from costing every broadcast.
    static constexpr std::size_t DefaultMaxWatchers = 4096;
    std::size_t maxWatchers = DefaultMaxWatchers;
};
