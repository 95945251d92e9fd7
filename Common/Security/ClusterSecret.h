#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// HMAC-SHA256 of `message` under `key` (OpenSSL's libcrypto): 32 bytes.
std::string hmacSha256(std::string const& key, std::string const& message);

/// Whether two byte strings are equal, in time that does not depend on where
/// they differ (OpenSSL's CRYPTO_memcmp). Strings of different sizes differ.
bool sameBytes(std::string const& a, std::string const& b);

/// Who takes a game server's login: the coordinator, or the game server `id`.
struct LoginAcceptor {
    enum class Kind : char { Coordinator = 'C', Server = 'S' };
    Kind kind = Kind::Coordinator;
    uint32_t id = 0;  ///< 0 for the coordinator

    static LoginAcceptor coordinator() { return LoginAcceptor{Kind::Coordinator, 0}; }
    static LoginAcceptor server(uint32_t id) { return LoginAcceptor{Kind::Server, id}; }
};

/// The key a cluster's coordinator and game servers share. With it a server's
/// login is a challenge-response in both directions: each side sends a fresh
/// random challenge and proves the key with an HMAC over the side it speaks
/// for, the ids involved and both challenges. The key itself never leaves the
/// process. Immutable once made; any thread.
class ClusterSecret {
public:
    static constexpr size_t ChallengeBytes = 32;
    static constexpr size_t AnswerBytes = 32;
    /// Longest secret file taken; a key longer than a hash block is hashed by
    /// HMAC anyway, so more bytes add nothing.
    static constexpr size_t MaxFileBytes = 4096;

    /// Which end of a login an answer speaks for: the connecting server or
    /// the program that accepted the connection.
    enum class Side : char { Connector = 'c', Acceptor = 'a' };

    /// The secret in the file at `path`: all of its bytes. Null with the
    /// reason in `error` when the file cannot be read, is empty or is longer
    /// than MaxFileBytes.
    static std::unique_ptr<ClusterSecret> fromFile(std::string const& path, std::string& error);
    /// The secret of a program's --secret-file: null for an empty path (no
    /// secret, no error); null with the reason in `error` when the file is not
    /// usable.
    static std::shared_ptr<ClusterSecret const> fromOption(std::string const& path, std::string& error);
    /// `key` must not be empty.
    explicit ClusterSecret(std::string key);

    /// ChallengeBytes from OpenSSL's random generator. Throws
    /// std::runtime_error when it has no entropy to give.
    static std::string freshChallenge();

    /// The answer `side` gives in the login of server `connectorId` at
    /// `acceptor`, with the connector's and the acceptor's challenges.
    std::string answer(Side side, uint32_t connectorId, LoginAcceptor acceptor, std::string const& connectorChallenge,
                       std::string const& acceptorChallenge) const;
    /// Whether `given` is that answer; challenges of the wrong size never pass.
    bool verify(std::string const& given, Side side, uint32_t connectorId, LoginAcceptor acceptor,
                std::string const& connectorChallenge, std::string const& acceptorChallenge) const;

private:
    std::string key;
};
