// SPDX-License-Identifier: MIT
// The bridge state: events in, facts out.
#include "core/bridge/extension_bridge.hpp"
#include "core/bridge/bridge_time.hpp"
#include "core/base/tool_config.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Checks how posted events turn into the facts the bridge state hands out. A test wraps a JSON
// object with make_event, passes it to ingest, and asks the latest_ and consume_ calls what was
// kept. BridgeStateTest owns a clock that starts at kNow and is moved by hand, so ages come out
// exact. Tables run many posts through one check and put the case name in the failure text.
// Message normalising, image counting and widget snapshots are tested without a state object.
const SystemTime kNow = sys_days{2026y / 6 / 13} + 12h;

// The event's payload member holds the whole posted object, "source" and "payload" included, not
// just the inner "payload". The time is stored as text in whole seconds, so two events made within
// one second carry the same received_at.
ReceiverEvent make_event(std::string name, json posted, SystemTime at = kNow) {
    ReceiverEvent ev;
    ev.event = std::move(name);
    ev.payload = std::make_shared<const json>(std::move(posted));
    ev.received_at = utc_iso_seconds(at);
    ev.path = "/event";
    return ev;
}

json message(std::string role, std::string text) { return json{{"role", role}, {"text", text}}; }

// The default source has the url a snapshot needs and a title. Cases that test either one pass
// their own source.
json snapshot_post(json messages, json source = json{{"url", "https://claude.ai/chat/1"}, {"title", "T"}}) {
    return json{{"event", "snapshot"}, {"source", source}, {"payload", {{"messages", messages}}}};
}

class BridgeStateTest : public ::testing::Test {
protected:
    // Runs after the members are built and before the test body, so the tool is registered by the
    // time the first event is ingested.
    BridgeStateTest() { register_tool(claude_tool_config()); }
    SystemTime now = kNow;
    // The clock reads now through this at every call, so assigning to now in a test ages what the
    // state already holds.
    ExtensionBridgeState state{[this] { return now; }};
};

TEST(BridgeNormalize, MessagesKeepOnlyTheRecordFields) {
    struct Case {
        const char* name;
        json item;
        bool kept;
    } cases[] = {
        {"plain", message("User", "hi"), true},
        {"not an object", json::array({"user", "hi"}), false},
        {"empty role", message(" ", "hi"), false},
        {"blank text", message("user", " \n\t"), false},
        {"ideographic space only", message("user", "\xE3\x80\x80"), false},
        {"missing text", json{{"role", "user"}}, false},
    };
    // A message is kept only with a role and a text that are more than white space. The
    // ideographic space U+3000 counts as white space too, so a check for ASCII blanks alone would
    // let that case through.
    for (const auto& c : cases) EXPECT_EQ(normalize_message(c.item).has_value(), c.kept) << c.name;

    // Nearly every value has spaces around it to show which fields are trimmed. The entries "skip
    // me" and 42 are not objects: they drop out of their lists without costing the message or the
    // blocks beside them.
    json full = {
        {"role", "  Assistant "},
        {"text", "  body  "},
        {"msg_id", "  m1 "},
        {"code_blocks", json::array({json{{"body", " x = 1 \n"}, {"lang", " python "}}, "skip me"})},
        {"image_blocks", json::array({json{{"alt", " a "},
                                           {"src", " https://x/y.png "},
                                           {"data_uri", ""},
                                           {"title", " t "},
                                           {"img_ref", " r1 "},
                                           {"render_as", " chart "},
                                           {"inline", 1},
                                           {"gen", ""}},
                                      42})},
        {"display_role", "  Claude "},
        {"attachment_only", true},
        {"extra", "dropped"},
    };
    auto m = normalize_message(full);
    ASSERT_TRUE(m);
    // The role is trimmed and lower-cased, whereas the text keeps its spaces.
    EXPECT_EQ(m->role, "assistant");
    EXPECT_EQ(m->text, "  body  ");
    EXPECT_EQ(m->msg_id, "m1");
    ASSERT_EQ(m->code_blocks.size(), 1u);
    // Code keeps its indentation and final line break; only the language name is trimmed.
    EXPECT_EQ(m->code_blocks[0].body, " x = 1 \n");
    EXPECT_EQ(m->code_blocks[0].lang, "python");
    ASSERT_EQ(m->image_blocks.size(), 1u);
    const auto& ib = m->image_blocks[0];
    // The alt text is kept as posted, unlike src, title, img_ref and render_as, which are trimmed.
    EXPECT_EQ(ib.alt, " a ");
    EXPECT_EQ(ib.src, "https://x/y.png");
    EXPECT_EQ(ib.title, "t");
    EXPECT_EQ(ib.img_ref, "r1");
    EXPECT_EQ(ib.render_as, "chart");
    // These two flags go by truthiness: the number 1 gives true and an empty text gives false. The
    // attachment_only flag is stricter, as the text "yes" below shows.
    EXPECT_TRUE(ib.inline_);
    EXPECT_FALSE(ib.gen);
    EXPECT_EQ(m->display_role, "Claude");
    EXPECT_TRUE(m->attachment_only);

    auto bare = normalize_message(json{{"role", "user"}, {"text", "x"}, {"msg_id", "  "}, {"attachment_only", "yes"}});
    ASSERT_TRUE(bare);
    // A message id of spaces only becomes no id, not an empty one.
    EXPECT_FALSE(bare->msg_id);
    EXPECT_FALSE(bare->attachment_only);  // only a posted true counts
    EXPECT_TRUE(bare->code_blocks.empty());
}

TEST_F(BridgeStateTest, SnapshotsTableOfPostsAndFacts) {
    struct Case {
        const char* name;
        json posted;
        // When false, the post must yield no snapshot, and the expected values after it are not
        // looked at.
        bool valid;
        std::string title;
        std::string project;
        std::string timestamp;
        bool temporary;
    } cases[] = {
        {"basic", snapshot_post(json::array({message("user", "q"), message("assistant", "a")})), true, "T", "", "",
         false},
        {"no title", snapshot_post(json::array({message("user", "q")}), json{{"url", "https://claude.ai/c"}}), true,
         "Claude_Conversation", "", "", false},
        {"project from source",
         snapshot_post(json::array({message("user", "q")}),
                       json{{"url", "u"}, {"title", " X "}, {"project", " Proj "}}),
         true, "X", "Proj", "", false},
        {"project at top level",
         [] {
             // A project of false in the source counts as none, so the lookup goes on to the top
             // level and finds " Top ", trimmed to "Top".
             auto p = snapshot_post(json::array({message("user", "q")}),
                                    json{{"url", "u"}, {"project", false}});
             p["project"] = " Top ";
             return p;
         }(),
         true, "Claude_Conversation", "Top", "", false},
        {"timestamp and debug",
         [] {
             auto p = snapshot_post(json::array({message("user", "q")}));
             // The timestamp is handed on as text and not parsed: this form comes back unchanged,
             // and so does "plain" in the next case, which is read from the top level.
             p["payload"]["timestamp"] = "2026/06/13 10:00";
             p["payload"]["debug"] = {{"isTemporaryChat", true}};
             return p;
         }(),
         true, "T", "", "2026/06/13 10:00", true},
        {"top-level timestamp",
         [] {
             auto p = snapshot_post(json::array({message("user", "q")}));
             p["timestamp"] = "plain";
             return p;
         }(),
         true, "T", "", "plain", false},
        {"all blank", snapshot_post(json::array({message("user", " "), message("assistant", "")})), false, "", "",
         "", false},
        {"no url", snapshot_post(json::array({message("user", "q")}), json{{"title", "T"}}), false, "", "", "",
         false},
        {"messages not a list", json{{"source", {{"url", "u"}}}, {"payload", {{"messages", "q"}}}}, false, "", "",
         "", false},
        {"no payload", json{{"source", {{"url", "u"}}}, {"messages", json::array({message("user", "q")})}}, false,
         "", "", "", false},
    };
    for (const auto& c : cases) {
        // A new state for each case: a shared one would keep the last valid snapshot, and the
        // invalid posts would seem to be accepted.
        ExtensionBridgeState s([this] { return now; });
        // The event name is matched without regard to case or surrounding spaces, while raw_event
        // still holds it as posted.
        s.ingest({make_event(" Snapshot ", c.posted)});
        auto snap = s.latest_snapshot();
        // Stops the test on a mismatch, because the lines below read through snap.
        ASSERT_EQ(snap.has_value(), c.valid) << c.name;
        if (!snap) continue;
        EXPECT_EQ(snap->title, c.title) << c.name;
        EXPECT_EQ(snap->project, c.project) << c.name;
        EXPECT_EQ(snap->timestamp, c.timestamp) << c.name;
        EXPECT_EQ(snap->is_temporary_chat, c.temporary) << c.name;
        EXPECT_EQ(snap->received_at, utc_iso_seconds(kNow));
        EXPECT_EQ(snap->raw_event.event, " Snapshot ");
    }
}

TEST_F(BridgeStateTest, InvalidSnapshotKeepsThePreviousOne) {
    state.ingest({make_event("snapshot", snapshot_post(json::array({message("user", "first")})))});
    // The second post is five seconds younger and has only a blank message. It must change neither
    // the messages nor the reception time, so a rejected post does not make the old snapshot look
    // fresh.
    now += 5s;
    state.ingest({make_event("snapshot", snapshot_post(json::array({message("user", " ")})), now)});
    auto snap = state.latest_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->messages[0].text, "first");
    EXPECT_EQ(state.latest_snapshot_received_at(), utc_iso_seconds(kNow));
}

TEST_F(BridgeStateTest, SnapshotsOfOneSecondStillDiffer) {
    // Zero stands for no snapshot yet.
    EXPECT_EQ(state.latest_snapshot_sequence(), 0u);
    state.ingest({make_event("snapshot", snapshot_post(json::array({message("user", "first")})))});
    const auto first = state.latest_snapshot_sequence();
    state.ingest({make_event("snapshot", snapshot_post(json::array({message("user", "second")})))});
    const auto second = state.latest_snapshot();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->received_at, utc_iso_seconds(kNow)) << "the same acceptance second";
    // With equal reception times, the sequence is what tells the two snapshots apart. The test
    // asks only that it grows, not by how much.
    EXPECT_GT(second->sequence, first);
    EXPECT_EQ(second->messages[0].text, "second");
}

TEST_F(BridgeStateTest, ImagesJoinTheirSnapshotWhenEverTheyArrive) {
    json msg = message("assistant", "see");
    // The first block has just a reference and waits for its image; the second brings its own
    // data, which a stored image for k2 must not replace.
    msg["image_blocks"] = json::array({json{{"img_ref", "k1"}}, json{{"img_ref", "k2"}, {"data_uri", "data:own"}}});
    state.ingest({make_event("snapshot", snapshot_post(json::array({msg})))});
    EXPECT_EQ(state.latest_snapshot()->messages[0].image_blocks[0].data_uri, "");

    state.ingest({make_event("image", json{{"payload", {{"key", " k1 "}, {"data_uri", ""}}}})});
    EXPECT_EQ(state.image_count(), 0u);  // empty data: nothing
    state.ingest({make_event("image", json{{"payload", {{"key", "k2"}, {"data_uri", "data:other"}}}})});
    // The key and data may also stand at the top level of the post, without a "payload". Both are
    // trimmed, so this image meets the reference k1.
    state.ingest({make_event("image", json{{"key", "k1"}, {"data_uri", " data:image/png;base64,AAAA "}})});
    // The snapshot is not posted again: asking for it once more is enough to see the image that
    // came later.
    auto snap = state.latest_snapshot();
    EXPECT_EQ(snap->messages[0].image_blocks[0].data_uri, "data:image/png;base64,AAAA");
    EXPECT_EQ(snap->messages[0].image_blocks[1].data_uri, "data:own");  // kept

    // Messages that did not come from a snapshot can be filled as well. The reference " k2 " is
    // trimmed before the lookup, and "data:other" shows that the k2 image was stored although the
    // snapshot's block did not use it.
    MessageList pushed{MessageRecord{}};
    pushed[0].image_blocks.push_back(ImageBlock{});
    pushed[0].image_blocks[0].img_ref = " k2 ";
    state.apply_images(pushed);
    EXPECT_EQ(pushed[0].image_blocks[0].data_uri, "data:other");
}

TEST_F(BridgeStateTest, ImageStoreEvictsOldestByCountAndSize) {
    for (int i = 0; i < 400; ++i) state.store_image("k" + std::to_string(i), "data:" + std::to_string(i));
    EXPECT_EQ(state.image_count(), 400u);
    // Replacing does not renew an image's place in the order: k0 gets new data here and is still
    // the first to go when k400 arrives.
    state.store_image("k0", "data:replaced");  // replacing evicts nothing
    EXPECT_EQ(state.image_count(), 400u);
    EXPECT_TRUE(state.has_image("k0"));
    state.store_image("k400", "data:new");  // the 401st evicts the first stored
    EXPECT_EQ(state.image_count(), 400u);
    EXPECT_FALSE(state.has_image("k0"));
    EXPECT_TRUE(state.has_image("k1"));

    // The second limit counts characters. Three images of 100 reach 300 exactly and all stay; the
    // fourth makes 400, so "a" goes and 300 are left.
    ExtensionBridgeState sized({}, ImageStoreLimits{400, 300});
    const std::size_t third = 100;
    sized.store_image("a", std::string(third, 'a'));
    sized.store_image("b", std::string(third, 'b'));
    sized.store_image("c", std::string(third, 'c'));
    EXPECT_EQ(sized.image_count(), 3u);
    sized.store_image("d", std::string(third, 'd'));  // over the character limit: "a" goes
    EXPECT_EQ(sized.image_count(), 3u);
    EXPECT_FALSE(sized.has_image("a"));
    EXPECT_EQ(sized.image_chars(), 300u);
    // Even with b, c and d gone, 500 characters exceed the limit of 300. The newest image is kept
    // regardless, so the total may pass the limit while a single image is held.
    sized.store_image("huge", std::string(500, 'h'));  // larger than the limit: stored alone
    EXPECT_EQ(sized.image_count(), 1u);
}

TEST_F(BridgeStateTest, FreshnessAgainstMaximumAge) {
    state.ingest({make_event("status", json{{"payload", {{"pageState", " ready "}}}, {"source", {{"url", "s"}}}})});
    // The status was received at kNow, and each case asks for it at another time. No maximum age
    // means no limit, even after 24 hours. A limit of zero or less, or NaN, lets nothing pass, not
    // even a record of age 0. Otherwise an age equal to the limit still counts as fresh: 2 s
    // passes 2.0, 3 s fails 2.5.
    struct Case {
        SystemTime now;
        MaxAge max_age;
        bool fresh;
    } cases[] = {
        {kNow, std::nullopt, true},
        {kNow + 24h, std::nullopt, true},
        {kNow, 0.0, false},
        {kNow, -1.0, false},
        {kNow, std::nan(""), false},
        {kNow + 2s, 2.0, true},   // inclusive
        {kNow + 3s, 2.5, false},
        {kNow + 1s, 2.5, true},
    };
    for (const auto& c : cases) {
        now = c.now;
        // In the failure text, -99 stands for no maximum age.
        EXPECT_EQ(state.latest_status(c.max_age).has_value(), c.fresh)
            << c.max_age.value_or(-99) << " at +" << duration_cast<seconds>(c.now - kNow).count();
    }
    // A time that cannot be read has no age, so it fails against a limit of any length tried here
    // but passes when none is set.
    EXPECT_FALSE(state.is_fresh("not a time", 100.0));
    EXPECT_TRUE(state.is_fresh("not a time", std::nullopt));
    auto status = state.latest_status();
    EXPECT_EQ(status_page_state(*status), "ready");
    EXPECT_EQ(status_page_url(*status), "s");
}

TEST_F(BridgeStateTest, StatusTabAndDomRecords) {
    // One batch with four kinds of event: each known one reaches its own record, and the unknown
    // last one is passed over without disturbing the others.
    state.ingest({
        make_event("status", json{{"payload", "not a map"}, {"state", "x"}}),
        make_event("TAB_CLOSED", json{{"source", {{"url", "https://claude.ai/chat/9"}}}}),
        make_event("dom_messages", json{{"source", {{"url", " u "}, {"title", " t "}, {"project", false}}},
                                        {"payload",
                                         {{"messages", json::array({message("user", "a"), message("", "b")})},
                                          {"scrollTop", 120.5},
                                          {"scrollHeight", 4000},
                                          {"clientHeight", "900"}}}}),
        make_event("something_else", json::object()),
    });
    auto status = state.latest_status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status->payload)["payload"], "not a map");  // the whole posted object
    // A post without a source gives an empty object here, not a null pointer.
    EXPECT_EQ(*status->source, json::object());
    EXPECT_EQ(status_page_state(*status), "x");  // read from the whole posted object

    // The event was posted as "TAB_CLOSED", so the name is matched without regard to case.
    auto tab = state.latest_tab_event();
    ASSERT_TRUE(tab);
    EXPECT_EQ((*tab->source)["url"], "https://claude.ai/chat/9");

    auto dom = state.latest_dom_batch(10.0);
    ASSERT_TRUE(dom);
    // Of the two messages the one without a role is dropped, by the same rule as in snapshots.
    EXPECT_EQ(dom->messages.size(), 1u);
    EXPECT_EQ(dom->url, "u");
    EXPECT_EQ(dom->title, "t");
    EXPECT_EQ(dom->project, "");
    EXPECT_EQ(dom->scroll_top, 120.5);
    EXPECT_EQ(dom->scroll_height, 4000);
    EXPECT_EQ(dom->client_height, 0);  // not a number
    EXPECT_EQ(state.latest_dom_batch_received_at(), utc_iso_seconds(kNow));
}

TEST_F(BridgeStateTest, ConversationIdConfirmationsAreConsumedOnce) {
    // Only the first and the last event count. A blank real_uuid is dropped, and one outside
    // "payload" is not looked for, unlike the key of an image.
    state.ingest({
        make_event("conversation_id_confirmed",
                   json{{"source", {{"url", " https://claude.ai/chat/abc "}}},
                        {"payload", {{"real_uuid", " abc "}, {"tab_id", 17}, {"url", "ignored"}}}}),
        make_event("conversation_id_confirmed", json{{"payload", {{"real_uuid", "  "}}}}),
        make_event("conversation_id_confirmed", json{{"real_uuid", "top-level-only"}}),
        make_event("conversation_id_confirmed", json{{"payload", {{"real_uuid", "def"}, {"url", " p "}}}}),
    });
    auto list = state.consume_conversation_id_confirmations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].real_uuid, "abc");
    // The tab id was posted as the number 17 and is handed out as text.
    EXPECT_EQ(list[0].tab_id, "17");
    // The url of the source wins over the one in the payload, which is used only where the source
    // has none, as in the last event.
    EXPECT_EQ(list[0].source_url, "https://claude.ai/chat/abc");
    EXPECT_EQ(list[1].real_uuid, "def");
    EXPECT_EQ(list[1].source_url, "p");
    EXPECT_TRUE(state.consume_conversation_id_confirmations().empty());
}

TEST(BridgeImageCount, CapturedAndTotal) {
    auto msg = [](std::string text, std::vector<ImageBlock> blocks) {
        MessageRecord m;
        m.role = "assistant";
        m.text = std::move(text);
        m.image_blocks = std::move(blocks);
        return m;
    };
    // Counts are pairs of captured and total. A block with only a reference still awaits its
    // image, so it adds to the total alone; data or a web src adds to both, and a block with just
    // an alt text to neither. The "blocks" case thus gives 2 of 3.
    ImageBlock ref_only;
    ref_only.img_ref = "r";
    ImageBlock with_data;
    with_data.data_uri = "data:x";
    ImageBlock with_src;
    with_src.src = "https://x";
    ImageBlock empty;
    empty.alt = "nothing";
    struct Case {
        const char* name;
        MessageList messages;
        std::pair<int, int> counts;
    } cases[] = {
        {"empty", {}, {0, 0}},
        {"ref plus web reference", {msg("![a](https://e.x/i.png)", {ref_only})}, {1, 2}},
        {"blocks", {msg("", {with_data, with_src, empty, ref_only})}, {2, 3}},
        {"markdown forms",
         {msg("![](HTTP://a) ![x]( https://b) ![y](/local.png) ![z](ftp://c) ![w](https://) [no](https://d) "
              "![n](https://e)",
              {})},
         {3, 3}},
        {"bracket inside alt stops it", {msg("![a]b](https://x)", {})}, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(count_snapshot_images(c.messages), c.counts) << c.name;
}

TEST(BridgeWidgetSaveOpen, SnapshotIsTakenFromTheAction) {
    // Serves both as input and as expected result: the action's snapshot must come back unchanged.
    json snap = {{"messages", json::array({message("user", "q")})}, {"url", "u"}};
    struct Case {
        const char* name;
        json posted;
        bool found;
    } cases[] = {
        {"present", json{{"payload", {{"snapshot", snap}}}}, true},
        {"empty messages", json{{"payload", {{"snapshot", {{"messages", json::array()}}}}}}, false},
        {"no messages", json{{"payload", {{"snapshot", {{"url", "u"}}}}}}, false},
        {"not a map", json{{"payload", {{"snapshot", "x"}}}}, false},
        {"no payload", json{{"snapshot", snap}}, false},
    };
    for (const auto& c : cases) {
        auto got = extract_widget_save_open_snapshot(make_event("widget_save_open", c.posted));
        // A null result means the action has no usable snapshot: it must be an object with a
        // non-empty message list, and it must lie inside "payload", as the last case shows.
        EXPECT_EQ(got != nullptr, c.found) << c.name;
        if (got) { EXPECT_EQ(*got, snap); }
    }
}

}  // namespace
}  // namespace ludra
