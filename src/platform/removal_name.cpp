/*
 * Packs what is known of an examined file into a single directory entry name and unpacks it again.
 * removal_name joins the prefix, two decimal fields, five hexadecimal ones and, where it fits, the
 * file's name; read_removal_name takes them off in that same order through take_field. The two
 * must therefore change together. The reader gives nothing as soon as one part does not parse, so
 * a foreign name never yields a half-filled record.
 */
#include "platform/removal_name.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <random>

namespace {

constexpr int RECORD_FIELDS = 7;  // process, random number, and the five of the identity

std::string hex(std::uint64_t value) {
    char digits[16];
    // Sixteen digits hold the largest 64-bit value, so the buffer always suffices; to_chars writes
    // no terminator, hence the explicit end.
    char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, end);
}

// The next field up to a "-" (or the end), as a number in the given base; false when it
// is empty or holds anything else.
bool take_field(std::string_view& rest, int base, std::uint64_t& value) {
    std::size_t dash = rest.find('-');
    std::string_view field = rest.substr(0, dash);
    if (field.empty()) return false;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    if (error != std::errc() || end != field.data() + field.size()) return false;
    // The "-" stays in front of what is left, so that the caller can tell a record that ends here
    // (empty) from one that goes on.
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash);
    return true;
}

}  // namespace

RemovalName removal_name(unsigned long process_id, const FileStatus& examined,
                         std::string_view name) {
    static std::random_device random;
    const FileStamp& stamp = examined.stamp;
    std::string hidden = std::string(REMOVAL_PREFIX) + std::to_string(process_id) + "-" +
                         std::to_string(random() % 1000000000u);
    // A negative time survives the round trip: -1 is written as ffffffffffffffff and cast back to
    // -1 by the reader.
    for (std::uint64_t field :
         {examined.id.device, examined.id.inode, static_cast<std::uint64_t>(examined.size),
          static_cast<std::uint64_t>(stamp.modified_sec),
          static_cast<std::uint64_t>(stamp.modified_nsec)}) {
        hidden += "-" + hex(field);
    }
    // The 1 is the "-" before the name: with 100 bytes in hidden, a name of 154 bytes still fits
    // and one of 155 does not.
    if (hidden.size() + 1 + name.size() > MAX_ENTRY_NAME) return {hidden, false};
    return {hidden + "-" + std::string(name), true};
}

std::optional<RemovalRecord> read_removal_name(std::string_view hidden) {
    if (!hidden.starts_with(REMOVAL_PREFIX)) return std::nullopt;
    std::string_view rest = hidden.substr(REMOVAL_PREFIX.size());
    std::array<std::uint64_t, RECORD_FIELDS> fields{};
    for (int i = 0; i < RECORD_FIELDS; ++i) {
        if (i > 0) {
            if (rest.empty()) return std::nullopt;
            rest.remove_prefix(1);  // the "-" before the field
        }
        if (!take_field(rest, i < 2 ? 10 : 16, fields[static_cast<std::size_t>(i)]))
            return std::nullopt;
    }
    RemovalRecord record;
    record.examined.id = {fields[2], fields[3]};
    record.examined.size = static_cast<std::int64_t>(fields[4]);
    record.examined.stamp.modified_sec = static_cast<std::int64_t>(fields[5]);
    record.examined.stamp.modified_nsec = static_cast<std::int64_t>(fields[6]);
    if (!rest.empty()) {
        // The remainder is taken whole, so a name may hold dashes itself: "-a-b.txt" gives
        // "a-b.txt".
        record.name = std::string(rest.substr(1));
        if (!is_removable_name(record.name)) return std::nullopt;
    }
    return record;
}

bool is_removable_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos;
}
