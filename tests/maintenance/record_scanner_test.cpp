#include "maintenance/common/record_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/maintenance/test_util.h"

namespace vexa::maint {
namespace {

std::vector<std::string> scanAll(RecordScanner& s) {
    std::vector<std::string> out;
    while (s.scan()) out.emplace_back(s.record());
    return out;
}

TEST(RecordScanner, SplitsLinesDroppingCarriageReturns) {
    RecordScanner s(std::string_view("a\r\nb\n\nlast"), splitLines);
    EXPECT_EQ(scanAll(s), (std::vector<std::string>{"a", "b", "", "last"}));
    EXPECT_FALSE(s.err());
}

TEST(RecordScanner, LineOfTheLimitPassesOneMoreEndsTheReading) {
    testing::TempDir dir;
    std::string fits(kMaxRecordSize - 1, 'x');
    std::string path = dir.write("f", fits + "\nnext\n" + std::string(kMaxRecordSize, 'y') + "\nafter\n");
    int fd = ::open(path.c_str(), O_RDONLY);
    RecordScanner s(fd, splitLines);
    ASSERT_TRUE(s.scan());
    EXPECT_EQ(s.record().size(), fits.size());
    ASSERT_TRUE(s.scan());
    EXPECT_EQ(s.record(), "next");
    EXPECT_FALSE(s.scan());
    EXPECT_EQ(s.err().message(), kRecordTooLong);
    ::close(fd);
}

TEST(RecordScanner, ReadsFromADescriptorAcrossBufferBoundaries) {
    testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line number " + std::to_string(i) + "\n";
    std::string path = dir.write("f", text);
    int fd = ::open(path.c_str(), O_RDONLY);
    RecordScanner s(fd, splitLines);
    auto lines = scanAll(s);
    ::close(fd);
    ASSERT_EQ(lines.size(), 3000u);
    EXPECT_EQ(lines[2999], "line number 2999");
    EXPECT_FALSE(s.err());
}

}  // namespace
}  // namespace vexa::maint
