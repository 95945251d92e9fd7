#pragma once
#include <cstdint>

/// What a Login's loginType says the connection is.
namespace LoginType {
enum LoginType : uint32_t {
    /// A player joining the world; answered with its Welcome.
    NewUser = 0,
    /// A player's client watching a server it is not master on.
    AdditionalUser = 1,
    /// A server logging in to a neighbour or to the coordinator.
    NearServer = 2,
};
}  // namespace LoginType

/// What a Logout's logoutAsType says the connection stops being.
namespace LogoutType {
enum LogoutType : uint32_t {
    AsWatcher = 1,
};
}  // namespace LogoutType
