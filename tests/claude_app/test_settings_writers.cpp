// SPDX-License-Identifier: MIT
// Settings written from two threads at once, and the last address kept
// without rewriting the file on every page poll.
#include "claude_app/bootstrap_app.hpp"
#include "core/settings/settings_store.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <thread>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SettingsWriters, TwoThreadsNeverLoseOrTearTheFile) {
    test::TempAppEnv env;
    save_settings(J{{"DIALOG_TOPMOST", true}});
    std::thread pin([] {
        for (int i = 0; i < 150; ++i) apply_setting("DIALOG_TOPMOST", J(i % 2 == 0));
    });
    std::thread worker([] {
        for (int i = 0; i < 150; ++i) apply_setting("LAST_URL", J("https://claude.ai/chat/" + std::to_string(i)));
    });
    pin.join();
    worker.join();
    const J stored = J::parse(test::read_text(settings_path()));
    EXPECT_EQ(stored["DIALOG_TOPMOST"], J(false));
    EXPECT_EQ(stored["LAST_URL"], J("https://claude.ai/chat/149"));
    for (const auto& e : fs::directory_iterator(settings_path().parent_path()))
        EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path();
}

TEST(SettingsWriters, LastAddressIsWrittenOnlyWhenItChanges) {
    test::TempAppEnv env;
    test::ScopedEnv last("LAST_URL", std::nullopt);
    save_settings(J::object());
    auto ops = claude::make_last_url_ops(std::make_shared<claude::ClaudeAppRuntime>());
    const std::string chat = "https://claude.ai/chat/11111111-2222-3333-4444-555555555555";

    ops.sync_last_url_from_page(chat);
    EXPECT_EQ(setting_text("LAST_URL"), chat);
    // The page moves to a non-chat page while the last snapshot still names
    // the chat: one clearing write, then nothing on every further poll.
    ops.sync_last_url_from_page("https://claude.ai/new");
    EXPECT_EQ(setting_text("LAST_URL"), "");
    const ino_t after_clear = inode_of(settings_path());
    for (int poll = 0; poll < 10; ++poll) {
        ops.persist_last_url(chat);
        ops.sync_last_url_from_page("https://claude.ai/new");
    }
    EXPECT_EQ(inode_of(settings_path()), after_clear) << "settings.json was rewritten by idle polls";
    EXPECT_EQ(setting_text("LAST_URL"), "");

    // Back in the chat: stored again, once.
    ops.sync_last_url_from_page(chat);
    EXPECT_EQ(setting_text("LAST_URL"), chat);
    const ino_t back = inode_of(settings_path());
    ops.persist_last_url(chat);
    ops.sync_last_url_from_page(chat);
    EXPECT_EQ(inode_of(settings_path()), back);
}

}  // namespace
}  // namespace ludra
