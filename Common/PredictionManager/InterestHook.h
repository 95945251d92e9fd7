#pragma once

class NetworkObject;

/// Told of every networked object once per frame, after it has moved: the
/// server's interest manager learns where everything is for this tick's
/// flush. Installed process-wide (NetworkObject::setInterestHook); none in the
/// client, and none in a server that sends everything to everyone.
class InterestHook {
public:
    virtual ~InterestHook() = default;
    virtual void update(NetworkObject* object) = 0;
};
