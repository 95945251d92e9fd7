// The cluster secret: the HMAC against published test vectors, the secret
// file's rules, and the challenge-response of a server's login.
#include "Common/Security/LoginHandshake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Each byte becomes two lower-case digits, high nibble first, e.g. byte 171 becomes "ab"; unsigned
// char keeps bytes of 128 and above from giving a negative shift result.
std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

TEST(HmacSha256, MatchesTheRfc4231TestVectors) {
    struct Case {
        char const* name;
        std::string key;
        std::string data;
        char const* digest;
    };
    // Whole 32-byte digests are compared as 64 hex digits; the third case's 131-byte key is longer
    // than one block.
    const Case cases[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 6, key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.digest, hex(hmacSha256(c.key, c.data))) << c.name;
}

TEST(HmacSha256, SameBytesComparesWholeStringsOfEqualSize) {
    EXPECT_TRUE(sameBytes("abc", "abc"));
    EXPECT_FALSE(sameBytes("abc", "abd"));
    // Strings of different sizes never match, even when one is a prefix of the other.
    EXPECT_FALSE(sameBytes("abc", "abcd")) << "a prefix is not the answer";
    EXPECT_FALSE(sameBytes("", "a"));
}

class SecretFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }
    // Binary mode writes the bytes unchanged, newlines included.
    void write(std::string const& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // The process id keeps test processes running side by side from sharing a file; TearDown
    // deletes it.
    std::string path = "/tmp/veltra_secret_test_" + std::to_string(::getpid());
};

TEST_F(SecretFile, AnUnreadableEmptyOrOversizedFileIsRefusedWithItsReason) {
    std::string error;
    EXPECT_FALSE(ClusterSecret::fromFile(path + ".missing", error));
    EXPECT_NE(std::string::npos, error.find("cannot read the secret file")) << error;

    write("");
    EXPECT_FALSE(ClusterSecret::fromFile(path, error));
    EXPECT_NE(std::string::npos, error.find("is empty")) << error;

    // One byte over the allowed size.
    write(std::string(ClusterSecret::MaxFileBytes + 1, 'k'));
    EXPECT_FALSE(ClusterSecret::fromFile(path, error));
    EXPECT_NE(std::string::npos, error.find("longer than")) << error;

    EXPECT_FALSE(ClusterSecret::fromOption("", error)) << "no option, no secret";
    // error still held the previous message, so fromOption with an empty option must clear it.
    EXPECT_TRUE(error.empty());
}

TEST_F(SecretFile, EveryByteOfTheFileIsTheKeyNewlinesAndZerosIncluded) {
    // The length argument keeps the embedded zero byte, which a plain C string would cut off.
    const std::string key("k\0y\n", 4);
    write(key);
    std::string error;
    auto loaded = ClusterSecret::fromFile(path, error);
    ASSERT_TRUE(loaded) << error;
    const std::string c(ClusterSecret::ChallengeBytes, 'c'), a(ClusterSecret::ChallengeBytes, 'a');
    const auto acceptor = LoginAcceptor::coordinator();
    // Equal answers show the loaded key kept all four bytes; the unequal answer below shows it was
    // not cut at the zero byte.
    EXPECT_EQ(ClusterSecret(key).answer(ClusterSecret::Side::Connector, 1, acceptor, c, a),
              loaded->answer(ClusterSecret::Side::Connector, 1, acceptor, c, a));
    EXPECT_NE(ClusterSecret("k").answer(ClusterSecret::Side::Connector, 1, acceptor, c, a),
              loaded->answer(ClusterSecret::Side::Connector, 1, acceptor, c, a));
}

TEST(ClusterSecretChallenge, IsFreshRandomBytesOfTheChallengeSize) {
    const std::string a = ClusterSecret::freshChallenge(), b = ClusterSecret::freshChallenge();
    EXPECT_EQ(ClusterSecret::ChallengeBytes, a.size());
    // Two draws of random bytes of this size are not expected to be equal.
    EXPECT_NE(a, b);
}

// Server 3 logs in at server 7 or the coordinator; fixed challenges let a
// case replay what an earlier login showed.
std::string challenge(char fill) { return std::string(ClusterSecret::ChallengeBytes, fill); }

// Every case pairs a fresh connector (server 3, dialling c.dialled, with random challenges) with
// an acceptor that answers as c.answering and hears c.loginId.
TEST(LoginHandshake, OnlyTheRightAnswerToThisLoginsChallengesIsTakenEitherWay) {
    const ClusterSecret ours("the cluster's key"), other("another key");
    const LoginAcceptor coordinator = LoginAcceptor::coordinator(), seven = LoginAcceptor::server(7);

    // What an onlooker of one earlier login (challenges 'c' and 'a') saw.
    const AcceptorHandshake seen(ours, seven, 3, challenge('c'), challenge('a'));
    const ConnectorHandshake seenConnector(ours, 3, seven, challenge('c'));
    const std::string seenProof = seen.proof();
    const std::string seenAnswer = seenConnector.respond(challenge('a'), seenProof);
    ASSERT_FALSE(seenAnswer.empty());
    ASSERT_TRUE(seen.accepts(seenAnswer));

    struct Case {
        char const* name;
        ClusterSecret const& connectorKey;
        ClusterSecret const& acceptorKey;
        uint32_t loginId;       ///< the id the acceptor hears
        LoginAcceptor dialled;  ///< whom the connector thinks it reached
        LoginAcceptor answering;
        /// Replaces the connector's answer (empty: its own).
        std::function<std::string(AcceptorHandshake const&, std::string const& connectorChallenge)> forged;
        bool acceptorProven;   ///< the connector takes the acceptor's proof
        bool connectorTaken;   ///< the acceptor takes the answer
    };
    const Case cases[] = {
        {"same secret, server", ours, ours, 3, seven, seven, nullptr, true, true},
        {"same secret, coordinator", ours, ours, 3, coordinator, coordinator, nullptr, true, true},
        {"connector with another secret", other, ours, 3, seven, seven, nullptr, false, false},
        {"acceptor with another secret", ours, other, 3, seven, seven, nullptr, false, false},
        {"acceptor's own proof reflected as the answer", ours, ours, 3, seven, seven,
         [](AcceptorHandshake const& h, std::string const&) { return h.proof(); }, true, false},
        {"answer replayed from an earlier login", ours, ours, 3, seven, seven,
         [&](AcceptorHandshake const&, std::string const&) { return seenAnswer; }, true, false},
        // The acceptor heard "server 4": its proof is for server 4, and server
        // 3's own answer does not pass for 4's.
        {"server 3's answer in a login as server 4", ours, ours, 4, seven, seven,
         [&](AcceptorHandshake const& h, std::string const& connectorChallenge) {
             // Keyed correctly for server 3 over this login's own challenges, so only the id
             // differs from what the acceptor heard (4).
             return ours.answer(ClusterSecret::Side::Connector, 3, seven, connectorChallenge, h.challenge());
         },
         false, false},
        {"another server answers the dial", ours, ours, 3, seven, LoginAcceptor::server(8), nullptr, false, false},
        {"a server answers for the coordinator", ours, ours, 3, coordinator, LoginAcceptor::server(0), nullptr,
         false, false},
        {"no answer at all", ours, ours, 3, seven, seven, [](AcceptorHandshake const&, std::string const&) { return std::string(); },
         true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorHandshake connector(c.connectorKey, 3, c.dialled);
        AcceptorHandshake acceptor(c.acceptorKey, c.answering, c.loginId, connector.challenge());
        // The acceptor was given the connector's challenge at construction, so it must report
        // having one.
        ASSERT_TRUE(acceptor.hasPeerChallenge());
        const std::string answer = connector.respond(acceptor.challenge(), acceptor.proof());
        // respond returns an empty answer when the acceptor's proof does not check out, so a
        // non-empty answer means the proof was taken.
        EXPECT_EQ(c.acceptorProven, !answer.empty());
        // The connector's answer, or a forgery by a stranger in its place.
        const std::string sent = c.forged ? c.forged(acceptor, connector.challenge()) : answer;
        EXPECT_EQ(c.connectorTaken, acceptor.accepts(sent));
    }
}

TEST(LoginHandshake, ChallengesOfTheWrongSizeNeverPass) {
    const ClusterSecret ours("the cluster's key");
    const LoginAcceptor seven = LoginAcceptor::server(7);
    // A login without a challenge: a server without the secret.
    AcceptorHandshake noChallenge(ours, seven, 3, std::string());
    EXPECT_FALSE(noChallenge.hasPeerChallenge());
    // Even an answer made with the right key over the empty challenge is refused.
    EXPECT_FALSE(noChallenge.accepts(ours.answer(ClusterSecret::Side::Connector, 3, seven, "", noChallenge.challenge())));
    // An acceptor whose "challenge" is empty cannot make the connector answer
    // over a text it chose.
    ConnectorHandshake connector(ours, 3, seven);
    // A one-byte challenge is refused even when the proof over it is made with the right key, so
    // the connector answers nothing.
    const std::string shortChallenge = "x";
    EXPECT_TRUE(connector
                    .respond(shortChallenge, ours.answer(ClusterSecret::Side::Acceptor, 3, seven,
                                                         connector.challenge(), shortChallenge))
                    .empty());
}

}  // namespace
