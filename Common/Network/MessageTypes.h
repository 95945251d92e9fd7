#pragma once

/// The type byte of a frame: which message its body holds. The values are the
/// printable characters '+' to ';' and are fixed on the wire.
namespace MessageTypes {
enum MessageType : unsigned char {
    Logout = 0x2B,
    ObjectInfo = 0x2C,
    ObjectUpdate = 0x2D,
    ObjectDestroy = 0x2E,
    ClientUpdate = 0x2F,
    Welcome = 0x30,
    Login = 0x31,
    ServerWelcome = 0x32,
    ConnectToNearBy = 0x33,
    TransferControl = 0x34,
    CoordinatorWelcome = 0x35,
    TransferPlayerTo = 0x36,
    RegionUpdate = 0x37,
    ServerStatus = 0x38,
    Ping = 0x39,
    Pong = 0x3A,
    LoginProof = 0x3B,
};
}  // namespace MessageTypes
