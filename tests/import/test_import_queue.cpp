// SPDX-License-Identifier: MIT
// The main-thread queue of the import and the store of dropped archives.
#include "core/import/import_addon.hpp"
#include "core/import/main_thread_queue.hpp"
#include "core/import/upload_store.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ludra {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Exercises the pieces that let the import work beside the program's main loop: jobs handed from
// other threads to a pumping thread, the folder that takes dropped archives, and the decision to
// end a program started for the import. Jobs go in through submit or a caller made from the queue
// and run only when some thread pumps. Uploads pass from begin through append to end, tied
// together by the upload id. The idle tests replace the clock of the shared server context, so no
// test waits for real minutes.
TEST(MainThreadQueue, RunsJobsInOrderAtMostFourACycle) {
    MainThreadQueue q;
    std::vector<int> ran;
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(q.submit([&ran, i] { ran.push_back(i); return json(i); }, 0));  // no wait: nothing at once
    EXPECT_TRUE(ran.empty());
    // Six jobs are waiting, so the pumps run 4, then 2, then 0; the order of submission holds
    // across the pumps.
    EXPECT_EQ(q.pump(), 4u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q.pump(), 2u);
    EXPECT_EQ(q.pump(), 0u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(MainThreadQueue, WaitingCallerGetsTheResultFromThePumpingThread) {
    MainThreadQueue q;
    std::atomic<bool> stop{false};
    std::thread::id ran_on;
    // This thread plays the program's main loop. It has to be running before the caller is used,
    // because the caller blocks the test's own thread until a pump has run the job.
    std::thread main_thread([&] {
        while (!stop) {
            q.pump();
            std::this_thread::sleep_for(5ms);
        }
    });
    auto caller = make_caller(q);
    // The job captures locals by reference, and ran_on is read only after the result has come
    // back, so the write to it is finished by then.
    auto got = caller([&] { ran_on = std::this_thread::get_id(); return json("picked.zip"); }, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "picked.zip");
    EXPECT_EQ(ran_on, main_thread.get_id());
    // A failing job answers nothing, like no answer at all.
    EXPECT_FALSE(caller([]() -> json { throw std::runtime_error("no window"); }, 5));
    // The loop ends only on this flag, so it must be set before the join; otherwise the join would
    // wait forever.
    stop = true;
    main_thread.join();
}

TEST(MainThreadQueue, TimedOutJobStillRunsLaterAndItsResultIsDropped) {
    MainThreadQueue q;
    std::atomic<int> runs{0};
    auto t0 = std::chrono::steady_clock::now();
    // The wait is given in seconds: 0.05 is the 50 ms measured on the next line. Nobody pumps
    // meanwhile, so the submit comes back empty while the job stays queued.
    EXPECT_FALSE(q.submit([&] { ++runs; return json(1); }, 0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(q.pump(), 1u);  // nobody waits for it any more
    EXPECT_EQ(runs, 1);
}

TEST(MainThreadQueue, ManyProducersAreServedOnce) {
    MainThreadQueue q;
    std::atomic<int> sum{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([&, t] {
            // Each producer adds its own number 50 times, so the sum is 50 * 28 = 1400. A job lost
            // or run twice would change it, except for producer 0, which adds nothing.
            for (int i = 0; i < 50; ++i) q.submit([&sum, t] { sum += t; return json(); }, 0);
        });
    for (auto& p : producers) p.join();
    // One pump takes at most four jobs, so the 400 queued ones need 100 pumps before a pump
    // returns 0 and ends the loop.
    while (q.pump()) {
    }
    EXPECT_EQ(sum, 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

TEST(UploadNames, AreCleanedToTheirLastSegment) {
    // Backslashes count as separators too, so a Windows path is cut like a POSIX one. Forbidden
    // and control characters are dropped rather than replaced, dots and spaces at the ends go, and
    // a name with nothing left becomes "dropped".
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"export.zip", "export.zip"},
        {"C:\\Users\\me\\Downloads\\data-2025.zip", "data-2025.zip"},
        {"../../etc/passwd", "passwd"},
        {"a<b>c:d\"e|f?g*h.zip", "abcdefgh.zip"},
        {"tab\there\x01.zip", "tabhere.zip"},
        {"  ..hidden.zip.. ", "hidden.zip"},
        {"", "dropped"},
        {"...", "dropped"},
        {"dir/", "dropped"},
        {"会話の書き出し.zip", "会話の書き出し.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_upload_name(c.given), c.stored) << c.given;
    // At most 120 characters, and never more bytes than a file name may have.
    EXPECT_EQ(safe_upload_name(std::string(300, 'x')), std::string(120, 'x'));
    // Each of these characters takes 3 bytes in UTF-8. The limit of 120 characters alone would
    // leave 360 bytes, so here the byte limit decides: at most 66 whole characters, 198 bytes, fit
    // into 200.
    std::string kana;
    for (int i = 0; i < 150; ++i) kana += "あ";
    auto cut = safe_upload_name(kana);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.size() % 3, 0u);  // whole characters
}

TEST(UploadIds, MustBe32LowerCaseHexDigits) {
    EXPECT_TRUE(is_upload_id("0123456789abcdef0123456789abcdef"));
    // The rejected forms are empty, upper case, one digit short, one digit long, a path of exactly
    // the right length or near it, and a last letter just past f.
    for (const char* bad : {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                            "0123456789abcdef0123456789abcdef0", "../../../../../../../../../etc/x",
                            "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(is_upload_id(bad)) << bad;
}

TEST(UploadFolder, IsPrivateAndRefusesAFolderOfAnotherShape) {
    test::TempDir tmp;
    UploadStore store(tmp / "uploads");
    auto begun = store.begin("x.zip", 0);
    struct stat st {};
    // The folder is looked at only after begin, since the upload folder did not exist before. The
    // folder must be open to its owner alone, and so must the file inside it.
    ASSERT_EQ(::stat((tmp / "uploads").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(::stat(begun.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A link planted under the folder's name is not followed.
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "planted");
    UploadStore planted(tmp / "planted");
    // The refusal has to come before anything is written: the folder behind the link must still be
    // empty afterwards.
    EXPECT_THROW(planted.begin("x.zip", 0), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

    // An existing folder open to others is tightened before use.
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms::all);
    UploadStore open(tmp / "open");
    open.begin("x.zip", 0);
    ASSERT_EQ(::stat((tmp / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(UploadFolder, DefaultIsTaggedWithTheUserInTheTemporaryFolder) {
    test::TempDir tmp;
    // The variable must be replaced before the default folder is asked for, because the expected
    // path is built from it.
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto dir = default_upload_dir();
    EXPECT_EQ(dir, tmp / ("LUDRA_import_dropped-" + std::to_string(::geteuid())));
    struct stat st {};
    // lstat describes the entry itself, so a symbolic link under this name would not pass with the
    // mode of its target.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(UploadStoreCleanup, RemovesOnlyEntriesOlderThanADay) {
    test::TempDir tmp;
    UploadStore store(tmp / "uploads");
    auto fresh = store.begin("fresh.zip", 0).path;
    auto old_file = store.begin("old.zip", 0).path;
    fs::create_directories(tmp / "uploads" / "old_folder" / "inner");
    test::write_text(tmp / "uploads" / "old_folder" / "inner" / "f", "x");
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(old_file, two_days_ago);
    // The time is set last, since creating entries inside a folder renews its own time. The file
    // in the inner folder stays new, yet the whole tree goes: the age of the top entry decides.
    fs::last_write_time(tmp / "uploads" / "old_folder", two_days_ago);
    store.remove_stale();
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(tmp / "uploads" / "old_folder"));
}

TEST(UploadStoreConcurrency, ParallelUploadsKeepTheirBytesApart) {
    test::TempDir tmp;
    UploadStore store(tmp / "uploads");
    constexpr int kUploads = 6, kPieces = 40;
    std::vector<UploadStore::Begun> begun;
    // All uploads are begun before any thread starts, so the vector no longer grows while the
    // threads read their ids from it. Each announces 40 * 1000 = 40000 bytes, exactly what its
    // thread sends.
    for (int u = 0; u < kUploads; ++u) begun.push_back(store.begin("u" + std::to_string(u) + ".zip", kPieces * 1000));
    std::vector<std::thread> threads;
    for (int u = 0; u < kUploads; ++u)
        threads.emplace_back([&, u] {
            for (int i = 0; i < kPieces; ++i) store.append(begun[u].upload_id, std::string(1000, char('a' + u)));
        });
    for (auto& t : threads) t.join();
    for (int u = 0; u < kUploads; ++u) {
        auto path = store.end(begun[u].upload_id);
        ASSERT_TRUE(path);
        // Each upload is filled with one letter of its own, so a single byte that strayed from
        // another upload would show.
        EXPECT_EQ(test::read_text(*path), std::string(kPieces * 1000, char('a' + u)));
    }
    EXPECT_EQ(store.open_count(), 0u);
}

TEST(ImportIdleExit, EndsOnlyAProgramStartedForTheImport) {
    // Silence ends the program at 190.5 - 100 = 90.5 seconds. After a close the wait is short:
    // 103.5 - 101 = 2.5 seconds is enough, 1 second is not. A sign of life later than the close,
    // 102 against 101, cancels it, as on a reload. A program started normally is never ended in
    // these cases.
    struct Case {
        const char* what;
        bool started_for_import;
        double last_seen, closed_at, now;
        bool closed, ends;
    } cases[] = {
        {"page alive", true, 100, 0, 150, false, false},
        {"silent for 90 s", true, 100, 0, 190.5, false, true},
        {"closed, then silent", true, 100, 101, 103.5, true, true},
        {"closed a moment ago", true, 100, 101, 102, true, false},
        {"closed, then reloaded", true, 102, 101, 110, true, false},
        {"started normally, closed", false, 100, 101, 200, true, false},
        {"started normally, silent", false, 100, 0, 500, false, false},
    };
    for (const auto& c : cases) {
        auto ctx = std::make_shared<ImportServerContext>();
        ctx->last_seen = c.last_seen;
        ctx->closed_at = c.closed_at;
        ctx->page_closed = c.closed;
        ctx->now = [&c] { return c.now; };
        RuntimeFlags runtime;
        ImportAddon addon(ctx, &runtime, c.started_for_import);
        int ran = 0;
        // The job is queued before the single pump call, which must run it even in the cases where
        // that same call decides to end the program.
        addon.queue().submit([&ran] { ++ran; return json(); }, 0);
        addon.pump_main_thread_calls();
        EXPECT_EQ(ran, 1) << c.what << ": queued work runs first";
        EXPECT_EQ(runtime.tab_closed.load(), c.ends) << c.what;
    }
}

TEST(ImportIdleExit, APageClosingBesideAnotherOpenOneDoesNotEndTheProgram) {
    auto ctx = std::make_shared<ImportServerContext>();
    double now = 100;
    ctx->now = [&now] { return now; };
    RuntimeFlags runtime;
    ImportAddon addon(ctx, &runtime, true);
    // Two pages ping; the first closes.
    ctx->last_seen = now;
    ctx->page_alive("page-a", now);
    ctx->page_alive("page-b", now);
    now = 101;
    ctx->page_gone("page-a");
    ctx->closed_at = now;
    ctx->page_closed = true;
    now = 110;
    addon.pump_main_thread_calls();
    EXPECT_FALSE(runtime.tab_closed.load()) << "page-b is still open";
    // The second falls silent without a word (a crashed tab): the program
    // ends once it counts as gone.
    now = 101 + kImportPageSilentSeconds + 1;
    addon.pump_main_thread_calls();
    EXPECT_TRUE(runtime.tab_closed.load());
    // Ids of pages are bounded.
    for (int i = 0; i < 1000; ++i) ctx->page_alive("p" + std::to_string(i), now);
    // A thousand different ids were reported at the same moment, so none has aged out; the bound
    // itself must keep the count down.
    EXPECT_LE(ctx->pages_open(now, 1), 256u);
}

TEST(ImportIdleExit, StartedForImportFollowsTheEnvironment) {
    for (const auto& [value, started] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"1", true}, {" TRUE ", true}, {"yes", true}, {"on", true}, {"0", false}, {"", false}, {std::nullopt, false}}) {
        // An empty optional stands for a variable that is not set. Spaces around the value and its
        // case do not matter: " TRUE " counts like "1".
        test::ScopedEnv e("LUDRA_STARTED_FOR_IMPORT", value);
        EXPECT_EQ(started_for_import(), started) << value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace ludra
