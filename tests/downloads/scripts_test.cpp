// The panel scripts' exact texts, the size texts and the progress percentage.
#include <gtest/gtest.h>

#include "comma_locale.h"
#include "download_test_util.h"
#include "downloads/panel_scripts.h"

namespace zerny::downloads {
namespace {

// Each builder must give exactly this text. Every script reaches window.__zernyDownloads through
// optional chaining, so a page without the panel evaluates it to undefined. Calls keyed by id use
// update, calls keyed by URL use updateByUrl, and the two start scripts use add. The completed
// case shows the largest 64-bit count printed in full.
TEST(PanelScripts, ExactTexts) {
    struct Case {
        std::string script, text;
    } cases[] = {
        {scripts::start("viewer_dl_5_1", "a.tif", "http://127.0.0.1:8088/videos/1"),
         R"(window.__zernyDownloads?.add({id:"viewer_dl_5_1", filename:"a.tif", url:"http://127.0.0.1:8088/videos/1", state:'progressing', progress:0, downloadedBytes:0, totalBytes:0, size:'-'});)"},
        {scripts::start_refused("viewer_dl_5_1", "a.tif", "http://h/file"),
         R"(window.__zernyDownloads?.add({id:"viewer_dl_5_1", filename:"a.tif", url:"http://h/file", state:'failed', progress:0, size:'-', error:'下载任务初始化失败'});)"},
        {scripts::incomplete("http://h/x"),
         R"(window.__zernyDownloads?.updateByUrl("http://h/x", {state:'failed', error:'下载未完成'});)"},
        {scripts::webview_failed("http://h/x", "x.bin"),
         R"(window.__zernyDownloads?.updateByUrl("http://h/x", {state:'failed', filename:"x.bin", error:'下载失败'});)"},
        {scripts::webview_completed("http://h/x", "x (1).bin", "2.00 KB", "/home/u/Downloads/x (1).bin"),
         R"(window.__zernyDownloads?.updateByUrl("http://h/x", {state:'completed', progress:100, filename:"x (1).bin", size:"2.00 KB", savedPath:"/home/u/Downloads/x (1).bin"});)"},
        {scripts::response("viewer_dl_5_1", "a.tif", 2048, "0 B / 2.00 KB"),
         R"(window.__zernyDownloads?.update("viewer_dl_5_1", {filename:"a.tif", totalBytes:2048, progress:0, size:"0 B / 2.00 KB"});)"},
        {scripts::progress("viewer_dl_5_1", 1024, 2048, 50, "1.00 KB / 2.00 KB"),
         R"(window.__zernyDownloads?.update("viewer_dl_5_1", {downloadedBytes:1024, totalBytes:2048, progress:50, size:"1.00 KB / 2.00 KB"});)"},
        {scripts::completed("viewer_dl_5_1", 18446744073709551615ull, 0, "a.tif", "16.00 EB", "/d/a.tif"),
         R"(window.__zernyDownloads?.update("viewer_dl_5_1", {state:'completed', progress:100, downloadedBytes:18446744073709551615, totalBytes:0, filename:"a.tif", size:"16.00 EB", savedPath:"/d/a.tif"});)"},
        {scripts::failed("viewer_dl_5_1", "下载请求失败：HTTP 404 Not Found"),
         R"(window.__zernyDownloads?.update("viewer_dl_5_1", {state:'failed', error:"下载请求失败：HTTP 404 Not Found"});)"},
        {scripts::cancelled("viewer_dl_5_1"),
         R"(window.__zernyDownloads?.update("viewer_dl_5_1", {state:'cancelled', size:'已取消'});)"},
    };
    // Besides matching exactly, each script must parse as a single panel call.
    for (const auto& c : cases) {
        EXPECT_EQ(c.script, c.text);
        test::parse_panel_call(c.script);  // one valid line
    }
}

TEST(PanelScripts, TextsAreJsonLiterals) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
        {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
        {"/path/名字\u2028\u2029", "\"/path/名字\u2028\u2029\""},
        {"bad\xff\xc3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out);

    // Round trip: a filename with a quote, a backslash and a newline must come back unchanged from
    // the parsed add call.
    auto call = test::parse_panel_call(scripts::start("viewer_dl_1_1", "q\"b\\s\nl.txt", "http://h/file"));
    EXPECT_EQ(call.member, "add");
    EXPECT_EQ(call.fields["filename"], "q\"b\\s\nl.txt");
}

// Below 1024 the count prints as whole bytes. From there each unit is 1024 times the last, with
// two decimals. 1048575 / 1024 = 1023.999 rounds to 1024.00 KB and does not move to MB. GB is the
// largest unit reached here, so 5 × 2^40 prints as 5120.00 GB.
TEST(PanelScripts, SizeTexts) {
    struct Case {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_download_size(c.n), c.text) << c.n;
    // initial_size_text pairs zero downloaded bytes with the formatted total.
    EXPECT_EQ(initial_size_text(5 * 1048576), "0 B / 5.00 MB");
}

// GTK adopts the user's locale at start; the panel's size texts keep their dot.
TEST(PanelScripts, SizeTextsIgnoreTheUserLocale) {
    // CommaLocale switches to a locale whose decimal separator is a comma for this scope. The test
    // fails, rather than passes, when no such locale can be had.
    zerny::test::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale and localedef could not make one";
    EXPECT_EQ(format_download_size(1536), "1.50 KB");
    EXPECT_EQ(initial_size_text(5 * 1048576), "0 B / 5.00 MB");
    auto page = std::make_shared<test::RecordingPage>();
    // 1536 × 100 / 3145728 is below 1, so the percentage is 0.
    push_download_progress(test::script_sink(page), "viewer_dl_1_1", 1536, 3 * 1048576);
    EXPECT_EQ(page->scripts().at(0), R"(window.__zernyDownloads?.update("viewer_dl_1_1", {downloadedBytes:1536, totalBytes:3145728, progress:0, size:"1.50 KB / 3.00 MB"});)");
}

// The percentage is done × 100 / total rounded down, capped at 99 so that only completion shows
// 100, and 0 when the total is zero: 1/3 → 33, 2/3 → 66, 100/100 → 99, 150/100 → 99, 5/0 → 0.
TEST(PanelScripts, Percentage) {
    struct Case {
        std::uint64_t done, total, percent;
    } cases[] = {
        {0, 100, 0}, {1, 3, 33}, {2, 3, 66}, {50, 100, 50}, {98, 99, 98},
        {99, 100, 99}, {100, 100, 99}, {150, 100, 99}, {5, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

// With a known length, the size text is "done / total" and overshoot still caps at 99. With no
// length or a zero length, totalBytes is 0, progress is 0 and the size shows only the downloaded
// amount.
TEST(PanelScripts, ProgressWithAndWithoutLength) {
    auto page = std::make_shared<test::RecordingPage>();
    const PageScriptSink sink = test::script_sink(page);
    push_download_progress(sink, "viewer_dl_1_1", 512, 1024);
    push_download_progress(sink, "viewer_dl_1_1", 2048, 1024);
    push_download_progress(sink, "viewer_dl_1_1", 5, std::nullopt);
    push_download_progress(sink, "viewer_dl_1_1", 0, 0);
    auto s = page->scripts();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], R"(window.__zernyDownloads?.update("viewer_dl_1_1", {downloadedBytes:512, totalBytes:1024, progress:50, size:"512 B / 1.00 KB"});)");
    EXPECT_EQ(s[1], R"(window.__zernyDownloads?.update("viewer_dl_1_1", {downloadedBytes:2048, totalBytes:1024, progress:99, size:"2.00 KB / 1.00 KB"});)");
    EXPECT_EQ(s[2], R"(window.__zernyDownloads?.update("viewer_dl_1_1", {downloadedBytes:5, totalBytes:0, progress:0, size:"5 B"});)");
    EXPECT_EQ(s[3], R"(window.__zernyDownloads?.update("viewer_dl_1_1", {downloadedBytes:0, totalBytes:0, progress:0, size:"0 B"});)");
}

// An exception thrown by the page sink must not leave eval_download_script.
TEST(PanelScripts, AFailingPageDoesNotThrowThrough) {
    const PageScriptSink page = [](std::string) { throw std::runtime_error("window gone"); };
    EXPECT_NO_THROW(eval_download_script(page, scripts::cancelled("viewer_dl_1_1")));
}

} // namespace
} // namespace zerny::downloads
