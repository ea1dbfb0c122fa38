// The bridge's link to its helper, against a socket pair whose far end
// writes the lines a helper writes: a screenshot's picture text passed
// through unparsed only when it is plain base64 and only for the request
// that asked for it, messages cut however the bytes arrive, and the end of
// the connection.
#include "tools/vellora-mcp/HelperLink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vellora::mcp {
namespace {

// The far end of the helper's socket.
class FakeHelper {
 public:
  FakeHelper() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    near_ = pair[0];
    far_ = pair[1];
  }
  ~FakeHelper() {
    if (far_ >= 0) ::close(far_);
  }
  int takeNear() { return near_; }
  Json nextRequest() {
    std::string line;
    char c;
    while (::read(far_, &c, 1) == 1 && c != '\n') line += c;
    return Json::parse(line);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(far_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void hangUp() {
    ::close(far_);
    far_ = -1;
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

std::string screenshotLine(const Json& id, const std::string& image) {
  return R"({"id":)" + id.dump() + R"(,"ok":true,"result":{"height":2,"image":")" + image + R"(","width":3}})" + "\n";
}

TEST(HelperLink, PassesAScreenshotsBase64OnUnparsedAndParsesAnyOtherPicture) {
  static const struct {
    const char* image;  // as written on the line
    bool passedThrough;
    const char* value;  // the picture text the caller gets either way
  } cases[] = {
      {"/9j/4AAQSkZJRgABAQ+/=", true, "/9j/4AAQSkZJRgABAQ+/="},
      {"/9j\\/4AA", false, "/9j/4AA"},  // an escape: the reader must undo it
      {"ab\\u0063d", false, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    FakeHelper fake;
    HelperLink link(fake.takeNear());
    std::int64_t id = link.send(Json{{"op", "screenshot"}}, Picture::Apart);
    EXPECT_EQ(fake.nextRequest()["id"], id);
    fake.write(screenshotLine(id, c.image));
    std::vector<HelperMessage> got;
    link.read([&](HelperMessage&& m) { got.push_back(std::move(m)); }, true);
    ASSERT_EQ(got.size(), 1u);
    const Json& result = got[0].json["result"];
    EXPECT_EQ(result["width"], 3);
    EXPECT_EQ(result["height"], 2);
    EXPECT_EQ(c.passedThrough ? got[0].image : result["image"].get<std::string>(), c.value);
    EXPECT_EQ(c.passedThrough ? result["image"].get<std::string>() : got[0].image, "");
  }
}

TEST(HelperLink, KeepsThePictureInEveryLineButTheResponseThatAskedForIt) {
  FakeHelper fake;
  HelperLink link(fake.takeNear());
  std::int64_t plain = link.send(Json{{"op", "screenshot"}});
  std::int64_t apart = link.send(Json{{"op", "screenshot"}}, Picture::Apart);
  // Both responses in one write, the second split from the first mid-line.
  std::string both = screenshotLine(plain, "AAAA") + screenshotLine(apart, "BBBB");
  fake.write(both.substr(0, both.size() - 10));
  std::vector<HelperMessage> got;
  auto collect = [&](HelperMessage&& m) { got.push_back(std::move(m)); };
  link.read(collect, true);
  ASSERT_EQ(got.size(), 1u);
  fake.write(both.substr(both.size() - 10));
  link.read(collect, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].json["result"]["image"], "AAAA");
  EXPECT_EQ(got[0].image, "");
  EXPECT_EQ(got[1].json["result"]["image"], "");
  EXPECT_EQ(got[1].image, "BBBB");
}

TEST(HelperLink, AwaitHandsOnEventsBeforeItsResponseAndTheEndOfTheConnectionThrows) {
  FakeHelper fake;
  HelperLink link(fake.takeNear());
  std::int64_t id = link.send(Json{{"op", "type"}});
  fake.write(R"({"event":"stopped","turn":"t","by":"escape"})"
             "\n"
             R"({"id":)" +
             std::to_string(id) +
             R"(,"ok":false,"error":{"code":"stopped-by-user","message":"The person stopped the bot."}})"
             "\n");
  std::vector<Json> before;
  Json answer = link.await(id, [&](HelperMessage&& m) { before.push_back(m.json); });
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["event"], "stopped");
  EXPECT_EQ(answer["error"]["message"], "The person stopped the bot.");
  fake.hangUp();
  EXPECT_THROW(link.read([](HelperMessage&&) {}, true), LinkClosed);
  EXPECT_THROW(link.send(Json{{"op", "hello"}}), LinkClosed);
}

}  // namespace
}  // namespace vellora::mcp
