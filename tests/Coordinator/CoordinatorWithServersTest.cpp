// The built Coordinator with two built game servers on 127.0.0.1: the world
// goes to server 0, a CPU figure typed on a server's console splits and merges
// the world, and a server that dies hands its regions on. With a cluster
// secret the same cluster runs while strangers are refused.
#include "Common/Network/LoginTypes.h"
#include "Common/Security/ClusterSecret.h"
#include "tests/Coordinator/CoordinatorProgramTestSupport.h"
#include "tests/Support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

using namespace coordinator_test;

/// "Adding region <id> (min:<min> max:<max>) to server <server>" for a box
/// given as the two corner texts.
std::regex addingRegion(std::string const& min, std::string const& max, unsigned int server) {
    // Backslash-escapes every parenthesis and dot in a corner text ("$&" is the whole match), so
    // "(1.0)" becomes "\(1\.0\)" and matches only literally.
    auto escape = [](std::string text) { return std::regex_replace(text, std::regex(R"([().])"), R"(\$&)"); };
    // The trailing "$" keeps "to server 1" from also matching "to server 10".
    return std::regex("Adding region [0-9]+ \\(min:" + escape(min) + " max:" + escape(max) + "\\) to server " +
                      std::to_string(server) + "$");
}
// World corners as the coordinator prints them, six decimals per coordinate.
const std::string WorldMin = "(-1000.000000,-1000.000000,-1000.000000)";
const std::string WorldMax = "(1000.000000,1000.000000,1000.000000)";

/// The synced time in the prefix "id:<node>:[<time>] " of a diagnostic line.
std::optional<uint32_t> timeOf(std::string const& line) {
    std::smatch match;
    // Returns nullopt for lines without the prefix; "id:3f:[12345] text" yields 12345.
    if (!std::regex_search(line, match, std::regex(R"(^id:[0-9a-f]+:\[([0-9]+)\])"))) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(match[1]));
}

class CoordinatorWithServers : public ::testing::Test {
protected:
    /// Options the coordinator and both servers are given.
    virtual std::vector<std::string> clusterOptions() { return {}; }

    // Options are fetched here rather than in the constructor, so a subclass override such as
    // ClusterWithSecret's is the one used.
    void SetUp() override {
        const std::vector<std::string> shared = clusterOptions();
        coordinator = startCoordinator(dir, shared);
        for (unsigned int id : {0u, 1u}) {
            ports[id] = testsupport::freePort();
            // Each server gets its own free port, while all of them point at the one coordinator.
            std::vector<std::string> args{"--port", std::to_string(ports[id]), "--server-id", std::to_string(id),
                                          "--coord-port", std::to_string(coordinator.port), "--log", "0"};
            args.insert(args.end(), shared.begin(), shared.end());
            servers[id] = std::make_unique<Process>(veltra_test::programPath("Veltra_server"), args);
        }
        // Both servers must be welcomed before checking that the whole world went to server 0.
        for (unsigned int id : {0u, 1u})
            ASSERT_TRUE(servers[id]->waitForLine("Got coordinator welcome", Deadline)) << servers[id]->output();
        ASSERT_TRUE(servers[0]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline))
            << servers[0]->output() << coordinator->output();
        // One split-log block stands for the initial world assignment.
        ASSERT_EQ(1u, waitForSplitLogBlocks(coordinator.splitLog, 1).size());
    }

    /// "hcpu" on server 0: the coordinator splits its world with server 1,
    /// both servers learn their regions and server 0 links up with server 1.
    void split() {
        // Line counts are taken before writing, so the waits below only accept lines caused by
        // this command.
        const size_t zeroFrom = servers[0]->lineCount(), oneFrom = servers[1]->lineCount();
        ASSERT_TRUE(servers[0]->write("hcpu\n"));
        // The index is kept so that later merge waits start after the split.
        splitLine = coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline);
        ASSERT_TRUE(splitLine) << coordinator->output();
        EXPECT_TRUE(servers[1]->waitForLine(std::regex("Adding region [0-9]+ .* to server 1$"), Deadline, oneFrom))
            << servers[1]->output();
        EXPECT_TRUE(servers[0]->waitForLine("Adding/Updating server 1", Deadline, zeroFrom)) << servers[0]->output();
        // The lower id connects to the higher, at the address the coordinator gave.
        EXPECT_TRUE(servers[0]->waitForLine("Connected to server 1 127.0.0.1:" + std::to_string(ports[1]), Deadline,
                                            zeroFrom))
            << servers[0]->output();
        EXPECT_TRUE(servers[1]->waitForLine("Server 0 has connected to us", Deadline, oneFrom)) << servers[1]->output();
        // A second block follows the split, and both servers must own some regions in it.
        auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 2);
        ASSERT_EQ(2u, blocks.size());
        ASSERT_TRUE(blocks[1].regionsOf(0) && blocks[1].regionsOf(1));
        EXPECT_FALSE(blocks[1].regionsOf(0)->empty());
        EXPECT_FALSE(blocks[1].regionsOf(1)->empty());
    }

    /// Kills server 0 (SIGKILL); the coordinator removes it and server 1
    /// is given the whole world.
    void killServerZeroAndSeeServerOneTakeTheWorld() {
        // Counts are taken first so that the removal and takeover lines must be new ones.
        const size_t oneFrom = servers[1]->lineCount(), coordinatorFrom = coordinator->lineCount();
        servers[0]->signal(SIGKILL);
        ASSERT_TRUE(servers[0]->waitForExit(Deadline));
        EXPECT_TRUE(coordinator->waitForLine("Server removed: 0", Deadline, coordinatorFrom))
            << coordinator->output();
        EXPECT_TRUE(servers[1]->waitForLine(addingRegion(WorldMin, WorldMax, 1), Deadline, oneFrom))
            << servers[1]->output() << coordinator->output();
    }

    TempDir dir;
    RunningCoordinator coordinator;
    int ports[2] = {0, 0};
    std::unique_ptr<Process> servers[2];
    std::optional<size_t> splitLine;
};

// After a split, low CPU on both servers merges server 1 back into server 0.
TEST_F(CoordinatorWithServers, LoadTypedOnTheConsolesSplitsAndMergesTheWorld) {
    ASSERT_NO_FATAL_FAILURE(split());

    const size_t zeroFrom = servers[0]->lineCount(), oneFrom = servers[1]->lineCount();
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    // The search starts at the split line, so an earlier merge text cannot match.
    ASSERT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, *splitLine))
        << coordinator->output();
    // Server 0 holds the world again, server 1 nothing.
    EXPECT_TRUE(servers[0]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline, zeroFrom))
        << servers[0]->output();
    // Server 1 is also told that server 0 now holds the world.
    EXPECT_TRUE(servers[1]->waitForLine(addingRegion(WorldMin, WorldMax, 0), Deadline, oneFrom))
        << servers[1]->output();
    // The third block records the merge: server 1 empty, server 0 one region spanning the world.
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    ASSERT_TRUE(blocks[2].regionsOf(0) && blocks[2].regionsOf(1));
    EXPECT_TRUE(blocks[2].regionsOf(1)->empty());
    ASSERT_EQ(1u, blocks[2].regionsOf(0)->size());
    EXPECT_EQ(WorldMin, blocks[2].regionsOf(0)->front().min);
    EXPECT_EQ(WorldMax, blocks[2].regionsOf(0)->front().max);

    // And splits again when server 0 is busy once more.
    const size_t again = coordinator->lineCount();
    // Starts from the newest line so that the first split's message is not counted again.
    ASSERT_TRUE(servers[0]->write("hcpu\n"));
    EXPECT_TRUE(coordinator->waitForLine("Server 0 partitioned its regions with server 1", Deadline, again))
        << coordinator->output();
    EXPECT_EQ(4u, waitForSplitLogBlocks(coordinator.splitLog, 4).size());
}

TEST_F(CoordinatorWithServers, AServerThatDiesHandsItsRegionsOn) {
    ASSERT_NO_FATAL_FAILURE(split());
    // Server 0 stays too busy to take server 1's share, so the idle server 1
    // keeps it; not overloaded any more, so it asks for no further split.
    // Once the 2000 ms after the split are over, server 0 dies: server 1 may
    // take everything.
    const size_t zeroFrom = servers[0]->lineCount();
    // The extra empty line is followed by waiting for "unknown command", which shows the console
    // has read this input.
    ASSERT_TRUE(servers[0]->write("acpu\n\n"));
    ASSERT_TRUE(servers[0]->waitForLine("unknown command", Deadline, zeroFrom)) << servers[0]->output();
    // The coordinator's synced time at the split, taken from its diagnostic prefix.
    auto splitTime = timeOf(coordinator->lines()[*splitLine]);
    ASSERT_TRUE(splitTime);
    {
        // A throwaway login as server 7 returns a welcome stamped with the coordinator's time; it
        // is repeated every 100 ms until that time reaches split + 2000, e.g. split at 5000 waits
        // for a stamp of 7000 or more, within Deadline.
        ScriptedServer clock(coordinator.port);
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            auto welcome = clock.loginAndWait(7);
            ASSERT_TRUE(welcome);
            if (welcome->timestamp() >= *splitTime + 2000u) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100ms);
        }
    }
    // The helper's connection closes when the scope ends; its removal must be finished before
    // server 0 is killed.
    ASSERT_TRUE(coordinator->waitForLine("Server removed: 7", Deadline)) << coordinator->output();

    // Taken before the kill so that server 1's "Removing server 0" must be new.
    const size_t oneFrom = servers[1]->lineCount();
    ASSERT_NO_FATAL_FAILURE(killServerZeroAndSeeServerOneTakeTheWorld());
    EXPECT_TRUE(servers[1]->waitForLine("Removing server 0", Deadline, oneFrom)) << servers[1]->output();
    // The third block is the takeover: server 1 alone holds the world.
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 3);
    ASSERT_EQ(3u, blocks.size());
    ASSERT_TRUE(blocks[2].regionsOf(1));
    ASSERT_EQ(1u, blocks[2].regionsOf(1)->size());
    EXPECT_EQ(WorldMin, blocks[2].regionsOf(1)->front().min);
    EXPECT_EQ(WorldMax, blocks[2].regionsOf(1)->front().max);
    const std::string out = coordinator->output();
    // The coordinator's output must not contain this text at any point in the run.
    EXPECT_EQ(std::string::npos, out.find("ARGH EXPLODE")) << out;
}

TEST_F(CoordinatorWithServers, AFormerPartnerTakesOverTheWorldOfAServerThatDies) {
    // Split and merged back: server 1 is free again but has seen server 0's
    // regions. When server 0 dies nobody can merge, so the free server 1
    // takes the world, and its own map must show it as its own.
    ASSERT_NO_FATAL_FAILURE(split());
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    ASSERT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, *splitLine))
        << coordinator->output();
    // Three blocks: the start, the split and the merge.
    ASSERT_EQ(3u, waitForSplitLogBlocks(coordinator.splitLog, 3).size());

    ASSERT_NO_FATAL_FAILURE(killServerZeroAndSeeServerOneTakeTheWorld());
    // The fourth block is server 1's takeover of the world.
    auto blocks = waitForSplitLogBlocks(coordinator.splitLog, 4);
    ASSERT_EQ(4u, blocks.size());
    ASSERT_TRUE(blocks[3].regionsOf(1));
    EXPECT_EQ(1u, blocks[3].regionsOf(1)->size());
}

// Server 1 holds no regions, so losing it only removes it from the pool.
TEST_F(CoordinatorWithServers, AFreeServerThatDiesIsOnlyRemoved) {
    const size_t zeroFrom = servers[0]->lineCount();
    servers[1]->signal(SIGKILL);
    ASSERT_TRUE(servers[1]->waitForExit(Deadline));
    EXPECT_TRUE(coordinator->waitForLine("Server removed: 1", Deadline)) << coordinator->output();
    // Server 0 still holds the world and keeps working: it asks for a split
    // that nobody can take.
    ASSERT_TRUE(servers[0]->write("hcpu\n"));
    // No free server is left, so the split request is refused.
    EXPECT_TRUE(coordinator->waitForLine("Server 0 could not partition its regions", Deadline))
        << coordinator->output();
    // A zero timeout checks the current state: no block was added by the refused split.
    EXPECT_EQ(1u, waitForSplitLogBlocks(coordinator.splitLog, 1, 0ms).size());
    // Server 0 received no region update after server 1 died.
    EXPECT_FALSE(servers[0]->waitForLine("Got region update", 0ms, zeroFrom)) << servers[0]->output();
}

// --- the cluster secret ---------------------------------------------------------

/// Writes a fresh random secret file into `dir`; returns its path.
std::string writeSecret(TempDir const& dir, std::string const& name = "cluster.key") {
    // The secret is a fresh random challenge written as raw bytes, so each call gives a different
    // key.
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << ClusterSecret::freshChallenge();
    return path;
}

/// A stranger's server login (as server `id`) on `peer`: with no challenge
/// when it has no key, else answering the acceptor's challenge with `key`.
void strangerLogin(ScriptedServer& peer, unsigned int id, std::optional<std::string> const& key,
                   LoginAcceptor acceptor) {
    // A server-to-server login as `id`, sent by the test itself.
    Veltra::Login login;
    login.set_logintype(LoginType::NearServer);
    login.set_serverid(id);
    login.set_qport(id * 65536u);
    login.set_port("24000");
    const std::string ownChallenge = ClusterSecret::freshChallenge();
    // The challenge is only sent when there is a key; without one the login is sent and nothing
    // more is done.
    if (key) login.set_challenge(ownChallenge);
    ASSERT_TRUE(peer.send(login));
    if (!key) return;
    // The acceptor answers our challenge and sends its own; both must have the protocol's lengths.
    auto proof = peer.waitFor<Veltra::LoginProof>(MessageTypes::LoginProof, 0);
    ASSERT_TRUE(proof) << "no challenge came back";
    EXPECT_EQ(ClusterSecret::ChallengeBytes, proof->challenge().size());
    EXPECT_EQ(ClusterSecret::AnswerBytes, proof->answer().size());
    Veltra::LoginProof answer;
    // Our answer is computed from the connector's side, binding our id, the acceptor, our
    // challenge and then the acceptor's challenge.
    answer.set_answer(
        ClusterSecret(*key).answer(ClusterSecret::Side::Connector, id, acceptor, ownChallenge, proof->challenge()));
    ASSERT_TRUE(peer.send(answer));
}

// `secretFile` is initialised in the constructor, after the base's `dir` exists and before SetUp
// reads clusterOptions.
class ClusterWithSecret : public CoordinatorWithServers {
protected:
    std::vector<std::string> clusterOptions() override { return {"--secret-file", secretFile}; }
    std::string secretFile = writeSecret(dir);
};

TEST_F(ClusterWithSecret, ServersWithTheSecretSplitAndMergeWhileStrangersAreRefused) {
    ASSERT_NO_FATAL_FAILURE(split());
    // Each side logs that the other proved the secret during the split's connection.
    EXPECT_TRUE(servers[1]->waitForLine("Server 0 from 127.0.0.1 proved the cluster secret", Deadline))
        << servers[1]->output();
    EXPECT_TRUE(coordinator->waitForLine("Server 1 from 127.0.0.1 proved the cluster secret", Deadline))
        << coordinator->output();

    // Strangers log in as server 2, which either would take at once.
    struct Target {
        char const* name;
        Process& process;
        int port;
        LoginAcceptor acceptor;
        MessageTypes::MessageType welcome;
    };
    const Target targets[] = {
        {"coordinator", *coordinator, coordinator.port, LoginAcceptor::coordinator(),
         MessageTypes::CoordinatorWelcome},
        {"server 1", *servers[1], ports[1], LoginAcceptor::server(1), MessageTypes::ServerWelcome},
    };
    struct Stranger {
        char const* name;
        std::optional<std::string> key;
        char const* refusal;
    };
    const Stranger strangers[] = {
        {"without a secret", std::nullopt, "login as server 2 from 127.0.0.1 refused: it shows no cluster secret"},
        {"with another secret", std::string("not the cluster's key"),
         "login as server 2 from 127.0.0.1 refused: wrong answer to the cluster challenge"},
    };
    // Every stranger is tried at every target, four logins in all, each on a new connection.
    for (auto const& target : targets) {
        for (auto const& stranger : strangers) {
            SCOPED_TRACE(std::string(stranger.name) + " at the " + target.name);
            const size_t from = target.process.lineCount();
            ScriptedServer peer(target.port);
            ASSERT_NO_FATAL_FAILURE(strangerLogin(peer, 2, stranger.key, target.acceptor));
            // The refused connection must be closed and must never get the target's welcome.
            EXPECT_TRUE(peer.waitForEnd()) << "the connection stays open";
            EXPECT_EQ(0u, peer.count(target.welcome));
            EXPECT_TRUE(target.process.waitForLine(stranger.refusal, Deadline, from)) << target.process.output();
        }
    }
    // Zero timeouts: none of the refused logins may ever have been accepted.
    EXPECT_FALSE(coordinator->waitForLine("Server id:2 has connected", 0ms)) << coordinator->output();
    EXPECT_FALSE(servers[1]->waitForLine("Server 2 has connected", 0ms)) << servers[1]->output();

    // Players need no secret.
    ScriptedServer player(ports[0]);
    // A NewUser login carries no challenge yet is welcomed by server 0.
    Veltra::Login login;
    login.set_logintype(LoginType::NewUser);
    login.set_name("pilot");
    ASSERT_TRUE(player.send(login));
    EXPECT_TRUE(player.waitFor<Veltra::Welcome>(MessageTypes::Welcome, 0)) << servers[0]->output();

    // The cluster goes on: nothing was split for the strangers, and the two
    // servers merge back.
    EXPECT_EQ(2u, waitForSplitLogBlocks(coordinator.splitLog, 2, 0ms).size());
    ASSERT_TRUE(servers[0]->write("lcpu\n"));
    ASSERT_TRUE(servers[1]->write("lcpu\n"));
    // Searched from the split line, so only a merge after the strangers counts.
    EXPECT_TRUE(coordinator->waitForLine("Server 1 merged to server 0", Deadline, *splitLine))
        << coordinator->output();
}

// Sends a challenge but never answers the coordinator's proof; the coordinator ends the connection
// and logs a 5000 ms timeout.
TEST_F(ClusterWithSecret, AStrangerThatNeverAnswersTheChallengeIsDropped) {
    const size_t from = coordinator->lineCount();
    ScriptedServer peer(coordinator.port);
    Veltra::Login login;
    login.set_logintype(LoginType::NearServer);
    login.set_serverid(2);
    login.set_port("24000");
    login.set_challenge(ClusterSecret::freshChallenge());
    ASSERT_TRUE(peer.send(login));
    ASSERT_TRUE(peer.waitFor<Veltra::LoginProof>(MessageTypes::LoginProof, 0));
    EXPECT_TRUE(peer.waitForEnd(Deadline)) << coordinator->output();
    EXPECT_TRUE(coordinator->waitForLine("login as server 2 from 127.0.0.1 refused: no answer within 5000 ms",
                                         Deadline, from))
        << coordinator->output();
    EXPECT_EQ(0u, peer.count(MessageTypes::CoordinatorWelcome));
}

// Only the server has the secret; the coordinator sends its welcome first, so the server refuses
// it and schedules another login.
TEST(ClusterSecretOption, AServerWithTheSecretRefusesACoordinatorWithoutIt) {
    TempDir dir;
    RunningCoordinator coordinator = startCoordinator(dir);
    Process server(veltra_test::programPath("Veltra_server"),
                   {"--port", std::to_string(testsupport::freePort()), "--server-id", "0", "--coord-port",
                    std::to_string(coordinator.port), "--log", "0", "--secret-file", writeSecret(dir)});
    const std::string refusal = "the coordinator at 127.0.0.1:" + std::to_string(coordinator.port) +
                                " did not prove the cluster secret (it sent CoordinatorWelcome first";
    EXPECT_TRUE(server.waitForLine(refusal, Deadline)) << server.output();
    EXPECT_TRUE(server.waitForLine(std::regex("Login at the coordinator .* failed .*next try in"), Deadline))
        << server.output();
    EXPECT_FALSE(server.waitForLine("Got coordinator welcome", 0ms)) << server.output();
}

// The test plays the coordinator on its own listener; each case takes the next connection, first
// the one at start-up and then the retry.
TEST(ClusterSecretOption, AServerSendsACoordinatorThatCannotProveTheSecretNothingButItsLogin) {
    TempDir dir;
    boost::asio::io_context io;
    const int port = testsupport::freePort();
    boost::asio::ip::tcp::acceptor listener(io, {testsupport::loopback(), static_cast<unsigned short>(port)});
    Process server(veltra_test::programPath("Veltra_server"),
                   {"--port", std::to_string(testsupport::freePort()), "--server-id", "0", "--coord-port",
                    std::to_string(port), "--log", "0", "--secret-file", writeSecret(dir)});
    const std::string peer = "the coordinator at 127.0.0.1:" + std::to_string(port);
    struct Case {
        char const* name;
        bool answers;  ///< with an answer made from another secret, else never
        std::string says;
    };
    // The first login follows the connect at start-up, the second the retry.
    const Case cases[] = {
        {"silent", false, peer + " gave no answer to our cluster challenge within 5000 ms, connection closed"},
        {"another secret", true, peer + " gave a wrong answer to our cluster challenge"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = server.lineCount();
        // A new socket per case, since the server reconnects after each refusal.
        auto socket = testsupport::acceptWithin(listener, io, Deadline);
        ASSERT_TRUE(socket) << server.output();
        testsupport::WireLink coordinator(socket);
        auto login = coordinator.next(MessageTypes::Login);
        ASSERT_TRUE(login) << server.output();
        auto const& sent = as<Veltra::Login>(login);
        EXPECT_EQ(2u, sent.logintype());
        // The server's login must carry a challenge of full length.
        EXPECT_EQ(ClusterSecret::ChallengeBytes, sent.challenge().size());
        if (c.answers) {
            Veltra::LoginProof proof;
            proof.set_challenge(ClusterSecret::freshChallenge());
            // Answered from the acceptor's side, using a different key than the server's.
            proof.set_answer(ClusterSecret("another key")
                                 .answer(ClusterSecret::Side::Acceptor, 0, LoginAcceptor::coordinator(),
                                         sent.challenge(), proof.challenge()));
            coordinator.send(proof);
        }
        EXPECT_TRUE(server.waitForLine(c.says, Deadline, from)) << server.output();
        // Closed, with no load report or anything else of the game on it.
        EXPECT_FALSE(coordinator.next(MessageTypes::ServerStatus, 1500ms));
        EXPECT_EQ(1u, coordinator.received.size());
    }
    EXPECT_FALSE(server.waitForLine("Got coordinator welcome", 0ms)) << server.output();
}

// Checks that every server's first login was accepted.
TEST_F(ClusterWithSecret, EachServersFirstLoginGetsIn) {
    // A load report queued before the login was through went out ahead of
    // the server's answer, and the coordinator refused that first login.
    EXPECT_FALSE(coordinator->waitForLine("refused", 0ms)) << coordinator->output();
    for (auto const& server : servers)
        EXPECT_FALSE(server->waitForLine("Login at the coordinator", 0ms)) << server->output();
    // Each server's proof is logged once; a second match after the first one would mean a repeated
    // login.
    for (unsigned int id : {0u, 1u}) {
        auto proved = coordinator->waitForLine("Server " + std::to_string(id) + " from 127.0.0.1 proved the cluster "
                                               "secret", 0ms);
        ASSERT_TRUE(proved) << coordinator->output();
        EXPECT_FALSE(coordinator->waitForLine("Server " + std::to_string(id) + " from 127.0.0.1 proved the cluster "
                                              "secret", 0ms, *proved + 1))
            << "logged in twice\n" << coordinator->output();
    }
}

// The test plays a coordinator that has the right key, read from the same file the server uses.
TEST(ClusterSecretOption, AServerSendsNoLoadReportBeforeTheCoordinatorsWelcome) {
    TempDir dir;
    boost::asio::io_context io;
    const int port = testsupport::freePort();
    boost::asio::ip::tcp::acceptor listener(io, {testsupport::loopback(), static_cast<unsigned short>(port)});
    const std::string keyFile = writeSecret(dir);
    std::ifstream keyStream(keyFile, std::ios::binary);
    const ClusterSecret key(std::string(std::istreambuf_iterator<char>(keyStream), {}));
    Process server(veltra_test::programPath("Veltra_server"),
                   {"--port", std::to_string(testsupport::freePort()), "--server-id", "0", "--coord-port",
                    std::to_string(port), "--log", "0", "--secret-file", keyFile});
    auto socket = testsupport::acceptWithin(listener, io, Deadline);
    ASSERT_TRUE(socket) << server.output();
    testsupport::WireLink coordinator(socket);
    auto login = coordinator.next(MessageTypes::Login);
    ASSERT_TRUE(login) << server.output();
    const std::string serverChallenge = as<Veltra::Login>(login).challenge();
    Veltra::LoginProof proof;
    proof.set_challenge(ClusterSecret::freshChallenge());
    // A correct acceptor-side answer, so the server should go on with its own proof.
    proof.set_answer(key.answer(ClusterSecret::Side::Acceptor, 0, LoginAcceptor::coordinator(), serverChallenge,
                                proof.challenge()));
    coordinator.send(proof);

    // The server's answer is the next thing on the connection, and then
    // nothing until the coordinator has welcomed it (load reports go out
    // once a second).
    auto answer = coordinator.next(MessageTypes::LoginProof);
    ASSERT_TRUE(answer) << server.output();
    EXPECT_EQ(key.answer(ClusterSecret::Side::Connector, 0, LoginAcceptor::coordinator(), serverChallenge,
                         proof.challenge()),
              as<Veltra::LoginProof>(answer).answer());
    // Within 2500 ms, longer than the one-second report interval, only the Login and the
    // LoginProof have arrived.
    EXPECT_FALSE(coordinator.next(MessageTypes::ServerStatus, 2500ms));
    ASSERT_EQ(2u, coordinator.received.size());
    EXPECT_EQ(MessageTypes::LoginProof, coordinator.received[1]->messageType);

    // After the welcome, load reports must begin within 3000 ms.
    Veltra::CoordinatorWelcome welcome;
    welcome.set_timestamp(1000);
    welcome.set_overloadedcpuborder(90);
    welcome.set_underloadedcpuborder(10);
    welcome.set_averageloadedcpuborder(50);
    coordinator.send(welcome);
    EXPECT_TRUE(server.waitForLine("Got coordinator welcome", Deadline)) << server.output();
    EXPECT_TRUE(coordinator.next(MessageTypes::ServerStatus, 3000ms)) << server.output();
}

// One coordinator with a secret; one server has no secret and the other a different one.
TEST(ClusterSecretOption, ARefusedServerBacksOffTheSameWayWithoutASecretAsWithAnother) {
    TempDir dir;
    RunningCoordinator coordinator = startCoordinator(dir, {"--secret-file", writeSecret(dir)});
    struct Case {
        char const* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"without a secret", {}},
        {"with another secret", {"--secret-file", writeSecret(dir, "other.key")}},
    };
    std::vector<std::unique_ptr<Process>> servers;
    for (auto const& c : cases) {
        // Server ids come from servers.size(), 0 and 1 in case order.
        std::vector<std::string> args{"--port", std::to_string(testsupport::freePort()), "--server-id",
                                      std::to_string(servers.size()), "--coord-port",
                                      std::to_string(coordinator.port), "--log", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        servers.push_back(std::make_unique<Process>(veltra_test::programPath("Veltra_server"), args));
    }
    // Each refusal doubles the wait before the next login, whichever side
    // found the other without the secret.
    const std::regex refused("Login at the coordinator at 127\\.0\\.0\\.1:[0-9]+ failed \\((.*)\\), next try in "
                             "([0-9]+) ms");
    // Three successive refusals per server; each search starts after the previous match and allows
    // up to 15000 ms per line.
    for (size_t k = 0; k < servers.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::vector<std::string> waits;
        size_t from = 0;
        while (waits.size() < 3) {
            auto at = servers[k]->waitForLine(refused, std::chrono::milliseconds(15000), from);
            ASSERT_TRUE(at) << servers[k]->output();
            std::smatch match;
            const std::string line = servers[k]->lines()[*at];
            ASSERT_TRUE(std::regex_search(line, match, refused));
            waits.push_back(match[2]);
            from = *at + 1;
        }
        // The wait doubles from 1000 ms: 1000, 2000, 4000, the same for both kinds of refusal.
        EXPECT_EQ((std::vector<std::string>{"1000", "2000", "4000"}), waits) << servers[k]->output();
        EXPECT_FALSE(servers[k]->waitForLine("Got coordinator welcome", 0ms)) << servers[k]->output();
    }
}

// Every program and file combination must exit with status 1 and print the matching reason.
TEST(ClusterSecretOption, AnUnreadableOrEmptySecretFileStopsEitherProgramAtStart) {
    TempDir dir;
    const std::string empty = dir.file("empty.key");
    // Creates the file with no content.
    std::ofstream(empty).flush();
    struct Case {
        char const* program;
        std::string file;
        char const* says;
    };
    const Case cases[] = {
        {"Coordinator", dir.file("missing.key"), "cannot read the secret file"},
        {"Coordinator", empty, "is empty"},
        {"Veltra_server", dir.file("missing.key"), "cannot read the secret file"},
        {"Veltra_server", empty, "is empty"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.file);
        Process program(veltra_test::programPath(c.program),
                        {"--port", std::to_string(testsupport::freePort()), "--secret-file", c.file});
        // value_or(-1) turns a process that does not exit into a failed comparison instead of an
        // empty optional.
        EXPECT_EQ(1, program.waitForExit(Deadline).value_or(-1)) << program.output();
        EXPECT_TRUE(program.waitForLine(c.says, 0ms)) << program.output();
    }
}

}  // namespace
