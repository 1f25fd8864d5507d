// The account records and the envelope decode strictly, keep the tables' key order when
// encoding, and tell an absent "orders" from an empty one.
#include "api/http/RespSimple.h"
#include "api/http/model/AccountInfo.h"
#include "api/http/model/Order.h"
#include "api/http/model/Session.h"
#include "api/vpn/Statdata.h"

#include <gtest/gtest.h>

namespace {

// Plain Json::parse for the fixed texts of these tests; the depth-bounded parseJsonBounded is
// tested on its own in JsonDepthTest below.
Json parse(const char *text) { return Json::parse(text); }

// The input keys come in a different order from the expected dumps, so a match shows each encoder
// writes a fixed key order of its own and not the order it read. Session writes _key, email,
// email_bind, user_type; AccountInfo and Order follow their own tables.
TEST(RecordsTest, FullRecordsEncodeInTableOrderWhateverTheInputOrder)
{
    const auto session = Session::fromJson(parse(R"({"user_type":1,"email_bind":0,"email":"a@b.c","_key":"k"})"));
    // ASSERT stops the test before a failed result is dereferenced, and the streamed error names
    // the rejected field.
    ASSERT_TRUE(session.ok()) << session.error().toStdString();
    EXPECT_EQ(session->toJson().dump(), R"({"_key":"k","email":"a@b.c","email_bind":0,"user_type":1})");

    const auto info = AccountInfo::fromJson(parse(
            R"({"orders":[{"order_lock":2,"expired_at":"2027-01-01","usable_flow":9007199254740993,"used_flow":0,
                "goods_name":"Basic","goods_cate":"Monthly"}],"user_type":2,"email_bind":1,"email":"v@x.y"})"));
    ASSERT_TRUE(info.ok()) << info.error().toStdString();
    EXPECT_EQ(info->toJson().dump(),
              R"({"email":"v@x.y","email_bind":1,"user_type":2,"orders":[{"goods_cate":"Monthly","goods_name":"Basic",)"
              R"("used_flow":0,"usable_flow":9007199254740993,"expired_at":"2027-01-01","order_lock":2}]})");
    // 64-bit byte counts stay exact.
    EXPECT_EQ(*info->orders->at(0).usableFlow, 9007199254740993LL);
}

// The four cases are a missing key, an explicit null, an empty array and a filled one. Only the
// last two leave orders set and write it back, so null and absent encode alike.
TEST(RecordsTest, OrdersAbsentEmptyOrPresent)
{
    struct Case {
        const char *json;
        bool hasOrders;
        // Checked only when hasOrders is true; the 0 in the other rows is never read.
        qsizetype count;
        // Expected dump: email appears only when it was given, so AccountInfo and Order drop
        // absent fields on encoding, unlike Session, which writes them as null.
        const char *encoded;
    };
    const Case cases[] = {
        {R"({"email":"a@b.c"})", false, 0, R"({"email":"a@b.c"})"},
        {R"({"email":"a@b.c","orders":null})", false, 0, R"({"email":"a@b.c"})"},
        {R"({"email":"a@b.c","orders":[]})", true, 0, R"({"email":"a@b.c","orders":[]})"},
        {R"({"orders":[{},{"goods_name":"x"}]})", true, 2, R"({"orders":[{},{"goods_name":"x"}]})"},
    };
    for (const Case &c : cases) {
        // Adds the input text to every failure from this pass of the loop, which would otherwise
        // report the same line for each case.
        SCOPED_TRACE(c.json);
        const auto info = AccountInfo::fromJson(parse(c.json));
        ASSERT_TRUE(info.ok()) << info.error().toStdString();
        EXPECT_EQ(info->orders.has_value(), c.hasOrders);
        // orders-> is only valid on a set optional, so the size is read only when the case expects
        // orders.
        if (c.hasOrders) {
            EXPECT_EQ(info->orders->size(), c.count);
        }
        EXPECT_EQ(info->toJson().dump(), c.encoded);
    }
}

// Each case names the decoder, a bad input and a fragment the error must contain. The fragment is
// the shape message, the quoted key of a field with the wrong type, or the record name for an
// array element that is not an object.
TEST(RecordsTest, WrongShapesAndTypesFailWithADescription)
{
    struct Case {
        const char *record;
        const char *json;
        const char *mentions;
    };
    // The rows cover a string, a fraction and an oversized integer where an integer belongs, an
    // object where an array belongs, and a number or boolean where a string belongs. Each must
    // fail; none may be coerced.
    const Case cases[] = {
        {"Session", "null", "not a JSON object"},
        {"Session", "[]", "not a JSON object"},
        {"Session", R"({"_key":12})", "\"_key\""},
        {"Session", R"({"user_type":"1"})", "\"user_type\""},
        {"Session", R"({"user_type":1.5})", "\"user_type\""},
        {"Session", R"({"email_bind":18446744073709551615})", "\"email_bind\""},
        {"AccountInfo", R"({"orders":{}})", "\"orders\""},
        {"AccountInfo", R"({"orders":[1]})", "Order"},
        {"AccountInfo", R"({"orders":[{"used_flow":"big"}]})", "\"used_flow\""},
        {"AccountInfo", R"({"email":false})", "\"email\""},
        {"Order", R"({"expired_at":20270101})", "\"expired_at\""},
        {"Order", "\"text\"", "not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.json);
        const Json json = parse(c.json);
        QString error;
        // Copied into a std::string so that == compares text and not the char pointers.
        const std::string record = c.record;
        if (record == "Session") {
            const auto r = Session::fromJson(json);
            ASSERT_FALSE(r.ok());
            error = r.error();
        } else if (record == "AccountInfo") {
            const auto r = AccountInfo::fromJson(json);
            ASSERT_FALSE(r.ok());
            error = r.error();
        } else {
            const auto r = Order::fromJson(json);
            ASSERT_FALSE(r.ok());
            error = r.error();
        }
        // The full error is printed when the fragment is missing, to show what the decoder
        // reported instead.
        EXPECT_TRUE(error.contains(QLatin1String(c.mentions))) << error.toStdString();
    }
}

// A null on any optional Session key decodes to an empty optional without failing.
TEST(RecordsTest, NullFieldsReadAsAbsent)
{
    const auto s = Session::fromJson(parse(R"({"_key":null,"email":null,"email_bind":null,"user_type":0})"));
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->key.has_value());
    EXPECT_FALSE(s->email.has_value());
    EXPECT_EQ(s->userType, 0);
    // Written back as read: absent keys as null, as the other stored records write them.
    EXPECT_EQ(s->toJson().dump(), R"({"_key":null,"email":null,"email_bind":null,"user_type":0})");
}

// Success needs status 200, a JSON media type and an object body whose status is "success". Absent
// or null data gives an empty value. Every failure reads "error" unless a non-empty string message
// comes with a non-success body, or the status is 203, whose reason phrase becomes the error.
TEST(RecordsTest, EnvelopeOutcomes)
{
    struct Case {
        int status;
        const char *reason;
        const char *contentType;
        const char *body;
        bool ok;
        const char *dataOrError;  // data dump ("" for absent data) or the failure text
    };
    // The content types accepted include parameters, text/json, a +json suffix and mixed case;
    // text/html, an empty type and application/jsonp are refused. The jsonp row shows the match is
    // on the whole media type, not a prefix.
    const Case cases[] = {
        {200, "OK", "application/json", R"({"status":"success","data":{"a":1}})", true, R"({"a":1})"},
        {200, "OK", "application/json", R"({"status":"success"})", true, ""},
        {200, "OK", "application/json", R"({"status":"success","data":null})", true, ""},
        {200, "OK", "application/json; charset=utf-8", R"({"status":"success","data":[1]})", true, "[1]"},
        {200, "OK", "text/json", R"({"status":"success","data":2})", true, "2"},
        {200, "OK", "application/problem+json", R"({"status":"success","data":"x"})", true, "\"x\""},
        {200, "OK", "Application/JSON", R"({"status":"success","data":true})", true, "true"},
        {200, "OK", "application/json", R"({"status":"fail","message":"Locked"})", false, "Locked"},
        {200, "OK", "application/json", R"({"status":"fail"})", false, "error"},
        {200, "OK", "application/json", R"({"message":"No status"})", false, "No status"},
        {200, "OK", "application/json", R"({"status":"fail","message":""})", false, "error"},
        {200, "OK", "text/html", R"({"status":"success","data":1})", false, "error"},
        {200, "OK", "", R"({"status":"success","data":1})", false, "error"},
        {200, "OK", "application/jsonp", R"({"status":"success","data":1})", false, "error"},
        {200, "OK", "application/json", "[1,2]", false, "error"},
        {200, "OK", "application/json", "not json", false, "error"},
        {200, "OK", "application/json", "", false, "error"},
        {200, "OK", "application/json", R"({"status":1,"data":1})", false, "error"},
        {200, "OK", "application/json", R"({"status":"fail","message":42})", false, "error"},
        {200, "OK", "application/json", R"({"status":"success","code":"0","data":1})", false, "error"},
        {203, "Non-Authoritative Information", "application/json", R"({"status":"success"})", false,
         "Non-Authoritative Information"},
        {204, "", "application/json", "", false, "error"},
        {404, "Not Found", "application/json", R"({"status":"success"})", false, "error"},
        {500, "Internal Server Error", "application/json", R"({"status":"fail","message":"x"})", false, "error"},
        {0, "", "", "", false, "error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.contentType + " " + c.body);
        const auto r = RespSimple::unwrap(c.status, QString::fromUtf8(c.reason), c.contentType, c.body);
        ASSERT_EQ(r.ok(), c.ok) << r.error().toStdString();
        if (c.ok) {
            // A success without data has an empty value, compared here as "" against the table.
            EXPECT_EQ(r.value() ? r.value()->dump() : std::string(), c.dataOrError);
        }
        else
            EXPECT_EQ(r.error().toStdString(), c.dataOrError);
    }
}

// Only the five envelope keys survive decoding: "x" is dropped, and the rest are written as
// status, code, message, data, error whatever order they came in.
TEST(RecordsTest, EnvelopeEncodesItsFiveKeys)
{
    const auto r = RespSimple::fromJson(parse(R"({"error":{"e":1},"data":[1],"message":"m","code":7,"status":"s","x":1})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->toJson().dump(), R"({"status":"s","code":7,"message":"m","data":[1],"error":{"e":1}})");
}

// Wraps inner in depth arrays: nested(2) is "[[1]]". The nesting equals depth for a scalar inner
// and depth+1 when inner is an object.
std::string nested(int depth, const std::string &inner = "1")
{
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// A text nesting deeper than kMaxJsonDepth comes back discarded, and arrays and objects count
// alike. Only open containers add up: the outer array plus nested(60) reaches 61 levels, however
// many such siblings follow.
TEST(JsonDepthTest, DeeperThanTheBoundIsNoJsonAtAll)
{
    struct Case {
        const char *name;
        std::string text;
        bool parses;
    };
    // A JSON string holding 200 '[', an escaped quote and 200 '{'. A scanner that ended the string
    // at the escaped quote would count 400 open containers and refuse it.
    const std::string quoted = "\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"";
    // Mixed at the bound is kMaxJsonDepth-1 arrays plus the inner object, exactly kMaxJsonDepth
    // levels; one more array goes past it. The 100,000-deep rows must be refused whether or not
    // they are closed.
    const Case cases[] = {
        {"at the bound", nested(kMaxJsonDepth), true},
        {"one past the bound", nested(kMaxJsonDepth + 1), false},
        {"objects past the bound", std::string(65, '{') , false},
        {"mixed at the bound", nested(kMaxJsonDepth - 1, R"({"a":1})"), true},
        {"mixed past the bound", nested(kMaxJsonDepth, R"({"a":1})"), false},
        {"100,000 deep, never closed", std::string(100000, '['), false},
        {"100,000 deep, closed", nested(100000), false},
        // Brackets inside texts (also after an escaped quote) are not nesting.
        {"brackets in a text", "[" + quoted + "]", true},
        {"siblings do not add up", "[" + nested(60) + "," + nested(60) + "," + nested(60) + "]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Json j = parseJsonBounded(c.text);
        // is_discarded marks a parse that failed, including one stopped at the bound.
        EXPECT_EQ(!j.is_discarded(), c.parses);
    }
}

// The envelope and the statistics datagram both take outside bytes, so each gets a 100,000-deep
// value. The shallow envelope is the object plus kMaxJsonDepth-1 arrays, exactly at the bound, and
// still decodes. This shows the refusal comes from depth alone.
TEST(JsonDepthTest, EveryDecoderOfOutsideInputRefusesADeepText)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const QByteArray envelope = QByteArray::fromStdString(R"({"status":"success","code":0,"data":)" + deep + "}");
    const auto answer = RespSimple::unwrap(200, QStringLiteral("OK"), "application/json", envelope);
    ASSERT_FALSE(answer.ok());
    // Too deep reads as the same generic "error" as any malformed body.
    EXPECT_EQ(answer.error(), QStringLiteral("error"));
    const QByteArray shallow = QByteArray::fromStdString(R"({"status":"success","data":)" + nested(kMaxJsonDepth - 1) + "}");
    EXPECT_TRUE(RespSimple::unwrap(200, QStringLiteral("OK"), "application/json", shallow).ok());

    const QByteArray datagram = QByteArray::fromStdString(R"({"begin_time":1,"t_sent_data":)" + deep + "}");
    EXPECT_FALSE(decodeStatDatagram(datagram).ok());
}

} // namespace
