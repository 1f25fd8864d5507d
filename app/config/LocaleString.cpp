/*
 * Supplies the app's English and Chinese texts by key. keys() builds one map per locale name from
 * a fixed list, with the web pages' addresses derived from a configured base. find() resolves a
 * key for the chosen locale, first by the full locale name and then by its language alone;
 * lookup() falls back to the key itself, and translate() (the QTranslator side) to an empty string
 * so Qt can use other translators or the source text. setLocaleName() must be called before texts
 * come out: until then every key misses.
 */
#include "config/LocaleString.h"

#include "tarnfly/Settings.h"

namespace {

// Kept apart from the table because of their length; they are the English and Chinese values of
// the "Must Read" key.
const QString kMustReadEn = QStringLiteral("Welcome to use Tarnfly Speed! We attach great importance to your privacy protection and personal information protection,Special reminder to read and fully understand 《User Agreement》and《Privacy Policy》articles.\n we will store and use your personal information in strict accordance with the law,without your consent,we will not provide it to any third party for use,we will adopt industry-leading security measures to protect your personal information.\nYou can read《User Agreement》and《Privacy Policy》full text for details.If you agree,please click「Agree」start accepting our service.");
const QString kMustReadZh = QStringLiteral("欢迎使用塔恩飞加速！ 我们非常重视您的隐私保护和个人信息保护，特别提示您阅读并充分理解 《用户协议》和《隐私政策》各条款。\n我们会严格按照法律规定存储和使用您的个人信息，未经您同意，我们不会提供给任何第三方进行使用，我们会采用业界领先的安全措施保护您的个人信息安全。\n您可以阅读《用户协议》和《隐私政策》全文了解详细信息。如您同意，请点击「同意」开始接受我们的服务。");

// One row of the table: the key screens ask by, its English text and its Chinese text.
struct Entry {
    QString key, en, zh;
};

// "zh_CN" gives "zh"; a code without an underscore, such as "en", comes back whole.
QString beforeUnderscore(const QString &code)
{
    // Only the first underscore counts, so "zh_Hans_CN" also gives "zh".
    const qsizetype cut = code.indexOf(QLatin1Char('_'));
    return cut < 0 ? code : code.left(cut);
}

} // namespace

// Each key lands in both the "en_US" and "zh_CN" maps; a key listed twice would keep its last
// texts, since insert overwrites.
LocaleString::Table LocaleString::keys(const QString &configuredBase)
{
    // The addresses add their own "/": a base written with a trailing one must not double it.
    QString webBase = configuredBase;
    // Every trailing slash is removed, not just one: a base ending in "//" loses both before
    // "/agreement_en.html" is appended.
    while (webBase.endsWith(QLatin1Char('/')))
        webBase.chop(1);
    // Copied from the product's wording as it is, odd spellings and spacing included:
    // screens ask by these exact keys.
    const Entry entries[] = {
        {QStringLiteral("Link"), QStringLiteral("Link"), QStringLiteral("连接")}, // 1
        {QStringLiteral("Help"), QStringLiteral("Help"), QStringLiteral("帮助")}, // 2
        {QStringLiteral("Account"), QStringLiteral("Account"), QStringLiteral("帐户")}, // 3
        {QStringLiteral("Setting"), QStringLiteral("Setting"), QStringLiteral("设置")}, // 4
        {QStringLiteral("About"), QStringLiteral("About"), QStringLiteral("关于")}, // 5
        {QStringLiteral("Visitor"), QStringLiteral("Visitor"), QStringLiteral("游客")}, // 6
        {QStringLiteral("Member"), QStringLiteral("Member"), QStringLiteral("会员")}, // 7
        {QStringLiteral("VIP Member"), QStringLiteral("VIP Member"), QStringLiteral("VIP会员")}, // 8
        {QStringLiteral("Click to Login in"), QStringLiteral("Click to Login in"), QStringLiteral("点击登陆")}, // 9
        {QStringLiteral("Connection time"), QStringLiteral("Connection time"), QStringLiteral("连接时间")}, // 10
        {QStringLiteral("Server Empty"), QStringLiteral("Server Empty"), QStringLiteral("没有选择服务器")}, // 11
        {QStringLiteral("Click Choice Server"), QStringLiteral("Click Choice Server"), QStringLiteral("点击选择服务器")}, // 12
        {QStringLiteral("Server Selected"), QStringLiteral("Server Selected"), QStringLiteral("已选择服务")}, // 13
        {QStringLiteral("No data found"), QStringLiteral("No data found"), QStringLiteral("没有数据")}, // 14
        {QStringLiteral("Request Error"), QStringLiteral("Request Error"), QStringLiteral("请求错误")}, // 15
        {QStringLiteral("Retry"), QStringLiteral("Retry"), QStringLiteral("重试")}, // 16
        {QStringLiteral("TimeOut"), QStringLiteral("TimeOut"), QStringLiteral("超时")}, // 17
        {QStringLiteral("opening"), QStringLiteral("opening.."), QStringLiteral("正在打开..")}, // 18
        {QStringLiteral("opened"), QStringLiteral("opened"), QStringLiteral("已打开")}, // 19
        {QStringLiteral("closing"), QStringLiteral("closing.."), QStringLiteral("正在关闭..")}, // 20
        {QStringLiteral("closed"), QStringLiteral("closed"), QStringLiteral("已经关闭")}, // 21
        {QStringLiteral("Welcome to use"), QStringLiteral("Welcome to use"), QStringLiteral("欢迎使用")}, // 22
        {QStringLiteral("Tips"), QStringLiteral("Tips"), QStringLiteral("提示")}, // 23
        {QStringLiteral("Please choice node"), QStringLiteral("Please choice node"), QStringLiteral("请选择加速服务器")}, // 24
        {QStringLiteral("Node"), QStringLiteral("Node"), QStringLiteral("节点")}, // 25
        {QStringLiteral("Speed"), QStringLiteral("Speed"), QStringLiteral("速度")}, // 26
        {QStringLiteral("Maybe No Internet"), QStringLiteral("Maybe No Internet"), QStringLiteral("也许是没有联网")}, // 27
        {QStringLiteral("Smart Mode"), QStringLiteral("Smart Mode"), QStringLiteral("智能模式")}, // 28
        {QStringLiteral("Proxy only for\nChinese network"), QStringLiteral("Proxy only for\nChinese network"), QStringLiteral("将部分中国网络\n进行代理加速")}, // 29
        {QStringLiteral("Global Mode"), QStringLiteral("Global Mode"), QStringLiteral("全局模式")}, // 30
        {QStringLiteral("Proxy for\nAll network"), QStringLiteral("Proxy for\nAll network"), QStringLiteral("所有网络访问\n代理回中国")}, // 31
        {QStringLiteral("Please login to use it"), QStringLiteral("Please login to use it"), QStringLiteral("请登录后使用此功能")}, // 32
        {QStringLiteral("Account Login"), QStringLiteral("Account Login"), QStringLiteral("帐号登陆")}, // 33
        {QStringLiteral("Welcome Sign Up"), QStringLiteral("Welcome Sign Up"), QStringLiteral("帐号注册")}, // 34
        {QStringLiteral("Email"), QStringLiteral("Email"), QStringLiteral("Email地址")}, // 35
        {QStringLiteral("Password"), QStringLiteral("Password"), QStringLiteral("密码")}, // 36
        {QStringLiteral("Sign Up"), QStringLiteral("Sign Up"), QStringLiteral("注 册")}, // 37
        {QStringLiteral("Log In"), QStringLiteral("Log In"), QStringLiteral("登 陆")}, // 38
        {QStringLiteral("Language"), QStringLiteral("Language"), QStringLiteral("语言")}, // 39
        {QStringLiteral("Software Version"), QStringLiteral("Software Version"), QStringLiteral("软件版本")}, // 40
        {QStringLiteral("Log Out"), QStringLiteral("Log Out"), QStringLiteral("退出登陆")}, // 41
        {QStringLiteral("Do you confirm logout?"), QStringLiteral("Do you confirm logout?"), QStringLiteral("你确认退出登陆？")}, // 42
        {QStringLiteral("Cancel"), QStringLiteral("Cancel"), QStringLiteral("取消")}, // 43
        {QStringLiteral("OK"), QStringLiteral("OK"), QStringLiteral("确定")}, // 44
        {QStringLiteral("User Type"), QStringLiteral("User Type"), QStringLiteral("用户类型")}, // 45
        {QStringLiteral("Used traffic"), QStringLiteral("Used traffic"), QStringLiteral("已用流量")}, // 46
        {QStringLiteral("Available flow"), QStringLiteral("Available flow"), QStringLiteral("可用流量")}, // 47
        {QStringLiteral("Expire date"), QStringLiteral("Expire date"), QStringLiteral("到期时间")}, // 48
        {QStringLiteral("Package status"), QStringLiteral("Package status"), QStringLiteral("套餐状态")}, // 49
        {QStringLiteral("Local Network"), QStringLiteral("Local Network"), QStringLiteral("本地联网设备")}, // 50
        {QStringLiteral("Remote Server"), QStringLiteral("Remote Server"), QStringLiteral("远程服务")}, // 51
        {QStringLiteral("Received"), QStringLiteral("Received"), QStringLiteral("已接收")}, // 52
        {QStringLiteral("Sent"), QStringLiteral("Sent"), QStringLiteral("已发送")}, // 53
        {QStringLiteral("Received/sec"), QStringLiteral("Received/sec"), QStringLiteral("每秒接收")}, // 54
        {QStringLiteral("Sent/sec"), QStringLiteral("Sent/sec"), QStringLiteral("每秒发送")}, // 55
        {QStringLiteral("Check update"), QStringLiteral("Check update"), QStringLiteral("检查更新")}, // 56
        {QStringLiteral("Upgrade Tips"), QStringLiteral("Upgrade Tips"), QStringLiteral("更新提醒")}, // 57
        {QStringLiteral("New version"), QStringLiteral("New version"), QStringLiteral("新版本")}, // 58
        {QStringLiteral("Current version"), QStringLiteral("Current version"), QStringLiteral("当前版本")}, // 59
        {QStringLiteral("Must upgrade to new version"), QStringLiteral("Must upgrade to new version"), QStringLiteral("必须更新到新版本")}, // 60
        {QStringLiteral("Upgrade"), QStringLiteral("Upgrade"), QStringLiteral("点击更新")}, // 61
        {QStringLiteral("Check login status"), QStringLiteral("Check login status"), QStringLiteral("检查登陆状态")}, // 62
        {QStringLiteral("Startup failed"), QStringLiteral("Startup failed"), QStringLiteral("启动失败")}, // 63
        {QStringLiteral("Must Read"), kMustReadEn, kMustReadZh}, // 64
        {QStringLiteral("Service Agreement and Privacy Policy"), QStringLiteral("Service Agreement and Privacy Policy"), QStringLiteral("服务协议和隐私政策")}, // 65
        {QStringLiteral("Agree"), QStringLiteral("Agree"), QStringLiteral("同意")}, // 66
        {QStringLiteral("Disagree"), QStringLiteral("Disagree"), QStringLiteral("不同意")}, // 67
        {QStringLiteral("agreement_url"), webBase + QStringLiteral("/agreement_en.html"), webBase + QStringLiteral("/agreement.html")}, // 68
        {QStringLiteral("privacy_url"), webBase + QStringLiteral("/privacy_en.html"), webBase + QStringLiteral("/privacy.html")}, // 69
        {QStringLiteral("disclaimer_url"), webBase + QStringLiteral("/disclaimer_en.html"), webBase + QStringLiteral("/disclaimer.html")}, // 70
        {QStringLiteral("User Agreement"), QStringLiteral("User Agreement"), QStringLiteral("用户协议")}, // 71
        {QStringLiteral("Privacy Policy"), QStringLiteral("Privacy Policy"), QStringLiteral("隐私政策")}, // 72
        {QStringLiteral("Disclamier"), QStringLiteral("Disclamier"), QStringLiteral("免责声明")}, // 73
        // The traffic panel when the statistics port could not be bound.
        {QStringLiteral("No traffic figures: the statistics port is in use"), QStringLiteral("No traffic figures: the statistics port is in use"), QStringLiteral("没有流量数据：统计端口已被占用")}, // 74
        {QStringLiteral("System proxy"), QStringLiteral("System proxy"), QStringLiteral("系统代理")}, // 75
        // Why a connect failed, as the notification says it.
        {QStringLiteral("Connect failed: this node's protocol or cipher is not supported yet"), QStringLiteral("Connect failed: this node's protocol or cipher is not supported yet"), QStringLiteral("连接失败：暂不支持此节点的协议或加密方式")}, // 76
        {QStringLiteral("Connect failed: another program holds the local proxy port"), QStringLiteral("Connect failed: another program holds the local proxy port"), QStringLiteral("连接失败：本地代理端口已被其他程序占用")}, // 77
        {QStringLiteral("Connect failed: the tunnel configuration is invalid"), QStringLiteral("Connect failed: the tunnel configuration is invalid"), QStringLiteral("连接失败：隧道配置无效")}, // 78
        {QStringLiteral("Connect failed: the rule file could not be fetched or verified"), QStringLiteral("Connect failed: the rule file could not be fetched or verified"), QStringLiteral("连接失败：规则文件无法下载或校验")}, // 79
        {QStringLiteral("Connect failed: the tunnel did not start"), QStringLiteral("Connect failed: the tunnel did not start"), QStringLiteral("连接失败：隧道未能启动")}, // 80
        // The window shown when start-up cannot go on.
        {QStringLiteral("Tarnfly Speed cannot start."), QStringLiteral("Tarnfly Speed cannot start."), QStringLiteral("塔恩飞加速无法启动。")}, // 81
        {QStringLiteral("Its settings or data folder cannot be written. Check the permissions of your home folder and start it again."), QStringLiteral("Its settings or data folder cannot be written. Check the permissions of your home folder and start it again."), QStringLiteral("无法写入设置或数据文件夹。请检查主文件夹的权限，然后重新启动。")}, // 82
        {QStringLiteral("Quit"), QStringLiteral("Quit"), QStringLiteral("退出")}, // 83
        {QStringLiteral("Connect failed: the node cannot be reached"), QStringLiteral("Connect failed: the node cannot be reached"), QStringLiteral("连接失败：无法连接到该节点")}, // 84
        // Why start-up stopped, with the value to look at.
        {QStringLiteral("The store key (store_key, TARNFLY_STORE_KEY) must be 32 bytes of text; the one set has %1."), QStringLiteral("The store key (store_key, TARNFLY_STORE_KEY) must be 32 bytes of text; the one set has %1."), QStringLiteral("存储密钥（store_key、TARNFLY_STORE_KEY）必须是 32 字节的文本；当前设置的有 %1 字节。")}, // 85
        {QStringLiteral("The %1 \"%2\" is not a valid address"), QStringLiteral("The %1 \"%2\" is not a valid address"), QStringLiteral("%1“%2”不是有效的地址")}, // 86
        {QStringLiteral("The %1 \"%2\" is not an https address; plain connections would show the sign-in and the session key to the network"), QStringLiteral("The %1 \"%2\" is not an https address; plain connections would show the sign-in and the session key to the network"), QStringLiteral("%1“%2”不是 https 地址；明文连接会把登录信息和会话密钥暴露给网络")}, // 87
        {QStringLiteral("There is no folder for the preferences (is HOME set?)."), QStringLiteral("There is no folder for the preferences (is HOME set?)."), QStringLiteral("没有可用于保存偏好设置的文件夹（是否设置了 HOME？）。")}, // 88
        {QStringLiteral("The data folder %1 cannot be made or written."), QStringLiteral("The data folder %1 cannot be made or written."), QStringLiteral("无法创建或写入数据文件夹 %1。")}, // 89
        // The tray, the desktop's notifications and the settings of the app's life on the desktop.
        {QStringLiteral("Connect"), QStringLiteral("Connect"), QStringLiteral("连接")}, // 90
        {QStringLiteral("Disconnect"), QStringLiteral("Disconnect"), QStringLiteral("断开连接")}, // 91
        {QStringLiteral("Open Tarnfly Speed"), QStringLiteral("Open Tarnfly Speed"), QStringLiteral("打开塔恩飞加速")}, // 92
        {QStringLiteral("Connected"), QStringLiteral("Connected"), QStringLiteral("已连接")}, // 93
        {QStringLiteral("Disconnected"), QStringLiteral("Disconnected"), QStringLiteral("已断开连接")}, // 94
        {QStringLiteral("Reconnecting"), QStringLiteral("Reconnecting"), QStringLiteral("正在重新连接")}, // 95
        {QStringLiteral("Tarnfly Speed keeps running in the tray while connected"), QStringLiteral("Tarnfly Speed keeps running in the tray while connected"), QStringLiteral("连接期间，塔恩飞加速会在系统托盘中继续运行")}, // 96
        {QStringLiteral("Start on login"), QStringLiteral("Start on login"), QStringLiteral("登录时启动")}, // 97
        {QStringLiteral("Connect on start"), QStringLiteral("Connect on start"), QStringLiteral("启动时自动连接")}, // 98
        {QStringLiteral("Start on login could not be changed"), QStringLiteral("Start on login could not be changed"), QStringLiteral("无法更改登录时启动设置")}, // 99
        {QStringLiteral("Reconnect failed: the connection could not be restored"), QStringLiteral("Reconnect failed: the connection could not be restored"), QStringLiteral("重新连接失败：无法恢复连接")}, // 100
        {QStringLiteral("Reconnecting (attempt %1 of %2)"), QStringLiteral("Reconnecting (attempt %1 of %2)"), QStringLiteral("正在重新连接（第 %1 次，共 %2 次）")}, // 101
        // How the link reaches programs (settings page; the link page names the one in force).
        {QStringLiteral("Applies to"), QStringLiteral("Applies to"), QStringLiteral("作用范围")}, // 102
        {QStringLiteral("Whole machine"), QStringLiteral("Whole machine"), QStringLiteral("整机")}, // 103
        {QStringLiteral("Kill switch"), QStringLiteral("Kill switch"), QStringLiteral("断网保护")}, // 104
        {QStringLiteral("Connect failed: routing the whole machine was not authorized"), QStringLiteral("Connect failed: routing the whole machine was not authorized"), QStringLiteral("连接失败：整机路由未获授权")}, // 105
        {QStringLiteral("Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)"), QStringLiteral("Connect failed: the whole machine could not be routed (is tarnfly-netd installed?)"), QStringLiteral("连接失败：无法设置整机路由（是否已安装 tarnfly-netd？）")}, // 106
    };
    // operator[] creates each locale's inner map; the loop then fills both from the same rows.
    Table table;
    auto &en = table[QStringLiteral("en_US")];
    auto &zh = table[QStringLiteral("zh_CN")];
    // Both locales get exactly the same set of keys, so a miss in one is a miss in the other.
    for (const Entry &e : entries) {
        en.insert(e.key, e.en);
        zh.insert(e.key, e.zh);
    }
    return table;
}

// Returns a pointer into table, valid only while that table lives unchanged; nullptr means no text
// for this locale and key.
const QString *LocaleString::find(const Table &table, const std::optional<Locale> &locale, const QString &key)
{
    // No locale chosen: every key misses.
    if (!locale)
        return nullptr;
    // Locale {"zh", "CN"} looks up "zh_CN" directly; {"zh", ""} looks up "zh_", which is not
    // there.
    const auto exact = table.constFind(locale->language + QLatin1Char('_') + locale->country);
    // A locale map that exists but lacks the key falls through to the language search below, which
    // can land on the same map again.
    if (exact != table.cend()) {
        const auto hit = exact->constFind(key);
        if (hit != exact->cend())
            return &*hit;
    }
    // The language alone: the app's Chinese locale names a country the table has no map for.
    const QString language = beforeUnderscore(locale->language);
    // The first map whose language matches decides: its text is returned, or nullptr, without
    // looking at any later map of the same language.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (beforeUnderscore(it.key()) != language)
            continue;
        const auto hit = it->constFind(key);
        // For setLocaleName("zh_Hans_CN"), the exact name "zh_Hans_CN" misses, language "zh"
        // matches "zh_CN", and that map's text comes back.
        return hit != it->cend() ? &*hit : nullptr;
    }
    return nullptr;
}

QString LocaleString::lookup(const Table &table, const std::optional<Locale> &locale, const QString &key)
{
    // A miss shows the key itself, so lookup(table, std::nullopt, "Retry") gives "Retry" and every
    // screen still has text.
    const QString *text = find(table, locale, key);
    return text ? *text : key;
}

// The web base is read from the settings once, here; the page addresses in the table do not follow
// later changes to it.
LocaleString::LocaleString(QObject *parent) : LocaleString(tarnfly::Settings::current().webBase, parent) {}

// The table is built once for each instance, at construction.
LocaleString::LocaleString(const QString &webBase, QObject *parent) : QTranslator(parent), table_(keys(webBase)) {}

void LocaleString::setLocaleName(const QString &name)
{
    // An empty name clears the choice, so find misses every key until another name is set.
    if (name.isEmpty()) {
        locale_.reset();
        return;
    }
    const qsizetype cut = name.indexOf(QLatin1Char('_'));
    // Splits at the first underscore: "en_US" gives {"en", "US"}, "zh" gives {"zh", ""}, and
    // "zh_Hans_CN" gives {"zh", "Hans_CN"}.
    locale_ = cut < 0 ? Locale{name, QString()} : Locale{name.left(cut), name.mid(cut + 1)};
}

// Context, disambiguation and plural count are ignored: only the source text is looked up, decoded
// as UTF-8.
QString LocaleString::translate(const char *, const char *sourceText, const char *, int) const
{
    // A null source text gets an empty string, which Qt takes as no translation here.
    if (!sourceText)
        return {};
    const QString *text = find(table_, locale_, QString::fromUtf8(sourceText));
    // An unknown key yields an empty string instead of the key, so Qt goes on to other translators
    // or the source text itself.
    return text ? *text : QString();
}
