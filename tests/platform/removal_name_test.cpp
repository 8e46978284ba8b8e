// The private name of a deletion in steps, which a later run reads back: it must give
// back what it was made from, and a name that is not one (planted, cut short, another
// program's) must say nothing, since the run that reads it acts on what it says.
#include <gtest/gtest.h>

#include <string>

#include "platform/removal_name.h"

namespace {

FileStatus examined_status() {
    FileStatus status;
    status.id = {0xFE01, 0xA91FF7};
    status.size = 792;
    status.stamp.modified_sec = -5;  // before 1970: the bit pattern goes as it is
    status.stamp.modified_nsec = 999999999;
    return status;
}

TEST(RemovalName, GivesBackTheIdentityAndTheName) {
    for (const std::string& name :
         {std::string("AD.TXT"), std::string("a-b-c"), std::string(150, 'n')}) {
        RemovalName hidden = removal_name(4242, examined_status(), name);
        ASSERT_TRUE(hidden.carries_name) << name;
        EXPECT_LE(hidden.hidden.size(), MAX_ENTRY_NAME);
        std::optional<RemovalRecord> record = read_removal_name(hidden.hidden);
        ASSERT_TRUE(record.has_value()) << hidden.hidden;
        EXPECT_EQ(record->name, name);
        EXPECT_TRUE(same_version(record->examined, examined_status()));
    }
}

// A name that does not fit is left out; the hidden entry is then a directory that
// holds the file under its own name.
TEST(RemovalName, ANameTooLongIsLeftOut) {
    RemovalName hidden = removal_name(4242, examined_status(), std::string(240, 'n'));
    EXPECT_FALSE(hidden.carries_name);
    std::optional<RemovalRecord> record = read_removal_name(hidden.hidden);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name, "");
    EXPECT_TRUE(same_version(record->examined, examined_status()));
}

TEST(RemovalName, WhatIsNotOneSaysNothing) {
    const char* const names[] = {
        ".nixbill-removing-4242-77",  // a former version's, without a record
        ".nixbill-removing-4242-77-fe01-a91ff7-318",
        ".nixbill-removing-4242-77-fe01-a91ff7-318-0-0-",  // an empty name
        ".nixbill-removing-4242-77-fe01-a91ff7-318-0-0-.profile",
        ".nixbill-removing-4242-77-fe01-a91ff7-318-0-0-..",
        ".nixbill-removing-4242-77-fe01-a91ff7-318-0-0-sub/ad.txt",
        ".nixbill-removing-4242-77-fe01-zz-318-0-0-ad.txt",
        ".nixbill-removing-4242-77-fe01--318-0-0-ad.txt",
        ".nixbill-removing-x-77-fe01-a91ff7-318-0-0-ad.txt",
        ".nixbill-removing-4242-77-fe01-a91ff7-318-0-11111111111111111-ad.txt",
        ".AD.TXT.nixbill-4242-77.tmp",
        "ad.txt",
    };
    for (const char* name : names)
        EXPECT_FALSE(read_removal_name(name).has_value()) << name;
}

}  // namespace
