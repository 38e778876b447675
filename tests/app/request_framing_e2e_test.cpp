// Request framing on the real program: a body whose length cannot be known
// must never run as the next request on its connection.

#include <gtest/gtest.h>

#include <string>

#include "../support/raw_connection.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

// A transfer coding other than one final "chunked" leaves the body's length
// unknown (RFC 9112, 6.3): behind a proxy that frames it otherwise, the body
// would be a second request smuggled past it. 400, and the connection closes.
TEST(RequestFraming, TransferCodingsOtherThanAFinalChunkedAnswer400AndClose) {
  test::ServerProcess server(test::seeded_config());
  server.start();
  const std::string smuggled = "GET /api/config/public HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string fields;
    std::string version = "1.1";
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n"},
      {"Transfer-Encoding: xchunked\r\n"},
      {"Transfer-Encoding: identity\r\n"},
      {"Transfer-Encoding: chunked, identity\r\n"},
      {"Transfer-Encoding: gzip\r\n" + length},
      {"Transfer-Encoding: chunked\r\n", "1.0"},
  };
  for (const auto& c : cases) {
    test::Connection client(server.port(), 5000);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send_all("POST /api/service/update/check HTTP/" + c.version + "\r\nHost: h\r\n" +
                                c.fields + "\r\n" + smuggled));
    EXPECT_EQ(client.read_answer(), 400) << c.fields;
    EXPECT_TRUE(client.closing()) << c.fields;
    EXPECT_TRUE(client.closed_by_server()) << c.fields;
  }
  // Well-framed bodies are read as before, and the next request is a request.
  test::Connection client(server.port(), 5000);
  ASSERT_TRUE(client.send_all("POST /api/service/update/check HTTP/1.1\r\nHost: h\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled));
  EXPECT_EQ(client.read_answer(), 200);
  EXPECT_EQ(client.read_answer(), 200);
  EXPECT_TRUE(client.body().starts_with(R"({"bindHost":"127.0.0.1")")) << client.body();
}

}  // namespace
}  // namespace ruk
