#include <gtest/gtest.h>

#include "platform/net/HttpClient.h"
#include "tests/peers/HttpPeer.h"

namespace {

using kuile::test::HttpPeer;
using kuile::test::HttpReply;

TEST(HttpClientRedirects, FollowedOnlyWhenAsked) {
  HttpPeer peer;
  HttpReply moved = HttpReply::withStatus(302, "moved");
  moved.headers.emplace_back("Location", peer.url("/new"));
  peer.serve("/old", moved);
  peer.serve("/new", HttpReply::ok("here"));

  platform::HttpClientRequest request;
  request.url = peer.url("/old");
  request.method = "GET";
  auto plain = platform::HttpClient::sendSynchronous(request);
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.response->statusCode, 302);
  EXPECT_EQ(std::string(plain.data.begin(), plain.data.end()), "moved");

  request.followRedirects = true;
  request.decodeContent = true;
  auto followed = platform::HttpClient::sendSynchronous(request);
  ASSERT_FALSE(followed.error);
  EXPECT_EQ(followed.response->statusCode, 200);  // the head of the last answer only
  EXPECT_EQ(std::string(followed.data.begin(), followed.data.end()), "here");
  EXPECT_EQ(peer.requestCount("/new"), 1u);
}

}  // namespace
