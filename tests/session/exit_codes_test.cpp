// Every document that names exit codes names the program's: the README's table says
// each code with the table's own words, the man page's EXIT STATUS lists each code, and
// a range of codes that any document names ("121 to 125") begins and ends at codes of
// the table and holds codes of one kind only, so that a code moved or added in the table
// and forgotten in the prose fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "session/exit_codes.h"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(NIXBILL_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines from the one that begins with `heading` up to the next one that begins with
// `next`.
std::string section(const std::string& text, const std::string& heading, const std::string& next) {
    std::size_t start = text.find("\n" + heading);
    if (start == std::string::npos) return {};
    std::size_t end = text.find("\n" + next, start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const ExitCodeRow* row_of(int code) {
    for (const ExitCodeRow& row : EXIT_CODE_TABLE) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

std::set<int> table_codes() {
    std::set<int> codes;
    for (const ExitCodeRow& row : EXIT_CODE_TABLE)
        codes.insert(row.code);
    return codes;
}

TEST(ExitCodes, TheReadmeTableSaysEachCodeInTheTablesWords) {
    std::string table = section(read_source("README.md"), "## Exit codes", "## ");
    ASSERT_FALSE(table.empty());
    std::map<int, std::string> rows;
    std::regex row(R"(\n\| (\d+) \| (.*) \|)");
    for (std::sregex_iterator m(table.begin(), table.end(), row), end; m != end; ++m)
        rows[std::stoi((*m)[1])] = (*m)[2];
    for (const ExitCodeRow& r : EXIT_CODE_TABLE) {
        ASSERT_TRUE(rows.count(r.code)) << "the README has no row for " << r.code;
        EXPECT_EQ(rows[r.code], r.meaning) << "the README's row for " << r.code;
    }
    EXPECT_EQ(rows.size(), std::size(EXIT_CODE_TABLE)) << "the README has rows of no code";
}

TEST(ExitCodes, TheManPageListsEveryCode) {
    std::string status = section(read_source("man/nixbill.1"), ".SH EXIT STATUS", ".SH ");
    std::set<int> listed;
    std::regex code(R"(\n\.B (\d+)\n)");
    for (std::sregex_iterator m(status.begin(), status.end(), code), end; m != end; ++m)
        listed.insert(std::stoi((*m)[1]));
    EXPECT_EQ(listed, table_codes());
}

// "N to M" of three-digit codes, wherever a document says it.
TEST(ExitCodes, EveryRangeOfCodesHoldsCodesOfOneKind) {
    for (const char* document : {"README.md", "man/nixbill.1", "man/nixbill-upload.1",
                                 "examples/upload-hook.sh", "docs/archives.md"}) {
        SCOPED_TRACE(document);
        std::string text = read_source(document);
        std::regex range(R"(\b(1\d\d|2\d\d) to (1\d\d|2\d\d)\b)");
        for (std::sregex_iterator m(text.begin(), text.end(), range), end; m != end; ++m) {
            int first = std::stoi((*m)[1]);
            int last = std::stoi((*m)[2]);
            SCOPED_TRACE(m->str());
            const ExitCodeRow* a = row_of(first);
            const ExitCodeRow* b = row_of(last);
            ASSERT_TRUE(a && b) << "a range that does not begin and end at exit codes";
            for (const ExitCodeRow& r : EXIT_CODE_TABLE) {
                if (r.code >= first && r.code <= last) {
                    EXPECT_EQ(r.group, a->group) << r.code << " is of another kind";
                }
            }
        }
    }
}

// The codes the hook's own text and man page name are the program's (or the hook's 2).
TEST(ExitCodes, TheHookNamesTheProgramsCodes) {
    std::string hook = read_source("examples/upload-hook.sh");
    std::size_t start = hook.find("# Exit status:");
    ASSERT_NE(start, std::string::npos);
    // The comment block, up to the blank line after it.
    const std::string texts[] = {
        hook.substr(start, hook.find("\n\n", start) - start),
        section(read_source("man/nixbill-upload.1"), ".SH EXIT STATUS", ".SH ")};
    for (const std::string& text : texts) {
        ASSERT_FALSE(text.empty());
        std::regex number(R"(\b(\d{3})\b)");
        for (std::sregex_iterator m(text.begin(), text.end(), number), end; m != end; ++m)
            EXPECT_TRUE(is_exit_code(std::stoi((*m)[1]))) << (*m)[1] << " in:\n" << text;
    }
}

}  // namespace
