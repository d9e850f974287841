#pragma once

// Runs one request through a server's router without a socket, for handlers
// that answer through the context's response (JSON APIs, pages, errors):
//
//   qv::test::TServerFixture srv({}, false);              // no need to start it
//   auto r = qv::test::Drive(srv.Server(), "POST", "/api/login", R"({"token":1})");
//   EXPECT_EQ(r.result_int(), 400);
//
// The path of ATarget is used as it is (no percent-decoding), its query gives
// the parameters. Handlers that write the answer themselves (files, archives,
// thumbnails) need a real server: here their writes fail.

#include <string>
#include <vector>

#include "server/Server.h"

namespace qv::test {

THttpResponse Drive(TFileServer& AServer, const std::string& AMethod, const std::string& ATarget,
                    const std::string& ABody = "", const std::vector<std::string>& AHeaders = {},
                    const std::string& APeerIP = "127.0.0.1");

}  // namespace qv::test
