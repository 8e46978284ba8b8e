// The report of a source that removes its ads only at its end, as an archive rewritten
// without them does: the scan keeps the objects until the end has run and then says
// what really became of each ad, in the order of the candidates. Driven here by a
// source of made-up members, in a forked child (the scan's state is the process's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/examination_limits.h"
#include "detect/source.h"
#include "platform/dos_path.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/finish.h"
#include "support/scan_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// One pretend archive member: the name it is stored under and the verdict that examine() will hand
// back for it, so a case scripts the whole scan without any real file data.
struct Member {
    std::string name;  // as stored
    Verdict verdict;
};

// Members of "UP.ZIP": ads are marked by dispose() and removed by finish(), which fails
// when asked to; `kept` are the ads that finish() leaves in.
class DeferringSource final : public Source {
public:
    DeferringSource(std::vector<Member> members, bool rewrite_fails, std::set<std::size_t> kept)
        : members_(std::move(members)), rewrite_fails_(rewrite_fails), kept_(std::move(kept)) {}

    std::string processing_line() const override {
        return "   Processing archive 'UP.ZIP' for BBS ads...\n";
    }
    int list(ScanState&) override { return 0; }
    std::size_t candidates() const override { return members_.size(); }
    // Size and CRC are derived from the index so that each object can be matched to its member:
    // index 2 gives size 102 and CRC ABCD0002. member() below computes the same values, so the two
    // must change together.
    Examination examine(ScanState&, std::size_t i) override {
        Examination x;
        x.finding.verdict = members_[i].verdict;
        // Only an ad carries a match kind; the others have MATCH_NONE, which the expected objects
        // show as a null match.
        x.finding.kind = members_[i].verdict == Verdict::AD ? MATCH_FINGERPRINT : MATCH_NONE;
        x.finding.size = 100 + static_cast<std::int64_t>(i);
        x.finding.crc = 0xABCD0000u + static_cast<std::uint32_t>(i);
        return x;
    }
    // The name for people, in upper case, as in the refusal message; listed_name() and
    // report_place() give the stored spelling instead. An object thus has "docs/a.txt" as its
    // member and "DOCS/A.TXT" as its name.
    std::string shown_name(std::size_t i) const override {
        return printable_name(upper_case(members_[i].name));
    }
    std::string listed_name(std::size_t i) const override { return members_[i].name; }
    int store_copy(std::size_t, const Examination&, const std::string&,
                   std::span<std::byte>) override {
        return COPY_FAILED;  // no copy is due: the configuration has no storage
    }
    std::string dispose(std::size_t, const Examination&, const std::string&) override { return {}; }
    // The line printed here is also expected as the message of the member's object, so its text
    // must agree with `refused` in the test.
    int refuse(ScanState&, std::size_t i, const Examination&) override {
        report_line(
            format_text("ERROR: Member '%s' of 'UP.ZIP' is damaged.", shown_name(i).c_str()));
        return EXIT_MEMBER_DAMAGED;
    }
    int finish(ScanState&, int code) override {
        // Set before the failure check, because disposed() may be asked after a failed rewrite too
        // and must then answer rather than abort.
        finished_ = true;
        if (!rewrite_fails_) return code;
        report_line("ERROR: Unable to rewrite archive 'UP.ZIP'; it is left as it was.");
        // Replaces the code passed in, so a failed rewrite decides how the run ends even if the
        // scan itself went well.
        return EXIT_ARCHIVE_REWRITE_FAILED;
    }
    int no_memory(ScanState&) override { return EXIT_NO_MEMORY; }
    ReportPlace report_place(std::size_t i) const override { return {"UP.ZIP", members_[i].name}; }
    std::string report_path() const override { return "UP.ZIP"; }
    bool defers_disposal() const override { return true; }
    bool disposed(std::size_t i) const override {
        if (!finished_) std::abort();  // asked before the end: the child's code tells
        // A failed rewrite leaves every ad in place, whatever `kept_` holds; after a good one only
        // the listed indices remain.
        return !rewrite_fails_ && kept_.count(i) == 0;
    }

private:
    std::vector<Member> members_;
    bool rewrite_fails_;
    // Indices into members_, not names: {0} leaves the first member in.
    std::set<std::size_t> kept_;
    bool finished_ = false;
};

// Builds the expected object of member i. `match`, `action` and `message` go in as finished JSON,
// so strings must bring their own quotes and null goes bare; `name` and `verdict` are quoted here.
// Nothing is escaped, so names must be free of quotes, backslashes and control characters.
std::string member(const std::string& name, std::size_t i, const std::string& verdict,
                   const std::string& match, const std::string& action,
                   const std::string& message = "null") {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", 0xABCD0000u + static_cast<unsigned>(i));
    return "{\"run\":\"RUN\",\"path\":\"UP.ZIP\",\"member\":\"" + name + "\",\"name\":\"" +
           upper_case(name) + "\",\"size\":" + std::to_string(100 + i) + ",\"crc32\":\"" + crc +
           "\",\"verdict\":\"" + verdict + "\",\"match\":" + match + ",\"action\":" + action +
           ",\"message\":" + message + "}";
}

std::string ad(const std::string& name, std::size_t i, const std::string& action) {
    return member(name, i, "ad", "\"fingerprint\"", "\"" + action + "\"");
}

std::string clean(const std::string& name, std::size_t i) {
    return member(name, i, "clean", "null", "null");
}

// The closing object: totals and exit code, with no member fields.
std::string last(int files, int ads, int code) {
    return "{\"run\":\"RUN\",\"files_checked\":" + std::to_string(files) +
           ",\"ads_found\":" + std::to_string(ads) + ",\"exit_code\":" + std::to_string(code) + "}";
}

// The report's lines with the run's id, the same in all, as RUN.
Lines lines_of(const std::string& report) {
    Lines lines;
    std::string id;
    // Each pass takes the text up to the next line feed and then steps past it; an empty report
    // gives no lines.
    for (std::size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos;
         at = end + 1) {
        std::string line = report.substr(at, end - at);
        // The prefix {"run":" is 8 characters long, so the id starts at index 8 and ends at the
        // next quote.
        std::size_t close = line.find('"', 8);
        EXPECT_EQ(line.rfind("{\"run\":\"", 0), 0u) << line;
        if (id.empty()) id = line.substr(8, close - 8);
        EXPECT_EQ(line.substr(8, close - 8), id);
        // The rest of the line starts at the id's closing quote, which therefore isn't written
        // again after RUN.
        lines.push_back("{\"run\":\"RUN" + line.substr(close));
    }
    return lines;
}

}  // namespace

TEST(DeferredReport, EachAdIsReportedAsTheSourcesEndLeftIt) {
    const std::vector<Member> three = {
        {"docs/a.txt", Verdict::AD}, {"b.txt", Verdict::CLEAN}, {"c.nfo", Verdict::AD}};
    struct Case {
        const char* name;
        std::vector<Member> members;
        bool rewrite_fails;
        std::set<std::size_t> kept;
        // Empty for a normal run; a name turns on list mode, where ads are reported as "listed".
        std::string list_path;
        int code;
        Lines objects;
    };
    // Already quoted, since member() inserts its message as it stands.
    const std::string refused = "\"ERROR: Member 'C.NFO' of 'UP.ZIP' is damaged.\"";
    // In the refused case the fourth member gets no object and isn't counted, hence 3 files and 1
    // ad. Its first ad must come out as "kept" without relying on disposed(), which would abort
    // before finish() and, with nothing in `kept`, answer true after it.
    const Case cases[] = {
        {"every ad removed",
         three,
         false,
         {},
         "",
         EXIT_OK,
         {ad("docs/a.txt", 0, "deleted"), clean("b.txt", 1), ad("c.nfo", 2, "deleted"),
          last(3, 2, EXIT_OK)}},
        {"one ad left in",
         three,
         false,
         {0},
         "",
         EXIT_OK,
         {ad("docs/a.txt", 0, "kept"), clean("b.txt", 1), ad("c.nfo", 2, "deleted"),
          last(3, 2, EXIT_OK)}},
        {"the rewrite fails",
         three,
         true,
         {},
         "",
         EXIT_ARCHIVE_REWRITE_FAILED,
         {ad("docs/a.txt", 0, "kept"), clean("b.txt", 1), ad("c.nfo", 2, "kept"),
          "{\"run\":\"RUN\",\"path\":\"UP.ZIP\",\"member\":null,\"name\":null,\"size\":null,"
          "\"crc32\":null,\"verdict\":\"error\",\"match\":null,\"action\":null,\"message\":"
          "\"ERROR: Unable to rewrite archive 'UP.ZIP'; it is left as it was.\"}",
          last(3, 2, EXIT_ARCHIVE_REWRITE_FAILED)}},
        {"refused before the end",
         {{"docs/a.txt", Verdict::AD},
          {"b.txt", Verdict::CLEAN},
          {"c.nfo", Verdict::SOURCE_FAULT},
          {"d.ad", Verdict::AD}},
         false,
         {},
         "",
         EXIT_MEMBER_DAMAGED,
         {ad("docs/a.txt", 0, "kept"), clean("b.txt", 1),
          member("c.nfo", 2, "error", "null", "null", refused), last(3, 1, EXIT_MEMBER_DAMAGED)}},
        {"listed, nothing removed",
         three,
         false,
         {},
         "ads.lst",
         EXIT_ADS_LISTED,
         {ad("docs/a.txt", 0, "listed"), clean("b.txt", 1), ad("c.nfo", 2, "listed"),
          last(3, 2, EXIT_ADS_LISTED)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "REPORT_FILE report.jsonl"});
        // No fingerprints are needed, as the verdicts come from the source itself.
        f.database({});

        RunResult r = run_in_child([&] {
            // The configuration and the report have relative names, so the child must first enter
            // the fixture's directory; the parent's own directory is unaffected. The codes 126 and
            // 125 tell which step of the setup failed.
            if (chdir(f.dir.path().c_str()) != 0) _exit(126);
            if (read_configuration(CONFIG_NAME) != 0) _exit(125);
            DeferringSource source(c.members, c.rewrite_fails, c.kept);
            std::vector<std::byte> buffer(EXAMINATION_BUFFER_SIZE);
            finish_run(scan_source(source, c.list_path, buffer));
        });

        EXPECT_EQ(r.code, c.code) << r.output;
        // Compares the whole list, so a missing, extra or misplaced object fails the case as well
        // as a wrong action.
        EXPECT_EQ(lines_of(f.dir.read("report.jsonl")), c.objects);
    }
}
