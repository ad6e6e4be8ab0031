// SPDX-License-Identifier: MIT
#include "core/model/message_model.hpp"

#include "core/base/text_util.hpp"

#include <nlohmann/json.hpp>

namespace ludra {
namespace {

// Converts message records between JSON and the structs. Reading goes through templates, so
// nlohmann::json and ordered_json input share one path: message_from builds a record and calls
// image_from for its images, and both take fields through str_of and bool_of, which turn an absent
// or wrongly typed value into an empty string or false instead of throwing. Writing uses
// ordered_json, which keeps keys in the order they are assigned.
template <class J>
std::string str_of(const J& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->template get<std::string>();
}

// Only a JSON boolean true counts; 1 or "true" gives false.
template <class J>
bool bool_of(const J& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->template get<bool>();
}

template <class J>
ImageBlock image_from(const J& j) {
    ImageBlock b;
    if (!j.is_object()) return b;
    b.alt = str_of(j, "alt");
    b.src = str_of(j, "src");
    b.data_uri = str_of(j, "data_uri");
    b.title = str_of(j, "title");
    b.img_ref = str_of(j, "img_ref");
    b.inline_ = bool_of(j, "inline");
    b.gen = bool_of(j, "gen");
    b.render_as = str_of(j, "render_as");
    return b;
}

// A value that is not an object gives a default record, so a caller that must tell the two apart
// checks first, as messages_from_json does.
template <class J>
MessageRecord message_from(const J& j) {
    MessageRecord m;
    if (!j.is_object()) return m;
    m.role = to_lower_ascii(str_of(j, "role"));
    m.text = str_of(j, "text");
    // An integer id becomes its decimal text, 42 giving "42"; null, fractions and other types
    // leave msg_id unset.
    if (auto it = j.find("msg_id"); it != j.end()) {
        if (it->is_string()) m.msg_id = it->template get<std::string>();
        else if (it->is_number_integer()) m.msg_id = std::to_string(it->template get<long long>());
    }
    if (auto it = j.find("code_blocks"); it != j.end() && it->is_array()) {
        for (const auto& cb : *it) {
            if (!cb.is_object()) continue;
            // Positional initialisation: the values must follow the member order of CodeBlock. All
            // are strings, so a swap would still compile.
            m.code_blocks.push_back(CodeBlock{str_of(cb, "body"), trim(str_of(cb, "lang")), str_of(cb, "title"),
                                              str_of(cb, "artifact_kind"), str_of(cb, "media_type")});
        }
    }
    if (auto it = j.find("image_blocks"); it != j.end() && it->is_array()) {
        for (const auto& ib : *it) {
            if (ib.is_object()) m.image_blocks.push_back(image_from(ib));
        }
    }
    m.display_role = str_of(j, "display_role");
    m.attachment_only = bool_of(j, "attachment_only");
    m.created_at = str_of(j, "created_at");
    return m;
}

}  // namespace

MessageRecord message_from_json(const nlohmann::json& j) { return message_from(j); }
MessageRecord message_from_json(const nlohmann::ordered_json& j) { return message_from(j); }
ImageBlock image_block_from_json(const nlohmann::json& j) { return image_from(j); }

// Writes all keys, even empty ones, unlike the optional keys of a message.
nlohmann::ordered_json image_block_to_json(const ImageBlock& b) {
    nlohmann::ordered_json j;
    j["alt"] = b.alt;
    j["src"] = b.src;
    j["data_uri"] = b.data_uri;
    j["title"] = b.title;
    j["img_ref"] = b.img_ref;
    j["inline"] = b.inline_;
    j["gen"] = b.gen;
    j["render_as"] = b.render_as;
    return j;
}

nlohmann::ordered_json message_to_json(const MessageRecord& m) {
    nlohmann::ordered_json j;
    j["role"] = m.role;
    j["text"] = m.text;
    // An absent id is written as null, which message_from reads back as unset.
    j["msg_id"] = m.msg_id ? nlohmann::ordered_json(*m.msg_id) : nlohmann::ordered_json(nullptr);
    // ordered_json stores its members in a vector, so adding another key to j can invalidate this
    // reference. The array is filled before the next key is added; the same holds for ibs below.
    auto& cbs = j["code_blocks"] = nlohmann::ordered_json::array();
    for (const auto& cb : m.code_blocks) {
        nlohmann::ordered_json c;
        c["body"] = cb.body;
        c["lang"] = cb.lang;
        if (!cb.title.empty()) c["title"] = cb.title;
        if (!cb.artifact_kind.empty()) c["artifact_kind"] = cb.artifact_kind;
        if (!cb.media_type.empty()) c["media_type"] = cb.media_type;
        cbs.push_back(std::move(c));
    }
    if (!m.image_blocks.empty()) {
        auto& ibs = j["image_blocks"] = nlohmann::ordered_json::array();
        for (const auto& ib : m.image_blocks) ibs.push_back(image_block_to_json(ib));
    }
    // Trimming only decides whether the key is written; the value keeps its surrounding spaces.
    if (!trim(m.display_role).empty()) j["display_role"] = m.display_role;
    if (m.attachment_only) j["attachment_only"] = true;
    if (!m.created_at.empty()) j["created_at"] = m.created_at;
    return j;
}

// Skipped items leave no gap, so positions in the result can differ from those in the input.
MessageList messages_from_json(const nlohmann::json& list) {
    MessageList out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (item.is_object()) out.push_back(message_from(item));
    }
    return out;
}

nlohmann::ordered_json messages_to_json(const MessageList& list) {
    // Starts as an array, so an empty list gives [] and not null.
    auto arr = nlohmann::ordered_json::array();
    for (const auto& m : list) arr.push_back(message_to_json(m));
    return arr;
}

std::string code_block_marker(std::size_t index) { return "[[LUDRA_CODE_BLOCK_" + std::to_string(index) + "]]"; }
std::string image_marker(std::size_t index) { return "[[LUDRA_IMAGE_" + std::to_string(index) + "]]"; }

}  // namespace ludra
