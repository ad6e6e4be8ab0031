// SPDX-License-Identifier: MIT
// Conversations for the PDF tests and the quick-look tool: long chats,
// Japanese, wide tables, huge code, many images, products, charts.
#pragma once

#include "core/model/markers.hpp"
#include "core/model/message_model.hpp"
#include "tests/support/conversation_fixture.hpp"  // products_marker, chart_marker

#include <functional>
#include <string>
#include <vector>

namespace ludra::test {

MessageRecord msg(std::string role, std::string text);
// A PNG data URI of a w x h picture (a gradient with a frame), or a JPEG one.
std::string image_data_uri(int w, int h, bool jpeg = false);
// "[[LUDRA_PRODUCTS:...]]" / "[[LUDRA_CHART:...]]" for JSON text.

struct PdfFixture {
    std::string name;
    std::string title;
    std::function<MessageList()> messages;
};
const std::vector<PdfFixture>& pdf_fixtures();
// A 5 MB assistant message and a 200 KB user message.
MessageList huge_message_fixture();

}  // namespace ludra::test
