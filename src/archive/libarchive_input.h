// libarchive's view of an ArchiveInput: callbacks that read, skip and seek through it,
// so that libarchive itself opens no file and every read of an upload is a platform
// call (as archive_source.cpp does for libzip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive_format.h"
#include "archive/libarchive_calls.h"

struct LibarchiveInput {
    ArchiveInput* input = nullptr;
    std::uint64_t position = 0;
    std::vector<std::byte> piece = std::vector<std::byte>(64 * 1024);
    bool read_failed = false;  // a read failed: libarchive tells it as damage
};

// Opens `a` over the input (from its start): ARCHIVE_OK or libarchive's error.
int open_libarchive_input(struct archive* a, LibarchiveInput& in);
