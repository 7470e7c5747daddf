// Helpers for the download tests: a page that records the scripts it is given, and a reader that
// turns one panel script back into its member, key argument and fields.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/remote_page.h"

namespace zerny::downloads::test {

// One call of window.__zernyDownloads as a script makes it.
struct PanelCall {
    std::string member;   // add, update, updateByUrl
    std::string key;      // the id or URL of update / updateByUrl; empty for add
    nlohmann::json fields;
};

// Reads "window.__zernyDownloads?.member(args);" where the object's keys are bare words, texts are
// JSON string literals and the fixed words single-quoted. Fails the test on anything else.
inline PanelCall parse_panel_call(const std::string& script) {
    const std::string prefix = "window.__zernyDownloads?.";
    PanelCall call;
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_TRUE(script.ends_with(");")) << script;
    EXPECT_EQ(script.find('\n'), std::string::npos) << script;
    auto open = script.find('(');
    call.member = script.substr(prefix.size(), open - prefix.size());
    std::string args = script.substr(open + 1, script.size() - open - 3);
    // To JSON: quote the bare keys, turn single-quoted words into JSON strings.
    std::string json = "[";
    for (std::size_t i = 0; i < args.size();) {
        char c = args[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < args.size() && args[j] != '"') j += args[j] == '\\' ? 2 : 1;
            json += args.substr(i, j + 1 - i);
            i = j + 1;
        } else if (c == '\'') {
            auto j = args.find('\'', i + 1);
            json += nlohmann::json(args.substr(i + 1, j - i - 1)).dump();
            i = j + 1;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            while (j < args.size() && std::isalnum(static_cast<unsigned char>(args[j]))) ++j;
            json += "\"" + args.substr(i, j - i) + "\"";
            i = j;
        } else {
            json += c;
            ++i;
        }
    }
    json += "]";
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << script;
    if (parsed.is_discarded()) return call;
    if (parsed.size() == 2) {
        call.key = parsed[0].get<std::string>();
        call.fields = parsed[1];
    } else {
        call.fields = parsed[0];
    }
    return call;
}

// Records every script; `on_script` (when set) runs on the evaluating thread, before the script is
// recorded, so a test can act at a given moment of a download.
class RecordingPage {
public:
    void evaluate(std::string script) {
        if (on_script) on_script(script);
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<PanelCall> calls() const {
        std::vector<PanelCall> out;
        for (const auto& s : scripts()) out.push_back(parse_panel_call(s));
        return out;
    }
    std::function<void(const std::string&)> on_script;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
};

// The page as the download manager takes it; a running worker keeps it alive.
inline PageScriptSink script_sink(std::shared_ptr<RecordingPage> page) {
    return [page = std::move(page)](std::string script) { page->evaluate(std::move(script)); };
}

} // namespace zerny::downloads::test
