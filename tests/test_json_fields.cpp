// The one reader of JSON members (request bodies and data files), and what a
// client gets for a body member of the wrong type: 400 with the reader's
// Russian text, never 500, on every endpoint that takes a body.

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/JsonFields.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "tests/support/Drive.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {
namespace {

TEST(JsonFields, StrictAndLenientRules) {
  const json body = json::parse(R"({"s":"text","n":12,"f":2.5,"b":true,"o":{},"a":["x",1],"z":null,
                                    "big":1e30,"neg":-5000000000})");
  // Both readers look at the same body and differ only in whether a number or a boolean may stand
  // in for text.
  const TJsonFields<json> strict(body);
  const TJsonFields<json> lenient(body, TTextRule::Lenient);
  EXPECT_EQ(strict.Text("s"), "text");
  // A null member is treated like a missing one: both give the default instead of an error.
  EXPECT_EQ(strict.Text("z", "dflt"), "dflt");
  EXPECT_EQ(strict.Text("missing", "dflt"), "dflt");
  EXPECT_THROW(strict.Text("n"), EJsonFieldError);
  EXPECT_EQ(lenient.Text("n"), "12");
  EXPECT_EQ(lenient.Text("b"), "true");
  // Even the lenient rule turns only plain values into text; objects and arrays are still refused.
  EXPECT_THROW(lenient.Text("o"), EJsonFieldError);
  EXPECT_THROW(lenient.Text("a"), EJsonFieldError);
  // The text rule applies to every element: the 1 in ["x",1] becomes "1" here, while the strict
  // reader refuses the whole list because of it.
  EXPECT_EQ(lenient.TextList("a"), (std::vector<std::string>{"x", "1"}));
  EXPECT_THROW(strict.TextList("a"), EJsonFieldError);
  EXPECT_THROW(strict.TextList("s"), EJsonFieldError);
  EXPECT_TRUE(strict.TextList("z").empty());
  EXPECT_EQ(strict.Bool("b", false), true);
  EXPECT_THROW(strict.Bool("n", false), EJsonFieldError);
  // Numbers are fitted to the target type rather than refused: 2.5 loses its fraction, and 1e30
  // and -5000000000 stop at the 32-bit limits. The 64-bit read returns the second one whole.
  EXPECT_EQ(strict.Int32("f"), 2);
  EXPECT_EQ(strict.Int32("big"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(strict.Int32("neg"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(strict.Int64("neg"), -5000000000LL);
  EXPECT_THROW(strict.Int32("s"), EJsonFieldError);
  EXPECT_DOUBLE_EQ(strict.Number("f", 0), 2.5);
  // EXPECT_THROW would check only the type; catching by hand also lets the key and the text be
  // compared. FAIL covers the case where nothing is thrown.
  try {
    strict.Bool("s", false);
    FAIL();
  } catch (const EJsonFieldError& e) {
    EXPECT_EQ(e.Key(), "s");
    EXPECT_STREQ(e.what(), "Поле \"s\" не является логическим значением");
  }
}

// One refused request. Message is the exact error text expected, and CodeOf derives the expected
// code from it, so a row needs no code of its own.
struct TBodyCase {
  const char* Method;
  const char* Target;  // "{share}" and "{group}" stand for existing ids
  const char* Body;
  const char* Message;
};

// Each row has one member of the wrong type. Digits in quotes do not pass as a number, nor 1 as a
// boolean. In "groups":[[]] the list itself is fine but its element is not, so the answer names
// the list's key and says "not text".
const TBodyCase kWrongTypes[] = {
    {"POST", "/admin/api/login", R"({"user":["admin"],"password":"x"})", "Поле \"user\" не является строкой"},
    {"POST", "/admin/api/share", R"({"path":{"a":1}})", "Поле \"path\" не является строкой"},
    {"POST", "/admin/api/share", R"({"path":"/tmp","group":7})", "Поле \"group\" не является строкой"},
    {"POST", "/admin/api/share/{share}/info", R"({"title":[1]})", "Поле \"title\" не является строкой"},
    {"POST", "/admin/api/share/{share}/group", R"({"group":false})", "Поле \"group\" не является строкой"},
    {"POST", "/admin/api/group", R"({"name":{}})", "Поле \"name\" не является строкой"},
    {"POST", "/admin/api/group/{group}", R"({"level":"high"})", "Поле \"level\" не является числом"},
    {"POST", "/admin/api/group/{group}", R"({"ips":"10.0.0.1"})", "Поле \"ips\" не является массивом"},
    {"POST", "/admin/api/group/{group}", R"({"clearPassword":"yes"})",
     "Поле \"clearPassword\" не является логическим значением"},
    {"POST", "/admin/api/settings", R"({"port":"8080"})", "Поле \"port\" не является числом"},
    {"POST", "/admin/api/settings", R"({"tls":1})", "Поле \"tls\" не является логическим значением"},
    {"POST", "/admin/api/newlink", R"({"token":12,"rel":""})", "Поле \"token\" не является строкой"},
    {"POST", "/admin/api/newlink", R"({"token":"{share}","rel":"","groups":[[]]})",
     "Поле \"groups\" не является строкой"},
    {"POST", "/admin/api/hide", R"({"token":"{share}","rel":"","hidden":"no"})",
     "Поле \"hidden\" не является логическим значением"},
    {"POST", "/api/login", R"({"token":{},"password":"x"})", "Поле \"token\" не является строкой"},
    {"POST", "/api/portal/login", R"({"login":["a"],"password":"x"})", "Поле \"login\" не является строкой"},
};

// The answer's code names the kind the message expects.
std::string CodeOf(const std::string& AMessage) {
  // The length test comes first because the subtraction is unsigned and would wrap round for a
  // message shorter than the ending.
  const auto endsWith = [&](const std::string& AEnd) {
    return AMessage.size() >= AEnd.size() &&
           AMessage.compare(AMessage.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
  };
  if (endsWith("числом")) return "field_not_number";
  if (endsWith("логическим значением")) return "field_not_bool";
  if (endsWith("массивом")) return "field_not_list";
  return "field_not_text";
}

std::string Fill(std::string AText, const std::string& AShare, const std::string& AGroup) {
  // The search restarts from the beginning after each replacement, so an id must not contain its
  // own placeholder, or the loop would not end. Text without placeholders comes back unchanged.
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"{share}", AShare}, {"{group}", AGroup}})
    for (std::size_t at; (at = AText.find(name)) != std::string::npos;) AText.replace(at, name.size(), value);
  return AText;
}

TEST(JsonFields, WrongTypedBodyMembersAnswer400) {
  // Start is not called in this test: Drive is given the server object and the request directly.
  TServerFixture srv({}, false);
  srv.Sandbox().Write("shared/a.txt", "abc");
  const TShare share = Storage().AddShare(srv.Sandbox().Path("shared").string(), "", "");
  const TGroup group = Storage().AddGroup("Друзья", true, "", RightsFromString("bd"));
  // Certificate file and port are joined into one string, so that a single comparison after the
  // loop shows whether a refused settings body changed either.
  const std::string settingsBefore = Config().Get().CertFile + std::to_string(Config().Get().Port);
  // The administrator session is created directly, without the login endpoint, and its cookie goes
  // with every request, so the admin rows get as far as the body check.
  const std::string cookie = "Cookie: " + std::string(kAdminCookie) + "=" +
                             srv.Server().Sessions().Create("127.0.0.1", true, "", kLevelAdministrator, "");
  for (const TBodyCase& c : kWrongTypes) {
    const std::string target = Fill(c.Target, share.FToken, group.FId);
    const std::string body = Fill(c.Body, share.FToken, group.FId);
    SCOPED_TRACE(target + " " + body);
    const THttpResponse r =
        Drive(srv.Server(), c.Method, target, body, {cookie, "Content-Type: application/json"});
    EXPECT_EQ(r.result_int(), 400);
    // Exceptions are off in this parse: an answer that is not JSON gives a discarded value and a
    // failed comparison, and the remaining rows still run. Comparing whole objects also catches
    // extra members.
    EXPECT_EQ(json::parse(r.body(), nullptr, false),
              json({{"ok", false}, {"error", c.Message}, {"code", CodeOf(c.Message)}}));
  }
  // Nothing was changed by the refused bodies.
  EXPECT_EQ(Config().Get().CertFile + std::to_string(Config().Get().Port), settingsBefore);
  // The group still has the level it was created with, and the single share is the one added
  // above, so the row with path "/tmp" and a wrong group created nothing.
  EXPECT_EQ(Storage().GetGroup(group.FId)->FLevel, group.FLevel);
  EXPECT_EQ(Storage().ShareList().size(), 1u);
}

TEST(JsonFields, LenientTextInPublicLogins) {
  // A number where a password is due reads as its digits, as before.
  TServerFixture srv({}, false);
  // The 404 is for the unknown token and shows that 1234 got through the reader; a strict read
  // would have ended in 400.
  const THttpResponse r = Drive(srv.Server(), "POST", "/api/login", R"({"token":"nope","password":1234})");
  EXPECT_EQ(r.result_int(), 404);
}

}  // namespace
}  // namespace qv::test
