// SPDX-License-Identifier: MIT
// What the capture tests of the real program share: one start of the program
// on a private X server with the stand-in extension, and a fixture with the
// folders it writes.
#pragma once

#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"
#include "tests/support/xvfb_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ludra::test {

inline const std::string kCaptureChatUrl = "https://claude.ai/chat/c4a7e2e0-1234-4abc-9def-001122334455";

inline nlohmann::json capture_page_event(const nlohmann::json& messages) {
    return nlohmann::json{{"source", {{"url", kCaptureChatUrl}, {"title", "Captured chat"}}},
                          {"payload", {{"timestamp", "2025-01-02T03:04:05Z"}, {"messages", messages}}}};
}

// One start of the program in `root`, with `settings` and extra environment.
class CaptureProgram {
public:
    CaptureProgram(const std::filesystem::path& root, const std::string& display, const nlohmann::json& settings,
                   const ProgramEnv& extra, const std::string& name)
        : root_(root), out_log_(root / (name + ".out")) {
        write_text(root / "data" / "settings.json", settings.dump(2));
        auto env = program_env(root, display);
        env["CRASH_BUFFER_ENABLED"] = std::nullopt;
        for (const auto& [k, v] : extra) env[k] = v;
        program_ = std::make_unique<ChildProcess>(program_path(), std::vector<std::string>{}, env, out_log_);
        ext_ = std::make_unique<TestExtension>(root / "local" / "Claude_Ludra", std::chrono::seconds(30));
    }
    ~CaptureProgram() {
        ext_->stop_page();
        if (program_->running()) {
            ext_->tab_closed();
            if (!program_->wait(std::chrono::seconds(20))) program_->kill();
        }
    }
    TestExtension& ext() { return *ext_; }
    ChildProcess& program() { return *program_; }
    std::string output() const { return read_text(out_log_); }
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
        return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
    }

private:
    std::filesystem::path root_, out_log_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<TestExtension> ext_;
};

// The folders of the program runs of one test, and the X server they share.
class CaptureProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb is not available";
    }
    std::filesystem::path saves(const std::filesystem::path& root) const { return root / "saves" / "Claude_Ludra_Log"; }
    std::filesystem::path buffer_dir(const std::filesystem::path& root) const {
        return root / "local" / "Claude_Ludra" / "buffer";
    }
    std::vector<std::filesystem::path> buffers(const std::filesystem::path& root) const {
        std::vector<std::filesystem::path> out;
        for (const auto& p : files_under(buffer_dir(root)))
            if (p.extension() == ".jsonl") out.push_back(p);
        return out;
    }

    TempDir dir;
    XvfbServer xvfb;
    const nlohmann::json settings = {{"OUTPUT_FORMAT", {"md"}}, {"TITLE_PARTS", "title"}, {"LANGUAGE", "en"}};
};

}  // namespace ludra::test
