// A scan's world in one temporary directory, built from a few lines: the configuration
// file, the ads database (given records, or the fingerprints of given contents) and
// the upload directory; and runs of the program in it, as a separate process or in a
// forked child on a swapped-in platform.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

class Platform;

// One database record as the tests see it, computed independently of the product.
struct Fingerprint {
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    bool operator==(const Fingerprint&) const = default;
};

// The CRC-32 (zlib's) and the size of the bytes.
Fingerprint fingerprint_of(std::string_view bytes);

// An "AD01" database holding the records, with the count field set to their number.
std::string database_image(const std::vector<Fingerprint>& records);
// The same with a count field of the caller's choice, bytes appended after the
// records, and another signature if need be.
std::string database_image(const std::vector<Fingerprint>& records, std::uint16_t count,
                           std::string_view trailing, std::string_view signature = "AD01");
// The records of a database image, every complete one after the header.
std::vector<Fingerprint> records_in(std::string_view image);

// The lines as a DOS text file: each ended by CR LF.
std::string dos_lines(const std::vector<std::string>& lines);
// The text with every line end as CR LF, as the log and the list file hold it.
std::string dos_text(std::string_view text);

// The exit report's elapsed seconds set to 0, so that a run crossing a second boundary
// compares the same.
std::string without_elapsed_time(std::string output);
RunResult without_elapsed_time(RunResult result);

// What a run should print: banner, the body and the exit report.
std::string run_output(std::string_view body, int code);

// The scan's console texts: the progress line of the nth file, its skipping form,
// and the totals with the blank lines before them.
std::string checking(int n, std::string_view name);
std::string skipping(int n, std::string_view name);
std::string totals(int files, int ads);
// A detection as it follows the progress line: "\n", the match text, two blanks, the
// name and what was done ("deleted", "stored as BBS_AD.001"), and a line end.
std::string crc_detection(std::string_view name, std::string_view action);
std::string keyword_detection(int set, std::string_view name, std::string_view action);
// The line of a file that a record could match and that could not be read, with its
// line end.
std::string unreadable_line(std::string_view name);

// The session log without its header line (which holds the date and time), after
// checking that the header is there.
std::string session_log_body(const std::string& log);

#ifndef _WIN32
// The private name under which a deletion in steps hides the file at `path` (whose own
// name is `name`), made from the documented form rather than by the product:
// ".nixbill-removing-PID-N-DEVICE-FILE-SIZE-SECONDS-NANOSECONDS-NAME" in hexadecimal,
// without "-NAME" when the name does not fit and the entry is a directory that holds it.
std::string hidden_removal_name(const std::string& path, const std::string& name,
                                bool with_name = true);
#endif

inline constexpr const char* CONFIG_NAME = "nixbill.cfg";
inline constexpr const char* DATABASE_NAME = "ads.db";
inline constexpr const char* LOG_NAME = "nixbill.log";
inline constexpr const char* UPLOAD_DIR = "upload";
inline constexpr const char* STORE_DIR = "store";

class ScanFixture {
public:
    TempDir dir;

    // The configuration file nixbill.cfg; standard_configuration() with extra lines
    // suits most scans.
    void configure(const std::vector<std::string>& lines) const;
    static std::vector<std::string> standard_configuration(std::vector<std::string> extra = {});

    // The master ads.db holding the records, or the fingerprints of the contents.
    void database(const std::vector<Fingerprint>& records) const;
    void database_of(const std::vector<std::string>& contents) const;

    // A file of the upload directory (created on first use).
    void upload(std::string_view name, std::string_view bytes) const;
    std::string upload_path(std::string_view name) const;
    // The name the directory search gives an upload file: upper-cased, and on Windows
    // its short 8.3 name where the volume made one.
    std::string search_name(std::string_view name) const;
    // The names in a directory of the fixture, sorted, hidden ones included.
    std::vector<std::string> names_in(std::string_view subdir) const;

    // nixbill -Cnixbill.cfg args..., started in the fixture's directory (or a directory
    // below it); the elapsed time is set to 0.
    RunResult run(const std::vector<std::string>& args, std::string_view subdir = "") const;
#ifndef _WIN32
    // The same run in a forked child of the test on the given platform, with the
    // environment variables `env` set in the child.
    RunResult run_on(Platform& platform, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) const;
#endif
};
