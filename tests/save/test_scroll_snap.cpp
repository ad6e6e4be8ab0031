// SPDX-License-Identifier: MIT
// Merging the screens of a scroll capture into the conversation, whichever
// way the user scrolled, and counting the distinct messages seen.
#include "core/save/scroll_snap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ludra {
namespace {

MessageRecord msg(const std::string& role, const std::string& text) {
    MessageRecord m;
    m.role = role;
    m.text = text;
    return m;
}

// A conversation of single letters: user on even positions, assistant on odd.
MessageRecord letter(char c) { return msg((c - 'A') % 2 ? "assistant" : "user", std::string(1, c)); }

MessageList screen(const std::string& letters) {
    MessageList out;
    for (char c : letters) out.push_back(letter(c));
    return out;
}

std::string letters_of(const MessageList& list) {
    std::string out;
    for (const auto& m : list) out += m.text.size() == 1 ? m.text : "(" + m.text + ")";
    return out;
}

struct MergeCase {
    const char* name;
    std::vector<std::string> screens;  // in the order collected
    const char* expected;
};

TEST(MergeScrollSnapBatches, OverlapsGiveTheConversationsOrderInEitherDirection) {
    const MergeCase cases[] = {
        {"downward", {"AB", "BC"}, "ABC"},
        {"upward", {"BC", "AB"}, "ABC"},
        {"downward, three screens", {"ABCD", "CDEF", "EFGH"}, "ABCDEFGH"},
        {"upward, three screens", {"EFGH", "CDEF", "ABCD"}, "ABCDEFGH"},
        {"up then down again", {"DEF", "BCD", "ABC", "CDE", "FGH"}, "ABCDEFGH"},
        {"a screen seen twice", {"ABC", "ABC"}, "ABC"},
        {"one screen inside another", {"ABCDE", "BCD"}, "ABCDE"},
        // Screens that share nothing: the last collected comes first (the
        // usual upward scroll), each in its own order.
        {"upward without overlap", {"CD", "AB"}, "ABCD"},
        {"groups without overlap", {"EF", "DE", "AB", "BC"}, "ABCDEF"},
        {"single screen", {"ABC"}, "ABC"},
        {"nothing", {}, ""},
        {"empty screens", {"", ""}, ""},
    };
    for (const auto& c : cases) {
        std::vector<MessageList> batches;
        for (const auto& s : c.screens) batches.push_back(screen(s));
        EXPECT_EQ(letters_of(merge_scroll_snap_batches(batches)), c.expected) << c.name;
    }
}

TEST(MergeScrollSnapBatches, EqualMessagesOnOneScreenAreAllKept) {
    // Two identical messages on one screen are two messages; the n-th on one
    // screen is the n-th on another.
    std::vector<MessageList> batches = {
        {msg("user", "ok"), msg("user", "ok")},
        {msg("user", "ok"), msg("user", "ok"), msg("assistant", "done")},
    };
    auto merged = merge_scroll_snap_batches(batches);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].text, "ok");
    EXPECT_EQ(merged[1].text, "ok");
    EXPECT_EQ(merged[2].text, "done");
    // The same text under another role is another message.
    EXPECT_EQ(merge_scroll_snap_batches({{msg("user", "hi"), msg("assistant", "hi")}}).size(), 2u);
}

TEST(MergeScrollSnapBatches, KeepsTheLatestCopyOfAMessage) {
    MessageRecord early = msg("assistant", "answer");
    MessageRecord late = early;
    late.msg_id = "m-2";
    late.code_blocks.push_back(CodeBlock{"print(1)\n", "python"});
    auto merged = merge_scroll_snap_batches({{msg("user", "q"), early}, {late, msg("user", "next")}});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[1].msg_id, std::optional<std::string>("m-2"));
    ASSERT_EQ(merged[1].code_blocks.size(), 1u);
}

TEST(MergeScrollSnapBatches, ContradictingScreensStillGiveEveryMessageOnce) {
    // A page that re-rendered in another order: no order fits both; every
    // message is kept once and the merge ends.
    auto merged = merge_scroll_snap_batches({screen("ABC"), screen("CBA"), screen("CD")});
    EXPECT_EQ(merged.size(), 4u);
    std::string got = letters_of(merged);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "ABCD");
}

TEST(MergeScrollSnapBatches, ALongConversationScrolledUpwardInScreensOfTen) {
    // 400 messages, screens of 10 overlapping by 3, collected bottom to top.
    MessageList conversation;
    for (int i = 0; i < 400; ++i) conversation.push_back(msg(i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
    std::vector<MessageList> batches;
    for (int end = 400; end > 0; end -= 7) {
        int begin = std::max(0, end - 10);
        batches.emplace_back(conversation.begin() + begin, conversation.begin() + end);
    }
    auto merged = merge_scroll_snap_batches(batches);
    ASSERT_EQ(merged.size(), conversation.size());
    for (std::size_t i = 0; i < merged.size(); ++i) ASSERT_EQ(merged[i].text, conversation[i].text) << i;
}

TEST(CountDistinctBatchMessages, CountsEachMessageOnceAndRepeatsOnAScreenTwice) {
    EXPECT_EQ(count_distinct_batch_messages({{msg("user", "A"), msg("assistant", "B")},
                                             {msg("assistant", "B"), msg("user", "C")}}),
              3u);
    EXPECT_EQ(count_distinct_batch_messages({{msg("user", "A"), msg("user", "A")}}), 2u);
    EXPECT_EQ(count_distinct_batch_messages({}), 0u);
}

}  // namespace
}  // namespace ludra
