/*
 * Checks LocaleString's translation maps, built by LocaleString::keys from a web address base,
 * against a table holding every key with its English and Chinese text. lookup picks a map by the
 * language part of a locale, so both country codes used for China reach the Chinese map. It shows
 * the key unchanged when no locale is set, the language has no map, or the map has no entry.
 * Further tests check the key set of both maps, which English texts differ from their keys, the
 * titles inside the agreement text, how address entries join the base, and the class answering
 * QCoreApplication::translate once installed as a translator.
 */
#include "config/LocaleString.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// The base passed to keys(); each address entry is expected as this base, one slash and a file
// name.
#define WEB_BASE "https://web.tarnfly.test"

// Compared exactly, odd spacing and line breaks included; the agreement test relies on its four
// bracketed titles.
const char *const kAgreementEn = "Welcome to use Tarnfly Speed! We attach great importance to your privacy protection and personal information protection,Special reminder to read and fully understand 《User Agreement》and《Privacy Policy》articles.\n we will store and use your personal information in strict accordance with the law,without your consent,we will not provide it to any third party for use,we will adopt industry-leading security measures to protect your personal information.\nYou can read《User Agreement》and《Privacy Policy》full text for details.If you agree,please click「Agree」start accepting our service.";
// Held to the same bracket and line-break counts as the English text.
const char *const kAgreementZh = "欢迎使用塔恩飞加速！ 我们非常重视您的隐私保护和个人信息保护，特别提示您阅读并充分理解 《用户协议》和《隐私政策》各条款。\n我们会严格按照法律规定存储和使用您的个人信息，未经您同意，我们不会提供给任何第三方进行使用，我们会采用业界领先的安全措施保护您的个人信息安全。\n您可以阅读《用户协议》和《隐私政策》全文了解详细信息。如您同意，请点击「同意」开始接受我们的服务。";

// One table entry: the lookup key and the text expected in each language.
struct Row {
    const char *key, *en, *zh;
};
// Lets gtest print a failing row as its key rather than as raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.key; }

// Every entry as the product writes it.
const Row kRows[] = {
{"Link", "Link", "连接"}, // 1
    {"Help", "Help", "帮助"}, // 2
    {"Account", "Account", "帐户"}, // 3
    {"Setting", "Setting", "设置"}, // 4
    {"About", "About", "关于"}, // 5
    {"Visitor", "Visitor", "游客"}, // 6
    {"Member", "Member", "会员"}, // 7
    {"VIP Member", "VIP Member", "VIP会员"}, // 8
    {"Click to Login in", "Click to Login in", "点击登陆"}, // 9
    {"Connection time", "Connection time", "连接时间"}, // 10
    {"Server Empty", "Server Empty", "没有选择服务器"}, // 11
    {"Click Choice Server", "Click Choice Server", "点击选择服务器"}, // 12
    {"Server Selected", "Server Selected", "已选择服务"}, // 13
    {"No data found", "No data found", "没有数据"}, // 14
    {"Request Error", "Request Error", "请求错误"}, // 15
    {"Retry", "Retry", "重试"}, // 16
    {"TimeOut", "TimeOut", "超时"}, // 17
    {"opening", "opening..", "正在打开.."}, // 18
    {"opened", "opened", "已打开"}, // 19
    {"closing", "closing..", "正在关闭.."}, // 20
    {"closed", "closed", "已经关闭"}, // 21
    {"Welcome to use", "Welcome to use", "欢迎使用"}, // 22
    {"Tips", "Tips", "提示"}, // 23
    {"Please choice node", "Please choice node", "请选择加速服务器"}, // 24
    {"Node", "Node", "节点"}, // 25
    {"Speed", "Speed", "速度"}, // 26
    {"Maybe No Internet", "Maybe No Internet", "也许是没有联网"}, // 27
    {"Smart Mode", "Smart Mode", "智能模式"}, // 28
    {"Proxy only for\nChinese network", "Proxy only for\nChinese network", "将部分中国网络\n进行代理加速"}, // 29
    {"Global Mode", "Global Mode", "全局模式"}, // 30
    {"Proxy for\nAll network", "Proxy for\nAll network", "所有网络访问\n代理回中国"}, // 31
    {"Please login to use it", "Please login to use it", "请登录后使用此功能"}, // 32
    {"Account Login", "Account Login", "帐号登陆"}, // 33
    {"Welcome Sign Up", "Welcome Sign Up", "帐号注册"}, // 34
    {"Email", "Email", "Email地址"}, // 35
    {"Password", "Password", "密码"}, // 36
    {"Sign Up", "Sign Up", "注 册"}, // 37
    {"Log In", "Log In", "登 陆"}, // 38
    {"Language", "Language", "语言"}, // 39
    {"Software Version", "Software Version", "软件版本"}, // 40
    {"Log Out", "Log Out", "退出登陆"}, // 41
    {"Do you confirm logout?", "Do you confirm logout?", "你确认退出登陆？"}, // 42
    {"Cancel", "Cancel", "取消"}, // 43
    {"OK", "OK", "确定"}, // 44
    {"User Type", "User Type", "用户类型"}, // 45
    {"Used traffic", "Used traffic", "已用流量"}, // 46
    {"Available flow", "Available flow", "可用流量"}, // 47
    {"Expire date", "Expire date", "到期时间"}, // 48
    {"Package status", "Package status", "套餐状态"}, // 49
    {"Local Network", "Local Network", "本地联网设备"}, // 50
    {"Remote Server", "Remote Server", "远程服务"}, // 51
    {"Received", "Received", "已接收"}, // 52
    {"Sent", "Sent", "已发送"}, // 53
    {"Received/sec", "Received/sec", "每秒接收"}, // 54
    {"Sent/sec", "Sent/sec", "每秒发送"}, // 55
    {"Check update", "Check update", "检查更新"}, // 56
    {"Upgrade Tips", "Upgrade Tips", "更新提醒"}, // 57
    {"New version", "New version", "新版本"}, // 58
    {"Current version", "Current version", "当前版本"}, // 59
    {"Must upgrade to new version", "Must upgrade to new version", "必须更新到新版本"}, // 60
    {"Upgrade", "Upgrade", "点击更新"}, // 61
    {"Check login status", "Check login status", "检查登陆状态"}, // 62
    {"Startup failed", "Startup failed", "启动失败"}, // 63
    {"Must Read", kAgreementEn, kAgreementZh}, // 64
    {"Service Agreement and Privacy Policy", "Service Agreement and Privacy Policy", "服务协议和隐私政策"}, // 65
    {"Agree", "Agree", "同意"}, // 66
    {"Disagree", "Disagree", "不同意"}, // 67
    {"agreement_url", WEB_BASE "/agreement_en.html", WEB_BASE "/agreement.html"}, // 68
    {"privacy_url", WEB_BASE "/privacy_en.html", WEB_BASE "/privacy.html"}, // 69
    {"disclaimer_url", WEB_BASE "/disclaimer_en.html", WEB_BASE "/disclaimer.html"}, // 70
    {"User Agreement", "User Agreement", "用户协议"}, // 71
    {"Privacy Policy", "Privacy Policy", "隐私政策"}, // 72
    {"Disclamier", "Disclamier", "免责声明"}, // 73
    {"No traffic figures: the statistics port is in use", "No traffic figures: the statistics port is in use", "没有流量数据：统计端口已被占用"}, // 74
    {"System proxy", "System proxy", "系统代理"}, // 75
    {"Connect failed: this node's protocol or cipher is not supported yet", "Connect failed: this node's protocol or cipher is not supported yet", "连接失败：暂不支持此节点的协议或加密方式"}, // 76
    {"Connect failed: another program holds the local proxy port", "Connect failed: another program holds the local proxy port", "连接失败：本地代理端口已被其他程序占用"}, // 77
    {"Connect failed: the tunnel configuration is invalid", "Connect failed: the tunnel configuration is invalid", "连接失败：隧道配置无效"}, // 78
    {"Connect failed: the rule file could not be fetched or verified", "Connect failed: the rule file could not be fetched or verified", "连接失败：规则文件无法下载或校验"}, // 79
    {"Connect failed: the tunnel did not start", "Connect failed: the tunnel did not start", "连接失败：隧道未能启动"}, // 80
    {"Tarnfly Speed cannot start.", "Tarnfly Speed cannot start.", "塔恩飞加速无法启动。"}, // 81
    {"Its settings or data folder cannot be written. Check the permissions of your home folder and start it again.", "Its settings or data folder cannot be written. Check the permissions of your home folder and start it again.", "无法写入设置或数据文件夹。请检查主文件夹的权限，然后重新启动。"}, // 82
    {"Quit", "Quit", "退出"}, // 83
    {"Connect failed: the node cannot be reached", "Connect failed: the node cannot be reached", "连接失败：无法连接到该节点"}, // 84
    {"The store key (store_key, TARNFLY_STORE_KEY) must be 32 bytes of text; the one set has %1.", "The store key (store_key, TARNFLY_STORE_KEY) must be 32 bytes of text; the one set has %1.", "存储密钥（store_key、TARNFLY_STORE_KEY）必须是 32 字节的文本；当前设置的有 %1 字节。"}, // 85
    {"The %1 \"%2\" is not a valid address", "The %1 \"%2\" is not a valid address", "%1“%2”不是有效的地址"}, // 86
    {"The %1 \"%2\" is not an https address; plain connections would show the sign-in and the session key to the network", "The %1 \"%2\" is not an https address; plain connections would show the sign-in and the session key to the network", "%1“%2”不是 https 地址；明文连接会把登录信息和会话密钥暴露给网络"}, // 87
    {"There is no folder for the preferences (is HOME set?).", "There is no folder for the preferences (is HOME set?).", "没有可用于保存偏好设置的文件夹（是否设置了 HOME？）。"}, // 88
    {"The data folder %1 cannot be made or written.", "The data folder %1 cannot be made or written.", "无法创建或写入数据文件夹 %1。"}, // 89
    {"Connect", "Connect", "连接"}, // 90
    {"Disconnect", "Disconnect", "断开连接"}, // 91
    {"Open Tarnfly Speed", "Open Tarnfly Speed", "打开塔恩飞加速"}, // 92
    {"Connected", "Connected", "已连接"}, // 93
    {"Disconnected", "Disconnected", "已断开连接"}, // 94
    {"Reconnecting", "Reconnecting", "正在重新连接"}, // 95
    {"Tarnfly Speed keeps running in the tray while connected", "Tarnfly Speed keeps running in the tray while connected", "连接期间，塔恩飞加速会在系统托盘中继续运行"}, // 96
    {"Start on login", "Start on login", "登录时启动"}, // 97
    {"Connect on start", "Connect on start", "启动时自动连接"}, // 98
    {"Start on login could not be changed", "Start on login could not be changed", "无法更改登录时启动设置"}, // 99
    {"Reconnect failed: the connection could not be restored", "Reconnect failed: the connection could not be restored", "重新连接失败：无法恢复连接"}, // 100
    {"Reconnecting (attempt %1 of %2)", "Reconnecting (attempt %1 of %2)", "正在重新连接（第 %1 次，共 %2 次）"}, // 101
    {"Applies to", "Applies to", "作用范围"}, // 102
    {"Whole machine", "Whole machine", "整机"}, // 103
    {"Kill switch", "Kill switch", "断网保护"}, // 104
    {"Connect failed: routing the whole machine was not authorized", "Connect failed: routing the whole machine was not authorized", "连接失败：整机路由未获授权"}, // 105
    {"Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)", "Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)", "连接失败：无法设置整机路由（是否已安装 tarnfly-netd？）"}, // 106
};

// A locale as lookup takes it: a language and a country.
const LocaleString::Locale kEnglish{QStringLiteral("en"), QStringLiteral("US")};
// The application controller names China with the country code "CH": no map has that code.
const LocaleString::Locale kChineseCH{QStringLiteral("zh"), QStringLiteral("CH")};
// The same language with the other country code; it must give the same texts as kChineseCH.
const LocaleString::Locale kChineseCN{QStringLiteral("zh"), QStringLiteral("CN")};

// Built once and shared by all tests. keys() is a static builder, so this table does not depend on
// any installed translator.
const LocaleString::Table &table()
{
    static const LocaleString::Table t = LocaleString::keys(QStringLiteral(WEB_BASE));
    return t;
}

// Fixture parameterised by one row of kRows.
class LocaleStringRows : public testing::TestWithParam<Row> {};

TEST_P(LocaleStringRows, EveryKeyInBothLanguages)
{
    const Row &row = GetParam();
    const QString key = QString::fromUtf8(row.key);
    // Both Chinese locales must give the same text, since the map is chosen by language alone.
    EXPECT_EQ(LocaleString::lookup(table(), kEnglish, key), QString::fromUtf8(row.en));
    EXPECT_EQ(LocaleString::lookup(table(), kChineseCH, key), QString::fromUtf8(row.zh));
    EXPECT_EQ(LocaleString::lookup(table(), kChineseCN, key), QString::fromUtf8(row.zh));
    // Before a locale is set every key shows as written.
    EXPECT_EQ(LocaleString::lookup(table(), std::nullopt, key), key);
}

// Runs EveryKeyInBothLanguages once for each row, named by its key through PrintTo.
INSTANTIATE_TEST_SUITE_P(Table, LocaleStringRows, testing::ValuesIn(kRows));

TEST(LocaleString, BothMapsHoldExactlyTheTableKeys)
{
    QStringList expected;
    for (const Row &row : kRows)
        expected << QString::fromUtf8(row.key);
    expected.sort();
    // A duplicate key in kRows would still count toward 106 here but collapse in the maps, so the
    // key lists below would differ.
    ASSERT_EQ(expected.size(), 106);
    // Exactly two maps, named en_US and zh_CN, whatever country a lookup asks with.
    ASSERT_EQ(table().size(), 2);
    for (const char *code : {"en_US", "zh_CN"}) {
        ASSERT_TRUE(table().contains(QLatin1String(code))) << code;
        QStringList keys = table().value(QLatin1String(code)).keys();
        keys.sort();
        EXPECT_EQ(keys, expected) << code;
    }
}

// English texts are their keys but for seven entries; a slip in copying a key shows here
// even where the row above was copied with the same slip.
TEST(LocaleString, EnglishTextIsTheKeyExceptTheKnownEntries)
{
    // Keys whose English text is not the key itself: two status words with trailing dots, the
    // agreement text and the three addresses.
    const QStringList differ{"opening", "closing", "Must Read", "agreement_url", "privacy_url", "disclaimer_url"};
    // Walks the English map itself, so a key present only in the map is checked too.
    for (auto [key, text] : table().value(QStringLiteral("en_US")).asKeyValueRange()) {
        if (differ.contains(key))
            EXPECT_NE(text, key) << key.toStdString();
        else
            EXPECT_EQ(text, key) << key.toStdString();
    }
}

// The agreement dialog finds its four linked titles by position between the brackets.
TEST(LocaleString, AgreementTextsHoldFourTitlesInOrder)
{
    // The titles expected, in order, in each language's agreement text.
    const struct {
        LocaleString::Locale locale;
        QStringList titles;
    } cases[] = {
        {kEnglish, {"User Agreement", "Privacy Policy", "User Agreement", "Privacy Policy"}},
        {kChineseCH, {"用户协议", "隐私政策", "用户协议", "隐私政策"}},
    };
    // Collects the text between each 《 and the following 》. In both languages, the titles come
    // from the two sentences that name both documents.
    for (const auto &c : cases) {
        const QString text = LocaleString::lookup(table(), c.locale, QStringLiteral("Must Read"));
        QStringList titles;
        qsizetype from = 0;
        for (;;) {
            const qsizetype open = text.indexOf(u'《', from);
            if (open < 0)
                break;
            const qsizetype close = text.indexOf(u'》', open);
            ASSERT_GT(close, open);
            // No second 《 may come before this title's 》, so titles never nest.
            ASSERT_EQ(text.indexOf(u'《', open + 1) < 0 || text.indexOf(u'《', open + 1) > close, true);
            titles << text.mid(open + 1, close - open - 1);
            from = close + 1;
        }
        EXPECT_EQ(titles, c.titles);
        // Four closing brackets and two line breaks fix the shape of both texts.
        EXPECT_EQ(text.count(u'》'), 4);
        EXPECT_EQ(text.count(u'\n'), 2);
    }
    // The odd spacing of the English text is part of it.
    const QString en = LocaleString::lookup(table(), kEnglish, QStringLiteral("Must Read"));
    // Checked literally, including the space after the line break and the missing space after the
    // comma.
    EXPECT_TRUE(en.contains(QStringLiteral("articles.\n we will")));
    EXPECT_TRUE(en.contains(QStringLiteral("protection,Special")));
}

TEST(LocaleString, KeysOutsideTheTableShowAsWritten)
{
    // Near misses of table keys still show unchanged: a different case, a trailing space, a
    // missing line break, and the empty key.
    for (const char *key : {"guest", "Free", "VIP", "", "retry", "Retry ", "Proxy for All network"}) {
        const QString k = QString::fromUtf8(key);
        EXPECT_EQ(LocaleString::lookup(table(), kEnglish, k), k) << key;
        EXPECT_EQ(LocaleString::lookup(table(), kChineseCH, k), k) << key;
    }
    // No fallback locale: a language without a map shows keys as written.
    const LocaleString::Locale german{QStringLiteral("de"), QStringLiteral("DE")};
    // A language with no map shows the key; there is no fallback to English.
    EXPECT_EQ(LocaleString::lookup(table(), german, QStringLiteral("Retry")), QStringLiteral("Retry"));
    // Only the part before "_" counts: "zh_TW" is still Chinese, "z" is not.
    EXPECT_EQ(LocaleString::lookup(table(), LocaleString::Locale{QStringLiteral("zh"), QStringLiteral("TW")},
                                   QStringLiteral("Retry")),
              QStringLiteral("重试"));
    // A one-letter language matches no map.
    EXPECT_EQ(LocaleString::lookup(table(), LocaleString::Locale{QStringLiteral("z"), QStringLiteral("CN")},
                                   QStringLiteral("Retry")),
              QStringLiteral("Retry"));
}

TEST(LocaleString, AddressesJoinTheBaseWithOneSlash)
{
    // A base that already ends in a slash must not produce a doubled slash.
    const auto withSlash = LocaleString::keys(QStringLiteral(WEB_BASE "/"));
    EXPECT_EQ(withSlash.value(QStringLiteral("zh_CN")).value(QStringLiteral("privacy_url")),
              QStringLiteral(WEB_BASE "/privacy.html"));
    EXPECT_EQ(withSlash.value(QStringLiteral("en_US")).value(QStringLiteral("disclaimer_url")),
              QStringLiteral(WEB_BASE "/disclaimer_en.html"));
}

// Installed as the application's translator, it answers Qt's own translation calls.
TEST(LocaleString, AnswersAsTheInstalledTranslator)
{
    LocaleString translator(QStringLiteral(WEB_BASE), nullptr);
    // Installing it makes QCoreApplication::translate consult it; it is removed at the end so
    // later tests in the process see no translator.
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    struct Case {
        const char *locale, *key, *expected;
    };
    // An empty locale name shows the key as written. zh_CH reaches the Chinese map just as zh_CN
    // does, address keys follow the locale, and keys outside the table pass through.
    const Case cases[] = {
        {"", "Retry", "Retry"},
        {"en_US", "opening", "opening.."},
        {"zh_CN", "Retry", "重试"},
        {"zh_CH", "Retry", "重试"},
        {"zh_CH", "Proxy for\nAll network", "所有网络访问\n代理回中国"},
        {"zh_CH", "agreement_url", WEB_BASE "/agreement.html"},
        {"en_US", "agreement_url", WEB_BASE "/agreement_en.html"},
        {"zh_CH", "guest", "guest"},
    };
    for (const Case &c : cases) {
        // The locale is switched on the installed translator between calls, without reinstalling
        // it.
        translator.setLocaleName(QString::fromUtf8(c.locale));
        EXPECT_EQ(QCoreApplication::translate("AnyContext", c.key), QString::fromUtf8(c.expected))
            << c.locale << " " << c.key;
    }
    // Outside the table the translator stays silent, so another installed one may answer.
    EXPECT_TRUE(translator.translate("AnyContext", "guest").isEmpty());
    QCoreApplication::removeTranslator(&translator);
}

} // namespace
