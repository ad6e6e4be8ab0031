// SPDX-License-Identifier: MIT
// The reference conversation of the benchmarks, as records JSON: the first
// argument, else LUDRA_BENCH_CONV_RECORDS, else what gen_conv.py writes
// (LUDRA_GEN_CONV, or beside the source tree), else the test fixture's
// 1,000 messages. `source` says which one it was.
#pragma once

#include "core/base/text_util.hpp"
#include "core/model/message_model.hpp"
#include "tests/support/conversation_fixture.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ludra::bench {

inline std::string shell_quote(const std::string& s) { return "'" + replace_all(s, "'", "'\\''") + "'"; }

inline nlohmann::json reference_records(int argc, char** argv, const std::filesystem::path& tmp, std::string& source,
                                        const std::filesystem::path& source_dir) {
    namespace fs = std::filesystem;
    fs::path records;
    if (argc >= 2) records = argv[1];
    else if (auto r = get_env("LUDRA_BENCH_CONV_RECORDS")) records = *r;
    else {
        std::optional<fs::path> gen;
        if (auto env = get_env("LUDRA_GEN_CONV")) gen = fs::path(*env);
        const fs::path src = get_env("LUDRA_SOURCE_DIR").value_or(source_dir.string());
        for (const fs::path& p : {src / "../shared/bench/gen_conv.py", fs::path("/work/shared/bench/gen_conv.py")})
            if (!gen && fs::exists(p)) gen = p;
        if (gen) {
            records = tmp / "records.json";
            std::string cmd = "python3 " + shell_quote(gen->string()) + " " + shell_quote((tmp / "conv.md").string()) +
                              " --records " + shell_quote(records.string()) + " > /dev/null";
            if (std::system(cmd.c_str()) != 0) records.clear();
        }
    }
    if (!records.empty() && fs::exists(records)) {
        source = records.string();
        return nlohmann::json::parse(test::read_text(records));
    }
    source = "fixture conversation (1,000 messages)";
    return messages_to_json(test::make_conversation({.messages = 1000}));
}

}  // namespace ludra::bench
