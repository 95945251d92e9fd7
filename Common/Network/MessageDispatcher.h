#pragma once
#include "Common/Network/NetworkEvent.h"

/// Decides on the main thread what each received event means. Each program
/// derives its own dispatcher; the receiver hands it every queued event.
class MessageDispatcher {
public:
    virtual ~MessageDispatcher() = default;

    /// Handles one event. Exceptions are caught and reported by the caller,
    /// which goes on with the next event.
    virtual bool dispatchEvent(NetworkEventPtr event) = 0;
};
