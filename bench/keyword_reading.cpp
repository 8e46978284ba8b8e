// The keyword test's cost per file over a benchmark's upload, in each reading: the
// bytes as they are (the original test), the text form, the text form with either
// case, and the bytes with either case. The files that the scan gives the keyword
// test (those of at most the size limit, 3,072 bytes unless told) are read into memory
// once; each round runs one keyword test as the scan has it (adaptive prefilter) over
// all of them, as a worker does over its files, and the figure is the median round's
// time divided by the files.
//
//   keyword_reading UPLOAD CONFIG [ROUNDS [SIZE]]
//
// CONFIG is the workload's configuration (its KEYWORDS lines); the readings are added to
// what it says. Prints the text form's readings alone (what the walk reads, and the
// whole text), then one line per reading: nanoseconds per file, and the ratio to the
// bytes as they are.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_match.h"
#include "detect/keyword_prefilter.h"
#include "detect/keyword_text.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> load(const fs::path& dir, std::uintmax_t limit) {
    std::vector<std::string> files;
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && e.file_size() <= limit) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files.push_back(s.str());
    }
    return files;
}

// One round: a fresh test over every file; the matches, so that nothing is left out.
double round_ns(const KeywordMatcher& m, const std::vector<std::string>& files, int& matched) {
    KeywordTest t = start_keyword_test(m);
    matched = 0;
    auto start = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
        std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(f.data()), f.size());
        matched += test_keyword_sets(t, bytes) != NO_MATCHING_SET;
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

// The median round of a reading over every file, per file.
template <typename Read>
double reading_ns(const std::vector<std::string>& files, int rounds, Read read) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::size_t total = 0;
        for (const std::string& f : files)
            total += read(
                std::span<const std::byte>(reinterpret_cast<const std::byte*>(f.data()), f.size()));
        auto end = std::chrono::steady_clock::now();
        if (total == 0) std::printf("nothing read\n");
        times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2] / static_cast<double>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: keyword_reading UPLOAD CONFIG [ROUNDS [SIZE]]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 21;
    std::uintmax_t size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3072;
    if (read_configuration(argv[2]) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<std::string> files = load(argv[1], size);
    struct Reading {
        const char* name;
        KeywordForm form;
        KeywordCase letter_case;
    } readings[] = {
        {"bytes as they are", KeywordForm::BYTES, KeywordCase::EXACT},
        {"text form", KeywordForm::TEXT, KeywordCase::EXACT},
        {"text form, either case", KeywordForm::TEXT, KeywordCase::IGNORE},
        {"bytes, either case", KeywordForm::BYTES, KeywordCase::IGNORE},
    };
    std::vector<KeywordMatcher> matchers;
    for (const Reading& r : readings) {
        KeywordConfiguration c = configured_keywords();
        c.form = r.form;
        c.letter_case = r.letter_case;
        matchers.push_back(build_keyword_matcher(c));
    }
    // The readings take turns in each round, so that the machine's phases touch all alike.
    std::vector<std::vector<double>> times(std::size(readings));
    std::vector<int> matched(std::size(readings));
    for (int round = 0; round < rounds + 1; ++round) {
        for (std::size_t k = 0; k < std::size(readings); ++k) {
            double ns = round_ns(matchers[k], files, matched[k]);
            if (round > 0) times[k].push_back(ns);  // the first round warms the caches
        }
    }
    // The text form's readings alone, without the test: what the walk reads (a copy only
    // of a file with an ESC or a SAUCE record), and the whole text (what the keywords
    // looked up one by one read, made only for the files that need it).
    KeywordReading text{true, false};
    std::vector<std::byte> walked, into;
    double walk_reading = reading_ns(files, rounds, [&](std::span<const std::byte> b) {
        return read_for_walk(text, b, walked, into).walked.size();
    });
    double whole_text = reading_ns(files, rounds, [&](std::span<const std::byte> b) {
        return read_as_text(text, b, into).size();
    });
    std::printf("%zu files of at most %llu bytes, %d rounds\n", files.size(),
                static_cast<unsigned long long>(size), rounds);
    std::printf("%-24s %8.0f ns a file\n", "text form, walk's reading", walk_reading);
    std::printf("%-24s %8.0f ns a file\n", "text form, whole text", whole_text);
    double base = 0;
    for (std::size_t k = 0; k < std::size(readings); ++k) {
        std::sort(times[k].begin(), times[k].end());
        double per_file = times[k][times[k].size() / 2] / static_cast<double>(files.size());
        if (k == 0) base = per_file;
        std::printf("%-24s %8.0f ns a file  %.2fx  (%d matched)\n", readings[k].name, per_file,
                    per_file / base, matched[k]);
    }
    return 0;
}
