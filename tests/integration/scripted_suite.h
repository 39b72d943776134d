// SPDX-License-Identifier: Apache-2.0
// A suite of tests against one scripted pyftpdlib server, started once for
// the suite and reset before each test: no faults, no commands logged.
#ifndef FTPD_TESTS_SCRIPTED_SUITE_H
#define FTPD_TESTS_SCRIPTED_SUITE_H

#include <gtest/gtest.h>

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

    static inline testsrv::ScriptedServer *server_ = nullptr;
    host::Auth auth_;
    fsu::TempDir local_;
    testlog::FixedLogWatch log_;
};

#endif
