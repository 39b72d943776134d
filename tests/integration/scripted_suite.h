// SPDX-License-Identifier: Apache-2.0
// A suite of tests against one scripted pyftpdlib server, started once for
// the suite and reset before each test: no faults, no commands logged.
#ifndef FTPD_TESTS_SCRIPTED_SUITE_H
#define FTPD_TESTS_SCRIPTED_SUITE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "test_servers.h"

class ScriptedSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        testlog::ensure_fixed_log_dir();
        server_ = new testsrv::ScriptedServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->clear_faults();
        server_->clear_commands();
        auth_.port = server_->port();
    }
    // The plug-in's log lines of this test that mention token.
    std::vector<std::string> log_lines(const std::string &token) const {
        std::vector<std::string> out;
        for (const auto &l : log_.lines()) {
            if (l.find(token) != std::string::npos) out.push_back(l);
        }
        return out;
    }

    static inline testsrv::ScriptedServer *server_ = nullptr;
    host::Auth auth_;
    fsu::TempDir local_;
    testlog::FixedLogWatch log_;
};

#endif
