#include "platform/Platform.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace tarnfly::base::platform {

void LocalNotificationCenter::post(const QString &name)
{
    std::vector<Entry> receivers;
    {
        std::lock_guard lock(mutex_);
        for (const Entry &e : entries_)
            if (e.name == name)
                receivers.push_back(e);
    }
    // Called outside the lock so that an observer may add or remove observers.
    const Notification n{name};
    for (const Entry &e : receivers)
        if (e.observer)
            e.selector(n);
}

void LocalNotificationCenter::addObserver(QObject *observer, const QString &name,
                                          std::function<void(const Notification &)> selector)
{
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const Entry &e) { return e.observer.isNull(); });
    entries_.push_back(Entry{observer, observer, name, std::move(selector)});
}

void LocalNotificationCenter::removeObserver(QObject *observer, const QString &name)
{
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry &e) {
        return e.observer.isNull() || (e.key == observer && (name.isEmpty() || e.name == name));
    });
}

void postToMainThread(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

bool isValidGroupIdentifier(const QString &identifier)
{
    // The identifier becomes a directory name: nothing that could climb out of the
    // containers folder or hide a separator.
    static const QRegularExpression form(QStringLiteral("^group(\\.[A-Za-z0-9_-]+)+$"));
    return identifier.size() <= 200 && form.match(identifier).hasMatch();
}

} // namespace tarnfly::base::platform
