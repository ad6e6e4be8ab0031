// SPDX-License-Identifier: MIT
// The settings window in the real program on a private X server: the page
// widget's settings button opens it, the dialog test seam changes the theme
// and adds a format through the window's own controls and applies. The page
// widget sees the theme while the window is still open, settings.json holds
// the new values, and the next save writes the added format.
#include "tests/support/program_env.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"
#include "tests/support/xvfb_server.hpp"

#include <httplib.h>

#include <gtest/gtest.h>


namespace ludra {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSettingsChatUrl = "https://claude.ai/chat/0f1e2d3c-4b5a-4a69-8877-665544332211";

class SettingsE2eTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<test::XvfbServer> xvfb;
    std::unique_ptr<test::ChildProcess> program;
    std::unique_ptr<test::TestExtension> ext;
    fs::path out_log;

    fs::path saves() const { return dir.path() / "saves" / "Claude_Ludra_Log"; }
    std::string output() const { return test::read_text(out_log); }
    json stored() const { return json::parse(test::read_text(dir.path() / "data" / "settings.json"), nullptr, false); }

    void SetUp() override {
        xvfb = std::make_unique<test::XvfbServer>();
        if (!xvfb->ok()) GTEST_SKIP() << "Xvfb is not available";
        json settings = {{"OUTPUT_FORMAT", {"html"}},
                         {"TITLE_PARTS", "title"},
                         {"LUDRA_TTK_THEME", "flatly"},
                         {"LANGUAGE", "en"}};
        test::write_text(dir.path() / "data" / "settings.json", settings.dump(2));
        out_log = dir.path() / "program.out";
        auto env = test::program_env(dir.path(), xvfb->display());
        env["LUDRA_TEST_DIALOG_AUTOANSWER"] = "settings=ok:theme=darkly|format.md=1";
        env["LUDRA_TEST_DIALOG_AUTOANSWER_DELAY_MS"] = "1500";
        env["OUTPUT_FORMAT"] = std::nullopt;
        env["LUDRA_TTK_THEME"] = std::nullopt;
        program = std::make_unique<test::ChildProcess>(test::program_path(), std::vector<std::string>{}, env, out_log);
        try {
            ext = std::make_unique<test::TestExtension>(dir.path() / "local" / "Claude_Ludra", 20s);
        } catch (...) {
            ADD_FAILURE() << "the program did not start its receiver:\n" << output();
            throw;
        }
    }

    void TearDown() override {
        if (ext) ext->stop_page();
        if (program && program->running()) {
            if (ext) ext->tab_closed();
            if (!program->wait(test::kProgramEndWait)) program->kill();
        }
    }

    // The widget state the receiver answers an event with.
    json widget_state() {
        httplib::Client cli("127.0.0.1", ext->port());
        cli.set_connection_timeout(2);
        cli.set_read_timeout(5);
        json body = {{"token", ext->token()}, {"event", "status"}, {"source", json::object()},
                     {"payload", {{"url", kSettingsChatUrl}, {"pageState", "ready"}}}};
        auto res = cli.Post("/event", {{"Host", "127.0.0.1:" + std::to_string(ext->port())}}, body.dump(),
                            "application/json");
        if (!res || res->status != 202) return json::object();
        json j = json::parse(res->body, nullptr, false);
        return j.is_object() && j.contains("widget_state") && j["widget_state"].is_object() ? j["widget_state"]
                                                                                           : json::object();
    }
};

TEST_F(SettingsE2eTest, SettingsButtonOpensTheWindowAndTheNextSaveUsesWhatWasApplied) {
    // The main loop gives the widget its state once it runs.
    ASSERT_TRUE(test::wait_until([&] { return widget_state().value("theme", "") == "flatly"; }, 20s))
        << widget_state().dump() << output();
    ASSERT_EQ(ext->post("widget_settings"), 202);
    ASSERT_TRUE(test::wait_until(
        [&] { return output().find("Dialog test seam answers settings") != std::string::npos; }, 30s))
        << output();
    const std::string seam = output().substr(output().find("Dialog test seam answers settings"), 300);
    EXPECT_NE(seam.find("visible: 1"), std::string::npos) << seam;
    // The page widget follows the theme while the window is still open.
    EXPECT_TRUE(test::wait_until([&] { return widget_state().value("theme", "") == "darkly"; }, 1200ms))
        << widget_state().dump();
    EXPECT_EQ(stored().value("LUDRA_TTK_THEME", ""), "flatly") << "nothing is written before Apply";

    ASSERT_TRUE(test::wait_until([&] { return output().find("Settings saved from the settings window") != std::string::npos; },
                                 20s))
        << output();
    const json s = stored();
    EXPECT_EQ(s.value("LUDRA_TTK_THEME", ""), "darkly");
    EXPECT_EQ(s["OUTPUT_FORMAT"], json::array({"html", "md"}));
    EXPECT_TRUE(s["WINDOW_GEOMETRIES"].contains("settings_ui"));

    // A click that arrives while the window is still going away is dropped
    // by design (clicks during a dispatch are discarded): let it go first.
    std::this_thread::sleep_for(1s);
    ext->run_page(kSettingsChatUrl, "ready", nullptr);
    json snap = {{"url", kSettingsChatUrl}, {"title", "After settings"}, {"messages", test::make_conversation_messages(4)}};
    ASSERT_EQ(ext->widget_save_open(snap), 202);
    ASSERT_TRUE(test::wait_until([&] { return test::files_under(saves()).size() >= 2; }, 30s)) << output();
    std::this_thread::sleep_for(500ms);
    std::set<std::string> names;
    for (const auto& f : test::files_under(saves())) names.insert(f.parent_path().filename().string() + "/" + f.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"html/After settings.html", "md/After settings.md"}));
    ASSERT_EQ(ext->tab_closed(), 202);
    EXPECT_EQ(program->wait(test::kProgramEndWait), std::optional<int>(0)) << output();
}

}  // namespace
}  // namespace ludra
