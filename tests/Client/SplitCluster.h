#pragma once
// Whole-program test support: a coordinator that splits along x and two game
// servers logged in to it, on free loopback ports. Once ready() is true,
// server 0 holds the whole world and server 1 waits to be given a part.
#include "tests/Support/FreePort.h"
#include "tests/Support/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class SplitCluster {
public:
    /// `serverArgs` go to both servers, "{id}" in them replaced by the server's id.
    explicit SplitCluster(std::string const& name, std::vector<std::string> const& serverArgs = {})
        : coordPort(testsupport::freePort()),
          splitLog(::testing::TempDir() + name + "_splitlog_" + std::to_string(coordPort) + ".txt") {
        serverPorts[0] = testsupport::freePort();
        do serverPorts[1] = testsupport::freePort();
        while (serverPorts[1] == serverPorts[0] || serverPorts[1] == coordPort);
        coordinator = std::make_unique<veltra_test::Process>(
            veltra_test::programPath("Coordinator"),
            std::vector<std::string>{"--port", std::to_string(coordPort), "--split-technique", "0",
                                     "--split-dimension", "0", "--splitlog", splitLog, "--log", "false"});
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args{"--server-id", std::to_string(i), "--port", std::to_string(serverPorts[i]),
                                          "--coord-port", std::to_string(coordPort), "--log", "false"};
            for (std::string arg : serverArgs) {
                // "{id}" in an argument stands for the server's id.
                for (size_t at = arg.find("{id}"); at != std::string::npos; at = arg.find("{id}"))
                    arg.replace(at, 4, std::to_string(i));
                args.push_back(arg);
            }
            servers[i] = std::make_unique<veltra_test::Process>(veltra_test::programPath("Veltra_server"), args);
        }
    }
    ~SplitCluster() { std::remove(splitLog.c_str()); }
    SplitCluster(SplitCluster const&) = delete;
    SplitCluster& operator=(SplitCluster const&) = delete;

    /// Waits until server 0 has the world and server 1 is welcomed.
    ::testing::AssertionResult ready() {
        using namespace std::chrono_literals;
        if (!servers[0]->waitForLine("Adding region 1", 15000ms))
            return ::testing::AssertionFailure() << servers[0]->output();
        if (!servers[1]->waitForLine("Got coordinator welcome", 15000ms))
            return ::testing::AssertionFailure() << servers[1]->output();
        return ::testing::AssertionSuccess();
    }

    /// Tells server 0 to report overload until the coordinator has given
    /// server 1 a part of its world.
    ::testing::AssertionResult split() {
        using namespace std::chrono_literals;
        if (!servers[0]->write("highcpu\n")) return ::testing::AssertionFailure() << "server 0 is gone";
        if (!servers[1]->waitForLine("Adding region", 10000ms))
            return ::testing::AssertionFailure() << coordinator->output() << servers[1]->output();
        servers[0]->write("averagecpu\n");
        return ::testing::AssertionSuccess();
    }

    const uint16_t coordPort;
    uint16_t serverPorts[2] = {0, 0};
    const std::string splitLog;
    std::unique_ptr<veltra_test::Process> coordinator;
    std::unique_ptr<veltra_test::Process> servers[2];
};
