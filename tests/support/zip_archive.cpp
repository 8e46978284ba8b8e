/*
 * Builds ZIP archives for tests and reports what is in them, by two routes. One runs the zip and
 * unzip commands through `shell`: `make_zip` lays files out on disk and archives them, and the
 * unzip functions turn the printed text into values to compare. The other works on an archive held
 * as a string: `hand_zip` writes one field by field, `ZipImage` reads and patches fields in place,
 * and `inserted` and `unlisted` use it to correct offsets and counts before they shift any bytes.
 * `raw_members` reads an archive through `ZipFormat` instead. Fields are little-endian, and
 * positions in an image are found by starting from its end record.
 */
#include "support/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "archive/archive_io.h"
#include "archive/zip_format.h"
#include "support/temp_dir.h"

namespace {

// Within single quotes the shell takes all but the quote itself literally, so a quote closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A trailing slash in the path means a folder, a non-empty `link_to` a symbolic link, and anything
// else a file. The time is set here for plain files only; `make_zip` sets those of folders later,
// and a link's `mtime` is not used.
void lay_out(const std::string& source, const ZipInput& file) {
    std::filesystem::path path = std::filesystem::path(source) / file.path;
    if (file.path.ends_with('/')) {
        std::filesystem::create_directories(path);
        return;
    }
    std::filesystem::create_directories(path.parent_path());
    if (!file.link_to.empty()) {
        std::filesystem::create_symlink(file.link_to, path);
        return;
    }
    write_file(path.string(), file.bytes);
    if (file.mtime != 0) {
        // Access time and modification time, in that order, in whole seconds.
        timespec times[2] = {{file.mtime, 0}, {file.mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

// Matches by substring, so "compressed size" also lets the "uncompressed size" line through. Lines
// without one of these keys, such as the one giving the record's offset, are left out of the
// comparison text.
bool is_record_line(const std::string& line) {
    for (const char* key : {"compression method", "file last modified", "32-bit CRC",
                            "compressed size", "file attributes", "file security status",
                            "length of filename", "length of file comment", "0x5455"}) {
        if (line.find(key) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

RunResult shell(const std::string& command, const std::string& cwd) {
    // The braces make the redirection cover the whole command, even a pipeline or several
    // commands, and none of it runs if the `cd` fails.
    std::string full = "cd " + shell_quoted(cwd) + " && { " + command + " ; } 2>&1";
    RunResult r;
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    // Reads to the end of the output before `pclose`, since a child still writing to a full pipe
    // could not finish.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status of its own; 128 stands for it, so it still
    // counts as a failure.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

std::string make_zip(const std::string& dir, const std::string& archive,
                     const std::vector<ZipInput>& files, const std::string& options,
                     bool through_pipe) {
    std::string source = dir + "/source";
    // Files left by an earlier call with the same `dir` must not mix with the new ones.
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    std::string names;
    for (const ZipInput& file : files) {
        lay_out(source, file);
        names += " " + shell_quoted(file.path);
    }
    // The directories' times, set last: writing their files changed them.
    for (const ZipInput& file : files) {
        if (file.path.ends_with('/') && file.mtime != 0) {
            timespec times[2] = {{file.mtime, 0}, {file.mtime, 0}};
            utimensat(AT_FDCWD, (source + "/" + file.path).c_str(), times, 0);
        }
    }
    std::string target = shell_quoted(dir + "/" + archive);
    // zip updates an archive that already exists, so an old one would pass its members on to the
    // new.
    std::filesystem::remove(dir + "/" + archive);
    // The archive name "-" sends the archive to standard output. `names` begins with a space, so
    // it can follow directly.
    std::string command = through_pipe ? "zip -q " + options + " -" + names + " | cat > " + target
                                       : "zip -q " + options + " " + target + names;
    RunResult r = shell(command, source);
    if (r.code != 0) return {};
    return read_file(dir + "/" + archive);
}

// Reads the listing as a small state machine: a heading, the line under it, the name, then the
// record's lines. Text before the first heading is dropped because `name` is still empty. If two
// members show the same name, the later record replaces the earlier.
std::map<std::string, std::string> unzip_records(const std::string& archive_path) {
    RunResult r = shell("unzip -Z -v " + shell_quoted(archive_path), ".");
    std::map<std::string, std::string> records;
    std::istringstream in(r.output);
    std::string line;
    std::string name;
    std::string record;
    enum { RECORD, UNDERLINE, NAME } expecting = RECORD;
    // Stores the record gathered so far. It runs at each new heading and once more after the loop,
    // as no heading follows the last record.
    auto keep = [&] {
        if (!name.empty()) records[name] = record;
        name.clear();
        record.clear();
    };
    while (std::getline(in, line)) {
        if (line.starts_with("Central directory entry #")) {
            keep();
            expecting = UNDERLINE;
        } else if (expecting == UNDERLINE) {
            expecting = NAME;
        } else if (expecting == NAME) {
            // The name, after a blank line and a note on any gap before the member.
            if (line.empty() || line.find("There are an extra") != std::string::npos) continue;
            // Drops the two-column indent before the name.
            name = line.substr(2);
            expecting = RECORD;
        } else if (!name.empty() && is_record_line(line)) {
            record += line + "\n";
        }
    }
    keep();
    return records;
}

std::string unzip_name(std::string_view name) {
    std::string shown;
    for (char c : name) {
        // The cast matters where `char` is signed: a UTF-8 byte of 0x80 or more would be negative
        // and pass for a control character. A newline, 10, becomes "^J", as 10 + 64 is 'J'.
        if (static_cast<unsigned char>(c) < 0x20) {
            shown += '^';
            shown += static_cast<char>(c + 64);
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string unzip_comment(const std::string& archive_path) {
    std::string shown = shell("unzip -z " + shell_quoted(archive_path), ".").output;
    // With no newline in the output, `find` gives `npos`, which plus 1 wraps to 0, so the whole
    // output is returned.
    return shown.substr(shown.find('\n') + 1);  // after the line naming the archive
}

// A warning from unzip also gives a non-zero exit code, so it counts as a failure here.
bool unzip_tests_clean(const std::string& archive_path) {
    return shell("unzip -tqq " + shell_quoted(archive_path), ".").code == 0;
}

std::vector<RawMember> raw_members(const std::string& archive_path) {
    std::vector<RawMember> members;
    const std::string image = read_file(archive_path);
    MemoryInput input(std::as_bytes(std::span(image)));
    ZipFormat zip;
    std::size_t member = 0;
    if (zip.open(input, member) != ArchiveFault::NONE) return members;
    std::vector<std::byte> buffer(65536);
    // `members()` and `entries()` are read with the same index: the first gives the name and size,
    // the second the position of the compressed bytes and the CRC.
    for (std::size_t i = 0; i < zip.members().size(); ++i) {
        const MemberRecord& m = zip.members()[i];
        const ZipEntry& e = zip.entries()[i];
        RawMember raw{m.name, image.substr(e.data_at, e.compressed), {}, e.crc};
        MemberData data = zip.read_member(i, m.size + 1, buffer, [&](std::span<const std::byte> p) {
            raw.data.append(reinterpret_cast<const char*>(p.data()), p.size());
            return true;
        });
        // Replaces whatever was decoded before the fault, so partial data is never returned as the
        // member's.
        if (data.fault != ArchiveFault::NONE) raw.data = "(unreadable)";
        members.push_back(std::move(raw));
    }
    return members;
}

// Searches from the back, so the same four bytes earlier in the image, in a member's data for
// instance, are passed over.
std::size_t ZipImage::end_record() const {
    std::size_t at = bytes_.rfind("PK\x05\x06");
    if (at == std::string::npos) throw std::runtime_error("no end record");
    return at;
}

// Walks the central directory from the start and count in the end record, and returns the first
// record with this name; throws if there is none.
std::size_t ZipImage::central(std::string_view name) const {
    std::size_t end = end_record();
    // The count is a 16-bit field; `get32` reads the next field too, and the mask drops it.
    std::size_t count = get32(end + 8) & 0xFFFF;
    std::size_t at = get32(end + 16);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t name_length = get32(at + 28) & 0xFFFF;
        std::size_t extra_length = get32(at + 30) & 0xFFFF;
        std::size_t comment_length = get32(at + 32) & 0xFFFF;
        if (bytes_.compare(at + CENTRAL_NAME, name_length, name) == 0 && name_length == name.size())
            return at;
        // The three variable parts follow the 46 fixed bytes: a 5-byte name, 24 bytes of extra
        // field and no comment put the next record 75 bytes on.
        at += CENTRAL_NAME + name_length + extra_length + comment_length;
    }
    throw std::runtime_error("no member " + std::string(name));
}

std::size_t ZipImage::local(std::string_view name) const {
    // The central record holds the offset of its local header at byte 42.
    return get32(central(name) + 42);
}

// Goes from the highest byte down, so the bytes 50 4B 05 06 give 0x06054B50. `at` throws when the
// field runs past the end of the image.
std::uint32_t ZipImage::get32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes_.at(at + static_cast<std::size_t>(i)));
    return v;
}

void ZipImage::set16(std::size_t at, std::uint16_t value) {
    bytes_.at(at) = static_cast<char>(value & 0xFF);
    bytes_.at(at + 1) = static_cast<char>(value >> 8);
}

void ZipImage::set32(std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes_.at(at + i) = static_cast<char>(value >> (8 * i));
}

// Replaces as many bytes as it writes, so other offsets stay valid while `value` fits inside the
// image; past the end, the image grows.
void ZipImage::set_bytes(std::size_t at, std::string_view value) {
    bytes_.replace(at, value.size(), value);
}

namespace {

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Each central record's offset, the place of its local header's offset, and its length.
struct CentralPlace {
    std::size_t at;
    std::size_t length;
};
// Follows the same walk as `ZipImage::central`, but collects the records' places by value, so they
// can be used while the image is being patched.
std::vector<CentralPlace> central_places(const ZipImage& z) {
    std::vector<CentralPlace> places;
    std::size_t end = z.end_record();
    std::size_t count = z.get32(end + 8) & 0xFFFF;
    std::size_t at = z.get32(end + 16);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = ZipImage::CENTRAL_NAME + (z.get32(at + 28) & 0xFFFF) +
                             (z.get32(at + 30) & 0xFFFF) + (z.get32(at + 32) & 0xFFFF);
        places.push_back({at, length});
        at += length;
    }
    return places;
}

}  // namespace

HandMember stored_member(std::string name, std::string bytes) {
    HandMember m;
    m.name = std::move(name);
    m.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    // The CRC and size are taken before `bytes` is moved from. `method` keeps its default 0, which
    // means stored.
    m.size = bytes.size();
    m.data = std::move(bytes);
    return m;
}

// Local entries and the central directory grow side by side in two strings and are joined at the
// end. The CRC, size, method and flags are written as the member gives them, even if they do not
// match its data.
std::string hand_zip(const std::vector<HandMember>& members, const std::string& comment) {
    std::string data;
    std::string directory;
    for (const HandMember& m : members) {
        // The 26 bytes that both headers share. With the 4-byte signature they make the 30 fixed
        // bytes of a local header; the central one adds 20 more, for 46 in all.
        auto fields = [&](std::string& out) {
            put16(out, 20);  // version needed
            put16(out, m.flags);
            put16(out, m.method);
            put32(out, 0x58210000);  // 1 January 2024, midnight
            put32(out, m.crc);
            put32(out, static_cast<std::uint32_t>(m.data.size()));
            put32(out, static_cast<std::uint32_t>(m.size));
            put16(out, static_cast<std::uint32_t>(m.name.size()));
            put16(out, 0);  // extra field
        };
        // Taken before the local header is appended, so it is where that header starts.
        auto offset = static_cast<std::uint32_t>(data.size());
        put32(data, 0x04034b50);
        fields(data);
        data += m.name + m.data;
        put32(directory, 0x02014b50);
        put16(directory, 0x031E);  // made by Unix, 3.0
        fields(directory);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        // The upper half holds the Unix mode: a regular file, rw-r--r--.
        put32(directory, 0100644u << 16);
        put32(directory, offset);
        directory += m.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);
    // The number of records on this disk, then in total.
    put16(end, static_cast<std::uint32_t>(members.size()));
    put16(end, static_cast<std::uint32_t>(members.size()));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    // The directory follows the local entries directly, so their total length is its offset.
    put32(end, static_cast<std::uint32_t>(data.size()));
    put16(end, static_cast<std::uint32_t>(comment.size()));
    return data + directory + end + comment;
}

std::string inserted(const std::string& image, std::size_t at, const std::string& bytes) {
    ZipImage z(image);
    auto moved = [&](std::size_t offset) {
        // An offset equal to `at` moves as well, since the new bytes go in front of what stood
        // there: 10 bytes put in at 100 turn 100 into 110 and leave 99 alone.
        return static_cast<std::uint32_t>(offset >= at ? offset + bytes.size() : offset);
    };
    // The walk has to come before the directory's own offset is changed below, because it starts
    // from that offset in the image not yet shifted.
    for (const CentralPlace& c : central_places(z))
        z.set32(c.at + 42, moved(z.get32(c.at + 42)));
    z.set32(z.end_record() + 16, moved(z.get32(z.end_record() + 16)));
    std::string out = z.bytes();
    out.insert(at, bytes);
    return out;
}

// Offsets need no change, as the local entries and the start of the directory come before the
// removed record. Dropping a 51-byte record from a directory of two totalling 111 bytes leaves a
// count of 1 and a size of 60.
std::string unlisted(const std::string& image, std::string_view member) {
    ZipImage z(image);
    std::size_t at = z.central(member);
    std::size_t length = 0;
    for (const CentralPlace& c : central_places(z)) {
        if (c.at == at) length = c.length;
    }
    // The end record is patched while its position still holds; erasing the central record
    // afterwards moves it forward.
    std::size_t end = z.end_record();
    z.set16(end + 8, static_cast<std::uint16_t>((z.get32(end + 8) & 0xFFFF) - 1));
    z.set16(end + 10, static_cast<std::uint16_t>((z.get32(end + 10) & 0xFFFF) - 1));
    z.set32(end + 12, static_cast<std::uint32_t>(z.get32(end + 12) - length));
    std::string out = z.bytes();
    out.erase(at, length);
    return out;
}
