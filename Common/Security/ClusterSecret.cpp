/*
 * Implements the cluster secret's loading, its random challenges and the HMAC-SHA256 answers of
 * the login handshake with OpenSSL's libcrypto. fromOption turns a command-line path into a secret
 * or into no secret at all. fromFile reads the file and bounds its size, and the constructor
 * refuses an empty key. answer lays out the side, both ids and both challenges in a fixed layout
 * and MACs that text with the key. verify checks the challenge sizes first, then compares the
 * given answer with a freshly computed one through sameBytes.
 */
#include "Common/Security/ClusterSecret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

std::string hmacSha256(std::string const& key, std::string const& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC returns null on failure and otherwise sets length to the digest size, which is 32 bytes
    // for SHA-256; key sizes are capped at MaxFileBytes, so the int cast holds.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<unsigned char const*>(message.data()), message.size(), digest, &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    // Built from a pointer and a length, because the digest may hold zero bytes.
    return std::string(reinterpret_cast<char const*>(digest), length);
}

bool sameBytes(std::string const& a, std::string const& b) {
    // Checking the size first keeps CRYPTO_memcmp on equal lengths, and a size mismatch returns
    // false at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::unique_ptr<ClusterSecret> ClusterSecret::fromFile(std::string const& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the secret file " + path;
        return nullptr;
    }
    std::string key;
    char chunk[1024];
    // The read of the last partial chunk fails, but gcount still holds its bytes, so they are
    // appended and the next read (gcount 0) ends the loop; a 1500-byte file gives 1024 bytes, then
    // 476.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        key.append(chunk, static_cast<size_t>(file.gcount()));
        // Checked after each chunk, so an oversized file is dropped within one chunk: a 5000-byte
        // file reaches exactly 4096 after four chunks and passes, and the fifth chunk of 904 bytes
        // takes it to 5000, which is refused.
        if (key.size() > MaxFileBytes) {
            error = "the secret file " + path + " is longer than " + std::to_string(MaxFileBytes) + " bytes";
            return nullptr;
        }
    }
    // Every loop ends with eof/fail set, so only bad() marks a real read error.
    if (file.bad()) {
        error = "cannot read the secret file " + path;
        return nullptr;
    }
    // The constructor would throw on an empty key; checking here turns that case into an error
    // message instead.
    if (key.empty()) {
        error = "the secret file " + path + " is empty";
        return nullptr;
    }
    return std::make_unique<ClusterSecret>(std::move(key));
}

std::shared_ptr<ClusterSecret const> ClusterSecret::fromOption(std::string const& path, std::string& error) {
    error.clear();
    // An empty path means no secret was asked for, and error stays cleared so the caller sees no
    // failure.
    if (path.empty()) return nullptr;
    return fromFile(path, error);
}

ClusterSecret::ClusterSecret(std::string key_) : key(std::move(key_)) {
    if (key.empty()) throw std::invalid_argument("empty cluster secret");
}

std::string ClusterSecret::freshChallenge() {
    std::string challenge(ChallengeBytes, '\0');
    // RAND_bytes returns 1 only when it filled all 32 bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&challenge[0]), static_cast<int>(challenge.size())) != 1)
        throw std::runtime_error("no random bytes for a login challenge");
    return challenge;
}

namespace {

// Big-endian, always 4 bytes: id 258 gives 00 00 01 02.
void appendId(std::string& out, uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xFF));
}

}  // namespace

std::string ClusterSecret::answer(Side side, uint32_t connectorId, LoginAcceptor acceptor,
                                  std::string const& connectorChallenge, std::string const& acceptorChallenge) const {
    // Every part has a fixed size (the challenges are checked by verify), so
    // no two different logins give the same text.
    std::string text = "veltra server login 1";
    // A zero byte ends the fixed label before the binary fields begin.
    text.push_back('\0');
    // The side byte makes the acceptor's and the connector's answers differ even when every other
    // input is the same.
    text.push_back(static_cast<char>(side));
    appendId(text, connectorId);
    text.push_back(static_cast<char>(acceptor.kind));
    appendId(text, acceptor.id);
    text += connectorChallenge;
    text += acceptorChallenge;
    return hmacSha256(key, text);
}

bool ClusterSecret::verify(std::string const& given, Side side, uint32_t connectorId, LoginAcceptor acceptor,
                           std::string const& connectorChallenge, std::string const& acceptorChallenge) const {
    // Wrong-sized challenges are refused before any HMAC is computed.
    if (connectorChallenge.size() != ChallengeBytes || acceptorChallenge.size() != ChallengeBytes) return false;
    return sameBytes(given, answer(side, connectorId, acceptor, connectorChallenge, acceptorChallenge));
}
