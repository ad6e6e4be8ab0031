// SPDX-License-Identifier: MIT
// The message record shared by the bridge, the save pipeline, the renderers,
// the crash buffer, recovery and the import.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ludra {

struct CodeBlock {
    std::string body;  // kept exactly
    std::string lang;  // trimmed; empty when unknown
    // Set for artifacts: their title, "document" or "code", and the media type
    // the site gave ("text/markdown", "application/vnd.ant.code", ...).
    std::string title;
    std::string artifact_kind;
    std::string media_type;
};

struct ImageBlock {
    std::string alt;
    std::string src;       // web address, or empty
    std::string data_uri;  // "data:<mime>;base64,...", or empty
    std::string title;
    std::string img_ref;   // key of separately sent bytes
    bool inline_ = false;  // JSON key "inline"
    bool gen = false;
    std::string render_as;  // "chart" or empty
};

struct MessageRecord {
    std::string role;  // lower-case: user, assistant, system, tool, participant
    std::string text;  // Markdown-like text with markers
    std::optional<std::string> msg_id;
    std::vector<CodeBlock> code_blocks;
    std::vector<ImageBlock> image_blocks;
    std::string display_role;      // non-blank replaces the role label
    bool attachment_only = false;
    std::string created_at;  // the site's time text, or empty
};

using MessageList = std::vector<MessageRecord>;

// JSON conversion. Unknown keys are ignored, missing keys are empty, values of
// the wrong type count as missing. to_json writes the keys in record order and
// leaves out empty optional keys (image_blocks, display_role, attachment_only,
// created_at, and a code block's title, artifact_kind and media_type).
MessageRecord message_from_json(const nlohmann::json& j);
MessageRecord message_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json message_to_json(const MessageRecord& m);
ImageBlock image_block_from_json(const nlohmann::json& j);
nlohmann::ordered_json image_block_to_json(const ImageBlock& b);
MessageList messages_from_json(const nlohmann::json& list);  // non-objects skipped
nlohmann::ordered_json messages_to_json(const MessageList& list);

// Marker texts.
std::string code_block_marker(std::size_t index);  // "[[LUDRA_CODE_BLOCK_n]]"
std::string image_marker(std::size_t index);       // "[[LUDRA_IMAGE_n]]"

}  // namespace ludra
