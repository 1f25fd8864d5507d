// Feeds arbitrary configuration texts to GlobalConfig: GenerateConfig must either refuse
// or write a JSON object with the four keys set, and printConfigFile must never show the
// password. Files go to a private temporary folder.
#include "platform/memory/MemoryPlatform.h"
#include "tarnfly/base/GlobalConfig.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

using tarnfly::base::GlobalConfig;
using tarnfly::base::platform::memory::MemoryPlatform;

namespace {

// The temporary folder is declared first, so it exists before the in-memory platform built on its
// path and the GlobalConfig built on that platform.
struct World {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/fuzz-bridge-XXXXXX")};
    std::shared_ptr<MemoryPlatform> platform = std::make_shared<MemoryPlatform>(dir.path());
    GlobalConfig config{platform};
};

World &world()
{
    // argc and argv must stay valid as long as the QCoreApplication exists, so they are static
    // like it; the application and the World are built on the first input and reused by every
    // later one.
    static int argc = 1;
    static char name[] = "fuzz_bridge_config";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    World &w = world();
    w.config.setProxyConfig(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Counted before GenerateConfig, so GenerateConfig and printConfigFile together must add
    // exactly one log line.
    const int linesBefore = int(w.platform->logLines().size());
    // A refused configuration is an accepted outcome; the std::abort calls below are how a broken
    // expectation reaches the fuzzer.
    if (!w.config.GenerateConfig())
        return 0;

    QFile file(w.config.ssrConfigUrl().toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    const QByteArray bytes = file.readAll();
    // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
    // is_object check.
    const auto doc = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!doc.is_object() || doc.value("mode", "") != "tcp_and_udp" || doc.value("local_port", "") != "0"
        || doc.value("local_addr", "") != "127.0.0.1" || !doc["acl_file"].is_string())
        std::abort();

    w.config.printConfigFile();
    const QStringList lines = w.platform->logLines();
    if (lines.size() != linesBefore + 1)
        std::abort();
    const auto shown = nlohmann::json::parse(lines.last().toStdString(), nullptr, false);
    if (!shown.is_object() || (doc.contains("password") && shown["password"] != "******"))
        std::abort();
    return 0;
}
