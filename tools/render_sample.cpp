// SPDX-License-Identifier: MIT
// render_sample: renders a conversation (a JSON list of message records, or
// an object with "title" and "messages") into every output format, to look
// at what the renderers make.
// Usage: render_sample <conversation.json> <out-dir> [base-name]
#include "core/i18n/i18n.hpp"
#include "core/model/message_model.hpp"
#include "core/render/html/html_render.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/renderers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: render_sample <conversation.json> <out-dir> [base-name]\n";
        return 2;
    }
    namespace fs = std::filesystem;
    std::ifstream in(argv[1]);
    std::stringstream buf;
    buf << in.rdbuf();
    const nlohmann::json j = nlohmann::json::parse(buf.str());
    const nlohmann::json& list = j.is_object() ? j.at("messages") : j;
    ludra::register_shared_translations();
    const ludra::MessageList messages = ludra::messages_from_json(list);
    ludra::RenderArgs args;
    args.title = j.is_object() ? j.value("title", "Sample") : "Sample";
    args.url = "https://claude.ai/chat/00000000-0000-4000-8000-000000000000";
    args.ts = "2025-03-01 18:15:00";
    args.messages = &messages;
    const fs::path dir = argv[2];
    const std::string base = argc > 3 ? argv[3] : "sample";
    fs::create_directories(dir);
    auto write = [&](const std::string& ext, const std::string& text) {
        std::ofstream(dir / (base + ext), std::ios::binary) << text;
    };
    write(".txt", ludra::render_text(args));
    write(".md", ludra::render_markdown(args));
    write(".html", ludra::render_html(args));
    ludra::render_pdf(args, dir / (base + ".pdf"));
    std::cout << "wrote " << (dir / base).string() << ".{txt,md,html,pdf}\n";
    return 0;
}
