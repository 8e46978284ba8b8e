// The board configuration's keyword sets on two corpora of different authors:
// tests/detect/corpus/ (made by its make_corpus.py: adverts of today's boards in ANSI art
// and of the 1990s in plain text, and innocent files that speak of the same things) and
// tests/detect/corpus_check/ (made by its make_corpus_check.py apart from the first:
// adverts in other styles and ways of writing an address, and innocent files that name
// boards and addresses as adverts do). The program scans each part in list mode with the
// keyword lines of packaging/nixbill.cfg; the part the sets were tuned on and the part
// held out of the tuning must both keep their figures above a floor. Where this machine
// has Debian's package documentation, none of it may be taken for an advert.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scan_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = NIXBILL_SOURCE_DIR;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The lines of a configuration file whose key begins with KEYWORD.
std::vector<std::string> keyword_lines(const fs::path& config) {
    std::vector<std::string> lines;
    std::istringstream in(read_whole(config));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("KEYWORD", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The names of the files that a scan of these files in list mode reports as keyword
// matches.
std::set<std::string> flagged(const std::vector<std::pair<std::string, std::string>>& files) {
    ScanFixture f;
    std::vector<std::string> config = {"ADS_DB ads.db"};
    for (const std::string& line : keyword_lines(SOURCE / "packaging/nixbill.cfg"))
        config.push_back(line);
    f.configure(config);
    f.database({});
    for (const auto& [name, bytes] : files)
        f.upload(name, bytes);
    RunResult r = f.run({"-Pupload/", "-Lads.lst"});
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.output;
    std::set<std::string> names;
    std::istringstream out(r.output);
    for (std::string line; std::getline(out, line, '\n');) {
        std::size_t at = line.find(" match:  ");
        if (line.find("Keyword set #") == std::string::npos || at == std::string::npos) continue;
        std::string rest = line.substr(at + 9);
        names.insert(rest.substr(0, rest.find(' ')));
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> files_in(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files.emplace_back(entry.path().filename().string(), read_whole(entry.path()));
    return files;
}

struct Figures {
    std::size_t ads = 0, found = 0, innocent = 0, flagged = 0;
    double recall() const { return static_cast<double>(found) / static_cast<double>(ads); }
    double precision() const {
        return found == 0 ? 0 : static_cast<double>(found) / static_cast<double>(found + flagged);
    }
};

Figures measure(const std::string& part, const char* corpus = "tests/detect/corpus") {
    Figures fig;
    auto ads = files_in(SOURCE / corpus / part / "ads");
    auto innocent = files_in(SOURCE / corpus / part / "innocent");
    fig.ads = ads.size();
    fig.innocent = innocent.size();
    fig.found = flagged(ads).size();
    std::set<std::string> wrongly = flagged(innocent);
    fig.flagged = wrongly.size();
    std::printf("%s %s: %zu of %zu adverts found, %zu of %zu innocent files flagged:", corpus,
                part.c_str(), fig.found, fig.ads, fig.flagged, fig.innocent);
    for (const std::string& name : wrongly)
        std::printf(" %s", name.c_str());
    std::printf("\n  recall %.3f, precision %.3f\n", fig.recall(), fig.precision());
    return fig;
}

// The floors leave room for a change of the sets that costs an advert or two; the
// figures themselves are in docs/keyword-sets.md.
constexpr double MIN_RECALL = 0.9;
constexpr double MIN_PRECISION = 0.9;

TEST(KeywordCorpus, TheBoardSetsFindTheAdvertsTheyWereTunedOn) {
    Figures fig = measure("tune");
    ASSERT_GE(fig.ads, 30u);
    EXPECT_GE(fig.recall(), MIN_RECALL);
    EXPECT_GE(fig.precision(), MIN_PRECISION);
}

TEST(KeywordCorpus, TheBoardSetsFindTheHeldOutAdverts) {
    Figures fig = measure("held");
    ASSERT_GE(fig.ads, 30u);
    EXPECT_GE(fig.recall(), MIN_RECALL);
    EXPECT_GE(fig.precision(), MIN_PRECISION);
}

// The second corpus: its innocent files are the hard kinds (nodelists, a tosser's and a
// telnet client's manuals, a BBS program's manual and changes, IRC MOTDs, MUD notes, art
// packs' NFOs), none of which may be taken for an advert; of the adverts, the sets may
// miss a few that name no board, sysop, network, software or door beside the address.
constexpr const char* SECOND_CORPUS = "tests/detect/corpus_check";
constexpr double MIN_SECOND_RECALL = 0.93;

TEST(KeywordCorpus, TheBoardSetsFindTheSecondCorpussAdvertsTheyWereTunedOn) {
    Figures fig = measure("tune", SECOND_CORPUS);
    ASSERT_GE(fig.ads, 60u);
    ASSERT_GE(fig.innocent, 40u);
    EXPECT_GE(fig.recall(), MIN_SECOND_RECALL);
    EXPECT_EQ(fig.flagged, 0u);
}

// held/ was measured while the sets were tuned; held2/ was made after, and only its
// figures were looked at.
TEST(KeywordCorpus, TheBoardSetsFindTheSecondCorpussHeldOutAdverts) {
    for (const char* part : {"held", "held2"}) {
        Figures fig = measure(part, SECOND_CORPUS);
        ASSERT_GE(fig.ads, 60u);
        ASSERT_GE(fig.innocent, 40u);
        EXPECT_GE(fig.recall(), MIN_SECOND_RECALL) << part;
        EXPECT_EQ(fig.flagged, 0u) << part;
    }
}

// Both configurations that ship carry the same sets: the Debian package's and the
// board configuration of examples/ (which the Windows package carries).
TEST(KeywordCorpus, BothBoardConfigurationsHoldTheSameSets) {
    EXPECT_EQ(keyword_lines(SOURCE / "examples/board.cfg"),
              keyword_lines(SOURCE / "packaging/nixbill.cfg"));
}

// Package documentation of this machine (README, NEWS, AUTHORS, THANKS and .txt files of
// at most 32 KiB, not compressed), none of which is an advert.
TEST(KeywordCorpus, NoPackageDocumentationIsTakenForAnAdvert) {
    const fs::path doc = "/usr/share/doc";
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(doc, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        bool kind = name.rfind("README", 0) == 0 || name.rfind("NEWS", 0) == 0 ||
                    name.rfind("AUTHORS", 0) == 0 || name.rfind("THANKS", 0) == 0 ||
                    p.extension() == ".txt";
        std::error_code e;
        if (!kind || p.extension() == ".gz" || !it->is_regular_file(e) || it->is_symlink(e) ||
            it->file_size(e) > 32768 || it->file_size(e) == 0)
            continue;
        files.emplace_back("D" + std::to_string(files.size()) + ".TXT", read_whole(p));
    }
    if (files.size() < 50) GTEST_SKIP() << "only " << files.size() << " files in " << doc;
    std::set<std::string> wrongly = flagged(files);
    std::printf("%zu documentation files, %zu flagged\n", files.size(), wrongly.size());
    EXPECT_TRUE(wrongly.empty());
}

}  // namespace
