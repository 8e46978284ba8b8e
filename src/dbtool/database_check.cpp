/*
 * Reads an open database into a DatabaseImage and turns that image into lines of findings.
 * read_database_image stops early when the header yields no count and leaves the remaining fields
 * at their defaults, so is_usable, is_repairable and database_findings can judge the image alone
 * without going back to the file. Order and repeats are judged on the records that were read, not
 * on the number that the count claims.
 */
#include "dbtool/database_check.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "adsdb/database_rewrite.h"
#include "dbtool/record_text.h"
#include "platform/stream.h"
#include "session/console.h"

namespace {

// Only the first descent is named, with the number of descents: records 1, 5, 3, 4, 2 give record
// 3 following 5, and 2 places. Equal neighbours are no descent; they are left to
// add_repeat_findings.
void add_order_finding(const std::vector<AdRecord>& records, std::vector<std::string>& findings) {
    std::size_t first = 0;
    std::size_t places = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i] < records[i - 1]) {
            if (places++ == 0) first = i;
        }
    }
    if (places == 0) return;
    std::string text =
        format_text("records out of order: record %zu (%s) follows %s", first + 1,
                    record_text(records[first]).c_str(), record_text(records[first - 1]).c_str());
    if (places > 1) text += format_text(" (%zu places in all)", places);
    findings.push_back(text);
}

// Takes a copy, because sorting brings equal records together while the image must keep the file's
// order. Each run of equal records gives one finding: A, B, B, B says that B stands 3 times.
void add_repeat_findings(std::vector<AdRecord> records, std::vector<std::string>& findings) {
    std::sort(records.begin(), records.end());
    for (std::size_t i = 0; i < records.size();) {
        std::size_t j = i + 1;
        while (j < records.size() && records[j] == records[i])
            ++j;
        if (j - i > 1) {
            findings.push_back(
                format_text("record %s stands %zu times", record_text(records[i]).c_str(), j - i));
        }
        i = j;
    }
}

}  // namespace

bool read_database_image(Handle h, DatabaseImage& image) {
    image = DatabaseImage{};
    image.length = file_length(h);
    if (image.length < 0) return false;
    std::byte header[DATABASE_HEADER_SIZE];
    // No more is asked for than the file holds, so a short header is a finding later and not a
    // failed read.
    std::size_t expected = static_cast<std::size_t>(
        std::min<std::int64_t>(image.length, static_cast<std::int64_t>(sizeof header)));
    image.head_bytes = read_fully(h, std::span<std::byte>(header, expected));
    if (image.head_bytes != expected) return false;
    // A file of two bytes "AD" agrees with the signature as far as it goes, and an empty file
    // agrees because nothing is compared.
    std::size_t signature_bytes = std::min(image.head_bytes, sizeof DATABASE_SIGNATURE);
    image.signature_agrees = std::memcmp(header, DATABASE_SIGNATURE, signature_bytes) == 0;
    std::optional<std::uint16_t> header_count =
        database_count(std::span<const std::byte>(header, image.head_bytes));
    if (!header_count) return true;
    image.header = true;
    image.count = *header_count;
    image.whole_records =
        static_cast<std::size_t>((image.length - static_cast<std::int64_t>(DATABASE_HEADER_SIZE)) /
                                 static_cast<std::int64_t>(AD_RECORD_SIZE));
    // The smaller number leaves bytes after the counted records unread and keeps a count that is
    // too high from failing the read.
    return read_records(h, std::min<std::size_t>(image.count, image.whole_records), image.records);
}

bool is_usable(const DatabaseImage& image) {
    return image.header && image.whole_records >= image.count;
}

bool is_repairable(const DatabaseImage& image) {
    return image.signature_agrees;
}

std::vector<std::string> database_findings(const DatabaseImage& image) {
    std::vector<std::string> findings;
    // Tested first, since an empty file passes the signature test and would otherwise be reported
    // as ending after 0 bytes.
    if (image.length == 0) {
        findings.push_back("it is empty: no signature AD01, no count");
        return findings;
    }
    if (!image.signature_agrees) {
        findings.push_back("it does not begin with the signature AD01: it is no ads database");
        return findings;
    }
    if (!image.header) {
        findings.push_back("it ends after " + counted(image.head_bytes, "byte") +
                           ", inside its 6-byte header");
        return findings;
    }
    std::int64_t counted_end = static_cast<std::int64_t>(DATABASE_HEADER_SIZE) +
                               static_cast<std::int64_t>(image.count * AD_RECORD_SIZE);
    if (image.whole_records < image.count) {
        std::string text = "its count says " + counted(image.count, "record") +
                           ", but it holds only " + counted(image.whole_records, "whole record");
        std::int64_t partial = (image.length - static_cast<std::int64_t>(DATABASE_HEADER_SIZE)) %
                               static_cast<std::int64_t>(AD_RECORD_SIZE);
        if (partial != 0)
            text += " and " + counted(static_cast<std::size_t>(partial), "byte") + " of another";
        findings.push_back(text);
    } else if (image.length > counted_end) {
        findings.push_back(counted(static_cast<std::size_t>(image.length - counted_end), "byte") +
                           " after its " + counted(image.count, "counted record"));
    }
    add_order_finding(image.records, findings);
    add_repeat_findings(image.records, findings);
    return findings;
}
