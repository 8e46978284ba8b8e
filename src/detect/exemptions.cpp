/*
 * Answers whether a file is exempt, by name or by content. Name checks try the patterns in turn
 * until one matches. Content checks look up a CRC-32 and size pair in an index, so load_allow_list
 * has to run before them.
 */
#include "detect/exemptions.h"

#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "session/console.h"
#include "session/exit_codes.h"

bool is_excluded(std::span<const std::string> patterns, std::string_view name) {
    for (const std::string& pattern : patterns) {
        if (wildcard_match(pattern, name)) return true;
    }
    // An empty pattern list ends here too and excludes nothing.
    return false;
}

bool is_excluded(std::span<const std::string> patterns, const DirectoryEntry& entry) {
    return is_excluded(patterns, entry.name) || is_excluded(patterns, entry.host_name);
}

int load_allow_list(const std::string& path, AllowList& allowed, FileId& loaded_file) {
    // With no path, `allowed` and `loaded_file` stay as the caller passed them.
    if (path.empty()) return EXIT_OK;
    AdsTable table;
    // Upper case is for the messages only; the file is opened by `path` as given.
    std::string shown = upper_case(path);
    switch (read_database_file(path, table, loaded_file)) {
        case DatabaseLoad::LOADED:
            build_fingerprint_index(table, allowed.index);
            return EXIT_OK;
        case DatabaseLoad::OPEN_FAILED:
            console_print("ERROR: Unable to open allow database file '%s'.\n", shown.c_str());
            return EXIT_ALLOW_DATABASE_FAILED;
        case DatabaseLoad::BAD_FORMAT:
            console_print("ERROR: Invalid allow database file format '%s'.\n", shown.c_str());
            return EXIT_ALLOW_DATABASE_FAILED;
        case DatabaseLoad::NO_MEMORY:
            break;
    }
    console_write("ERROR: Unable to allocate heap memory for allow database.\n");
    return EXIT_NO_MEMORY;
}

bool is_allowed(const AllowList& allowed, std::uint32_t crc, std::uint32_t size) {
    return index_holds(allowed.index, crc, size);
}

bool is_allowed_file(const AllowList& allowed, std::span<const std::byte> whole_file) {
    // CRC-32 ends with an inversion, which crc32_update leaves to its caller.
    std::uint32_t crc = ~crc32_update(CRC32_PRESET, whole_file);
    return is_allowed(allowed, crc, static_cast<std::uint32_t>(whole_file.size()));
}
