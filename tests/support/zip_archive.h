// Real ZIP archives for the tests, made by Info-ZIP zip from files that a test lays out,
// and what Info-ZIP unzip then says of an archive, independently of the program: each
// member's central record as `unzip -Z -v` shows it, its comment and whether its data
// pass `unzip -t`; and, by the archive layer's own reader, each member's compressed bytes
// and data. A hostile archive is a real one with a few bytes changed, by ZipImage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.h"

// A file to put into an archive: its relative path (folders are made as needed), its
// bytes and its modification time (seconds since 1970; 0 leaves the time of writing).
// With `link_to`, a symbolic link to that path instead.
struct ZipInput {
    // cppcheck-suppress noExplicitConstructor
    ZipInput(std::string p, std::string b = {}, std::int64_t t = 0)
        : path(std::move(p)), bytes(std::move(b)), mtime(t) {}
    static ZipInput link(std::string p, std::string target) {
        ZipInput input(std::move(p));
        input.link_to = std::move(target);
        return input;
    }
    std::string path;
    std::string bytes;
    std::int64_t mtime = 0;
    std::string link_to;
};

// Runs a command through the shell in `cwd`; its exit code and its standard output
// and error together.
RunResult shell(const std::string& command, const std::string& cwd);

// Lays the files out in a fresh folder `source` of `dir` and runs
// "zip -q -r OPTIONS ARCHIVE ." there (or, with `from_stdin`, zip's output through a
// pipe, which makes zip write data descriptors); the archive goes to `dir`/`archive`.
// The empty string when zip failed.
std::string make_zip(const std::string& dir, const std::string& archive,
                     const std::vector<ZipInput>& files, const std::string& options = "",
                     bool through_pipe = false);

// Each member's central record as `unzip -Z -v` shows it (name, CRC, sizes, method,
// times, attributes, extra fields), without its offset; keyed by name as unzip shows
// it (unzip_name).
std::map<std::string, std::string> unzip_records(const std::string& archive_path);
// A name as unzip shows it: a control character as "^" and the character 64 above it.
std::string unzip_name(std::string_view name);
// The archive comment as `unzip -z` shows it.
std::string unzip_comment(const std::string& archive_path);
// Whether `unzip -t` finds no error.
bool unzip_tests_clean(const std::string& archive_path);

// What the archive layer's reader reads of each member, in the order of the central
// directory; none when it refuses the archive.
struct RawMember {
    std::string name;
    std::string compressed;  // the stored bytes, as they are
    std::string data;        // decompressed
    std::uint32_t crc = 0;
};
std::vector<RawMember> raw_members(const std::string& archive_path);

// A member laid out by hand: its bytes in the archive as they are (compressed by the
// caller, or stored), the method they say, and the CRC and size of what they decode to.
struct HandMember {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
};
// A stored member of the bytes.
HandMember stored_member(std::string name, std::string bytes);
// An archive of the members in order, laid out by hand as the format describes it,
// with its comment.
std::string hand_zip(const std::vector<HandMember>& members, const std::string& comment = "");
// The archive image (no zip64) with `bytes` inserted at `at`, every offset past it moved.
std::string inserted(const std::string& image, std::size_t at, const std::string& bytes);
// The archive image without the central record of the member: its local entry stays,
// listed nowhere.
std::string unlisted(const std::string& image, std::string_view member);

// An archive image whose records can be changed: the central record and the local
// header of a member, found by name, and their fields at their offsets in the format.
class ZipImage {
public:
    explicit ZipImage(std::string bytes) : bytes_(std::move(bytes)) {}
    const std::string& bytes() const { return bytes_; }

    std::size_t central(std::string_view name) const;  // offset of the record
    std::size_t local(std::string_view name) const;
    std::size_t end_record() const;

    std::uint32_t get32(std::size_t at) const;
    void set16(std::size_t at, std::uint16_t value);
    void set32(std::size_t at, std::uint32_t value);
    void set_bytes(std::size_t at, std::string_view value);

    // Field offsets within the records.
    static constexpr std::size_t CENTRAL_METHOD = 10;
    static constexpr std::size_t CENTRAL_CRC = 16;
    static constexpr std::size_t CENTRAL_COMPRESSED = 20;
    static constexpr std::size_t CENTRAL_SIZE = 24;
    static constexpr std::size_t CENTRAL_DISK = 34;
    static constexpr std::size_t CENTRAL_NAME = 46;
    static constexpr std::size_t LOCAL_FLAGS = 6;
    static constexpr std::size_t LOCAL_METHOD = 8;
    static constexpr std::size_t LOCAL_CRC = 14;
    static constexpr std::size_t LOCAL_COMPRESSED = 18;
    static constexpr std::size_t LOCAL_SIZE = 22;
    static constexpr std::size_t LOCAL_NAME = 30;
    static constexpr std::size_t END_DISK = 4;

private:
    std::string bytes_;
};
