#pragma once

#include <QObject>

#include <map>
#include <memory>
#include <typeindex>

// Finds the one instance of a controller by its type. The registry owns what is
// put into it; removing an entry deletes the instance (later, on the event loop,
// so that a screen that is still closing can finish with it).
class Registry {
public:
    template <typename T>
    static T *put(std::unique_ptr<T> instance)
    {
        T *raw = instance.get();
        remove<T>();
        entries()[std::type_index(typeid(T))] = std::move(instance);
        return raw;
    }

    template <typename T>
    static T *find()
    {
        const auto it = entries().find(std::type_index(typeid(T)));
        return it == entries().end() ? nullptr : static_cast<T *>(it->second.get());
    }

    template <typename T>
    static void remove()
    {
        auto &map = entries();
        const auto it = map.find(std::type_index(typeid(T)));
        if (it == map.end())
            return;
        QObject *old = it->second.release();
        map.erase(it);
        old->deleteLater();
    }

    // Drops every instance at once (end of the process, or between tests).
    static void clear()
    {
        auto &map = entries();
        while (!map.empty()) {
            auto it = map.begin();
            QObject *old = it->second.release();
            map.erase(it);
            delete old;
        }
    }

private:
    static std::map<std::type_index, std::unique_ptr<QObject>> &entries()
    {
        static std::map<std::type_index, std::unique_ptr<QObject>> map;
        return map;
    }
};
