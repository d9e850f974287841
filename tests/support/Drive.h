#pragma once

// Runs requests through a server's request loop, router and answer writer on
// a connection in memory: no socket, yet every kind of answer (buffered,
// file with ranges and HEAD, generated ZIP stream, upload sink) goes through
// the same writer as over TCP, and the bytes it wrote are parsed back.
//
//   qv::test::TServerFixture srv({}, false);              // no need to start it
//   auto r = qv::test::Drive(srv.Server(), "POST", "/api/login", R"({"token":1})");
//   EXPECT_EQ(r.result_int(), 400);
//
// ATarget is sent as it is (percent-encode it); the server decodes it as usual.

#include <string>
#include <vector>

#include "server/Server.h"

namespace qv::test {

// A body is sent with its Content-Length unless a header names a
// Transfer-Encoding.
THttpResponse Drive(TFileServer& AServer, const std::string& AMethod, const std::string& ATarget,
                    const std::string& ABody = "", const std::vector<std::string>& AHeaders = {},
                    const std::string& APeerIP = "127.0.0.1");

// The raw request text of the same arguments, and the answer's raw bytes.
std::string RequestText(const std::string& AMethod, const std::string& ATarget, const std::string& ABody,
                        const std::vector<std::string>& AHeaders);
// One answer parsed from raw bytes (a HEAD answer has no body).
THttpResponse ParseAnswer(const std::string& ARaw, bool AHead);

}  // namespace qv::test
