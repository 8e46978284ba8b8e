/*
 * Takes hold of a database file and writes its new contents, turning each way this can fail into a
 * message for the user. hold_database and commit_database both work through the caller's
 * FileReplacement, which carries the state between them. Each reports its failure through
 * file_error before it returns false, so the caller has no reason left to look up.
 */
#include "dbtool/database_access.h"

#include "dbtool/tool_output.h"
#include "session/console.h"

const char* reason_text(PlatformError error) {
    switch (error) {
        case PlatformError::NOT_FOUND:
            return "no such file or directory";
        case PlatformError::EXISTS:
            return "a file of that name exists";
        case PlatformError::LOCKED:
            return "another process holds it";
        case PlatformError::NO_SPACE:
            return "no space left on the disk";
        case PlatformError::DENIED:
            return "permission denied";
        // Neither value names a cause, so both leave the switch for the general text below it.
        case PlatformError::NONE:
        case PlatformError::FAILED:
            break;
    }
    return "input/output error";
}

// Call this straight after the failure: it reads the platform's last error, which another platform
// call may replace.
const char* failure_reason() {
    return reason_text(platform().last_error());
}

bool hold_database(const std::string& path, bool create_when_missing, FileReplacement& database) {
    switch (database.hold(create_when_missing)) {
        case HoldResult::HELD:
        // A file just created counts as held; the caller is not told which of the two happened.
        case HoldResult::CREATED:
            return true;
        case HoldResult::MISSING:
            file_error(path, "no such file");
            return false;
        case HoldResult::CANNOT_CREATE:
            file_error(path, std::string("cannot be created: ") + failure_reason());
            return false;
        case HoldResult::BUSY:
            file_error(path, "held by another process (a scan or an update); try again");
            return false;
        case HoldResult::FAILED:
            break;
    }
    file_error(path, std::string("cannot be opened: ") + failure_reason());
    return false;
}

bool commit_database(const std::string& path, FileReplacement& database,
                     const std::vector<AdRecord>& records) {
    // Tested before anything is encoded or written, so a refusal leaves the file as it was.
    // Exactly the maximum still passes.
    if (records.size() > MAX_DATABASE_RECORDS) {
        file_error(path, format_text("would hold %zu records, more than the 65535 a database "
                                     "can; nothing was changed",
                                     records.size()));
        return false;
    }
    if (database.commit(encode_database(records))) return true;
    switch (database.failure()) {
        case CommitFailure::DIRECTORY:
            file_error(path,
                       "not changed: its directory cannot be written, and the new "
                       "database is written beside it");
            break;
        case CommitFailure::PERMISSIONS:
            file_error(path, "not changed: the new database cannot be given its group");
            break;
        default:
            // The reason comes from the replacement's own error, not from failure_reason, which
            // would read the platform's latest one.
            file_error(path, std::string("not changed: the new database cannot be written: ") +
                                 reason_text(database.error()));
            break;
    }
    return false;
}
