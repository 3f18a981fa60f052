/*
 * Checks that an Error can be recognised through layers of wrapping, and that system errors come
 * out as operation, path and lower-case reason. The caller of wrap builds the full message itself,
 * and the cause is carried beside it.
 */
#include "maintenance/common/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "maintenance/common/files.h"
#include "tests/maintenance/test_util.h"

namespace vexa::maint {
namespace {

TEST(Error, WrappedCauseIsFoundAndTextKept) {
    const Error sentinel = Error::make("newer version of package is not available");
    Error wrapped = Error::wrap("outer: " + sentinel.message(), sentinel);
    // Two layers deep, so is must follow the chain and not just look at the direct cause.
    Error twice = Error::wrap("top: " + wrapped.message(), wrapped);
    EXPECT_TRUE(twice.is(sentinel));
    EXPECT_EQ(twice.message(), "top: outer: newer version of package is not available");
    EXPECT_FALSE(Error::make(sentinel.message()).is(sentinel));  // same text, another error
    EXPECT_FALSE(Error());
}

TEST(Error, SystemErrorsReadLikeThePathForm) {
    testing::TempDir dir;
    auto r = readFile(dir.path("nope"));
    EXPECT_EQ(r.err.message(), "open " + dir.path("nope") + ": no such file or directory");
    // write creates the file first and returns its path, so the exclusive create must fail.
    EXPECT_EQ(createFileExclusive(dir.write("x", "1"), "2").message(),
              "open " + dir.path("x") + ": file exists");
    EXPECT_EQ(pathError("stat", "/p", EACCES).message(), "stat /p: permission denied");
}

}  // namespace
}  // namespace vexa::maint
