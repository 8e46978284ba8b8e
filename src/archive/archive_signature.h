// What kind of archive a file is, told by its content alone, never by its name: an ARJ
// named .TXT is an ARJ, and a text beginning with "PK" is text. One table holds every
// format the system knows, with where its signature lies, what else must hold before a
// file is taken for one, and whether this build reads it; a format that is known but not
// read (ARC, ZOO, HA, ...) is told apart from no archive at all, so that the scan can
// refuse it as "cannot be examined" instead of screening it as a single file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive/archive_format.h"

enum class ArchiveType {
    NONE,  // no archive of any kind known here
    // Read (where the build has what reads them).
    ZIP,
    ARJ,
    LHA,
    SEVEN_ZIP,
    RAR,  // RAR 4 and RAR 5
    TAR,  // ustar, GNU, and v7 with a valid header checksum
    GZIP,
    BZIP2,
    XZ,
    ZSTD,
    // Known, never read.
    RAR_OLD,  // RAR 1.4
    ARC,      // ARC, PKARC, ARK
    PAK,      // ARC with PAK's methods 10 and 11
    ZOO,
    HA,
    SQZ,  // Squeeze It
    CAB,  // Microsoft Cabinet
    HYP,  // Hyper
    UC2,  // UltraCompressor II
    ACE,
    DWC,
    LBR,       // CP/M library
    SQUEEZE,   // SQ: one squeezed file
    CRUNCH,    // one crunched file (LZW or LZH)
    COMPRESS,  // Unix compress (.Z)
    STUFFIT,
    UNIX_AR,  // ar, as .deb packages are
};

enum class FormatReading {
    NO_ARCHIVE,     // not an archive: a single file
    READ,           // read by this build
    NOT_READ,       // known, read by no build: "cannot be examined"
    NOT_READ_HERE,  // read by other builds, not this one (7z and RAR on Windows)
};

struct ArchiveSignature {
    ArchiveType type = ArchiveType::NONE;
    FormatReading reading = FormatReading::NO_ARCHIVE;
    std::string_view name;     // as a message names the format: "ZIP", "RAR 5", "tar"
    std::uint64_t offset = 0;  // where the archive begins: past a self-extractor's program
    // Also an archive of another kind (a file made to be read as two archives, each
    // extractor seeing other members): refused, since screening one would pass the other.
    ArchiveType also = ArchiveType::NONE;
    bool read_failed = false;  // the file could not be read: nothing is known
};

// Reads the first bytes of the archive, its last 64 KiB (a ZIP is found by its end
// record) and, for a DOS or Windows program, up to its first MiB (a self-extractor).
ArchiveSignature identify_archive(ArchiveInput& input);

// The fault that refusing the archive comes with, NONE where it is examined: for a
// known format that is not read, FORMAT_NOT_READ; for an archive of two kinds, DAMAGED.
ArchiveFault signature_fault(const ArchiveSignature& signature);

// Whether a 512-byte block is a tar header by its checksum (summed as unsigned bytes, or
// as signed ones as old tars did); the tar format checks every header so.
bool tar_checksum_valid(std::span<const std::byte> block);
