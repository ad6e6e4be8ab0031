// SPDX-License-Identifier: MIT
// From the widget click (the POST) to the last output file in place, with the
// real program over loopback: a 200-message conversation, md+html+txt and
// md+html+txt+pdf. The 100 ms poll of the main loop is included.
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_extension.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts regular files at any depth whose names don't start with a dot. A folder that doesn't
// exist yet counts as 0, which lets the caller take a baseline before the first save.
static std::size_t visible_files(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++n;
    return n;
}

// Starts one program in its own temporary folder and clicks save `rounds` times, one after
// another. A round ends when the saves folder has gained one visible file per format.
static void run_case(const char* label, const json& formats, int rounds) {
    ludra::test::TempDir dir;
    const std::string url = "https://claude.ai/chat/11111111-2222-4333-8444-555555555555";
    json settings = {{"OUTPUT_FORMAT", formats}, {"TITLE_PARTS", "title"}};
    // Written before the program starts, in the folder that the environment below names as its
    // data folder.
    ludra::test::write_text(dir.path() / "data" / "settings.json", settings.dump());
    std::map<std::string, std::optional<std::string>> env = {
        {"LOCALAPPDATA", (dir.path() / "local").string()},
        {"Claude_Ludra_DATA_DIR", (dir.path() / "data").string()},
        {"SAVE_DIRECTORY", (dir.path() / "saves").string()},
        {"DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LUDRA_LOCAL_RECEIVER_PORT", std::to_string(43000 + (::getpid() % 2000))},
        {"LUDRA_USE_EXTERNAL_CHROME_FOR_EXTENSION", "1"},
        {"IMAGE_EMBED_MODE", "mark"},
    };
    ludra::test::ChildProcess program(ludra::test::program_path(), {}, env, dir.path() / "program.out");
    ludra::test::TestExtension ext(dir.path() / "local" / "Claude_Ludra", 20s);
    ext.run_page(url, "ready", nullptr, 500ms);
    std::this_thread::sleep_for(2s);  // let the start-up warm-up finish, as it would before a user's click
    json snapshot = {{"url", url}, {"title", "Bench"}, {"messages", ludra::test::make_conversation_messages(200)}};
    const std::size_t per_save = formats.size();
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        // Files of earlier rounds stay in place, so each round needs its own baseline. It is
        // counted before the clock starts, which keeps this folder walk out of the time.
        std::size_t before = visible_files(dir.path() / "saves");
        auto t0 = Clock::now();
        ext.widget_save_open(snapshot);
        while (visible_files(dir.path() / "saves") < before + per_save) {
            // A round that doesn't reach the expected count ends here, and its time of just over
            // 30 s still enters the list.
            if (Clock::now() - t0 > 30s) break;
            // The pause and the folder walk set the resolution: a file is noticed about a
            // millisecond or more after it appears.
            std::this_thread::sleep_for(1ms);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(300ms);  // the save has ended before the next click
    }
    ext.stop_page();
    ext.tab_closed();
    program.wait(10s);
    // Sorting gives all three figures: with 9 rounds the median is ms[4], with 5 rounds ms[2].
    std::sort(ms.begin(), ms.end());
    std::printf("%-22s median %7.1f ms   min %7.1f ms   max %7.1f ms  (n=%zu)\n", label, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
}

int main() {
    // The last argument 0 keeps a value that is already set in the environment; the built-in
    // default only fills the gap.
    setenv("LUDRA_BUILD_DIR", LUDRA_BUILD_DIR_DEFAULT, 0);
    std::printf("Click to last file in place, 200 messages (goals: < 250 ms without PDF, < 1500 ms with PDF)\n");
    run_case("md+html+txt", json::array({"md", "html", "txt"}), 9);
    run_case("md+html+txt+pdf", json::array({"md", "html", "txt", "pdf"}), 5);
    return 0;
}
