/*
 * Tests ProgramDir, the test program's directory ending in '/', and JoinPath, which adds a slash
 * only when the first part is non-empty and lacks one.
 */
#include "core/u_program_dir.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ProgramDir, EndsWithSlashAndHoldsTheTestProgram) {
  std::string dir = ProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.find("tests/"), dir.size() - 6);  // tests live in build*/tests/
}

TEST(ProgramDir, JoinPathPutsOneSlash) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace korvel
