/*
 * Turns the record of a candidate or a run error into one JSON object by appending to a single
 * string. Each field is written in a fixed order, as null when the record has no value for it, so
 * the keys do not vary. The action and message wordings are made beforehand and carried in the
 * record.
 */
#include "detect/scan_report.h"

#include "session/console.h"
#include "session/json_text.h"
#include "session/report_file.h"

namespace {

const char* verdict_text(ReportVerdict v) {
    switch (v) {
        case ReportVerdict::AD:
            return "ad";
        case ReportVerdict::CLEAN:
            return "clean";
        case ReportVerdict::SKIPPED:
            return "skipped";
        case ReportVerdict::ERROR:
            break;
    }
    return "error";
}

void append_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

// The leading comma relies on report_object_start having already written a field; the key goes out
// unescaped.
void append_field(std::string& out, const char* key) {
    out += ",\"";
    out += key;
    out += "\":";
}

// The quotes are part of the result, since null must stand without them. Sets count from 0, so set
// 0 reads "keyword set 1".
std::string match_text(const ReportRecord& r) {
    if (r.kind == MATCH_FINGERPRINT) return "\"fingerprint\"";
    if (r.kind == MATCH_KEYWORD_SET) return format_text("\"keyword set %d\"", r.set + 1);
    return "null";
}

}  // namespace

// NOT_STORED is settled first, so a copy name is ignored there.
std::string ad_action(std::string_view copy_name, AdOutcome outcome) {
    if (outcome == AdOutcome::NOT_STORED) return "not stored, kept";
    const char* what = outcome == AdOutcome::DELETED  ? "deleted"
                       : outcome == AdOutcome::LISTED ? "listed"
                                                      : "kept";
    if (copy_name.empty()) return what;
    return "stored as " + std::string(copy_name) + " and " + what;
}

std::string report_message(std::string_view error_line) {
    std::size_t start = error_line.find_first_not_of(' ');
    // A line of blanks alone gives an empty string.
    return std::string(start == std::string_view::npos ? std::string_view()
                                                       : error_line.substr(start));
}

std::string report_object(const ReportRecord& r) {
    std::string out = report_object_start();
    append_field(out, "path");
    append_json_string(out, r.place.path);
    append_field(out, "member");
    append_text(out, r.place.member);
    append_field(out, "name");
    append_text(out, r.name);
    append_field(out, "size");
    out += r.size ? format_text("%lld", static_cast<long long>(*r.size)) : "null";
    append_field(out, "crc32");
    // Padded to eight digits: 0x1A2B becomes "00001A2B".
    out += r.crc ? format_text("\"%08X\"", static_cast<unsigned>(*r.crc)) : "null";
    append_field(out, "verdict");
    out += '"';
    out += verdict_text(r.verdict);
    out += '"';
    append_field(out, "match");
    out += match_text(r);
    append_field(out, "action");
    append_text(out, r.action);
    append_field(out, "message");
    append_text(out, r.message);
    out += '}';
    return out;
}
