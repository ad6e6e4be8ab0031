// SPDX-License-Identifier: MIT
// Formulas in the saved files: the reference 1,000-message conversation
// (gen_conv.py) with 200 distinct formulas added to its answers (inline and
// display: fractions, sums, integrals, matrices, cases), rendered as HTML and
// as PDF after the warm-up, side by side in one run with the same
// conversation without formulas. Each round is a save: a fresh per-save
// formula cache, every formula queued at the start and typeset once.
// Goals: HTML < 1.2 s and PDF < 4 s with the formulas.
//
// Input: a records file (gen_conv.py --records) as the first argument or in
// LUDRA_BENCH_CONV_RECORDS; otherwise gen_conv.py is run (LUDRA_GEN_CONV, by
// default /work/shared/bench/gen_conv.py).
#include "core/render/html/html_render.hpp"
#include "core/render/math/math_cache.hpp"
#include "core/render/math/math_typesetter.hpp"
#include "core/render/pdf/pdf_render.hpp"
#include "core/render/code_highlight.hpp"
#include "core/i18n/i18n.hpp"
#include "core/base/text_util.hpp"
#include "tests/support/temp_env.hpp"

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The n-th of 200 distinct formulas, in the shapes answers use.
std::string formula(int n) {
    const std::string k = std::to_string(n);
    switch (n % 8) {
    case 0: return "$\\frac{a_{" + k + "} + b}{c - " + k + "}$";
    case 1: return "$$\\sum_{i=1}^{" + k + "} i^2 = \\frac{n(n+1)(2n+1)}{6}$$";
    case 2: return "\\(x_{" + k + "} = \\sqrt{y^2 + " + k + "}\\)";
    case 3: return "\\[\\int_0^{" + k + "} e^{-x^2}\\,dx \\approx \\frac{\\sqrt{\\pi}}{2}\\]";
    case 4: return "$$\\begin{pmatrix} " + k + " & 0 \\\\ 0 & 1 \\end{pmatrix} \\begin{pmatrix} x \\\\ y \\end{pmatrix}$$";
    case 5: return "$f(x) = \\begin{cases} " + k + " & x > 0 \\\\ 0 & \\text{otherwise} \\end{cases}$";
    case 6: return "$\\lim_{n \\to \\infty} \\left(1 + \\frac{" + k + "}{n}\\right)^n$";
    default: return "$\\alpha_{" + k + "} \\le \\beta^{2} \\cdot \\gamma$";
    }
}

// The conversation with formulas in 200 of its answers, each in a sentence
// of its own after the answer's first paragraph.
ludra::MessageList with_formulas(ludra::MessageList messages, int count) {
    int n = 0;
    for (auto& m : messages) {
        if (n >= count) break;
        if (m.role != "assistant") continue;
        const std::string sentence = "\n\nThe relation " + formula(n) + " holds for this case.\n\n";
        const auto para = m.text.find("\n\n");
        if (para == std::string::npos) {
            m.text += sentence;
        } else {
            m.text.insert(para, sentence);
        }
        ++n;
    }
    return messages;
}

ludra::RenderArgs bench_args(const ludra::MessageList& messages) {
    ludra::RenderArgs args;
    args.title = "Benchmark conversation";
    args.url = "https://claude.ai/chat/bench";
    args.ts = "2025-01-02 03:04:05";
    args.messages = &messages;
    return args;
}

// One save of one format: a fresh formula cache queued at the start.
double save_ms(const ludra::MessageList& messages, bool pdf, const fs::path& out, std::size_t* typeset = nullptr) {
    const auto t0 = Clock::now();
    auto args = bench_args(messages);
    args.math = std::make_shared<ludra::math::MathCache>(&ludra::math::shared_math_typesetter());
    args.math->prefetch(messages);
    if (pdf) {
        ludra::render_pdf(args, out);
    } else {
        std::ofstream(out, std::ios::binary) << ludra::render_html(args);
    }
    const double ms = ms_since(t0);
    if (typeset) *typeset = args.math->submitted();
    return ms;
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the typesetting engine needs one, as in the program
    ludra::test::TempAppEnv env;
    ludra::register_shared_translations();
    ludra::set_lang_override("en");
    const fs::path dir = env.root() / "bench";
    fs::create_directories(dir);
    if (!ludra::get_env("LUDRA_MATH_SCRIPT")) {
        const fs::path script = fs::path(LUDRA_BUILD_DIR_DEFAULT) / "bin" / "assets" / "tex2svg.js";
        setenv("LUDRA_MATH_SCRIPT", script.c_str(), 1);
    }

    fs::path records;
    if (argc > 1) records = argv[1];
    else if (auto p = ludra::get_env("LUDRA_BENCH_CONV_RECORDS")) records = *p;
    if (records.empty()) {
        const std::string gen = ludra::get_env("LUDRA_GEN_CONV").value_or("/work/shared/bench/gen_conv.py");
        records = dir / "records.json";
        const std::string cmd = "python3 '" + gen + "' '" + (dir / "conv.md").string() + "' --records '" +
                                records.string() + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(records)) {
            std::fprintf(stderr, "gen_conv.py failed: %s\n", gen.c_str());
            return 1;
        }
    }
    const auto plain = ludra::messages_from_json(nlohmann::json::parse(read_all(records)));
    const auto math = with_formulas(plain, 200);
    std::printf("conversation: %zu messages, 200 distinct formulas added\n", plain.size());

    // Warm-up as at start-up: the engine, the highlighters, fonts.
    auto t0 = Clock::now();
    ludra::math::warm_up_math();
    const bool engine = ludra::math::shared_math_typesetter().load();
    std::printf("math engine: %s, loaded in %.0f ms\n", engine ? "ready" : "UNAVAILABLE", ms_since(t0));
    ludra::warm_up_code_highlighting();
    save_ms(plain, false, dir / "warm.html");
    save_ms(plain, true, dir / "warm.pdf");

    std::vector<double> html_plain, html_math, pdf_plain, pdf_math;
    std::size_t typeset = 0;
    const int rounds = 3;
    for (int r = 0; r < rounds; ++r) {
        html_plain.push_back(save_ms(plain, false, dir / "plain.html"));
        html_math.push_back(save_ms(math, false, dir / "math.html", &typeset));
        pdf_plain.push_back(save_ms(plain, true, dir / "plain.pdf"));
        pdf_math.push_back(save_ms(math, true, dir / "math.pdf"));
    }
    const std::string page = read_all(dir / "math.html");
    std::size_t svgs = 0;
    for (auto p = page.find("<svg"); p != std::string::npos; p = page.find("<svg", p + 1)) ++svgs;

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("machine: %ld cores, load average %.2f; %d rounds, medians\n", sysconf(_SC_NPROCESSORS_ONLN), load[0],
                rounds);
    std::printf("HTML  without formulas %7.0f ms   with %7.0f ms  (x%.2f)  goal < 1200 ms: %s\n", median(html_plain),
                median(html_math), median(html_math) / median(html_plain), median(html_math) < 1200 ? "met" : "MISSED");
    std::printf("PDF   without formulas %7.0f ms   with %7.0f ms  (x%.2f)  goal < 4000 ms: %s\n", median(pdf_plain),
                median(pdf_math), median(pdf_math) / median(pdf_plain), median(pdf_math) < 4000 ? "met" : "MISSED");
    std::printf("formulas typeset per save: %zu; SVG pictures in the page: %zu; page %.1f MB (without %.1f MB); "
                "PDF %.1f MB (without %.1f MB); peak %.0f MB\n",
                typeset, svgs, fs::file_size(dir / "math.html") / 1048576.0, fs::file_size(dir / "plain.html") / 1048576.0,
                fs::file_size(dir / "math.pdf") / 1048576.0, fs::file_size(dir / "plain.pdf") / 1048576.0,
                peak_rss_kib() / 1024.0);
    if (const auto keep = ludra::get_env("LUDRA_BENCH_KEEP")) {
        fs::copy_file(dir / "math.html", fs::path(*keep) / "math.html", fs::copy_options::overwrite_existing);
        fs::copy_file(dir / "math.pdf", fs::path(*keep) / "math.pdf", fs::copy_options::overwrite_existing);
    }
    return 0;
}
