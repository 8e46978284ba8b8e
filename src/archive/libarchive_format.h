// 7z and RAR archives as ArchiveFormats, read through libarchive (which reads only:
// nothing free writes RAR, and 7z is rewritten by 7-Zip itself). libarchive reads an
// archive as a stream of entries, over the ArchiveInput (libarchive_input.h) so that
// every read is a platform call. open() lists every entry once and checks what
// libarchive does not: a 7z's start header must account for every byte of the file;
// a RAR's blocks are walked from its main header to its end, every header's CRC
// checked, nothing after the end, no volume of several, no encrypted headers (the walk
// also gives each member's declared CRC-32, which libarchive does not tell, and which
// read_member() checks: libarchive leaves a stored RAR member's CRC unchecked). 7z's
// CRCs are checked by libarchive as it decodes, but not told: a 7z member has no
// declared CRC-32, and its fingerprint needs its data decoded. read_member(i) goes on
// from where the last read stopped when i lies ahead (the scan asks in order, so one
// pass serves it), and reads from the start again otherwise.
//
// A 7z is rewritten by `7z d` on a working copy beside the upload (a temporary of the
// upload's own kind, which the next holder of the upload removes if a run is killed):
// every member name passed literally (-spd: no wildcards; -ssc: case counts; "--": no
// switches, and no list files after it), in batches for very many names, and the result checked
// before it is taken: its members must be exactly the old ones less those named, each as it was.
// 7-Zip recompresses the solid block that held a removed member (the other members of that block
// are decoded and encoded again), which costs time in proportion to that block, not to the archive.
// A RAR cannot be rewritten (CANNOT_CLEAN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "platform/platform.h"

struct LibarchiveInput;
struct archive;

class LibarchiveFormat : public ArchiveFormat {
public:
    ~LibarchiveFormat() override;
    LibarchiveFormat(const LibarchiveFormat&) = delete;
    LibarchiveFormat& operator=(const LibarchiveFormat&) = delete;

    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override { return members_; }
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;

protected:
    enum class Kind { SEVEN_ZIP, RAR };
    explicit LibarchiveFormat(Kind kind);
    ArchiveInput* input() const { return input_; }

private:
    ArchiveFault check_layout();
    ArchiveFault take_declared_crcs();
    ArchiveFault start_reading();
    void stop_reading();
    ArchiveFault list_members(std::size_t& member);
    ArchiveFault reach(std::size_t i);
    ArchiveFault fault_of_reader() const;

    Kind kind_;
    ArchiveInput* input_ = nullptr;
    std::unique_ptr<LibarchiveInput> in_;
    struct archive* reader_ = nullptr;
    std::size_t next_ = 0;  // the entry that the reader's next header is
    std::vector<MemberRecord> members_;
    std::vector<std::optional<std::uint32_t>> declared_crcs_;
};

// Where and with what a 7z is rewritten.
struct SevenZipRewrite {
    HostPath beside;  // the file the working copy is made beside; empty: no rewrite
    std::string program = "/usr/bin/7z";
    // 7-Zip reads its arguments in the locale's character set: UTF-8, as the names are.
    std::vector<std::string> environment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
};

class SevenZipFormat final : public LibarchiveFormat {
public:
    explicit SevenZipFormat(SevenZipRewrite rewrite = {})
        : LibarchiveFormat(Kind::SEVEN_ZIP), rewrite_(std::move(rewrite)) {}
    bool can_rewrite() const override { return !rewrite_.beside.text.empty(); }
    // Removes members; a replaced member cannot be written (REWRITE_FAILED).
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

private:
    ArchiveFault delete_members(const HostPath& copy, std::span<const std::size_t> removed);
    ArchiveFault check_result(const HostPath& copy, std::span<const std::size_t> removed,
                              ArchiveOutput& out);

    SevenZipRewrite rewrite_;
};

class RarFormat final : public LibarchiveFormat {
public:
    RarFormat() : LibarchiveFormat(Kind::RAR) {}
    bool can_rewrite() const override { return false; }
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges&, ArchiveOutput&) override {
        return ArchiveFault::CANNOT_CLEAN;
    }
};

// The formats as the scan makes them: nullptr where this build has no libarchive (the
// signature already tells such an archive NOT_READ_HERE).
std::unique_ptr<ArchiveFormat> make_seven_zip_format(SevenZipRewrite rewrite);
std::unique_ptr<ArchiveFormat> make_rar_format();
