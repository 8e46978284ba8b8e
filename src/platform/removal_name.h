// The private name under which a file is deleted where the host deletes in steps (hide,
// check, unlink), and which tells a later run what a killed run was doing:
// ".nixbill-removing-PID-N-DEVICE-FILE-SIZE-SECONDS-NANOSECONDS-NAME", the examined
// identity in hexadecimal and the file's own name last. A name too long to be carried so
// leaves out "-NAME": the hidden entry is then a directory that holds the file under its
// own name. The same on every host that needs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

inline constexpr std::string_view REMOVAL_PREFIX = ".nixbill-removing-";

// The longest name of a directory entry on the usual file systems, in bytes.
inline constexpr std::size_t MAX_ENTRY_NAME = 255;

// What a hidden name says: the examined identity, and the file's own name (empty when
// the entry is a directory that holds the file under it).
struct RemovalRecord {
    FileStatus examined;  // id, size and modification time
    std::string name;
};

struct RemovalName {
    std::string hidden;
    bool carries_name = false;  // false: the entry is a directory that holds the file
};

// The hidden name of the file `name`, examined as `examined`, for the process; without
// "-NAME" where that would not fit into MAX_ENTRY_NAME.
RemovalName removal_name(unsigned long process_id, const FileStatus& examined,
                         std::string_view name);

// What a hidden name says; nothing for a name that is not one (another program's, a
// former version's without a record, or a file name that no removal ever hides).
std::optional<RemovalRecord> read_removal_name(std::string_view hidden);

// Whether a name may be the one a removal hid: a scan deletes listed files only, never a
// hidden name or "." or "..", and a name holds no "/".
bool is_removable_name(std::string_view name);
