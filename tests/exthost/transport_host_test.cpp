// The transport bridge inside the real KrvExt32: requests from a fake server
// reach the library and the library's events come back as transport-family
// messages; pictures land in the base directory of the hello reply.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/u_file_utils.h"
#include "core/u_tarvo_utils.h"
#include "exthost/u_ext_image.h"
#include "ext_test_support.h"

namespace korvel::exthost_test {
namespace {

// kExt carries the host's own exchanges (hello, open) and kTp the transport family. Both are
// passed to ReadUntil and Send to pick messages.
constexpr uint16_t kExt = 0x1000;
constexpr uint16_t kTp = 0x1001;
const std::string kUuidHex = "101112131415161718191A1B1C1D1E1F";

std::string W(uint32_t type, std::string_view value) { return MakeWtld(type, value); }

// Each ReadUntil waits for the named message before the next step is sent, so the hello, open and
// requests run in the host's order.
TEST(TransportHost, RequestsAndEventsCrossTheWire) {
  TExtHostDir dir;
  dir.Install(std::string(KORVEL_EXT_LIBS_DIR) + "/test_tp_bridge.so", "bridge");
  const std::string base = dir.Path() + "/base";
  std::filesystem::create_directories(base);
  TBexPeer server;
  THostProcess host(dir.Path(), {"bridge.so", std::to_string(server.Port())});
  ASSERT_TRUE(host.Started());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadUntil(kExt, 0x0001));
  // Fields 2 and 3 both name base, so pictures land under it. Field 4 sets the picture size limit.
  server.Send(kExt, 0x0002, 0, W(1, WordToBytes(0)) + W(2, base) + W(3, base) + W(4, DWordToBytes(65536)));
  ASSERT_TRUE(server.ReadUntil(kExt, 0x0003));
  server.Send(kExt, 0x0004, 0, W(1, WordToBytes(5)) + W(2, "client"));
  const auto opened = server.ReadUntil(kExt, 0x0005);
  ASSERT_TRUE(opened);
  // The open reply must carry instance id 1 as four bytes in field 2, which every later request
  // uses.
  const std::string id = DWordToBytes(1);
  ASSERT_EQ(Field(opened->data, 2), id);

  server.Send(kTp, 0x0001, 61, W(1, id) + W(2, "me") + W(3, Base64Encode("secret")));
  const auto settings = server.ReadUntil(kTp, 0x0002);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->request_id, 61u);
  EXPECT_EQ(settings->data, W(1, id) + W(2, WordToBytes(0)));

  server.Send(kTp, 0x0010, 0, W(1, id) + W(2, "echo") + W(3, DWordToBytes(5)) + W(4, "ping"));
  const auto msg = server.ReadUntil(kTp, 0x0010);
  ASSERT_TRUE(msg);
  // The library echoes the message back, adding field 5 as a zero byte that the server did not
  // send.
  EXPECT_EQ(msg->data, W(1, id) + W(2, "echo") + W(3, DWordToBytes(5)) + W(4, "ping") + W(5, std::string(1, '\0')));

  server.Send(kTp, 0x0013, 62, W(1, id) + W(2, "echo"));
  const auto details = server.ReadUntil(kTp, 0x0014);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->request_id, 62u);
  EXPECT_EQ(Field(details->data, 4), "echo");

  // A picture set by the user: the library stores it and announces it.
  exthost::TBitmap bitmap;
  bitmap.width = 100;
  bitmap.height = 50;
  bitmap.channels = 3;
  for (int i = 0; i < 100 * 50; ++i) {
    for (int c = 0; c < 3; ++c) bitmap.pixels.push_back(static_cast<uint8_t>(i * (c + 1)));
  }
  std::string picture;
  ASSERT_TRUE(exthost::EncodePng(bitmap, picture));
  server.Send(kTp, 0x0017, 63, W(1, id) + W(2, picture));
  // The own-avatar announcement 0x0019 is read first, then the set-avatar reply 0x0018 with
  // request id 63.
  const auto own = server.ReadUntil(kTp, 0x0019);
  ASSERT_TRUE(own);
  const std::string hash = Field(own->data, 2).value_or("");
  // The announced hash is the 16-byte MD5 of the converted file, which is named by its hex. The
  // original is kept byte for byte under the library's directory.
  ASSERT_EQ(hash.size(), 16u);
  std::string converted;
  ASSERT_TRUE(ReadWholeFile(base + "/Avatars/" + BytesToHex(hash), converted));
  EXPECT_EQ(Md5(converted), hash);
  std::string original;
  ASSERT_TRUE(ReadWholeFile(base + "/Avatars/" + kUuidHex + "/" + Md5Hex(picture), original));
  EXPECT_EQ(original, picture);
  const auto reply = server.ReadUntil(kTp, 0x0018);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, 63u);
  EXPECT_EQ(Field(reply->data, 2), WordToBytes(0));
}

}  // namespace
}  // namespace korvel::exthost_test
