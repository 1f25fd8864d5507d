#include "ui/main/PageStorage.h"

PageStorage &PageStorage::instance()
{
    static PageStorage storage;
    return storage;
}

PageStorage *PageStorage::create(QQmlEngine *, QJSEngine *)
{
    // The one instance outlives every engine: QML must not delete it with its engine.
    QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
    return &instance();
}
