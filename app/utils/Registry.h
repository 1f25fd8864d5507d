#pragma once

#include <QObject>

#include <algorithm>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

// Where QML's singletons find the one instance of a controller, by its type: only the
// QML_SINGLETON wrappers' create() look things up here. Controllers never do: one that
// needs another takes it in its constructor, so a missing one is a compile error.
// The registry owns what is put into it; removing an entry deletes the instance (later,
// on the event loop, so that a screen that is still closing can finish with it).
class Registry {
public:
    template <typename T>
    static T *put(std::unique_ptr<T> instance)
    {
        T *raw = instance.get();
        remove<T>();
        entries().emplace_back(std::type_index(typeid(T)), std::move(instance));
        return raw;
    }

    template <typename T>
    static T *find()
    {
        const auto it = at(std::type_index(typeid(T)));
        return it == entries().end() ? nullptr : static_cast<T *>(it->second.get());
    }

    template <typename T>
    static void remove()
    {
        const auto it = at(std::type_index(typeid(T)));
        if (it == entries().end())
            return;
        QObject *old = it->second.release();
        entries().erase(it);
        old->deleteLater();
    }

    // Drops every instance at once (end of the process, or between tests), the newest
    // first: a controller goes before the ones it was given.
    static void clear()
    {
        auto &list = entries();
        while (!list.empty()) {
            QObject *old = list.back().second.release();
            list.pop_back();
            delete old;
        }
    }

private:
    using Entries = std::vector<std::pair<std::type_index, std::unique_ptr<QObject>>>;

    static Entries &entries()
    {
        static Entries list;
        return list;
    }

    static Entries::iterator at(std::type_index type)
    {
        auto &list = entries();
        return std::find_if(list.begin(), list.end(), [&](const auto &e) { return e.first == type; });
    }
};
