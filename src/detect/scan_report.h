// The report's object of one examined candidate, or of an error of the run that no
// candidate's object tells: the record every scan (and every program that examines as
// a scan does) writes to the report, and its one JSON form (docs/report.md). The
// objects go out through session/report_file.h, which adds the run's id and the last
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detect/examination.h"

enum class ReportVerdict { AD, CLEAN, SKIPPED, ERROR };

// What became of an ad, for its `action`.
enum class AdOutcome {
    DELETED,     // gone: the file deleted, or the member removed from its archive
    LISTED,      // written to the list file, left where it is
    KEPT,        // still where it is: its deletion or its listing failed
    NOT_STORED,  // its copy was due and could not be made: kept, neither deleted nor listed
};

// Where a candidate is: the file's host path, or for an archive's member the archive's
// host path and the member's name as the archive stores it.
struct ReportPlace {
    std::string path;
    std::optional<std::string> member;
};

struct ReportRecord {
    ReportPlace place;                // for an error of the run, what the run scanned, as given
    std::optional<std::string> name;  // as the console shows it; none for an error of the run
    std::optional<std::int64_t> size;
    std::optional<std::uint32_t> crc;
    ReportVerdict verdict = ReportVerdict::CLEAN;
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;  // counted from 0, as a Finding has it
    std::optional<std::string> action;
    std::optional<std::string> message;  // an error line, without its indentation
};

// "stored as BBS_AD.001 and deleted", "listed", "not stored, kept", ...: the copy made
// (`copy_name`, empty for none), then what became of the ad.
std::string ad_action(std::string_view copy_name, AdOutcome outcome);

// An error line as the report's `message`: the text without the indentation before it.
std::string report_message(std::string_view error_line);

// The record as one object of the report, `{"run":...}`, without a line end.
std::string report_object(const ReportRecord& r);
