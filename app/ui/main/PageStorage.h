#pragma once

#include <QHash>
#include <QObject>
#include <QQmlEngine>
#include <QString>

// The main window's view state of its pages, by page name: how far each was scrolled.
// Only the selected page exists, so a page leaving takes its position with it; this keeps
// it until the page is shown again. One per process, as the window is.
class PageStorage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(PageStorage)

public:
    static PageStorage &instance();
    static PageStorage *create(QQmlEngine *, QJSEngine *);

    // 0 for a page never scrolled.
    Q_INVOKABLE double scrollPosition(const QString &page) const { return positions_.value(page, 0.0); }
    Q_INVOKABLE void setScrollPosition(const QString &page, double y) { positions_[page] = y; }

private:
    PageStorage() = default;
    QHash<QString, double> positions_;
};
