// SPDX-License-Identifier: MIT
// The Claude branch and summary rules on conversations as JSON.
#include "core/import/vendor_reader.hpp"
#include "tests/import/export_fixture.hpp"

#include <gtest/gtest.h>

namespace ludra {
namespace {
using J = nlohmann::ordered_json;
using test::export_message;
using test::kRoot;

// Checks the Claude rules on JSON held in memory, with no archive involved: which message is the
// leaf, which chain leads to it, what the summary counts, what the page form adds and how times
// are parsed. Messages come from this helper, which removes both time keys when no time is given,
// and are wrapped by conversation() where a whole conversation is needed. Most rules are checked
// through tables whose rows name the rule, so a failure prints the row's text.
J msg(const std::string& id, const std::string& parent, const std::string& created, const std::string& sender = "human",
      const std::string& text = "hi") {
    J m = export_message(id, parent, sender, text, created);
    if (created.empty()) {
        m.erase("created_at");
        m.erase("updated_at");
    }
    return m;
}

// A chain holds positions in the message list; turning them into ids makes a failed comparison
// readable. The order is kept, from the oldest message to the leaf.
std::vector<std::string> ids(const J& messages, const std::vector<std::size_t>& chain) {
    std::vector<std::string> out;
    for (auto i : chain) out.push_back(messages[i]["uuid"]);
    return out;
}

TEST(ClaudeLeaf, NewestMessageWithLaterPositionOnTies) {
    struct Case {
        const char* what;
        J messages;
        std::string leaf;
    };
    // In the offset row, 10:00 at +09:00 is 01:00 UTC and so earlier than 02:00 UTC, although it
    // would sort later as text. In the trimming row the message with an empty id has the newest
    // time, so it would win if it were not skipped, and the bare string checks that elements other
    // than objects are passed over.
    const Case cases[] = {
        {"newest by created_at",
         J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", "a", "2025-01-01T12:00:00Z"),
                   msg("c", "a", "2025-01-01T11:00:00Z")}),
         "b"},
        {"no times: last in list", J::array({msg("a", kRoot, ""), msg("b", "a", ""), msg("c", "b", "")}), "c"},
        {"equal times: later in list",
         J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", "a", "2025-01-01T10:00:00Z"),
                   msg("c", "a", "2025-01-01T10:00:00Z")}),
         "c"},
        {"offset times compared as instants",
         J::array({msg("a", kRoot, "2025-01-01T10:00:00+09:00"), msg("b", "a", "2025-01-01T02:00:00Z")}), "b"},
        {"ids trimmed, messages without id skipped",
         J::array({msg(" a ", kRoot, "2025-01-01T10:00:00Z"), msg("", "a", "2025-01-02T10:00:00Z"), J("text")}), "a"},
        {"nothing with an id", J::array({J(1), msg("  ", kRoot, "")}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(find_leaf_uuid(c.messages), c.leaf) << c.what;
    // The helper removes both times from b, and only updated_at is put back. Its date is two days
    // after a's, so b is the newest by that field alone.
    J updated_only = J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", "a", "")});
    updated_only[1]["updated_at"] = "2025-01-03T00:00:00Z";
    EXPECT_EQ(find_leaf_uuid(updated_only), "b") << "updated_at stands in for a missing created_at";
}

TEST(ClaudeChain, FollowsParentsToTheRoot) {
    struct Case {
        const char* what;
        J messages;
        std::string leaf;
        std::vector<std::string> chain;
    };
    // Links are followed from the leaf upwards and the result is turned round. In the first row h2
    // leads to a2, then h1, then the root marker, so a1 is left out. In the loop row c leads to b
    // and a, and a names c again, which ends the walk with each message present once. The last row
    // has a real link from b to a, so an unknown leaf gives an empty chain and not the whole list.
    const Case cases[] = {
        {"regenerated reply: only the chosen branch",
         J::array({msg("h1", kRoot, "2025-01-01T10:00:00Z"), msg("a1", "h1", "2025-01-01T10:01:00Z", "assistant"),
                   msg("a2", "h1", "2025-01-01T10:02:00Z", "assistant"), msg("h2", "a2", "2025-01-01T10:03:00Z")}),
         "h2",
         {"h1", "a2", "h2"}},
        {"a loop stops at the first repeated message",
         J::array({msg("a", "c", "2025-01-01T10:00:00Z"), msg("b", "a", "2025-01-01T10:01:00Z"),
                   msg("c", "b", "2025-01-01T10:02:00Z")}),
         "c",
         {"a", "b", "c"}},
        {"a message naming itself",
         J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", "b", "2025-01-01T10:01:00Z"),
                   msg("c", "a", "2025-01-01T10:02:00Z")}),
         "b",
         {"b"}},
        {"an unknown parent ends the chain",
         J::array({msg("a", "gone", "2025-01-01T10:00:00Z"), msg("b", "a", "2025-01-01T10:01:00Z")}),
         "b",
         {"a", "b"}},
        {"unknown leaf", J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", "a", "")}), "zzz", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.messages, leaf_chain(c.messages, c.leaf)), c.chain) << c.what;
}

TEST(ClaudeChain, OlderExportsWithoutParentLinksKeepEveryMessageByTime) {
    // Older exports: no parent_message_uuid at all, text only in "text".
    J older = J::array();
    // Listed out of time order on purpose. By time m1 comes first, then m2 and m4, which share
    // 10:02 and keep their list order, then m3; mx has no time and stays behind m3, the message
    // before it in the list.
    for (auto [id, t] : {std::pair{"m2", "2025-01-01T10:02:00Z"}, {"m1", "2025-01-01T10:01:00Z"},
                         {"m3", "2025-01-01T10:03:00Z"}, {"mx", ""}, {"m4", "2025-01-01T10:02:00Z"}}) {
        // Built by hand because export_message would also add a content list, which this older
        // form lacks.
        J m{{"uuid", id}, {"text", std::string("text of ") + id}, {"sender", "human"}};
        // Tests the first character, so an empty string leaves the key out altogether.
        if (*t) m["created_at"] = t;
        older.push_back(m);
    }
    // mx stands later in the list than m3, but having no time it does not beat a message that has
    // one.
    EXPECT_EQ(find_leaf_uuid(older), "m3");
    EXPECT_EQ(ids(older, leaf_chain(older, "m3")), (std::vector<std::string>{"m1", "m2", "m4", "m3", "mx"}))
        << "by created_at; equal times in list order; no time stays after its predecessor";

    // Only root markers are named: no links either.
    J roots = J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", kRoot, "2025-01-01T10:01:00Z")});
    // Following b's parent alone would give just b. Since a root marker does not count as a link,
    // the whole list is taken.
    EXPECT_EQ(ids(roots, leaf_chain(roots, "b")), (std::vector<std::string>{"a", "b"}));
}

// The blanks around the title are deliberate: the summary must trim them, while the page form must
// keep them.
J conversation(J messages) {
    return test::export_conversation("conv-1", " Title ", "2025-01-01T10:00:00Z", "2025-01-02T10:00:00Z",
                                     std::move(messages));
}

TEST(ClaudeSummary, CountsMessagesThatConversionKeeps) {
    // A blank text, an emptied content list and files with blank names under either key leave
    // nothing to show, so this message must not be counted.
    J no_name = msg("h2", "a1", "2025-01-01T10:02:00Z", "human", "  ");
    no_name["content"] = J::array();
    no_name["files"] = J::array({J{{"file_name", ""}}, J{{"name", " "}}});
    // Text and content are emptied here and in the messages below so that a single other field
    // decides whether the message counts.
    J named = msg("a2", "h2", "2025-01-01T10:03:00Z", "assistant", "");
    named["content"] = J::array();
    named["attachments"] = J::array({J{{"file_name", "report.pdf"}}});
    // The capital letter in the sender checks that roles are matched without regard to case.
    J typed = msg("h3", "a2", "2025-01-01T10:04:00Z", "Human", "");
    typed["content"] = J::array({J{{"type", "tool_use"}}});
    J system = msg("s1", "h3", "2025-01-01T10:05:00Z", "system", "note");
    J source = msg("a3", "s1", "2025-01-01T10:06:00Z", "assistant", "");
    source["content"] = J::array({J{{"type", ""}}});
    source["sync_sources"] = J::array({J{{"title", "Drive doc"}}});
    // The seven messages form one unbroken line, so the chain reaches all of them and each one
    // missing from the count was dropped for its content or sender. Leaving out h2 and s1 gives
    // the expected 5.
    J messages = J::array({msg("h1", kRoot, "2025-01-01T10:00:00Z"),
                           msg("a1", "h1", "2025-01-01T10:01:00Z", "assistant"), no_name, named, typed, system,
                           source});
    auto s = summarize_claude_conversation(conversation(messages));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->conv_id, "conv-1");
    EXPECT_EQ(s->title, "Title");
    // h1, a1, named attachment, content part with a type, sync source title;
    // not the attachment without a name, not the system message.
    EXPECT_EQ(s->message_count, 5);
    EXPECT_EQ(s->image_count, 0);
    EXPECT_FALSE(s->has_branches);
    // Midnight on 2025-01-01 UTC is 1735689600, and ten hours add 36000. The update time is
    // exactly one day, 86400 seconds, later.
    EXPECT_DOUBLE_EQ(*s->create_time, 1735725600.0);
    EXPECT_DOUBLE_EQ(*s->update_time, 1735812000.0);
}

TEST(ClaudeSummary, BranchesTimesAndUnlistable) {
    // Two replies share the parent h1, which makes a branch. The leaf is a2, so the chain is h1
    // and a2, and a1 is not counted.
    J branched = J::array({msg("h1", kRoot, "2025-01-01T10:00:00Z"),
                           msg("a1", "h1", "2025-01-01T10:01:00Z", "assistant"),
                           msg("a2", "h1", "2025-01-01T10:02:00Z", "assistant")});
    auto s = summarize_claude_conversation(conversation(branched));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->has_branches);
    EXPECT_EQ(s->message_count, 2) << "the newer reply's branch";

    // Both messages name the same parent here too, but it is the root marker, so they do not count
    // as a branch.
    J two_roots = J::array({msg("a", kRoot, "2025-01-01T10:00:00Z"), msg("b", kRoot, "2025-01-01T10:01:00Z")});
    EXPECT_FALSE(summarize_claude_conversation(conversation(two_roots))->has_branches) << "root marker excluded";

    J c = conversation(branched);
    c.erase("updated_at");
    EXPECT_DOUBLE_EQ(*summarize_claude_conversation(c)->update_time, 1735725600.0) << "falls back to created_at";
    // With updated_at already gone, a created_at that cannot be parsed leaves both times empty.
    // The conversation itself still gets a summary.
    c["created_at"] = "not a time";
    EXPECT_FALSE(summarize_claude_conversation(c)->create_time);
    EXPECT_FALSE(summarize_claude_conversation(c)->update_time);

    // From here on no summary may come back at all: a conversation with no messages, a blank id, a
    // message list of the wrong type and a top level that is not an object.
    J empty = conversation(J::array());
    EXPECT_FALSE(summarize_claude_conversation(empty));
    J no_id = conversation(branched);
    no_id["uuid"] = "  ";
    EXPECT_FALSE(summarize_claude_conversation(no_id));
    J not_list = conversation(branched);
    not_list["chat_messages"] = J::object();
    EXPECT_FALSE(summarize_claude_conversation(not_list));
    EXPECT_FALSE(summarize_claude_conversation(J::array()));
}

// No message has a parent key, so walking up from the leaf o5 would find that message alone. The
// count of 6 shows that the whole list is used.
TEST(ClaudeSummary, OlderExportCountsEveryMessage) {
    J older = J::array();
    for (int i = 0; i < 6; ++i)
        older.push_back(J{{"uuid", "o" + std::to_string(i)},
                          {"text", "message " + std::to_string(i)},
                          {"sender", i % 2 ? "assistant" : "human"},
                          {"created_at", test::iso_utc(1700000000 + i * 60)}});
    auto s = summarize_claude_conversation(conversation(older));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message_count, 6) << "not just the newest message";
}

TEST(ClaudeReader, PageFormAndAddresses) {
    J messages = J::array({msg("h1", kRoot, "2025-01-01T10:00:00Z"),
                           msg("a1", "h1", "2025-01-01T10:01:00Z", "assistant"),
                           msg("a2", "h1", "2025-01-01T10:02:00Z", "assistant")});
    auto page = claude_conversation_for_page(conversation(messages));
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["uuid"], "conv-1");
    EXPECT_EQ((*page)["name"], " Title ");
    // The replaced reply a1 must still be in the list; the branch to show is told only by the
    // added leaf id.
    EXPECT_EQ((*page)["chat_messages"], messages) << "messages untouched";
    EXPECT_EQ((*page)["current_leaf_message_uuid"], "a2");
    J bad = conversation(messages);
    bad["chat_messages"] = "x";
    EXPECT_FALSE(claude_conversation_for_page(bad));

    auto reader = reader_for(ExportKind::claude);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->parser_global, "LUDRA_CLAUDE_PARSE");
    EXPECT_EQ(reader->parser_entry, "parseClaudeConversationApiResponse");
    EXPECT_EQ(reader->conversation_url("abc"), "https://claude.ai/chat/abc");
    EXPECT_EQ(reader->conversation_url(""), "https://claude.ai/chat/");
    // Only the Claude kind has a reader; for the other kinds nothing comes back, so callers must
    // test the result before using it.
    for (auto k : {ExportKind::chatgpt, ExportKind::gemini, ExportKind::unknown}) EXPECT_FALSE(reader_for(k));
}

TEST(ClaudeTimes, IsoTextToEpochSeconds) {
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, just under a microsecond for a number of
    // this size, so the fraction has to survive parsing.
    EXPECT_DOUBLE_EQ(*parse_export_time("2026-04-19T12:22:10.417314Z"), 1776601330.417314);
    // 21:22:10 at +09:00 is 12:22:10 UTC. The next line gives no zone and must be read as UTC,
    // which leads to the same second.
    EXPECT_DOUBLE_EQ(*parse_export_time("2026-04-19T21:22:10+09:00"), 1776601330.0);
    EXPECT_DOUBLE_EQ(*parse_export_time("2026-04-19T12:22:10"), 1776601330.0);
    EXPECT_FALSE(parse_export_time(""));
    EXPECT_FALSE(parse_export_time("yesterday"));
}

}  // namespace
}  // namespace ludra
