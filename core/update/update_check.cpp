// SPDX-License-Identifier: MIT
#include "core/update/update_check.hpp"

#include "core/base/fs_util.hpp"
#include "core/base/logger.hpp"
#include "core/base/text_util.hpp"
#include "core/base/tool_config.hpp"
#include "core/settings/settings_store.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace ludra {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

// The manifest is a few hundred bytes; anything far larger is not it.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The libcurl write callback. Returning a count other than the one offered makes
// curl_easy_perform() fail, so a body over the limit ends as a failed fetch, not as a truncated
// manifest.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > kMaxManifestBytes) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// Parts of a dotted version as digit strings without leading zeros, so that
// any length compares exactly: "1.0.5b" -> {"1", "0", "0"}.
std::vector<std::string> version_parts(std::string_view v) {
    // A piece that is not all digits counts as "0". For "007" the zeros are cut to "7"; for "000"
    // find_first_not_of gives npos, std::min turns that into the length, and the empty rest
    // becomes "0".
    std::vector<std::string> out;
    for (const auto& piece : split(std::string(v), '.')) {
        const std::string p = trim(piece);
        const bool number = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::string n = number ? p.substr(std::min(p.find_first_not_of('0'), p.size())) : std::string();
        out.push_back(n.empty() ? "0" : n);
    }
    return out;
}

// Without leading zeros the longer digit string is the larger number, so "9" sorts before "10";
// equal lengths compare correctly as text. No conversion means no overflow.
bool part_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Reads exactly `n` digits at `pos`, or gives -1 when the text is too short or holds another
// character. The bounds check also lets parse_iso8601() index the separators in front of digits it
// has read.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// An empty optional keeps unreadable settings apart from settings that merely lack a key, which
// run_startup_update_check() reports as different outcomes.
std::optional<SettingsMap> settings_or_none() {
    try {
        return load_settings();
    } catch (...) {
        log_swallowed_exception("update check: settings unreadable");
        return std::nullopt;
    }
}

// A failed write is logged and does not stop the check; the cost is that the stamp or the
// dismissal is not remembered.
void store_setting(const char* key, const std::string& value) {
    try {
        apply_setting(key, SettingsMap(value));
    } catch (...) {
        log_swallowed_exception("update check: setting not stored", {{"key", key}});
    }
}

// A missing key or an unexpected type means off, so the program makes no network request unless
// the setting clearly asks for it. Text and integer forms are accepted beside a real boolean.
bool enabled_in(const SettingsMap& settings) {
    auto it = settings.find("UPDATE_CHECK_ENABLED");
    if (it == settings.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return is_truthy_text(it->get<std::string>());
    if (it->is_number_integer()) return it->get<long long>() != 0;
    return false;
}

std::string text_in(const SettingsMap& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// Once per process: the settings window asks again at every opening.
void log_version_file_problem(const fs::path& path, const std::string& why) {
    static std::once_flag once;
    std::call_once(once, [&] {
        log_error("VERSION.txt beside the program is " + why + "; updates cannot be announced",
                  {{"path", path.string()}}, false);
    });
}

// Guards g_notice, which may be set and read on different threads.
std::mutex g_notice_mutex;
UpdateNoticeOp g_notice;

// Returns a copy made under the lock, so the notice runs with the mutex released and may itself
// call set_update_notice_ui().
UpdateNoticeOp installed_notice() {
    std::lock_guard lock(g_notice_mutex);
    return g_notice;
}

}  // namespace

void set_update_notice_ui(UpdateNoticeOp op) {
    std::lock_guard lock(g_notice_mutex);
    g_notice = std::move(op);
}

// A blank variable counts as unset, so it cannot leave the check with an empty address.
std::string update_manifest_url() {
    if (auto v = get_env("LUDRA_UPDATE_MANIFEST_URL"); v && !trim(*v).empty()) return trim(*v);
    return std::string(kUpdateManifestUrl);
}

std::string local_version() {
    const fs::path path = app_dir() / "VERSION.txt";
    try {
        auto text = read_file(path);
        std::string v = text ? *text : std::string();
        // Removes a UTF-8 byte order mark, which trimming may leave in place; version_parts()
        // would then read the first part as not a number and count it as "0".
        if (starts_with(v, "\xEF\xBB\xBF")) v = v.substr(3);
        v = trim(v);
        // A program without its version never hears of a newer one: an
        // install that left the file behind must show in the log.
        if (v.empty()) log_version_file_problem(path, text ? "empty" : "missing or unreadable");
        return v;
    } catch (const std::exception& e) {
        log_version_file_problem(path, e.what());
        return {};
    }
}

// Pads the shorter version with zeros, so "1.2" equals "1.2.0" and is not older, while "1.9" is
// older than "1.10". A blank version on either side gives false: nothing is announced without two
// versions to compare.
bool is_newer_version(std::string_view local, std::string_view remote) {
    if (trim(local).empty() || trim(remote).empty()) return false;
    auto a = version_parts(local);
    auto b = version_parts(remote);
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, "0");
    b.resize(n, "0");
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), part_less);
}

// Blocks the calling thread until the transfer ends or `limit` passes. A transport error is
// logged; a body that is not a JSON object gives nothing without a log entry.
std::optional<json> fetch_manifest(const std::string& url, std::chrono::milliseconds limit) {
    static std::once_flag once;
    // curl_global_init() belongs before any other use of the library and is not thread-safe in
    // every libcurl build, hence one guarded call per process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Ludra-update-check");
    // Keeps libcurl from using signals for its timeouts, which is needed when the transfer may run
    // outside the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first request may use http, but a redirect is followed solely to https, so it cannot
    // lead down to an unencrypted address.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Turns HTTP statuses of 400 and above into a curl error; without it a server's error page
    // would reach the JSON parser.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        log_info("update check: manifest not fetched", {{"error", curl_easy_strerror(rc)}});
        return std::nullopt;
    }
    // The false argument turns parse exceptions off; a syntax error comes back as a discarded
    // value instead.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::optional<json> fetch_latest_version_info() { return fetch_manifest(update_manifest_url(), kUpdateRequestLimit); }

// Accepts one version text for all editions or an object keyed by tool_id(). An absent, null or
// oddly typed field gives "" silently, while an object without a usable entry for this edition is
// logged with the keys it does have.
std::string edition_latest_version(const json& manifest) {
    auto it = manifest.find("latest_version");
    if (it == manifest.end() || it->is_null()) return {};
    if (it->is_string()) return trim(it->get<std::string>());
    if (!it->is_object()) return {};
    std::vector<std::string> keys;
    for (const auto& [k, v] : it->items()) keys.push_back(k);
    // Sorted so that the log line reads the same whatever container order the JSON type uses.
    std::sort(keys.begin(), keys.end());
    const std::string key_list = join(keys, ", ");
    std::string id;
    try {
        id = tool_id();
    } catch (const std::exception& e) {
        log_error("update check: edition name unavailable", {{"error", e.what()}, {"keys", key_list}});
        return {};
    }
    auto entry = it->find(id);
    std::string latest = entry != it->end() && entry->is_string() ? trim(entry->get<std::string>()) : std::string();
    if (latest.empty())
        log_error("update check: no entry for this edition in version.json", {{"tool_id", id}, {"keys", key_list}});
    return latest;
}

// Walks the text with `pos` and requires it to be used up at the end. A date alone means midnight,
// and a time without a zone is taken as UTC. For a time of 12:30:00+02:00 the offset is 7200
// seconds, which is subtracted to give 10:30 UTC.
std::optional<SysClock::time_point> parse_iso8601(std::string_view text) {
    const std::string s = trim(text);
    // YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][Z|+HH:MM|+HHMM|+HH]
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    // A valid day means at least ten characters, so indexing 4 and 7 is within the text. The order
    // of the conditions matters, because the separators are looked at last.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || s[4] != '-' || s[7] != '-') return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    std::size_t pos = 10;
    long offset_s = 0;
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
        const int hour = digits(s, pos + 1, 2), minute = digits(s, pos + 4, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || s[pos + 3] != ':') return std::nullopt;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        // Skips the separator and "HH:MM", from index 10 to 16, where seconds, a zone or the end
        // may follow.
        pos += 6;
        if (pos < s.size() && s[pos] == ':') {
            const int second = digits(s, pos + 1, 2);
            // 60 admits a leap second, which timegm() carries into the next minute.
            if (second < 0 || second > 60) return std::nullopt;
            tm.tm_sec = second;
            pos += 3;
            if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                ++pos;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
            }
        }
        if (pos < s.size()) {
            if (s[pos] == 'Z' || s[pos] == 'z') {
                ++pos;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                const int oh = digits(s, pos + 1, 2);
                if (oh < 0 || oh > 23) return std::nullopt;
                int om = 0;
                // Past the sign and two hour digits; the colon and the minutes are optional, so
                // "+02", "+0200" and "+02:00" give the same offset.
                pos += 3;
                if (pos < s.size() && s[pos] == ':') ++pos;
                if (pos < s.size()) {
                    om = digits(s, pos, 2);
                    if (om < 0 || om > 59) return std::nullopt;
                    pos += 2;
                }
                offset_s = sign * (oh * 3600L + om * 60L);
            }
            if (pos != s.size()) return std::nullopt;
        }
    }
    // timegm() reads the fields as UTC whatever the local time zone is, where mktime() would apply
    // the machine's own.
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return SysClock::from_time_t(t - offset_s);
}

// Writes whole seconds with an explicit "+00:00", a form parse_iso8601() reads back, so the stored
// stamp does not depend on the local time zone.
std::string format_iso8601_utc(SysClock::time_point when) {
    const std::time_t t = SysClock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// Runs from the cheapest test to the costliest: settings, switch and interval come before the
// network, and the versions before the window. Each entry of `deps` that is set replaces the real
// clock, fetch, version or notice. Settings are read once, so later tests work on that snapshot.
UpdateCheckOutcome run_startup_update_check(const UpdateCheckDeps& deps) {
    try {
        const auto settings = settings_or_none();
        if (!settings) return UpdateCheckOutcome::SettingsUnreadable;
        if (!enabled_in(*settings)) return UpdateCheckOutcome::Disabled;

        const auto now = deps.now ? deps.now() : SysClock::now();
        // A missing or unreadable stamp gives no time point, and the check counts as due.
        if (auto last = parse_iso8601(text_in(*settings, "UPDATE_CHECK_LAST_CHECKED_AT"))) {
            // A stamp in the future (a clock set back) does not silence the check for ever.
            if (*last <= now && now - *last < kUpdateCheckInterval) return UpdateCheckOutcome::NotDue;
        }

        std::optional<json> manifest;
        // Caught here rather than by the outer handler, so that a fetch that throws still reaches
        // the stamp below.
        try {
            manifest = deps.fetch ? deps.fetch() : fetch_latest_version_info();
        } catch (...) {
            log_swallowed_exception("update check: manifest fetch failed");
        }
        // Stamped whether or not the fetch worked: an unreachable manifest is
        // tried again only after the interval.
        store_setting("UPDATE_CHECK_LAST_CHECKED_AT", format_iso8601_utc(now));
        if (!manifest || !manifest->is_object()) return UpdateCheckOutcome::NoManifest;

        const std::string latest = edition_latest_version(*manifest);
        if (latest.empty()) return UpdateCheckOutcome::NoEntry;
        const std::string current = deps.version ? deps.version() : local_version();
        if (!is_newer_version(current, latest)) return UpdateCheckOutcome::UpToDate;
        // Compares the exact text, so a dismissal silences that one version and the next release
        // is announced again.
        if (text_in(*settings, "UPDATE_NOTICE_DISMISSED_VERSION") == latest) return UpdateCheckOutcome::Dismissed;

        // The copy carries this edition's version as plain text, so the notice need not handle the
        // per-edition object form.
        json shown = *manifest;
        shown["latest_version"] = latest;
        bool silence = false;
        try {
            const UpdateNoticeOp show = deps.show_notice ? deps.show_notice : installed_notice();
            // Caught just below, so a missing notice window is logged and reported as NoticeFailed
            // like one that fails to open.
            if (!show) throw std::runtime_error("no notice window");
            silence = show(shown, current);
        } catch (const std::exception& e) {
            log_error("update check: notice dialog failed to open",
                      {{"latest", latest}, {"local", current}, {"error", e.what()}});
            return UpdateCheckOutcome::NoticeFailed;
        }
        // Stored after the notice returned, and just when it asked for silence; otherwise the same
        // version is shown again at the next check that is due.
        if (silence) store_setting("UPDATE_NOTICE_DISMISSED_VERSION", latest);
        return UpdateCheckOutcome::Shown;
    } catch (...) {
        log_swallowed_exception("update check failed");
        return UpdateCheckOutcome::NoManifest;
    }
}

}  // namespace ludra
