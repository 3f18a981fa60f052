// The fixture of the reporting tests: fake event sources, a temporary directory, and the
// event destination put back to standard error afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/event_outputs.h"
#include "tests/module/fake_agent.h"
#include "tests/module/fake_event_sources.h"
#include "tests/support/temp_dir.h"

class ReportingTest : public ::testing::Test {
  protected:
    void SetUp() override { install_fake_sources(); }
    void TearDown() override {
        event_output_request_end();
        event_output_reset();
        event_sources_install(nullptr);
    }
    // Sends events to a file in the directory; gives its path.
    std::string use_event_file() {
        std::string log = dir + "/events.log";
        event_output_choose(("file:" + log).c_str(), nullptr);
        return log;
    }
    // The frame payloads of an event file, which must end on a frame boundary.
    static std::vector<std::string> frames_in(const std::string& path) {
        std::vector<std::string> frames;
        EXPECT_TRUE(split_frames(read_file(path), &frames)) << path;
        return frames;
    }
    test_support::TempDir temp_;
    std::string dir = temp_.path();
};
