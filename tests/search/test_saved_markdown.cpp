// SPDX-License-Identifier: MIT
// Saved Markdown read back into messages: the files come from the real
// Markdown renderer, in both interface languages, with the things that look
// like message heads inside messages.
#include "core/search/saved_markdown.hpp"

#include "core/i18n/i18n.hpp"
#include "core/render/renderers.hpp"
#include "core/search/search_record.hpp"
#include "tests/support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra::search {
namespace {

// Leaving out created_at gives an untimed message, as with the system and participant entries
// below, so the runs with times also render messages that have none.
MessageRecord record(std::string role, std::string text, std::string created_at = {}) {
    MessageRecord m;
    m.role = std::move(role);
    m.text = std::move(text);
    m.created_at = std::move(created_at);
    return m;
}

// The first message holds a rule followed by "### 2. Claude", and 2 is the very number due next,
// so counting heads alone cannot tell it from the real second one.
MessageList tricky_messages() {
    MessageList list;
    list.push_back(record("user", "How do I write a heading?\n\n# Big heading\n\n---\n\n### 2. Claude", "2025-03-01T09:15:00Z"));
    // The placeholder's 0 is the index into code_blocks, so the block pushed below must stay
    // first. Its body carries "### 3. User", again the number due next.
    MessageRecord a = record("assistant", "Like this:\n\n[[LUDRA_CODE_BLOCK_0]]\n\nDone. 日本語も大丈夫です。", "2025-03-01T09:16:00Z");
    CodeBlock code;
    code.body = "---\n\n### 3. User\nprint('not a head')";
    code.lang = "markdown";
    a.code_blocks.push_back(code);
    list.push_back(a);
    list.push_back(record("system", "A system note."));
    MessageRecord p = record("participant", "Hello from Aiko.");
    p.display_role = "Aiko";
    list.push_back(p);
    return list;
}

// Expects text with bare LF: "a\nb" becomes "a\r\nb", but a line already ending in CR LF would get
// a second CR.
std::string to_crlf_for_test(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The language override outlives the call unless it is cleared, so it is reset before returning.
// The caller therefore parses the file with no override set, and Japanese labels must be
// recognised from the file alone.
std::string render(const MessageList& messages, const char* lang, bool with_times) {
    set_lang_override(std::string_view(lang));
    nlohmann::json settings = nlohmann::json::object();
    settings["BODY_INCLUDE_TAGS"] = true;
    settings["BODY_INCLUDE_MESSAGE_TIME"] = with_times;
    RenderArgs args;
    args.title = "Headings ＆ 見出し";
    args.url = "https://claude.ai/chat/abc";
    args.ts = "2025-03-02 10:00:00";
    args.messages = &messages;
    // One bracket pair per tag: the reader is expected to split this into "work" and "日本".
    args.tags = "[work][日本]";
    args.settings = std::make_shared<SettingsSnapshot>(settings);
    std::string out = render_markdown(args);
    set_lang_override(std::nullopt);
    return out;
}

class SavedMarkdownRoundTrip : public testing::TestWithParam<std::tuple<const char*, bool>> {
protected:
    test::TempAppEnv env_;
};

TEST_P(SavedMarkdownRoundTrip, MessagesComeBackWithTheirRoles) {
    const auto [lang, with_times] = GetParam();
    const MessageList messages = tricky_messages();
    std::string file = render(messages, lang, with_times);
    // Saved files on Windows end their lines with CR LF.
    SavedMarkdown md = read_saved_markdown(std::string(lang) == std::string("ja") ? to_crlf_for_test(file) : file);
    EXPECT_EQ(md.title, "Headings ＆ 見出し");
    EXPECT_EQ(md.saved_at, "2025-03-02 10:00:00");
    EXPECT_EQ(md.url, "https://claude.ai/chat/abc");
    EXPECT_EQ(md.tags, (std::vector<std::string>{"work", "日本"}));
    // Stops the test here on a wrong count, because the checks below index four messages; the
    // rendered file is printed to show where the split went wrong.
    ASSERT_EQ(md.messages.size(), 4u) << file;
    const char* roles[] = {"user", "assistant", "system", "participant"};
    for (int i = 0; i < 4; ++i) {
        // Places count from 1, while the vector index counts from 0.
        EXPECT_EQ(md.messages[i].place, i + 1);
        EXPECT_EQ(md.messages[i].role, roles[i]);
    }
    // The message's own heading and rule stay in its text; the fenced code
    // (with its look-alike head) is code.
    EXPECT_NE(md.messages[0].text.find("Big heading"), std::string::npos);
    EXPECT_NE(md.messages[0].text.find("2. Claude"), std::string::npos);
    // The same LF-only text is expected from the CR LF file, so the reader has to drop each CR.
    // The body was given without a final newline; one is added on the way back.
    EXPECT_EQ(md.messages[1].code, "---\n\n### 3. User\nprint('not a head')\n");
    EXPECT_EQ(md.messages[1].text.find("not a head"), std::string::npos);
    EXPECT_NE(md.messages[1].text.find("日本語も大丈夫です。"), std::string::npos);
    EXPECT_EQ(md.messages[2].text, "A system note.");
    EXPECT_EQ(md.messages[3].text, "Hello from Aiko.");
    if (with_times) {
        // 09:15:00Z on 2025-03-01 is 1740820500, and the second message, a minute later, is 60
        // more.
        EXPECT_EQ(md.messages[0].time, 1740820500);  // 09:15 UTC, read back from local time
        EXPECT_EQ(md.messages[1].time, 1740820560);
    } else {
        // Zero stands for a message whose time is not in the file.
        EXPECT_EQ(md.messages[0].time, 0);
    }
}

// Two languages times two time settings give four runs, each with its own fixture and temporary
// environment.
INSTANTIATE_TEST_SUITE_P(Languages, SavedMarkdownRoundTrip,
                         testing::Combine(testing::Values("en", "ja"), testing::Bool()));

TEST(SavedMarkdownOther, NoMessagesAndUnknownLabels) {
    EXPECT_TRUE(read_saved_markdown("").messages.empty());
    auto md = read_saved_markdown("# Only a title\n\nSome text without heads.\n");
    EXPECT_EQ(md.title, "Only a title");
    EXPECT_TRUE(md.messages.empty());
    // Numbers must follow on: a "### 5." where 2 is due is text.
    md = read_saved_markdown("# T\n\n---\n\n### 1. Claude\n\nhi\n\n### 5. User\n\nstill one\n");
    ASSERT_EQ(md.messages.size(), 1u);
    EXPECT_NE(md.messages[0].text.find("still one"), std::string::npos);
    EXPECT_EQ(role_from_label("ユーザー"), "user");
    EXPECT_EQ(role_from_label("アシスタント"), "assistant");
    EXPECT_EQ(role_from_label("メッセージ"), "other");
    // A label that matches no known role is taken as a participant's name, which is how "Aiko"
    // comes back as "participant" in the round trip.
    EXPECT_EQ(role_from_label("Someone"), "participant");
}

// Covers messages indexed directly, without a Markdown file in between: code from blocks and from
// inline fences is gathered in one field, and the prose keeps neither.
TEST(SearchRecordFromMessages, CodeArtifactsAndImagesGoWhereTheyBelong) {
    MessageRecord m = record("assistant", "Here:\n[[LUDRA_CODE_BLOCK_0]]\nand\n```\ninline fence\n```\n[[LUDRA_IMAGE_0]] end",
                             "2025-03-01T18:15:00+09:00");
    m.code_blocks.push_back(CodeBlock{"int main() {}", "cpp", "Main program", "code", "application/vnd.ant.code"});
    ImageBlock img;
    img.alt = "a red fox";
    m.image_blocks.push_back(img);
    IndexedMessage im = indexed_message(m, 7);
    EXPECT_EQ(im.place, 7);
    // 18:15 at +09:00 is 09:15 UTC, so the offset must be applied to reach the same value as in
    // the round trip.
    EXPECT_EQ(im.time, 1740820500);
    // The block's title comes before its body, then the inline fence's content without its
    // backticks, each part ending in a newline.
    EXPECT_EQ(im.code, "Main program\nint main() {}\ninline fence\n");
    // The image is searchable through its alt text, which ends up in the message text.
    EXPECT_NE(im.text.find("a red fox"), std::string::npos);
    EXPECT_EQ(im.text.find("inline fence"), std::string::npos);
    // No placeholder token may remain, or a search for its letters would match messages that never
    // contained them.
    EXPECT_EQ(im.text.find("LUDRA"), std::string::npos);
}

}  // namespace
}  // namespace ludra::search
