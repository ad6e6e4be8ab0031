// SPDX-License-Identifier: MIT
// Small readers of posted JSON shared by the bridge state: texts of members,
// truth values and white space as the extension's data needs them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace ludra::bridge_json {

// A JSON value as text: strings as they are, null as "", true/false as
// "true"/"false", numbers in their JSON form, lists and maps as JSON.
std::string text_of(const nlohmann::json& value);
// text_of of a member; "" when `obj` is not an object or lacks the member.
std::string member_text(const nlohmann::json& obj, std::string_view key);
// Truth of a value: false for null, false, 0, "" and empty lists and maps.
bool truthy(const nlohmann::json& value);
// The member when `obj` is an object holding it; null otherwise.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);
// The member when it is an object; null otherwise.
const nlohmann::json* object_member(const nlohmann::json& obj, std::string_view key);

// Strings of several MiB (images as data URIs, whole bodies): reserving and
// copying them asks the system for huge pages, because touching fresh memory
// page by page costs far more than the copy itself on some machines.
void reserve_text(std::string& s, std::size_t n);
std::string copy_text(std::string_view text);
// `s` without leading and trailing Unicode white space, as a view into `s`.
std::string_view strip_view(std::string_view s);

// Unicode white space (the set a blank check needs: ASCII spaces and control
// separators, NBSP, the U+2000 block, ideographic space, ...).
bool is_space_code_point(char32_t cp);
// Length in bytes of the white-space character at `pos`, 0 when there is none.
std::size_t space_length_at(std::string_view s, std::size_t pos);
// Strips Unicode white space from both ends.
std::string strip(std::string_view s);
bool is_blank(std::string_view s);

}  // namespace ludra::bridge_json
