/*
 * Lays out files and runs commands in a temporary folder for the archive tests, reads the results
 * back as strings, and decodes or looks up the members of an opened format. A failed command is
 * recorded as a test failure but does not stop the caller, which goes on with whatever it finds.
 */
#include "archive_test_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/zip_archive.h"

void lay_out(const TempDir& dir, const std::string& folder, const std::vector<TestFile>& files) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(dir.path()) / folder;
    fs::create_directories(root);
    for (const TestFile& f : files) {
        fs::path path = root / f.path;
        if (f.path.ends_with('/')) {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << f.bytes;
        }
        // The time is set last, since writing would set it anew; the stream above is a temporary,
        // already closed here. A folder's time changes again when a later file is laid in it.
        auto stamp = std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds(std::chrono::seconds(f.mtime)));
        fs::last_write_time(path, stamp);
    }
}

std::string must_run(const std::string& command, const std::string& cwd) {
    RunResult r = shell(command, cwd);
    EXPECT_EQ(r.code, 0) << command << "\n" << r.output;
    return r.output;
}

std::string file_bytes(const std::string& path) {
    // A file that cannot be opened gives an empty string and no failure of its own.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string data_file(std::string_view name) {
    return file_bytes(std::string(NIXBILL_ARCHIVE_TEST_DATA) + "/" + std::string(name));
}

Decoded decode(ArchiveFormat& format, std::size_t member, std::uint64_t limit) {
    std::array<std::byte, 100> buffer;
    Decoded d;
    MemberData m =
        format.read_member(member, limit, buffer, [&d](std::span<const std::byte> piece) {
            d.data += as_string(piece);
            return true;
        });
    d.fault = m.fault;
    d.ended = m.ended;
    d.crc32 = m.crc32;
    // After a fault the count is not compared, and `data` keeps the pieces that came before it.
    if (m.fault == ArchiveFault::NONE) {
        EXPECT_EQ(m.produced, d.data.size());
    }
    return d;
}

std::size_t member_named(const ArchiveFormat& format, std::string_view name) {
    const std::vector<MemberRecord>& members = format.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name) return i;
    }
    return members.size();
}

std::vector<std::string> member_names(const ArchiveFormat& format) {
    std::vector<std::string> names;
    for (const MemberRecord& m : format.members())
        names.push_back(m.name);
    return names;
}

std::uint32_t crc_of_text(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}
