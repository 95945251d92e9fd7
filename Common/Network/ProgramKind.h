#pragma once

/// Which program the network layer serves. The shared classes read it where
/// the programs differ in small ways (queue choice, flush order, which
/// handlers act); the programs' own subclasses cover the rest.
enum class ProgramKind {
    Server,
    Coordinator,
    Client,
};
