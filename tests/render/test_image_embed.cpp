// SPDX-License-Identifier: MIT
// The image embed policy: modes and counting, the per-save fetch limits, a
// real HTTP client against a loopback server that misbehaves, the refusal of
// addresses outside the public internet on every hop, and
// downscaling of real PNG, JPEG, WebP and GIF images, including hostile ones.
#include "core/base/base64.hpp"
#include "core/render/image_embed.hpp"
#include "core/base/logger.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/image_fetch_routes.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace ludra {
namespace {

using namespace std::chrono_literals;

// Sets the address and the inline flag and leaves data_uri alone; tests that need a block with
// data fill that in afterwards.
ImageBlock web_image(std::string src, bool inline_ = false) {
    ImageBlock b;
    b.src = std::move(src);
    b.inline_ = inline_;
    return b;
}

MessageList one_message(std::vector<ImageBlock> blocks) {
    MessageRecord m;
    m.role = "user";
    m.text = "x";
    m.image_blocks = std::move(blocks);
    return {m};
}

// A fetcher that succeeds for every address without touching the network. The bytes are no real
// PNG, which does not matter to tests that look at counts, limits or the base64 text.
std::optional<FetchedImage> fake_ok(const std::string&, std::chrono::milliseconds, std::size_t) {
    return FetchedImage{"image/png", "PNGBYTES"};
}

// --- modes and counting ---------------------------------------------------------------------------

class EmbedPolicy : public ::testing::Test {
protected:
    // Logging is shut down on both sides of a test. TearDown runs before the fixture's members are
    // destroyed, so this happens while env still exists.
    void SetUp() override { shutdown_logging_for_tests(); }
    void TearDown() override { shutdown_logging_for_tests(); }
    std::string log_text() { return test::read_text(log_dir() / "run_latest.log"); }

    test::TempAppEnv env;
    // Without a value here, an IMAGE_EMBED_MODE set in the surrounding shell would decide the mode
    // that ModeFromEnvironmentThenSettings expects to be the default.
    test::ScopedEnv mode_env{"IMAGE_EMBED_MODE", std::nullopt};
};

TEST_F(EmbedPolicy, MarkClearsEverythingAndLogsAtInformationLevel) {
    ImageBlock with_data = web_image("https://x/a.png");
    // The three blocks cover data with an address, an address alone, and neither. In mark mode all
    // of them have to end as placeholders.
    with_data.data_uri = test::tiny_png_data_uri();
    auto list = one_message({with_data, web_image("https://x/b.png"), web_image("")});
    ImageEmbedOptions o;
    o.mode = "mark";
    // Calling the fetcher is itself the failure: ADD_FAILURE marks the test failed, and the empty
    // result lets the policy run to its end.
    o.fetcher = [](auto&&...) -> std::optional<FetchedImage> {
        ADD_FAILURE() << "mark mode must not fetch";
        return std::nullopt;
    };
    const auto sum = apply_image_embed_policy(list, o);
    EXPECT_EQ(sum.total, 3);
    EXPECT_EQ(sum.placeholder, 3);
    for (const auto& b : list[0].image_blocks) {
        EXPECT_TRUE(b.src.empty());
        EXPECT_TRUE(b.data_uri.empty());
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO]"), std::string::npos);
    // The expected text spans several lines, so it fixes the order and the names of the logged
    // counts as well as their values.
    EXPECT_NE(log.find("image policy summary\nContext:\n  mode: mark\n  total: 3\n  embedded: 0\n  linked: 0\n"
                       "  placeholder: 3\n  web_fetch_ok: 0\n  web_fetch_ng: 0\n  web_fetch_skipped: 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[WARNING]"), std::string::npos);
}

TEST_F(EmbedPolicy, LinkKeepsAddressesOnly) {
    ImageBlock with_data = web_image("https://x/a.png");
    with_data.data_uri = test::tiny_png_data_uri();
    ImageBlock data_only;
    data_only.data_uri = test::tiny_png_data_uri();
    auto list = one_message({with_data, data_only});
    ImageEmbedOptions o;
    o.mode = "link";
    const auto sum = apply_image_embed_policy(list, o);
    // The block with both parts loses its data and stays as a link. The one with data alone has no
    // address to point to, so it becomes a placeholder.
    EXPECT_EQ(sum.linked, 1);
    EXPECT_EQ(sum.placeholder, 1);
    EXPECT_EQ(list[0].image_blocks[0].src, "https://x/a.png");
    EXPECT_TRUE(list[0].image_blocks[0].data_uri.empty());
}

TEST_F(EmbedPolicy, FullFetchesOnlyEligibleBlocksAndWarnsOnFailures) {
    ImageBlock has_data = web_image("https://x/has-data.png");
    has_data.data_uri = test::tiny_png_data_uri();
    // Two blocks that can be fetched come first, then four that must be passed over (inline,
    // another scheme, a relative address, data already there), then one whose fetch fails.
    auto list = one_message({web_image("HTTPS://x/upper.png"), web_image("http://x/plain.png"),
                             web_image("https://x/inline.png", true), web_image("ftp://x/a.png"),
                             web_image("/relative.png"), has_data, web_image("https://x/fails.png")});
    std::vector<std::string> fetched;
    ImageEmbedOptions o;
    o.mode = "full";
    o.fetcher = [&](const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes) {
        fetched.push_back(url);
        // The options leave the limits alone, so these are the defaults: 6 seconds, and 12 * 1024
        // * 1024 = 12582912 bytes.
        EXPECT_EQ(timeout, 6000ms);
        EXPECT_EQ(max_bytes, 12582912u);
        if (url.find("fails") != std::string::npos) return std::optional<FetchedImage>{};
        return fake_ok(url, timeout, max_bytes);
    };
    const auto sum = apply_image_embed_policy(list, o);
    // Addresses are fetched in list order, and the scheme is recognised in capitals while the
    // address is handed on as it was written.
    EXPECT_EQ(fetched, (std::vector<std::string>{"HTTPS://x/upper.png", "http://x/plain.png", "https://x/fails.png"}));
    EXPECT_EQ(list[0].image_blocks[0].data_uri, "data:image/png;base64," + base64_encode("PNGBYTES"));
    EXPECT_EQ(sum.web_fetch_ok, 2);
    EXPECT_EQ(sum.web_fetch_ng, 1);
    // Embedded are the two fetched blocks and the one that brought its data. Linked are the
    // inline, ftp and relative ones and the failed fetch, which keeps its address: 3 + 4 = 7
    // blocks.
    EXPECT_EQ(sum.embedded, 3);
    EXPECT_EQ(sum.linked, 4);
    EXPECT_NE(log_text().find("[WARNING]"), std::string::npos);
}

TEST_F(EmbedPolicy, AtMostSixtyFetchesPerSave) {
    std::vector<ImageBlock> blocks;
    for (int i = 0; i < 65; ++i) blocks.push_back(web_image("https://x/" + std::to_string(i)));
    auto list = one_message(blocks);
    int calls = 0;
    ImageEmbedOptions o;
    o.mode = "full";
    o.fetcher = [&](auto&&...) -> std::optional<FetchedImage> {
        ++calls;
        // Odd calls throw and even calls return nothing. Both have to count as one failed fetch,
        // and an exception must not end the save.
        if (calls % 2) throw std::runtime_error("network down");
        return std::nullopt;
    };
    const auto sum = apply_image_embed_policy(list, o);
    EXPECT_EQ(calls, 60);
    EXPECT_EQ(sum.web_fetch_ng, 60);
    EXPECT_EQ(sum.web_fetch_skipped, 5);
    // Failed and skipped blocks alike fall back to their addresses: 60 + 5.
    EXPECT_EQ(sum.linked, 65);
}

TEST_F(EmbedPolicy, TimeBudgetEndsFetchingAndBoundsEachFetch) {
    std::vector<ImageBlock> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(web_image("https://x/" + std::to_string(i)));
    auto list = one_message(blocks);
    std::vector<std::chrono::milliseconds> timeouts;
    // Time moves only when the fetcher advances this clock, so the limits are tested with exact
    // numbers and without sleeping.
    test::ManualClock clock;
    ImageEmbedOptions o;
    o.mode = "downscale";
    o.clock = &clock;
    o.limits.total_budget = 250ms;
    o.limits.per_fetch_timeout = 200ms;
    o.fetcher = [&](const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes) {
        timeouts.push_back(timeout);
        // The count is in milliseconds and advance is given seconds, hence the division by 1000.0;
        // an integer division would turn 120 ms into 0.
        clock.advance(std::min(timeout, 120ms).count() / 1000.0);  // each fetch takes 120 ms or its timeout
        return fake_ok(url, timeout, max_bytes);
    };
    const auto sum = apply_image_embed_policy(list, o);
    // The first fetch may take the full 200 ms. After 120 ms, 250 - 120 = 130 ms are left; after
    // 240 ms, 10 ms. The third uses those up, so the other seven of the ten blocks are skipped.
    ASSERT_EQ(timeouts.size(), 3u);  // 0, 120, 240 ms spent before each
    EXPECT_EQ(timeouts[0], 200ms);
    EXPECT_LE(timeouts[1], 130ms);   // never past what is left of the budget
    EXPECT_LE(timeouts[2], 10ms);
    EXPECT_EQ(sum.web_fetch_skipped, 7);
}

TEST_F(EmbedPolicy, ModeFromEnvironmentThenSettings) {
    EXPECT_EQ(image_embed_mode(), "downscale");
    // The spaces and the capital are there on purpose: the value must be trimmed and lowered to
    // "link".
    test::write_text(env.data_dir() / "settings.json", R"({"IMAGE_EMBED_MODE": " Link "})");
    EXPECT_EQ(image_embed_mode(), "link");
    // The environment goes before settings.json, which still says link at this point.
    test::ScopedEnv e("IMAGE_EMBED_MODE", "MARK");
    EXPECT_EQ(image_embed_mode(), "mark");
    test::ScopedEnv e2("IMAGE_EMBED_MODE", "bogus");
    // An unknown value in the environment gives the default mode. It does not fall through to the
    // link in settings.json.
    EXPECT_EQ(image_embed_mode(), "downscale");
    auto list = one_message({web_image("https://x/a")});
    ImageEmbedOptions o;
    o.mode = "whatever";
    o.fetcher = fake_ok;
    // An unknown mode passed in the options is replaced too, and the summary reports the mode that
    // was really applied.
    EXPECT_EQ(apply_image_embed_policy(list, o).mode, "downscale");
}

TEST_F(EmbedPolicy, NoImagesNoLog) {
    auto list = one_message({});
    apply_image_embed_policy(list, {});
    EXPECT_EQ(log_text().find("image policy summary"), std::string::npos);
}

// --- the real HTTP client against a loopback server ---------------------------------------------------

class LoopbackImages : public ::testing::Test {
protected:
    void SetUp() override {
        // The prefix "data:image/png;base64," is 5 + 9 + 8 = 22 characters long; what follows is
        // the base64 of the picture.
        png_ = *base64_decode(test::tiny_png_data_uri().substr(22));
        // The handler runs on a server thread and stores the headers before it answers, so the
        // test reads them after fetch has returned.
        server_.Get("/ok.png", [this](const httplib::Request& req, httplib::Response& res) {
            user_agent_ = req.get_header_value("User-Agent");
            accept_ = req.get_header_value("Accept");
            // The capitals and the parameter make the client normalise the type: the test expects
            // plain "image/png".
            res.set_content(png_, "IMAGE/PNG; charset=binary");
        });
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not an image</html>", "text/html");
        });
        server_.Get("/no-type", [](const httplib::Request&, httplib::Response& res) {
            res.body = "raw";
            res.status = 200;
        });
        // The type claims an image, so it is the status alone that can make the fetch fail.
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not found", "image/png");
        });
        server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_header("Content-Type", "image/png");
        });
        // Sends nothing until TearDown sets stopping_, so a client gets neither headers nor a
        // closed connection.
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            while (!stopping_) std::this_thread::sleep_for(10ms);
            res.set_content(png_, "image/png");
        });
        // One byte every 50 ms keeps the connection alive. A limit on the wait for the next byte
        // would never strike; only one on the whole fetch ends this.
        server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
                if (stopping_) return false;
                std::this_thread::sleep_for(50ms);
                sink.write("x", 1);
                return true;
            });
        });
        // Redirects to itself without end, so the client needs a bound on the number of hops.
        server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        server_.Get("/once", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok.png"); });
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        // 13 MiB is one more than the 12 MiB limit, and set_content announces the length in the
        // headers.
        server_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(13 * 1024 * 1024, 'x'), "image/png");
        });
        // The same 13 MiB without a length in advance: the client can notice the excess only by
        // counting what it receives. At 64 KiB a piece it takes 208 pieces to the end.
        server_.Get("/huge-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= 13u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                const std::string chunk(64 * 1024, 'y');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // The path gives the size of the body, so a test can ask for exactly the limit and for one
        // byte more.
        server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'z'), "image/gif");
        });
        // Binding comes before the thread starts, so the port is known here and url() can be used
        // as soon as SetUp is done.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Polls for at most 1000 * 5 ms = 5 s until the server listens, so that no test sends a
        // request too early.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(server_.is_running());
    }
    void TearDown() override {
        // The flag has to be set first. A handler still waiting in /stall would otherwise never
        // return, and the join below would wait for it.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The test server is on loopback, which the program never fetches from.
    std::optional<FetchedImage> fetch(const std::string& address, std::chrono::milliseconds timeout,
                                      std::size_t max_bytes) const {
        return fetch_image_via(address, timeout, max_bytes, test::route_allowing({"127.0.0.1"}));
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Written by the test's thread in TearDown and read by handlers on the server's threads, hence
    // atomic.
    std::atomic<bool> stopping_{false};
    std::string png_;
    std::string user_agent_, accept_;
};

TEST_F(LoopbackImages, FetchesWithTheProgramsHeaders) {
    const auto got = fetch(url("/ok.png"), 6000ms, 12582912);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content_type, "image/png");
    EXPECT_EQ(got->bytes, png_);
    EXPECT_EQ(user_agent_, "Mozilla/5.0 (Ludra)");
    EXPECT_EQ(accept_, "image/*");
}

TEST_F(LoopbackImages, OutcomesOfMisbehavingServers) {
    struct Case {
        const char* path;
        std::size_t max_bytes;
        std::optional<std::string> type;  // none: the fetch fails
    };
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not, and a body of
    // exactly 12582912 bytes still passes the default.
    const Case cases[] = {
        {"/page", 12582912, "image/jpeg"},  // a non-image type is taken as JPEG
        {"/no-type", 12582912, "image/jpeg"},
        {"/once", 12582912, "image/png"},
        {"/missing", 12582912, std::nullopt},
        {"/empty", 12582912, std::nullopt},
        {"/loop", 12582912, std::nullopt},
        {"/to-file", 12582912, std::nullopt},
        {"/huge", 12582912, std::nullopt},
        {"/huge-chunked", 12582912, std::nullopt},
        {"/bytes/1000", 1000, "image/gif"},
        {"/bytes/1001", 1000, std::nullopt},
        {"/bytes/12582912", 12582912, "image/gif"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto got = fetch(url(c.path), 6000ms, c.max_bytes);
        // The bound lies below the 6 s timeout, so a case that fails merely by running out of time
        // does not count as a proper refusal.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.path;
        EXPECT_EQ(got.has_value(), c.type.has_value()) << c.path;
        if (got && c.type) {
            EXPECT_EQ(got->content_type, *c.type) << c.path;
        }
    }
}

TEST_F(LoopbackImages, StallingServersEndAtTheTimeout) {
    for (const char* path : {"/stall", "/trickle"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetch(url(path), 400ms, 12582912)) << path;
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower bound shows that the fetch ended by its timeout and not by some earlier error,
        // with 50 ms of slack for the clock.
        EXPECT_GE(took, 350ms) << path;
        EXPECT_LT(took, 2s) << path;
    }
    // With no time left even a good address fails; the policy can reach this state when its budget
    // runs out.
    EXPECT_FALSE(fetch(url("/ok.png"), 0ms, 100));
}

// --- destinations ----------------------------------------------------------------------------------------

TEST(ImageDestination, OnlyPublicAddressesAreReachable) {
    const std::pair<const char*, bool> cases[] = {
        {"93.184.216.34", true},   {"8.8.8.8", true},          {"2606:4700::1111", true},
        {"127.0.0.1", false},      {"127.255.0.9", false},     {"0.0.0.0", false},
        {"10.1.2.3", false},       {"172.16.0.1", false},      {"172.31.255.255", false},
        {"172.32.0.1", true},      {"192.168.1.1", false},     {"169.254.169.254", false},
        {"100.64.0.1", false},     {"100.128.0.1", true},      {"224.0.0.251", false},
        {"255.255.255.255", false}, {"::", false},             {"::1", false},
        {"[::1]", false},          {"fe80::1", false},         {"fc00::1", false},
        {"fd12:3456::1", false},   {"fec0::1", false},         {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},    {"64:ff9b::c0a8:101", false}, {"2002:7f00:1::", false},
        {"2002:808:808::", true},
    };
    for (const auto& [text, public_] : cases) {
        const auto a = parse_ip_address(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(is_public_address(*a), public_) << text;
    }
    // The parser takes bare addresses: a host name is not looked up, and an address with a port is
    // refused.
    EXPECT_FALSE(parse_ip_address("images.example.com"));
    EXPECT_FALSE(parse_ip_address("127.0.0.1:80"));
}

// Two loopback servers: `inner` on 127.0.0.1 stands for a service on this
// machine or the LAN and counts every request that reaches it; `outer` on
// 127.0.0.2 stands for a public image host (tests allow that one address).
class ImageDestinations : public ::testing::Test {
protected:
    void SetUp() override {
        png_ = *base64_decode(test::tiny_png_data_uri().substr(22));
        inner_.Get("/ok.png", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the answer is made, so a request shows up even if the client then
            // drops the reply.
            ++inner_hits_;
            host_seen_ = req.get_header_value("Host");
            res.set_content(png_, "image/png");
        });
        outer_.Get("/ok.png", [this](const httplib::Request&, httplib::Response& res) { res.set_content(png_, "image/png"); });
        // The redirects read inner_port_ through this when a request arrives. They are registered
        // before the port is known, so copying its value here would send them to port 0.
        outer_.Get("/to-inner", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(inner_port_) + "/ok.png");
        });
        outer_.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://localhost:" + std::to_string(inner_port_) + "/ok.png");
        });
        // The same loopback address written in its IPv4-mapped IPv6 form, which a comparison of
        // plain text would miss.
        outer_.Get("/to-mapped", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://[::ffff:127.0.0.1]:" + std::to_string(inner_port_) + "/ok.png");
        });
        outer_.Get("/to-rebound-name", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://cdn.example.net:" + std::to_string(inner_port_) + "/ok.png");
        });
        outer_.Get("/to-outer", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok.png"); });
        inner_port_ = start(inner_, inner_thread_, "127.0.0.1");
        outer_port_ = start(outer_, outer_thread_, "127.0.0.2");
    }
    void TearDown() override {
        // Both servers are stopped before either thread is joined, since each thread runs until
        // its server stops listening.
        for (auto* s : {&inner_, &outer_}) s->stop();
        for (auto* t : {&inner_thread_, &outer_thread_})
            if (t->joinable()) t->join();
    }
    static int start(httplib::Server& server, std::thread& thread, const char* host) {
        const int port = server.bind_to_any_port(host);
        // ASSERT needs a function that returns void, so a failed bind is reported with EXPECT and
        // the port is returned all the same.
        EXPECT_GT(port, 0) << host;
        thread = std::thread([&server] { server.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(5ms);
        return port;
    }
    std::string inner(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(inner_port_) + path; }
    std::string outer(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(outer_port_) + path; }

    httplib::Server inner_, outer_;
    std::thread inner_thread_, outer_thread_;
    int inner_port_ = 0, outer_port_ = 0;
    // Raised on a thread of the inner server and read by the test, hence atomic.
    std::atomic<int> inner_hits_{0};
    std::string host_seen_;
    std::string png_;
};

TEST_F(ImageDestinations, TheProgramsOwnFetchNeverReachesThisMachine) {
    // Four spellings of this machine: the IPv4 address, a name, the IPv6 loopback, and the
    // unspecified address, which Linux connects to the local host.
    for (const std::string& address :
         {inner("/ok.png"), "http://localhost:" + std::to_string(inner_port_) + "/ok.png",
          "http://[::1]:" + std::to_string(inner_port_) + "/ok.png", "http://0.0.0.0:" + std::to_string(inner_port_) + "/ok.png"}) {
        EXPECT_FALSE(fetch_image(address, 2000ms, 12582912)) << address;
    }
    // The save's policy uses the same client.
    test::TempAppEnv env;
    // No fetcher is set in the options, so the policy falls back on the program's own client, and
    // the refusal counts as a failed fetch.
    auto list = one_message({web_image(inner("/ok.png"))});
    ImageEmbedOptions o;
    o.mode = "full";
    EXPECT_EQ(apply_image_embed_policy(list, o).web_fetch_ng, 1);
    // A failed fetch alone could also mean a reply that was thrown away. The zero shows that no
    // request arrived at all.
    EXPECT_EQ(inner_hits_, 0);
}

TEST_F(ImageDestinations, EveryRedirectHopIsJudged) {
    // Allows the outer address alone and makes cdn.example.net resolve to loopback, so a name that
    // looks public leads to the inner server.
    const auto route = test::route_allowing({"127.0.0.2"}, test::resolver_with({{"cdn.example.net", "127.0.0.1"}}));
    EXPECT_TRUE(fetch_image_via(outer("/to-outer"), 2000ms, 12582912, route));  // a public hop is followed
    for (const char* path : {"/to-inner", "/to-localhost", "/to-mapped", "/to-rebound-name"}) {
        EXPECT_FALSE(fetch_image_via(outer(path), 2000ms, 12582912, route)) << path;
    }
    EXPECT_EQ(inner_hits_, 0);
}

TEST_F(ImageDestinations, APublicLookingNameIsJudgedByWhatItResolvesTo) {
    const std::string address = "http://images.example.com:" + std::to_string(inner_port_) + "/ok.png";
    EXPECT_FALSE(fetch_image_via(address, 2000ms, 12582912,
                                 test::route_allowing({}, test::resolver_with({{"images.example.com", "127.0.0.1"}}))));
    // One private address among public ones refuses the name.
    ImageFetchRoute mixed;
    // The public address comes first in the list, so a check that looked at the first result alone
    // would let the name through.
    mixed.resolve = [](const std::string&) {
        return std::vector<IpAddress>{*parse_ip_address("93.184.216.34"), *parse_ip_address("127.0.0.1")};
    };
    EXPECT_FALSE(fetch_image_via(address, 2000ms, 12582912, mixed));
    EXPECT_EQ(inner_hits_, 0);

    // Allowed, the request goes to exactly the address that was judged (the
    // name exists nowhere else) and still names its host.
    const auto got = fetch_image_via(
        address, 2000ms, 12582912,
        test::route_allowing({"127.0.0.1"}, test::resolver_with({{"images.example.com", "127.0.0.1"}})));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, png_);
    // The connection goes to the resolved address, but the Host header must still carry the name
    // and port from the URL, as servers with several sites on one address depend on it.
    EXPECT_EQ(host_seen_, "images.example.com:" + std::to_string(inner_port_));
}

TEST(FetchImage, ASlowResolverEndsAtTheTimeout) {
    // A name server that does not answer: the fetch ends within its own time,
    // not the resolver's.
    ImageFetchRoute route;
    // The resolver sleeps 3 s, longer than the 2 s bound below, so a fetch that waited for it to
    // finish would fail the test.
    route.resolve = [](const std::string&) {
        std::this_thread::sleep_for(3s);
        return std::vector<IpAddress>{*parse_ip_address("93.184.216.34")};
    };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_image_via("http://slow.example.com/a.png", 300ms, 12582912, route));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(FetchImage, RefusedConnectionFailsAtOnce) {
    // A port that was just free: bound, then closed, so connecting is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one. getsockname then writes the chosen
    // port back into addr, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The route allows loopback, so the failure comes from the connection attempt and not from the
    // check of the address.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_image_via("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.png", 2000ms, 100,
                                 test::route_allowing({"127.0.0.1"})));
    // Half the timeout of 2 s: a refused connection has to be reported as such, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(LoopbackImages, PolicyWithTheRealClientStaysWithinTheBudget) {
    test::TempAppEnv env;
    auto list = one_message({web_image(url("/ok.png")), web_image(url("/stall")), web_image(url("/stall")),
                             web_image(url("/missing")), web_image(url("/ok.png"))});
    ImageEmbedOptions o;
    o.mode = "full";
    o.fetcher = test::fetcher_allowing({"127.0.0.1"});
    // Times far above what a loopback fetch takes even on a busy machine:
    // only the stalls spend the budget.
    o.limits.per_fetch_timeout = 1500ms;
    // The first picture costs next to nothing and the first stall takes its full 1500 ms, which
    // leaves about 1000 ms for the second. After that the last two are skipped, although they
    // would have been quick.
    o.limits.total_budget = 2500ms;
    const auto started = std::chrono::steady_clock::now();
    const auto sum = apply_image_embed_policy(list, o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms) << "the budget, not two full time-outs and more";
    EXPECT_EQ(sum.web_fetch_ok, 1);
    EXPECT_EQ(sum.web_fetch_ng, 2);       // the two stalls: the second gets only what is left
    EXPECT_EQ(sum.web_fetch_skipped, 2);  // budget spent
    EXPECT_EQ(list[0].image_blocks[0].data_uri, "data:image/png;base64," + base64_encode(png_));
}

// --- downscaling ---------------------------------------------------------------------------------------

std::string encode(const QImage& image, const char* format, int quality = -1) {
    // The buffer writes straight into bytes, which therefore has to outlive it. A quality of -1
    // leaves the choice to the format's writer.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    // The message carries the writer's own error, for instance when Qt has no plugin for the
    // format on this machine.
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes.toStdString();
}

// Gradients with noise: large when encoded, like a photograph.
QImage noise(int w, int h, QImage::Format format, bool transparent = false) {
    // Drawn in a 32-bit format whatever was asked for, because the loop writes whole QRgb values
    // into each line; another format is converted at the end.
    QImage image(w, h, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // The fixed seed gives the same pixels on each run, so the encoded sizes the tests depend on
    // do not vary by chance.
    std::mt19937 rng(42);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int v = static_cast<int>(rng() & 0x3F);
            // The noise v lies between 0 and 63, so a transparent picture has alpha values from
            // 128 to 191: see-through everywhere, invisible nowhere.
            line[x] = qRgba((x / 7 + v) & 0xFF, (y / 5 + v) & 0xFF, (x + y + v) & 0xFF, transparent ? 128 + v : 255);
        }
    }
    return format == image.format() ? image : image.convertToFormat(format);
}

// The counterpart of decode_uri, which takes such an address apart again.
std::string data_uri(const std::string& type, const std::string& bytes) {
    return "data:" + type + ";base64," + base64_encode(bytes);
}

QImage decode_uri(const std::string& uri, std::string& type) {
    // Expects a base64 data URI: 5 is the length of "data:" and 8 that of ";base64,". The type is
    // taken from the text, while Qt finds the format from the bytes, so a test can check the two
    // apart.
    const auto comma = uri.find(";base64,");
    type = uri.substr(5, comma - 5);
    const std::string bytes = *base64_decode(uri.substr(comma + 8));
    return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
}

// An uncompressed GIF (each 8-bit index a 9-bit LZW literal, with a clear
// code often enough that the code width never grows). Qt cannot write GIF.
std::string make_gif(int w, int h, bool transparent) {
    std::string g = "GIF89a";
    // GIF stores numbers low byte first: 300 is 0x012C and goes out as 2C 01.
    auto u16 = [&](int v) {
        g.push_back(static_cast<char>(v & 0xFF));
        g.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    u16(w);
    u16(h);
    g += static_cast<char>(0xF7);  // global colour table of 256 entries
    g += '\0';
    g += '\0';
    // Three bytes per entry for red, green and blue. The table must have exactly the 256 entries
    // announced above, or the decoder would read the picture's data from the wrong place.
    for (int i = 0; i < 256; ++i) {
        g += static_cast<char>(i);
        g += static_cast<char>(255 - i);
        g += static_cast<char>((i * 7) & 0xFF);
    }
    if (transparent) {
        g += std::string("\x21\xF9\x04\x01\x00\x00\x00\x00", 8);  // transparent index 0
    }
    // The image descriptor: a comma, the position 0,0, the full size, and a flag byte of 0, which
    // means no colour table of its own.
    g += ',';
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    g += '\0';
    // With 8 bits the literals are 0 to 255, clear is 256, end is 257, and codes start out 9 bits
    // wide.
    g += '\x08';  // minimum code size
    std::string data;
    std::uint32_t acc = 0;
    int bits = 0;
    auto put_code = [&](int code) {
        // Codes are packed from the low bit up and whole bytes leave at once, so at most 7 bits
        // wait in acc. The first code, 256, writes a zero byte and keeps a single bit that is 1.
        acc |= static_cast<std::uint32_t>(code) << bits;
        bits += 9;
        while (bits >= 8) {
            data.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    };
    // Noise when opaque; broad bands (index 0, the transparent one, among
    // them) when transparent, so that the PNG made from it is smaller.
    std::mt19937 rng(7);
    const long pixels = static_cast<long>(w) * h;
    for (long i = 0; i < pixels; ++i) {
        // The decoder adds an entry for each literal after the first, starting at 258. After 250
        // literals its next free entry is 258 + 249 = 507, still below 512, where codes would grow
        // to 10 bits.
        if (i % 250 == 0) put_code(256);  // clear
        const long x = i % w, y = i / w;
        // The bands are tiles of 32 by 32 pixels. At 600x400 the index runs from 0 to 18 + 12 * 3
        // = 54, and 0 occurs in the top left tile alone.
        put_code(transparent ? static_cast<int>(((x / 32) + (y / 32) * 3) & 0xFF) : static_cast<int>(rng() & 0xFF));
    }
    put_code(257);  // end
    // The last code seldom ends on a byte boundary; what is left goes out as one more byte filled
    // up with zero bits.
    if (bits > 0) data.push_back(static_cast<char>(acc & 0xFF));
    // GIF data comes in blocks of at most 255 bytes, each led by its length. The zero length after
    // the loop ends the series, and the semicolon ends the file.
    for (std::size_t i = 0; i < data.size(); i += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - i);
        g += static_cast<char>(n);
        g += data.substr(i, n);
    }
    g += '\0';
    g += ';';
    return g;
}

TEST(Downscale, ReencodesLargeImages) {
    struct Case {
        const char* name;
        std::string uri;
        std::string out_type;
        QSize out_size;
    };
    const std::string jpeg = encode(noise(4000, 3000, QImage::Format_RGB32), "jpeg", 90);
    ASSERT_GT(jpeg.size(), 1'000'000u);
    // The longer side is brought down to 1024 and the other follows: 1100x1300 gives 1100 * 1024 /
    // 1300 = 866. A picture already within 1024 keeps its size. The result is PNG where the input
    // has transparency and JPEG otherwise, whatever type the URI claims.
    const std::vector<Case> cases = {
        {"4000x3000 JPEG", data_uri("image/jpeg", jpeg), "image/jpeg", QSize(1024, 768)},
        {"PNG with alpha", data_uri("image/png", encode(noise(2000, 1000, QImage::Format_ARGB32, true), "png")),
         "image/png", QSize(1024, 512)},
        {"opaque PNG keeps its size", data_uri("image/png", encode(noise(700, 500, QImage::Format_RGB32), "png")),
         "image/jpeg", QSize(700, 500)},
        {"WebP", data_uri("image/webp", encode(noise(1100, 1300, QImage::Format_RGB32), "webp", 90)),
         "image/jpeg", QSize(866, 1024)},
        {"GIF", data_uri("image/gif", make_gif(1200, 300, false)), "image/jpeg", QSize(1024, 256)},
        {"GIF with a transparent entry", data_uri("image/gif", make_gif(600, 400, true)), "image/png",
         QSize(600, 400)},
        {"type that lies", data_uri("image/png", jpeg), "image/jpeg", QSize(1024, 768)},
        {"upper-case scheme", "DATA:image/jpeg;base64," + base64_encode(jpeg), "image/jpeg", QSize(1024, 768)},
    };
    for (const auto& c : cases) {
        // 204800 is 200 * 1024. The check keeps the samples large, so that an input shrinking
        // unnoticed is reported here and not as a puzzling missing result.
        ASSERT_GT(*base64_decoded_size(c.uri.substr(c.uri.find(',') + 1)), 204800u) << c.name;
        const auto out = downscale_data_uri(c.uri);
        ASSERT_TRUE(out) << c.name;
        EXPECT_LT(out->size(), c.uri.size()) << c.name;
        std::string type;
        const QImage image = decode_uri(*out, type);
        // The label in the new URI has to match the expected type; the size below comes from
        // decoding the bytes.
        EXPECT_EQ(type, c.out_type) << c.name;
        EXPECT_EQ(image.size(), c.out_size) << c.name;
    }
}

TEST(Downscale, LeavesIneligibleAndBrokenImagesAlone) {
    const std::string jpeg = encode(noise(1600, 1200, QImage::Format_RGB32), "jpeg", 95);
    const std::string png = encode(noise(900, 900, QImage::Format_RGB32), "png");
    ASSERT_GT(png.size(), 300'000u);
    // Random bytes under an image type: large enough to be worth shrinking, with nothing in them
    // to decode.
    std::string random_bytes(300'000, '\0');
    std::mt19937 rng(1);
    for (auto& ch : random_bytes) ch = static_cast<char>(rng());

    const std::string b64 = base64_encode(jpeg);
    // The cut in mid-group rounds down to whole groups of four characters and adds one, a length
    // no base64 text can have. The case with a stray line break needs b64 to hold at least 300,000
    // characters, as substr throws beyond the end.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"150 KiB", data_uri("image/jpeg", encode(noise(400, 300, QImage::Format_RGB32), "jpeg", 80).substr(0, 150 * 1024))},
        {"not a data URI", "https://example.com/a.jpg"},
        {"no base64 marker", "data:image/jpeg," + std::string(300'000, 'A')},
        {"base64 cut mid-group", "data:image/jpeg;base64," + b64.substr(0, b64.size() / 2 / 4 * 4 + 1)},
        {"stray characters", "data:image/jpeg;base64," + b64.substr(0, 300'000) + "\n" + b64.substr(300'000)},
        {"PNG cut in half", data_uri("image/png", png.substr(0, png.size() / 2))},
        {"JPEG cut in half", data_uri("image/jpeg", jpeg.substr(0, jpeg.size() / 2))},
        {"GIF cut in half", data_uri("image/gif", make_gif(1200, 300, false).substr(0, 200'000))},
        {"not an image", data_uri("image/png", random_bytes)},
        {"empty", ""},
    };
    // An empty result tells the caller to keep what it has, so broken input must end in one and
    // never in an exception or a damaged picture.
    for (const auto& [name, uri] : cases) EXPECT_FALSE(downscale_data_uri(uri)) << name;
}

TEST(Downscale, RefusesHugeDimensionsBeforeDecoding) {
    // A PNG whose header claims 30000x30000 pixels; the rest is padding.
    auto crc_chunk = [](const std::string& type, const std::string& data) {
        // Builds one PNG chunk: the length with the high byte first, the type, the data, and a CRC
        // over type and data but not over the length.
        std::string c;
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((n >> s) & 0xFF);
        c += type + data;
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char ch : type + data) {
            crc ^= ch;
            // The CRC goes bit by bit: 0u - (crc & 1u) is all ones when the lowest bit is set and
            // zero otherwise, so the polynomial is mixed in only when a 1 is shifted out.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xFFFFFFFFu;
        for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((crc >> s) & 0xFF);
        return c;
    };
    std::string ihdr;
    // The bytes 75 30 are 0x7530 = 30000, written once for the width and once for the height.
    for (int i = 0; i < 2; ++i) ihdr += std::string("\x00\x00\x75\x30", 4);  // 30000
    // Eight bits per sample, colour type 2 (RGB), then the standard compression and filter methods
    // and no interlacing.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    // The 300,000 bytes of text make the file large, so it cannot be left alone merely for being
    // small.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + crc_chunk("IHDR", ihdr) +
                            crc_chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(300'000, 'p')) +
                            crc_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                            crc_chunk("IEND", "");
    QByteArray raw = QByteArray::fromStdString(png);
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    // Qt must be able to read the size from the header; otherwise the refusal below could just
    // mean an unreadable file.
    ASSERT_EQ(QImageReader(&buffer).size(), QSize(30000, 30000));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(downscale_data_uri(data_uri("image/png", png)));
    // Decoded at four bytes a pixel, the picture would take 30000 * 30000 * 4 = 3.6 GB. The short
    // limit shows that the refusal comes before such work begins.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

TEST(Downscale, PolicyAppliesItInDownscaleModeOnly) {
    test::TempAppEnv env;
    const std::string big = data_uri("image/jpeg", encode(noise(2048, 1024, QImage::Format_RGB32), "jpeg", 95));
    ImageBlock b;
    b.data_uri = big;
    for (const char* mode : {"full", "downscale"}) {
        // A new list for each mode, because the policy changes the blocks in place; b itself keeps
        // the large picture.
        auto list = one_message({b});
        ImageEmbedOptions o;
        o.mode = mode;
        apply_image_embed_policy(list, o);
        if (std::string(mode) == "full") {
            // Full mode has to leave the data untouched to the last character, although the
            // picture is large enough to be shrunk.
            EXPECT_EQ(list[0].image_blocks[0].data_uri, big);
        } else {
            std::string type;
            // 2048x1024 is halved to bring the longer side to 1024.
            EXPECT_EQ(decode_uri(list[0].image_blocks[0].data_uri, type).size(), QSize(1024, 512));
        }
    }
}

}  // namespace
}  // namespace ludra
