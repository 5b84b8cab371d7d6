// The temporary of a replacement on POSIX: it carries the permission bits
// it is given, whatever the umask.
#include "store/replacement.h"

#include "store/file_traits_posix.h"

#include "temp_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class ReplacementMode : public InTempStore {};

TEST_F(ReplacementMode, TheTemporaryCarriesTheGivenBitsWhateverTheUmask) {
    store().write("data", "the old version");
    Replacement replacement;
    FileStream stream{};
    unsigned char buffer[8] = {};
    attachBuffer(stream, buffer, sizeof buffer);
    mode_t previous = umask(077);
    bool begun =
        beginReplacement(replacement, "data", ReplacementBase{}, traitsWithMode(0640), stream);
    umask(previous);
    ASSERT_TRUE(begun);
    struct stat status {};
    ASSERT_EQ(stat(replacement.temporary, &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, 0640U);
    abandonReplacement(replacement);
    EXPECT_FALSE(pathExists(replacement.temporary));
}

} // namespace
