/*
 * Builds the files that a scan reads, composes the console text it should print, and runs the
 * program. A test first writes the configuration, the database and the uploads into the fixture's
 * directory, then calls run or run_on and compares the output with run_output around the line
 * helpers. Both ways to run set the elapsed seconds to 0, as the expected exit report has them.
 */
#include "support/scan_fixture.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h's macro would stand in for the platform's open mode.
#undef CREATE_NEW
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

// Low byte first on every host, since the shift works on the value and not on its memory: 0x1234
// in 2 bytes gives 34 12.
void append_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

Fingerprint fingerprint_of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(bytes.size())};
}

// The count field has 16 bits: 65535 records still fit, 65536 would be written with a count of 0.
std::string database_image(const std::vector<Fingerprint>& records) {
    return database_image(records, static_cast<std::uint16_t>(records.size()), "");
}

std::string database_image(const std::vector<Fingerprint>& records, std::uint16_t count,
                           std::string_view trailing, std::string_view signature) {
    // The count is written as given and not compared with the records, so a header can claim more
    // or fewer than follow. One record with the signature AD01 makes 4 + 2 + 8 = 14 bytes before
    // the trailing ones.
    std::string image(signature);
    append_le(image, count, 2);
    for (const Fingerprint& r : records) {
        append_le(image, r.crc, 4);
        append_le(image, r.size, 4);
    }
    image += trailing;
    return image;
}

std::vector<Fingerprint> records_in(std::string_view image) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Goes from the highest byte down; without the cast to unsigned char, a byte such as 0xE1
        // could be sign-extended and overwrite the bits above it.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(image[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::vector<Fingerprint> records;
    // Starts behind a 4-byte signature and the count, and reads neither. An image of 25 bytes
    // gives the records at 6 and 14 and drops its last 3 bytes; 8 trailing bytes would come back
    // as a record.
    for (std::size_t at = 6; at + 8 <= image.size(); at += 8)
        records.push_back({u32(at), u32(at + 4)});
    return records;
}

std::string dos_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string dos_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Expects bare line feeds: a CR LF in the text would become CR CR LF.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string without_elapsed_time(std::string output) {
    static const std::regex elapsed("Elapsed time: [0-9]+ sec\\.");
    return std::regex_replace(output, elapsed, "Elapsed time: 0 sec.");
}

RunResult without_elapsed_time(RunResult result) {
    result.output = without_elapsed_time(std::move(result.output));
    return result;
}

std::string run_output(std::string_view body, int code) {
    return banner() + std::string(body) + exit_report(code);
}

std::string checking(int n, std::string_view name) {
    char line[128];
    // The name is padded to the 12 characters of an 8.3 name, so A.TXT gets seven blanks; a longer
    // one is not cut to 12.
    std::snprintf(line, sizeof line, "\r   Checking file %d:  %-12s", n, std::string(name).c_str());
    return line;
}

std::string skipping(int n, std::string_view name) {
    char line[128];
    std::snprintf(line, sizeof line, "\r   Skipping file %d:  %-12s", n, std::string(name).c_str());
    return line;
}

std::string totals(int files, int ads) {
    // The progress line has no line end of its own: the first line feed ends it and the second
    // leaves a blank line. With 0 files there is nothing to end.
    return std::string(files ? "\n\n" : "") + "   Total files checked:  " + std::to_string(files) +
           "  BBS ads found:  " + std::to_string(ads) + "\n";
}

std::string crc_detection(std::string_view name, std::string_view action) {
    return "\n      CRC match:  " + std::string(name) + " " + std::string(action) + "\n";
}

std::string keyword_detection(int set, std::string_view name, std::string_view action) {
    return "\n      Keyword set #" + std::to_string(set) + " match:  " + std::string(name) + " " +
           std::string(action) + "\n";
}

std::string unreadable_line(std::string_view name) {
    return "      ERROR: Unable to read " + std::string(name) + " to examine it; it is kept.\n";
}

std::string session_log_body(const std::string& log) {
    std::size_t end = log.find("\r\n");
    EXPECT_EQ(log.rfind("NIXBILL Session: ", 0), 0u) << log;
    EXPECT_NE(end, std::string::npos) << log;
    return end == std::string::npos ? log : log.substr(end + 2);
}

void ScanFixture::configure(const std::vector<std::string>& lines) const {
    dir.write(CONFIG_NAME, dos_lines(lines));
}

std::vector<std::string> ScanFixture::standard_configuration(std::vector<std::string> extra) {
    std::vector<std::string> lines = {
        "ADS_DB ads.db",
        "STORAGE_DIR store\\",
        "KEYWORDS BBS,SysOp,Node,baud,Call",
    };
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

void ScanFixture::database(const std::vector<Fingerprint>& records) const {
    dir.write(DATABASE_NAME, database_image(records));
}

void ScanFixture::database_of(const std::vector<std::string>& contents) const {
    std::vector<Fingerprint> records;
    for (const std::string& c : contents)
        records.push_back(fingerprint_of(c));
    database(records);
}

void ScanFixture::upload(std::string_view name, std::string_view bytes) const {
    dir.make_dir(UPLOAD_DIR);
    write_file(upload_path(name), bytes);
}

std::string ScanFixture::upload_path(std::string_view name) const {
    return dir.file(std::string(UPLOAD_DIR) + "/" + std::string(name));
}

std::string ScanFixture::search_name(std::string_view name) const {
#ifdef _WIN32
    // The file has to exist by now: for a missing one GetShortPathNameW returns 0, and the given
    // name is used in upper case.
    std::wstring wide = host_path(upload_path(name)).wstring();
    wchar_t buffer[MAX_PATH];
    DWORD n = GetShortPathNameW(wide.c_str(), buffer, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::wstring full(buffer, n);
        std::wstring short_name = full.substr(full.find_last_of(L"\\/") + 1);
        return upper_case(utf8_of(std::filesystem::path(short_name)));
    }
#endif
    return upper_case(name);
}

std::vector<std::string> ScanFixture::names_in(std::string_view subdir) const {
    std::vector<std::string> names;
    std::error_code ignored;
    // A directory that cannot be opened gives an empty list through the error code. The order of
    // entries is unspecified, hence the sort below.
    for (const auto& e :
         std::filesystem::directory_iterator(host_path(dir.file(subdir)), ignored)) {
        names.push_back(utf8_of(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

RunResult ScanFixture::run(const std::vector<std::string>& args, std::string_view subdir) const {
    std::vector<std::string> all = {"-Cnixbill.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    std::string cwd = subdir.empty() ? dir.path() : dir.file(subdir);
    RunResult result = run_program(all, cwd);
    result.output = without_elapsed_time(result.output);
    return result;
}

#ifndef _WIN32
RunResult ScanFixture::run_on(Platform& platform, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) const {
    std::vector<std::string> all = {"-Cnixbill.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    // Whatever the test's own stdout holds must not reach the child's copy of it.
    std::fflush(nullptr);
    // The working directory, the variables and the platform are changed only in the child, so that
    // the test process keeps its own.
    RunResult result = run_in_child([&] {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        setenv("LC_ALL", "C", 1);
        // Set after LC_ALL, so that a caller's own LC_ALL wins.
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        use_platform(platform);
        run_nixbill(all);
    });
    result.output = without_elapsed_time(result.output);
    return result;
}
#endif

#ifndef _WIN32
std::string hidden_removal_name(const std::string& path, const std::string& name, bool with_name) {
    struct stat st {};
    // Call this while the file still stands at its path, unchanged, since the name carries its
    // size and modification time (a size of 26 appears as 1a); a missing file gives an empty
    // string.
    if (stat(path.c_str(), &st) != 0) return {};
    char fields[200];
    std::snprintf(fields, sizeof fields, ".nixbill-removing-4242-77-%llx-%llx-%llx-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return with_name ? std::string(fields) + "-" + name : std::string(fields);
}
#endif
