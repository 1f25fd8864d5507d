/*
 * Tests the message layer between the two sides of the app. StandardCodec turns a QVariant into
 * bytes and back, and MethodChannel and EventChannel are built on top of it. The codec tests check
 * which types survive a round trip, which ones are refused and which broken inputs decode to
 * nothing. The channel tests run over a pair of LocalMessenger ends: one side calls or listens,
 * the other side answers or streams. The test waits for every answer with testsupport::waitUntil,
 * because delivery is deferred.
 */
#include "TestSupport.h"

#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"
#include "tarnfly/channel/StandardCodec.h"

#include <gtest/gtest.h>

using namespace tarnfly::channel;

namespace {

// Encodes and then decodes the value. A failure on either step fails the test, and value_or then
// gives an empty array or an invalid QVariant, so the caller's comparison also fails instead of
// crashing.
QVariant roundTrip(const QVariant &v)
{
    const auto bytes = StandardCodec::encode(v);
    EXPECT_TRUE(bytes.has_value());
    const auto back = StandardCodec::decode(bytes.value_or(QByteArray()));
    EXPECT_TRUE(back.has_value());
    return back.value_or(QVariant());
}

} // namespace

// The type must survive as well as the value: false comes back as a Bool and an empty QString
// stays a QString. -9007199254740993 is one past -2^53, so it cannot be held exactly as a double
// and must travel as an integer.
TEST(StandardCodec, RoundTripsEveryCarriedType)
{
    EXPECT_EQ(roundTrip(QString::fromUtf8("Tarnfly 加速")).toString(), QString::fromUtf8("Tarnfly 加速"));
    EXPECT_EQ(roundTrip(true).toBool(), true);
    EXPECT_EQ(roundTrip(false).metaType().id(), QMetaType::Bool);
    EXPECT_EQ(roundTrip(qint64(-9007199254740993LL)).toLongLong(), -9007199254740993LL);
    EXPECT_FALSE(roundTrip(QVariant()).isValid());
    const QVariantMap map{{"config", QString("{\"a\":1}")}, {"ip", QString("10.0.0.2")}};
    EXPECT_EQ(roundTrip(map).toMap(), map);
    EXPECT_EQ(roundTrip(QString()).metaType().id(), QMetaType::QString);
}

// Doubles and byte arrays are not carried types, so encode returns an empty optional rather than
// an approximate message.
TEST(StandardCodec, RefusesWhatItCannotCarry)
{
    EXPECT_FALSE(StandardCodec::encode(QVariant(3.5)).has_value());
    EXPECT_FALSE(StandardCodec::encode(QVariant(QByteArray("x"))).has_value());
}

TEST(StandardCodec, BrokenMessagesDecodeToNothing)
{
    // The truncated and trailing-byte entries are built from this valid message, so each one
    // differs from a good message by a single byte.
    const QByteArray good = *StandardCodec::encode(QVariantMap{{"k", QString("value")}});
    const QList<QByteArray> broken = {
        QByteArray(),                              // empty
        QByteArray("\x09", 1),                     // unknown tag
        QByteArray("\x03\x01\x02", 3),             // short integer
        QByteArray("\x04\xff\xff\xff\x7f" "ab", 7), // text longer than the message
        QByteArray("\x05\xff\xff\xff\xff", 5),     // list claiming 4 billion elements
        QByteArray("\x06\xff\xff\xff\x0f", 5),     // map claiming too many pairs
        good.left(good.size() - 1),                // truncated
        good + QByteArray("\x00", 1),              // trailing bytes
        QByteArray(200, '\x05') ,                  // nesting far too deep
    };
    // The hex dump in the failure message shows which entry was wrongly accepted.
    for (const QByteArray &b : broken)
        EXPECT_FALSE(StandardCodec::decode(b).has_value()) << b.toHex().toStdString();
}

// createPair gives two connected messengers. ui plays the calling side and host the answering
// side, and each test gets a fresh pair.
class Channels : public ::testing::Test {
protected:
    void SetUp() override { std::tie(ui, host) = LocalMessenger::createPair(); }
    std::unique_ptr<LocalMessenger> ui, host;
};

TEST_F(Channels, MethodCallAnswersSuccessErrorAndNotImplemented)
{
    MethodChannel hostSide(host.get(), "speed.tarnfly.io/vpn");
    // Set to the value of sending when the handler runs. It stays false only if the handler never
    // runs while the invokeMethod loop is still on the stack.
    bool handlerRanInsideSend = false;
    bool sending = false;
    hostSide.setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
        handlerRanInsideSend = sending;
        if (call.method == "status")
            reply.success(QString("closed"));
        else if (call.method == "open_url")
            reply.error("bad_url", "not http", call.arguments);
        else if (call.method == "forgotten")
            return; // dropped without an answer
        else
            reply.notImplemented();
    });

    MethodChannel uiSide(ui.get(), "speed.tarnfly.io/vpn");
    std::vector<MethodResult> results;
    sending = true;
    // All four calls carry the same url argument. The indexes checked below assume the answers
    // arrive in the order the calls were made.
    for (const char *m : {"status", "open_url", "frobnicate", "forgotten"})
        uiSide.invokeMethod(m, QVariantMap{{"url", QString("file:///etc")}},
                            [&](MethodResult r) { results.push_back(r); });
    sending = false;
    EXPECT_TRUE(results.empty()); // answers never arrive inside the call
    ASSERT_TRUE(testsupport::waitUntil([&] { return results.size() == 4; }));
    EXPECT_FALSE(handlerRanInsideSend);

    EXPECT_TRUE(results[0].isSuccess());
    EXPECT_EQ(results[0].value.toString(), "closed");
    EXPECT_TRUE(results[1].isError());
    EXPECT_EQ(results[1].errorCode, "bad_url");
    EXPECT_EQ(results[1].errorDetails.toMap().value("url").toString(), "file:///etc");
    EXPECT_TRUE(results[2].isNotImplemented());
    // A handler that returns without replying still yields an answer: the caller gets not
    // implemented rather than waiting for ever.
    EXPECT_TRUE(results[3].isNotImplemented());
}

// Raw bytes go straight through the messenger, bypassing the channel's encoding. decodeEnvelope
// reads the raw reply. The handler must never see the undecodable call.
TEST_F(Channels, UndecodableMessagesBecomeErrorAnswers)
{
    MethodChannel hostSide(host.get(), "c");
    int calls = 0;
    hostSide.setMethodCallHandler([&](const MethodCall &, MethodReply reply) { ++calls; reply.success(); });

    std::optional<MethodResult> result;
    ui->send("c", QByteArray("\x07garbage", 8), [&](std::optional<QByteArray> a) { result = decodeEnvelope(a); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->isError());
    EXPECT_EQ(result->errorCode, "bad_call");
    EXPECT_EQ(calls, 0);

    // And a garbage answer reaches the caller as an error, not a crash.
    host->setMessageHandler("d", [](const QByteArray &, Reply reply) { reply(QByteArray("\xff\xfe", 2)); });
    std::optional<MethodResult> r2;
    // The channel is a temporary destroyed at the end of the statement, yet the answer still
    // reaches the callback.
    MethodChannel(ui.get(), "d").invokeMethod("x", {}, [&](MethodResult r) { r2 = r; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return r2.has_value(); }));
    EXPECT_EQ(r2->errorCode, "decode_error");
}

// The host echoes the ip argument, or "none" without one. The second call goes to a name with no
// handler, which is answered as not implemented.
TEST_F(Channels, CoroutineInvokeAndNoHandler)
{
    MethodChannel(host.get(), "c").setMethodCallHandler(
        [](const MethodCall &call, MethodReply reply) { reply.success(call.argument("ip").value_or("none")); });
    auto task = [&]() -> QCoro::Task<QStringList> {
        // (g++ 12 mishandles string literals inside co_await expressions: name them.)
        const MethodChannel ch(ui.get(), QStringLiteral("c"));
        const MethodChannel nobody(ui.get(), QStringLiteral("nobody"));
        const QString check = QStringLiteral("check_is_internet"), x = QStringLiteral("x");
        const QVariantMap args{{QStringLiteral("ip"), QStringLiteral("1.2.3.4")}};
        const MethodResult a = co_await ch.invoke(check, args);
        const MethodResult b = co_await nobody.invoke(x);
        co_return QStringList{a.value.toString(), QString::fromLatin1(b.isNotImplemented() ? "ni" : "?")};
    };
    // run drives the coroutine to completion, giving the echoed address and "ni".
    EXPECT_EQ(testsupport::run(task()), (QStringList{"1.2.3.4", "ni"}));
}

TEST_F(Channels, EventStreamDeliversEventsErrorsAndEnd)
{
    std::optional<EventSink> sink;
    int cancels = 0;
    EventChannel(host.get(), "speed.tarnfly.io/vpnstatus")
        .setStreamHandler([&](const QVariant &, const EventSink &s) { sink = s; return QString(); },
                          [&](const QVariant &) { ++cancels; });

    QStringList seen;
    bool done = false;
    EventChannel listener(ui.get(), "speed.tarnfly.io/vpnstatus");
    listener.listen([&](const QVariant &e) { seen << e.toString(); },
                    [&](const QString &code, const QString &) { seen << "error:" + code; },
                    [&] { done = true; });
    // Events are sent only once the host has captured the sink, that is, after the listener's
    // subscription has arrived.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sink.has_value(); }));
    for (const char *s : {"opening", "opened"})
        sink->success(QString(s));
    sink->error("gone", "tunnel vanished");
    host->send("speed.tarnfly.io/vpnstatus", QByteArray("\x01\x02", 2)); // garbage event: dropped
    sink->success(QString("closed"));
    sink->endOfStream();
    ASSERT_TRUE(testsupport::waitUntil([&] { return done; }));
    // The error does not end the stream, since "closed" still arrives after it. The garbage event
    // adds nothing to the list.
    EXPECT_EQ(seen, (QStringList{"opening", "opened", "error:gone", "closed"}));

    // Cancelling reaches the host's cancel handler exactly once.
    listener.cancel();
    ASSERT_TRUE(testsupport::waitUntil([&] { return cancels == 1; }));
}
