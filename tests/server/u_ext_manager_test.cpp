/*
 * Tests the extension manager in a directory with no extensions. Constructing TTarvoExtman creates
 * the TarvoExt/_ExtCfgs directory; starting extensions with no host program leaves nothing
 * listening, and listings, lookups and updates by an unknown 16-byte identifier all come back
 * empty or failed. CapsAIndex maps numbers to slots out of order and gives -1 outside its range.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <asio/io_context.hpp>

#include "core/u_tarvo_params.h"
#include "server/ext/u_tarvo_extman.h"
#include "server/ext/u_tarvo_exttp.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(ExtManager, CreatesTheConfigurationDirectoryAndListsNothingWithoutExtensions) {
  const fs::path dir = fs::temp_directory_path() / ("ext_man_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    asio::io_context io;
    TServerParams params;
    TTarvoExtman man(io, dir.string() + "/", params, [](const std::string&) {});
    EXPECT_TRUE(fs::is_directory(dir / "TarvoExt" / "_ExtCfgs"));
    man.StartExtensions();
    // With no host program found the listener is closed again, so Listening is false after
    // StartExtensions.
    EXPECT_FALSE(man.Listening());  // no host program: the listener closes again
    EXPECT_EQ(man.ListExtensionsForAdmin(1), "");
    EXPECT_EQ(man.ListExtensionsForAdmin(2), "");
    EXPECT_EQ(man.FindExtension(std::string(16, 'x')), nullptr);
    TExtAdminUpd update;
    update.ExtUUID = std::string(16, 'x');
    EXPECT_FALSE(man.UpdateExtension(update));
  }
  fs::remove_all(dir);
}

TEST(ExtTransportParams, CapsAWtldNumbersMapOutOfOrder) {
  const struct {
    uint32_t wtld;
    int index;
  } kCases[] = {{22, 0}, {39, 1}, {23, 2}, {37, 16}, {40, 17}, {38, 18}, {41, 19}, {44, 22}, {21, -1}, {45, -1}};
  for (const auto& c : kCases) EXPECT_EQ(CapsAIndex(c.wtld), c.index) << c.wtld;
}

}  // namespace
}  // namespace korvel
