#include "archive/tar_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/archive_signature.h"
#include "fingerprint/crc32.h"

namespace {

// Longest long name or pax header read: far beyond any path a host allows, so that a
// header that claims more is a lie, not a name.
constexpr std::uint64_t LONGEST_META = 1 << 20;
constexpr std::size_t COPY_PIECE = 64 * 1024;
constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t SIZE_FIELD = 124;
constexpr std::size_t MTIME_FIELD = 136;
constexpr std::size_t CHECKSUM_FIELD = 148;
constexpr std::size_t TYPE_FIELD = 156;
constexpr std::size_t MAGIC_FIELD = 257;
constexpr std::size_t PREFIX_FIELD = 345;
constexpr std::size_t GNU_EXTENDED = 482;               // 'S': more sparse map blocks follow
constexpr std::size_t GNU_REAL_SIZE = 483;              // 'S': the file's size
constexpr std::size_t SPARSE_BLOCK_EXTENDED = 504;      // in each further map block
constexpr std::uint64_t OCTAL_SIZE_LIMIT = 1ULL << 33;  // 11 octal digits

using Block = std::array<std::byte, TAR_BLOCK_SIZE>;

std::uint64_t round_up(std::uint64_t n) {
    return (n + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
}

bool all_zero(std::span<const std::byte> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// A field's text up to its first NUL.
std::string field_text(const Block& block, std::size_t at, std::size_t length) {
    const char* p = reinterpret_cast<const char*>(block.data() + at);
    return std::string(p, strnlen(p, length));
}

// A number field: octal digits (blanks around, a blank or NUL after), or GNU's base-256
// (first byte 0x80, the rest big-endian) for what octal cannot hold. Negative numbers
// and anything else are none.
std::optional<std::uint64_t> number_field(const Block& block, std::size_t at, std::size_t length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(block[at + i]); };
    if (byte(0) == 0x80) {
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < length; ++i) {
            if (value >> 56) return std::nullopt;
            value = value << 8 | byte(i);
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && byte(i) == ' ')
        ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < length && byte(i) >= '0' && byte(i) <= '7'; ++i, ++digits) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + (byte(i) - '0');
    }
    for (; i < length; ++i) {
        if (byte(i) != ' ' && byte(i) != 0) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The records of a pax header, "LENGTH KEY=VALUE\n" each, LENGTH counting the whole
// record; none when one is malformed.
std::optional<std::map<std::string, std::string>> pax_records(std::string_view data) {
    std::map<std::string, std::string> records;
    while (!data.empty()) {
        std::size_t space = data.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::optional<std::uint64_t> length = decimal(data.substr(0, space));
        if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n') {
            return std::nullopt;
        }
        std::string_view record = data.substr(space + 1, *length - space - 2);
        std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        records[std::string(record.substr(0, equals))] = std::string(record.substr(equals + 1));
        data.remove_prefix(*length);
    }
    return records;
}

// One pax record, its length counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
    std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length)
        ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// The records with `size` set to a new value, every other record as it was.
std::string with_size(std::string_view records, std::uint64_t size) {
    std::string out;
    while (!records.empty()) {
        std::size_t space = records.find(' ');
        std::uint64_t length = decimal(records.substr(0, space)).value_or(records.size());
        std::string_view record = records.substr(0, length);
        if (!record.substr(space + 1).starts_with("size=")) out += record;
        records.remove_prefix(length);
    }
    return out + pax_record("size", std::to_string(size));
}

void put_octal(Block& block, std::size_t at, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0;) {
        block[at + i] = static_cast<std::byte>('0' + (value & 7));
        value >>= 3;
    }
}

// Sets the size field (11 octal digits and a NUL, or base-256 beyond them) and the
// checksum as GNU tar writes it (six digits, a NUL, a blank).
void set_size_and_checksum(Block& block, std::uint64_t size) {
    if (size < OCTAL_SIZE_LIMIT) {
        put_octal(block, SIZE_FIELD, 11, size);
        block[SIZE_FIELD + 11] = std::byte{0};
    } else {
        block[SIZE_FIELD] = std::byte{0x80};
        for (std::size_t i = 11; i > 0; --i, size >>= 8)
            block[SIZE_FIELD + i] = static_cast<std::byte>(size & 0xFF);
    }
    std::fill_n(block.begin() + CHECKSUM_FIELD, 8, std::byte{' '});
    unsigned sum = 0;
    for (std::byte b : block)
        sum += static_cast<unsigned>(b);
    put_octal(block, CHECKSUM_FIELD, 6, sum);
    block[CHECKSUM_FIELD + 6] = std::byte{0};
}

enum class Kind { FILE, DIRECTORY, NO_DATA, SPARSE, DUMPDIR };

// What an entry's type says it is; DUMPDIR (a GNU directory listing) has data that no
// extractor makes a file of.
Kind kind_of(unsigned type, std::string_view name) {
    switch (type) {
        case '5':
            return Kind::DIRECTORY;
        case '1':  // hard link: its data are the other member's
        case '2':
        case '3':
        case '4':
        case '6':
            return Kind::NO_DATA;
        case 'S':
            return Kind::SPARSE;
        case 'D':
            return Kind::DUMPDIR;
        default:
            // Regular, contiguous, and every type tar does not know, which extractors
            // make regular files; v7 marked a directory by its name alone.
            return name.ends_with('/') ? Kind::DIRECTORY : Kind::FILE;
    }
}

}  // namespace

// What the blocks before an entry's own header have said about it so far.
struct TarFormat::Pending {
    std::uint64_t begin = 0;
    std::vector<Prefix> prefixes;
    std::optional<std::string> long_name;
    std::string pax_data;  // of every pax header so far
    std::map<std::string, std::string> pax;
    std::map<std::string, std::string> global;  // from 'g' headers, for every later entry

    bool empty() const { return prefixes.empty(); }
    void clear(std::uint64_t at) {
        begin = at;
        prefixes.clear();
        long_name.reset();
        pax_data.clear();
        pax.clear();
    }
};

bool TarFormat::read_exact(std::uint64_t offset, std::span<std::byte> into) {
    while (!into.empty()) {
        long n = input_->read_at(offset, into);
        if (n < 0) read_failed_ = true;
        if (n <= 0) return false;
        into = into.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

ArchiveFault TarFormat::open(ArchiveInput& input, std::size_t& member) {
    input_ = &input;
    members_.clear();
    entries_.clear();
    member_entry_.clear();
    member = 0;
    ArchiveFault fault;
    try {
        fault = read_entries(member);
        if (fault == ArchiveFault::NONE) fault = check_member_names(members_, member);
    } catch (const std::bad_alloc&) {
        return ArchiveFault::NO_MEMORY;
    }
    if (read_failed_) return ArchiveFault::UNREADABLE;
    return fault;
}

ArchiveFault TarFormat::read_entries(std::size_t& member) {
    std::uint64_t pos = 0;
    Pending pending;
    const std::uint64_t size = input_->size();
    while (pos < size) {
        Block block;
        if (size - pos < TAR_BLOCK_SIZE || !read_exact(pos, block)) {
            member = members_.size();
            return ArchiveFault::DAMAGED;
        }
        if (all_zero(block)) break;
        ArchiveFault fault = read_entry(pos, pending, member);
        if (fault != ArchiveFault::NONE) return fault;
    }
    member = members_.size();
    // A long name or pax header must have its entry.
    if (!pending.empty()) return ArchiveFault::DAMAGED;
    entries_end_ = pos;
    return check_end(pos);
}

// Reads the entry whose first block is at `pos`, and moves past it. Prefix blocks ('L',
// 'K', 'x') are collected in `pending` for the entry whose header follows them.
ArchiveFault TarFormat::read_entry(std::uint64_t& pos, Pending& pending, std::size_t& member) {
    member = members_.size();
    Block block;
    if (!read_exact(pos, block) || !tar_checksum_valid(block)) return ArchiveFault::DAMAGED;
    if (pending.empty()) pending.begin = pos;
    const unsigned type = static_cast<unsigned>(block[TYPE_FIELD]);
    std::optional<std::uint64_t> header_size = number_field(block, SIZE_FIELD, 12);
    if (!header_size) return ArchiveFault::DAMAGED;
    std::uint64_t stored = *header_size;
    if (type != 'x' && type != 'g' && pending.pax.contains("size")) {
        std::optional<std::uint64_t> pax_size = decimal(pending.pax["size"]);
        if (!pax_size) return ArchiveFault::DAMAGED;
        stored = *pax_size;
    }
    const std::uint64_t total = input_->size();
    std::uint64_t data = pos + TAR_BLOCK_SIZE;

    // The GNU sparse map may go on in blocks of its own before the data.
    if (type == 'S') {
        Block map = block;
        std::size_t flag = GNU_EXTENDED;
        while (static_cast<unsigned>(map[flag]) != 0) {
            if (total - data < TAR_BLOCK_SIZE || !read_exact(data, map))
                return ArchiveFault::DAMAGED;
            data += TAR_BLOCK_SIZE;
            flag = SPARSE_BLOCK_EXTENDED;
        }
    }
    if (data > total || stored > total - data || round_up(stored) > total - data)
        return ArchiveFault::DAMAGED;  // a member beyond the end of the archive
    const std::uint64_t end = data + round_up(stored);

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (stored > LONGEST_META) return ArchiveFault::DAMAGED;
        std::string text(static_cast<std::size_t>(stored), '\0');
        if (!read_exact(data, std::as_writable_bytes(std::span(text))))
            return ArchiveFault::DAMAGED;
        if (type == 'g') {
            // A global header belongs to no member; one that sets a size would change
            // where every later entry's data end.
            std::optional<std::map<std::string, std::string>> records = pax_records(text);
            if (!pending.empty() || !records || records->contains("size"))
                return ArchiveFault::DAMAGED;
            for (auto& [key, value] : *records)
                pending.global[key] = value;
            entries_.push_back({pos, pos, data, end, std::nullopt, {}, {}});
            pos = end;
            pending.clear(pos);
            return ArchiveFault::NONE;
        }
        pending.prefixes.push_back({pos, end, type == 'x'});
        if (type == 'L') {
            pending.long_name = std::string(text.c_str());
        } else if (type == 'x') {
            std::optional<std::map<std::string, std::string>> records = pax_records(text);
            if (!records) return ArchiveFault::DAMAGED;
            for (auto& [key, value] : *records)
                pending.pax[key] = value;
            pending.pax_data += text;
        }
        pos = end;
        return ArchiveFault::NONE;
    }
    if (type == 'M') return ArchiveFault::MULTI_DISK;  // continued from another volume
    if (type == 'V') {                                 // a volume label: no member
        if (!pending.empty()) return ArchiveFault::DAMAGED;
        entries_.push_back({pos, pos, data, end, std::nullopt, {}, {}});
        pos = end;
        pending.clear(pos);
        return ArchiveFault::NONE;
    }

    // The member's name: pax's path, else GNU's long name, else the header's (with
    // ustar's prefix before it).
    std::string name = field_text(block, 0, NAME_FIELD);
    bool posix = std::memcmp(block.data() + MAGIC_FIELD,
                             "ustar\0"
                             "00",
                             8) == 0;
    if (posix && block[PREFIX_FIELD] != std::byte{0})
        name = field_text(block, PREFIX_FIELD, 155) + "/" + name;
    if (pending.long_name) name = *pending.long_name;
    auto pax_value = [&](const std::string& key) -> const std::string* {
        if (auto it = pending.pax.find(key); it != pending.pax.end()) return &it->second;
        if (auto it = pending.global.find(key); it != pending.global.end()) return &it->second;
        return nullptr;
    };
    if (const std::string* path = pax_value("path")) name = *path;
    if (const std::string* sparse_name = pax_value("GNU.sparse.name")) name = *sparse_name;
    if (name.empty()) return ArchiveFault::DAMAGED;

    Kind kind = kind_of(type, name);
    bool pax_sparse =
        pending.pax.contains("GNU.sparse.major") || pending.pax.contains("GNU.sparse.size") ||
        pending.pax.contains("GNU.sparse.realsize") || pending.pax.contains("GNU.sparse.map");
    if (pax_sparse && kind == Kind::FILE) kind = Kind::SPARSE;
    // Entries without data must say so: where the size says otherwise, one extractor
    // would read the blocks that follow as data and another as headers.
    if ((kind == Kind::DIRECTORY || kind == Kind::NO_DATA) && stored != 0)
        return ArchiveFault::DAMAGED;

    MemberRecord record;
    record.name = std::move(name);
    record.size = stored;
    record.compressed_size = stored;
    record.has_data = kind == Kind::FILE || kind == Kind::SPARSE;
    record.method = kind == Kind::SPARSE ? "sparse" : "stored";
    record.decodable = kind != Kind::SPARSE;
    if (kind == Kind::SPARSE) {
        std::optional<std::uint64_t> real;
        if (type == 'S') real = number_field(block, GNU_REAL_SIZE, 12);
        for (const char* key : {"GNU.sparse.realsize", "GNU.sparse.size"}) {
            if (const std::string* v = pax_value(key)) real = decimal(*v);
        }
        if (!real) return ArchiveFault::DAMAGED;
        record.size = *real;
    }
    if (std::optional<std::uint64_t> mtime = number_field(block, MTIME_FIELD, 12))
        record.stamp.modified_sec = static_cast<std::int64_t>(*mtime);
    if (const std::string* mtime = pax_value("mtime")) {
        std::string_view text = *mtime;
        std::size_t dot = text.find('.');
        if (std::optional<std::uint64_t> sec = decimal(text.substr(0, dot)))
            record.stamp.modified_sec = static_cast<std::int64_t>(*sec);
    }
    record.stamp.accessed_sec = record.stamp.modified_sec;

    Entry entry{pending.begin,
                pos,
                data,
                end,
                members_.size(),
                std::move(pending.prefixes),
                std::move(pending.pax_data)};
    member_entry_.push_back(entries_.size());
    entries_.push_back(std::move(entry));
    members_.push_back(std::move(record));
    pos = end;
    pending.clear(pos);
    return ArchiveFault::NONE;
}

// After the entries: zero blocks, then nothing in which `tar -i` (which reads on past
// the end, looking for headers) would find one. Bytes that hold no header are what old
// tars left in the last record, and every extractor passes over them.
ArchiveFault TarFormat::check_end(std::uint64_t end) {
    zero_blocks_at_end_ = 0;
    bool zeros = true;
    const std::uint64_t total = input_->size();
    for (std::uint64_t pos = end; total - pos >= TAR_BLOCK_SIZE; pos += TAR_BLOCK_SIZE) {
        Block block;
        if (!read_exact(pos, block)) return ArchiveFault::UNREADABLE;
        if (all_zero(block)) {
            if (zeros) ++zero_blocks_at_end_;
            continue;
        }
        zeros = false;
        if (tar_checksum_valid(block)) return ArchiveFault::DAMAGED;
    }
    return ArchiveFault::NONE;
}

MemberData TarFormat::read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                                  const MemberSink& sink) {
    MemberData result;
    const MemberRecord& record = members_.at(i);
    if (!record.decodable) {
        result.fault = ArchiveFault::METHOD;
        return result;
    }
    const Entry& entry = entries_[member_entry_[i]];
    std::uint64_t size = record.has_data ? record.size : 0;
    std::uint64_t want = std::min(size, limit);
    std::uint32_t crc = CRC32_PRESET;
    std::uint64_t done = 0;
    while (done < want) {
        std::size_t piece_size =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), want - done));
        std::span<std::byte> piece = buffer.first(piece_size);
        long n = input_->read_at(entry.data + done, piece);
        if (n <= 0) {
            result.fault = n < 0 ? ArchiveFault::UNREADABLE : ArchiveFault::MEMBER_DAMAGED;
            return result;
        }
        piece = piece.first(static_cast<std::size_t>(n));
        crc = crc32_update(crc, piece);
        if (done == 0 && piece.size() == want) result.whole = piece;
        done += piece.size();
        if (!sink(piece)) break;
    }
    result.produced = done;
    result.ended = done == size;
    result.crc32 = ~crc;
    if (done < want) result.whole.reset();
    if (want == 0) result.whole = buffer.first(0);
    return result;
}

bool TarFormat::copy_range(std::uint64_t begin, std::uint64_t end, ArchiveOutput& out) {
    std::vector<std::byte> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, COPY_PIECE)));
    for (std::uint64_t pos = begin; pos < end;) {
        std::span<std::byte> part = std::span(piece).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - pos)));
        if (!read_exact(pos, part) || !out.write(part)) return false;
        pos += part.size();
    }
    return true;
}

// A replaced member: its long-name blocks as they were, its pax records (if any) with the
// new size in one pax header, its own header with the new size and checksum, the data.
bool TarFormat::write_replaced(const Entry& entry, std::span<const std::byte> data,
                               ArchiveOutput& out) {
    static const Block zeros{};
    auto write_padded = [&out](std::span<const std::byte> bytes) {
        std::size_t pad = static_cast<std::size_t>(round_up(bytes.size()) - bytes.size());
        return out.write(bytes) && out.write(std::span(zeros).first(pad));
    };
    std::optional<Block> pax_header;
    for (const Prefix& prefix : entry.prefixes) {
        if (prefix.pax) {
            if (!pax_header) {
                pax_header.emplace();
                if (!read_exact(prefix.begin, *pax_header)) return false;
            }
        } else if (!copy_range(prefix.begin, prefix.end, out)) {
            return false;
        }
    }
    if (pax_header) {
        std::string records = with_size(entry.pax_records, data.size());
        set_size_and_checksum(*pax_header, records.size());
        if (!out.write(*pax_header) || !write_padded(std::as_bytes(std::span(records))))
            return false;
    }
    Block header;
    if (!read_exact(entry.header, header)) return false;
    set_size_and_checksum(header, data.size());
    return out.write(header) && write_padded(data);
}

bool TarFormat::write_end(ArchiveOutput& out) {
    if (zero_blocks_at_end_ >= 2) return copy_range(entries_end_, input_->size(), out);
    static const std::array<std::byte, 2 * TAR_BLOCK_SIZE> end_blocks{};
    return out.write(end_blocks);
}

ArchiveFault TarFormat::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    try {
        std::vector<bool> removed(members_.size(), false);
        for (std::size_t i : changes.removed)
            removed.at(i) = true;
        std::map<std::size_t, std::span<const std::byte>> replaced;
        for (const ReplacedMember& r : changes.replaced) {
            if (r.member >= members_.size() || !members_[r.member].has_data ||
                !members_[r.member].decodable) {
                return ArchiveFault::REWRITE_FAILED;
            }
            replaced[r.member] = r.data;
        }
        for (const Entry& entry : entries_) {
            bool ok = true;
            if (entry.member && removed[*entry.member]) continue;
            if (auto it = entry.member ? replaced.find(*entry.member) : replaced.end();
                it != replaced.end()) {
                ok = write_replaced(entry, it->second, out);
            } else {
                ok = copy_range(entry.begin, entry.end, out);
            }
            if (!ok) return ArchiveFault::REWRITE_FAILED;
        }
        if (!write_end(out)) return ArchiveFault::REWRITE_FAILED;
    } catch (const std::bad_alloc&) {
        return ArchiveFault::NO_MEMORY;
    } catch (const std::out_of_range&) {
        return ArchiveFault::REWRITE_FAILED;
    }
    return ArchiveFault::NONE;
}
