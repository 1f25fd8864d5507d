// UpdateCtrl against the provider stand-in over TLS: the version check with its dialog
// step, the CRC-32 check of the rule files, and fetching them into the support folder.
#include "LogCapture.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "config/PlatformConfig.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/FileUtils.h"

#include "tarnfly/Settings.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using testsupport::ProviderProcess;
using testsupport::run;

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stands in for the updater dialog: open until close() is called.
class FakeDialog : public QObject {
    Q_OBJECT
public:
    void close() { Q_EMIT closed(); }
Q_SIGNALS:
    void closed();
};

QStringList fileNames(const QList<AclFileInfo> &list)
{
    QStringList names;
    for (const auto &e : list)
        names << e.fileName.value_or(QStringLiteral("<none>"));
    return names;
}

} // namespace

// Another running build or rule-file folder, which only tests stand in.
class TestUpdateCtrl : public UpdateCtrl {
public:
    using UpdateCtrl::UpdateCtrl;
    using UpdateCtrl::setCurrentVersion;
    using UpdateCtrl::setSupportPath;
};

// Each test starts its own stand-in with its own fixtures folder.
class UpdateCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        fixtures_ = root_.filePath(QStringLiteral("fixtures"));
        support_ = root_.filePath(QStringLiteral("root/support"));
        QDir().mkpath(fixtures_);
        QDir().mkpath(support_);
        app_ = std::make_unique<AppCtrl>(root_.filePath(QStringLiteral("root/store")), support_);
        ctrl_ = std::make_unique<TestUpdateCtrl>(*app_);
        ctrl_->setSupportPath(support_);
    }

    void start()
    {
        provider_ = std::make_unique<ProviderProcess>(QStringList{QStringLiteral("--fixtures"), fixtures_,
                                                                  QStringLiteral("--option"), QStringLiteral("echo=off")});
        ASSERT_TRUE(provider_->ready()) << provider_->output().toStdString();
        tarnfly::Settings::setCurrent(tarnfly::Settings::defaults());
        provider_->useAsApi();
        HttpUtils::installTrust();
        HttpUtils::clearParameters();
    }

    void fixture(const QString &name, const QByteArray &json) { writeFile(fixtures_ + QLatin1Char('/') + name, json); }

    QTemporaryDir root_;
    QString fixtures_;
    QString support_;
    std::unique_ptr<AppCtrl> app_;
    std::unique_ptr<TestUpdateCtrl> ctrl_;
    std::unique_ptr<ProviderProcess> provider_;
};

struct VersionCase {
    const char *name;
    const char *running;
    QByteArray offered; // the "version" fixture
    bool newer;
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class CheckUpdate : public UpdateCtrlTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CheckUpdate, ShowsTheDialogOnlyForAHigherBuild)
{
    fixture(QStringLiteral("version.json"), GetParam().offered);
    start();
    VersionInfo running;
    running.versionName = QStringLiteral("1.0.0");
    running.versionCode = QString::fromLatin1(GetParam().running);
    ctrl_->setCurrentVersion(running);

    int shown = 0;
    VersionInfo shownCurrent;
    VersionInfo shownOffered;
    ctrl_->setUpdaterDialog([&](VersionInfo current, VersionInfo offered) -> QCoro::Task<void> {
        ++shown;
        shownCurrent = std::move(current);
        shownOffered = std::move(offered);
        co_return;
    });
    QSignalSpy changed(ctrl_.get(), &UpdateCtrl::hasNewVersionChanged);
    run(ctrl_->checkUpdate());

    EXPECT_EQ(ctrl_->hasNewVersion(), GetParam().newer);
    EXPECT_EQ(shown, GetParam().newer ? 1 : 0);
    EXPECT_EQ(changed.count(), GetParam().newer ? 1 : 0);
    if (GetParam().newer) {
        EXPECT_EQ(shownCurrent, running);
        EXPECT_EQ(shownOffered.versionCode, VersionInfo::fromJson(Json::parse(GetParam().offered.toStdString()))->versionCode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUpdate,
    ::testing::Values(
        VersionCase{"higher_as_integer", "9", R"({"version_name":"1.3.0","version_code":"12","update_type":2,"url":"/dl"})", true},
        VersionCase{"equal", "12", R"({"version_name":"1.3.0","version_code":"12"})", false},
        VersionCase{"lower", "31", R"({"version_name":"1.2.9","version_code":"30"})", false},
        VersionCase{"offered_code_not_digits", "9", R"({"version_name":"1.3.0","version_code":"12a"})", false},
        VersionCase{"offered_code_missing", "9", R"({"version_name":"1.3.0"})", false},
        VersionCase{"running_code_not_digits", "beta", R"({"version_code":"12"})", false},
        VersionCase{"record_with_wrong_type", "9", R"({"version_code":12})", false}));

TEST_F(UpdateCtrlTest, CheckUpdateWaitsForTheDialogToClose)
{
    fixture(QStringLiteral("version.json"), R"({"version_name":"9.0.0","version_code":"900","update_type":2})");
    start();
    FakeDialog dialog;
    ctrl_->setUpdaterDialog([&dialog](VersionInfo, VersionInfo) -> QCoro::Task<void> {
        co_await qCoro(&dialog, &FakeDialog::closed);
    });
    bool finished = false;
    // The lambda is kept in a variable: its coroutine refers to it until it finishes.
    auto body = [&]() -> QCoro::Task<void> {
        co_await ctrl_->checkUpdate();
        finished = true;
    };
    auto check = body();
    ASSERT_TRUE(testsupport::waitUntil([&] { return ctrl_->hasNewVersion(); }));
    // The dialog is open: the check must not have finished.
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished);
    dialog.close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return finished; }));
}

TEST_F(UpdateCtrlTest, CheckUpdateWithoutADialogCompletesAndSaysSo)
{
    fixture(QStringLiteral("version.json"), R"({"version_name":"9.0.0","version_code":"900"})");
    start();
    LogCapture log;
    run(ctrl_->checkUpdate());
    EXPECT_TRUE(ctrl_->hasNewVersion());
    EXPECT_TRUE(log.has(QtInfoMsg, QStringLiteral("app.updatectrl"), QStringLiteral("no updater dialog")));
    EXPECT_TRUE(log.has(QtDebugMsg, QStringLiteral("app.updatectrl"), QStringLiteral("version info:{\"version_name\":\"9.0.0\"")));
}

TEST_F(UpdateCtrlTest, FailedVersionCheckIsLoggedAndChangesNothing)
{
    start();
    ASSERT_TRUE(provider_->setFault(QStringLiteral("versioncheck"), QStringLiteral("refuse"),
                                    {{QStringLiteral("message"), QStringLiteral("Maintenance")}}));
    LogCapture log;
    QSignalSpy finished(ctrl_.get(), &UpdateCtrl::checkUpdateFinished);
    ctrl_->startCheckUpdate();
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_FALSE(ctrl_->hasNewVersion());
    EXPECT_TRUE(log.has(QtDebugMsg, QStringLiteral("app.updatectrl"), QStringLiteral("Maintenance")));
}

TEST_F(UpdateCtrlTest, RuleFilesAreStaleUntilFetchedAndAfterALocalChange)
{
    start();
    auto stale = run(ctrl_->checkAcls());
    EXPECT_EQ(fileNames(stale), (QStringList{QStringLiteral("china-list.acl"), QStringLiteral("all.acl")}));

    for (const AclFileInfo &entry : stale) {
        const auto done = run(ctrl_->updateAcl(entry));
        ASSERT_TRUE(done.ok()) << done.error().toStdString();
    }
    EXPECT_TRUE(readFile(support_ + QStringLiteral("/all.acl")).contains("[proxy_all]"));
    EXPECT_TRUE(readFile(support_ + QStringLiteral("/china-list.acl")).contains("[proxy_list]"));
    EXPECT_TRUE(run(ctrl_->checkAcls()).isEmpty());
    // Nothing but the two rule files is left in the folder (no partial downloads).
    EXPECT_EQ(QDir(support_).entryList(QDir::Files | QDir::Hidden).size(), 2);

    LogCapture log;
    writeFile(support_ + QStringLiteral("/all.acl"), "[proxy_all]\n# edited\n");
    stale = run(ctrl_->checkAcls());
    EXPECT_EQ(fileNames(stale), QStringList{QStringLiteral("all.acl")});
    const QString crc = FileUtils::crc32(support_ + QStringLiteral("/all.acl")).value();
    EXPECT_TRUE(log.has(QtInfoMsg, QStringLiteral("app.updatectrl"), support_ + QStringLiteral("/all.acl,") + crc));
}

TEST_F(UpdateCtrlTest, ChecksumsCompareAsExactText)
{
    // china-list.acl is fetched first so that its local CRC is known; the fixture then
    // states it in upper case and with a leading zero, which never match.
    start();
    const auto first = run(ctrl_->checkAcls());
    for (const auto &e : first)
        ASSERT_TRUE(run(ctrl_->updateAcl(e)).ok());
    const QString crc = FileUtils::crc32(support_ + QStringLiteral("/china-list.acl")).value();
    provider_.reset();

    const QByteArray acl = QStringLiteral(R"({"files":[
        {"file_name":"china-list.acl","source":"china-list.acl","checksum":"%1"},
        {"file_name":"china-list.acl","source":"china-list.acl","checksum":"0%2"},
        {"file_name":"china-list.acl","source":"china-list.acl","checksum":"%2"},
        {"file_name":"missing.acl","source":"all.acl","checksum":"0"},
        {"file_name":"missing.acl","source":"all.acl","checksum":null}]})")
                               .arg(crc.toUpper(), crc)
                               .toUtf8();
    fixture(QStringLiteral("acl.json"), acl);
    start();
    const auto stale = run(ctrl_->checkAcls());
    // Upper case, leading zero and a missing checksum are stale; the exact text is current,
    // and "0" is current for a file that does not exist.
    ASSERT_EQ(stale.size(), 3);
    EXPECT_EQ(stale.at(0).checksum, crc.toUpper());
    EXPECT_EQ(stale.at(1).checksum, QStringLiteral("0") + crc);
    EXPECT_FALSE(stale.at(2).checksum.has_value());
}

TEST_F(UpdateCtrlTest, UnsafeFileNamesAreRefusedAndNothingIsWrittenOutside)
{
    fixture(QStringLiteral("acl.json"), R"({"files":[
        {"file_name":"","source":"all.acl"},
        {"source":"all.acl"},
        {"file_name":"../escaped.acl","source":"all.acl"},
        {"file_name":"..","source":"all.acl"},
        {"file_name":"sub/nested.acl","source":"all.acl"},
        {"file_name":"ABSOLUTE","source":"all.acl"},
        {"file_name":"all.acl","source":"all.acl"}]})");
    // An absolute name pointing into the test's own folder, to see that nothing lands there.
    const QString absolute = root_.filePath(QStringLiteral("absolute.acl"));
    QByteArray acl = readFile(fixtures_ + QStringLiteral("/acl.json"));
    acl.replace("ABSOLUTE", absolute.toUtf8());
    fixture(QStringLiteral("acl.json"), acl);
    start();

    LogCapture log;
    const auto stale = run(ctrl_->checkAcls());
    ASSERT_EQ(stale.size(), 7); // the refused entries can never be current
    int refused = 0;
    for (const AclFileInfo &entry : stale) {
        const auto done = run(ctrl_->updateAcl(entry));
        if (entry.fileName == QStringLiteral("all.acl")) {
            EXPECT_TRUE(done.ok()) << done.error().toStdString();
        } else {
            EXPECT_FALSE(done.ok()) << entry.fileName.value_or(QString()).toStdString();
            ++refused;
        }
    }
    EXPECT_EQ(refused, 6);
    EXPECT_TRUE(log.has(QtCriticalMsg, QStringLiteral("app.updatectrl"), QStringLiteral("../escaped.acl")));
    EXPECT_TRUE(log.has(QtCriticalMsg, QStringLiteral("app.updatectrl"), absolute));

    // The only file written anywhere below the test's folder is the one good rule file
    // (the fixtures are the test's own).
    QStringList written;
    QDirIterator it(root_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(fixtures_))
            written << path;
    }
    EXPECT_EQ(written, QStringList{support_ + QStringLiteral("/all.acl")});
}

TEST_F(UpdateCtrlTest, DownloadBrokenHalfWayKeepsTheOldFile)
{
    start();
    const QByteArray old = "[proxy_all]\n# the copy from last week\n";
    writeFile(support_ + QStringLiteral("/all.acl"), old);
    const auto stale = run(ctrl_->checkAcls());
    ASSERT_EQ(fileNames(stale), (QStringList{QStringLiteral("china-list.acl"), QStringLiteral("all.acl")}));

    struct Fault {
        const char *kind;
        QMap<QString, QString> params;
    };
    const Fault faults[] = {
        {"cut", {}},                                                   // half the body, then the line drops
        {"status", {{QStringLiteral("status"), QStringLiteral("404")}}}, // no file at all
        {"drop", {}},                                                  // connection closed at once
    };
    for (const Fault &fault : faults) {
        ASSERT_TRUE(provider_->setFault(QStringLiteral("/acl/"), QLatin1String(fault.kind), fault.params));
        const auto done = run(ctrl_->updateAcl(stale.at(1)));
        EXPECT_FALSE(done.ok()) << fault.kind;
        EXPECT_EQ(readFile(support_ + QStringLiteral("/all.acl")), old) << fault.kind;
        EXPECT_EQ(QDir(support_).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("all.acl")})
            << fault.kind;
        ASSERT_TRUE(provider_->clearFaults());
    }
    // And once the line is good again, the new copy replaces the old one.
    ASSERT_TRUE(run(ctrl_->updateAcl(stale.at(1))).ok());
    EXPECT_NE(readFile(support_ + QStringLiteral("/all.acl")), old);
    EXPECT_TRUE(run(ctrl_->checkAcls()).size() == 1);
}

// A rule file decides what bypasses the tunnel: one whose CRC-32 is not the list's, one
// the list gives no checksum for, and one offered over plain http are never installed,
// and the copy there stays.
TEST_F(UpdateCtrlTest, OnlyTheRuleFileTheListVouchesForIsInstalled)
{
    // A plain-http server that would hand out a swapped file if it were asked.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    int plainConnections = 0;
    QObject::connect(&plain, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = plain.nextPendingConnection()) {
            ++plainConnections;
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n[bypass_all]");
            s->disconnectFromHost();
        }
    });
    fixture(QStringLiteral("acl.json"), QStringLiteral(R"({"files":[
        {"file_name":"all.acl","source":"all.acl","checksum":"1234abcd"},
        {"file_name":"china-list.acl","source":"china-list.acl","checksum":null},
        {"file_name":"plain.acl","url":"http://127.0.0.1:%1/plain.acl","checksum":"0"}]})")
                                                 .arg(plain.serverPort())
                                                 .toUtf8());
    start();
    const QByteArray old = "[proxy_all]\n# the copy from last week\n";
    writeFile(support_ + QStringLiteral("/all.acl"), old);
    writeFile(support_ + QStringLiteral("/plain.acl"), old);

    LogCapture log;
    const auto stale = run(ctrl_->checkAcls());
    ASSERT_EQ(fileNames(stale), (QStringList{QStringLiteral("all.acl"), QStringLiteral("china-list.acl"), QStringLiteral("plain.acl")}));
    for (const AclFileInfo &entry : stale) {
        const auto done = run(ctrl_->updateAcl(entry));
        ASSERT_FALSE(done.ok()) << entry.fileName->toStdString();
        EXPECT_EQ(done.error(), QStringLiteral("download file exception"));
    }
    EXPECT_EQ(readFile(support_ + QStringLiteral("/all.acl")), old);
    EXPECT_EQ(readFile(support_ + QStringLiteral("/plain.acl")), old);
    EXPECT_EQ(QDir(support_).entryList(QDir::Files | QDir::Hidden), (QStringList{QStringLiteral("all.acl"), QStringLiteral("plain.acl")}));
    EXPECT_EQ(plainConnections, 0);
    EXPECT_TRUE(log.has(QtCriticalMsg, QStringLiteral("app.httputils"), QStringLiteral("instead of 1234abcd")));
}

TEST_F(UpdateCtrlTest, FailedRuleFileListGivesNothingToFetch)
{
    start();
    ASSERT_TRUE(provider_->setFault(QStringLiteral("acl"), QStringLiteral("refuse")));
    EXPECT_TRUE(run(ctrl_->checkAcls()).isEmpty());
}

TEST_F(UpdateCtrlTest, WithoutOverridesFollowsAppCtrlAndTheInstalledVersion)
{
    start();
    run(PlatformConfig::instance().init());
    const QString appSupport = root_.filePath(QStringLiteral("app-support"));
    AppCtrl app(root_.filePath(QStringLiteral("store")), appSupport);
    UpdateCtrl ctrl(app); // nothing set by hand
    EXPECT_EQ(ctrl.currentVersion().versionName, PlatformConfig::instance().versionName());
    EXPECT_EQ(ctrl.currentVersion().versionCode, PlatformConfig::instance().versionCode());
    EXPECT_EQ(ctrl.supportPath(), QStringLiteral("./")) << "AppCtrl's, before its init";

    ASSERT_TRUE(run(app.init()));
    provider_->useAsApi(); // init set the common parameters; the API stays this stand-in
    EXPECT_EQ(ctrl.supportPath(), QDir(appSupport).absolutePath());
    const auto stale = run(ctrl.checkAcls());
    ASSERT_EQ(stale.size(), 2);
    ASSERT_TRUE(run(ctrl.updateAcl(stale.at(0))).ok());
    EXPECT_TRUE(QFile::exists(appSupport + QStringLiteral("/china-list.acl")));
}

TEST_F(UpdateCtrlTest, UnreadableLocalFileStopsTheCheckThere)
{
    // A rule file that exists but cannot be read: the checks stop at it and the entries
    // before it are still given. A FIFO would block, a directory counts as missing and
    // root reads a file without read permission, so the file fails every read instead.
    start();
    ASSERT_TRUE(testsupport::makeUnreadableFile(support_ + QStringLiteral("/all.acl")));
    EXPECT_EQ(fileNames(run(ctrl_->checkAcls())), QStringList{QStringLiteral("china-list.acl")});
}

#include "UpdateCtrlTest.moc"
