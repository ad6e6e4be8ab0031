// SPDX-License-Identifier: MIT
// Generated conversations for the tests and benchmarks of every renderer:
// prose in English and Japanese with emoji, code blocks in many languages,
// pipe tables, images as data URIs with captions, product and chart markers,
// and group-chat participants. Deterministic for a given seed.
#pragma once

#include "core/model/message_model.hpp"

#include <cstdint>
#include <string>

namespace ludra::test {

struct ConversationOptions {
    std::size_t messages = 20;
    std::uint32_t seed = 1;
    bool code = true;          // fenced code as code blocks and markers
    bool tables = true;        // pipe tables (with Japanese cells)
    bool japanese = true;      // Japanese sentences
    bool emoji = true;         // emoji in prose and table cells
    bool images = true;        // image blocks as data URIs, with captions
    bool web_images = false;   // image blocks that point at http(s) addresses instead
    bool products = true;      // product markers (carousel and hero)
    bool charts = true;        // chart markers
    bool participants = true;  // participant messages with a display name
};

MessageList make_conversation(const ConversationOptions& options = {});

// Small images as "data:" URIs (2x2 PNG, 1x1 GIF).
std::string tiny_png_data_uri();
std::string tiny_gif_data_uri();

// Markers with a base64 payload of the given JSON text.
std::string products_marker(const std::string& json_text);
std::string chart_marker(const std::string& json_text);

// The conversation as a JSON list of message records (two-space indent).
std::string conversation_json(const MessageList& messages);

}  // namespace ludra::test
