// The run's report: JSON Lines in UTF-8 for a program to read (docs/report.md has the
// schema). Its files are the ones that REPORT_FILE and NIXBILL_REPORT name; each object
// goes to every one of them as one line in one write, to a file opened for appending and
// shared with every other writer (deny-none), so that runs sharing a file never split
// each other's lines and a reader picks a run's lines by the run's id. The scan writes
// its objects as it goes; finish_run writes the run's last one, with the code the run
// ends with, and closes the files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Opens the files (an empty path is none; a path naming a file opened already adds
// nothing) and makes the run's id; 0, or -1 with `failed` the first path that could not
// be opened, the others opened all the same.
int open_report_files(std::span<const std::string> paths, std::string& failed);
bool report_is_open();

// The run's id: its start time in UTC, the host's name and the process's number, as
// "20261223T101530Z-bbs-4711"; in UTF-8, the host's name decoded like any name.
const std::string& report_run_id();
// `{"run":"ID"`, the start of every object of the run, for the caller to go on with
// `,"key":value` and close with `}`.
std::string report_object_start();

// One object (without a line end) as one line to every report file.
void report_write(std::string_view object);

// The counts of the totals line (or of the scan as far as it went), for the last object.
void report_note_totals(std::int32_t files_checked, std::int32_t ads_found);

// Keys of a program's own for the last object, between `ads_found` and `exit_code`: each
// `,"key":value`, as JSON already (nixbill-sweep's counts); none unless noted.
void report_note_summary(std::string_view fields);

// The open report files: the run's own files, never candidates.
std::vector<FileId> report_file_ids();
// Closes a report file that must not be written (one of the run's other files),
// unwritten; the path it was named by, or empty when no report file is that one.
std::string drop_report_file(const FileId& id);

// The last object, `{"run":"ID","files_checked":N,"ads_found":M,"exit_code":C}` (with
// the noted summary's keys before `exit_code`), then
// the files closed; the code the run ends with: `code`, or EXIT_CLOSE_FAILED when some
// line of the run did not reach a file whole (data lost, as with a file not closed),
// which the last object then says too where it was lost before it.
int close_report_files(int code);
