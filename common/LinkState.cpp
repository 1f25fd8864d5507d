#include "tarnfly/LinkState.h"

namespace tarnfly::Link {

namespace {

struct Word {
    State state;
    QStringView text;
};

constexpr Word kWords[] = {
    {State::Closed, u"closed"},
    {State::Opening, u"opening"},
    {State::Opened, u"opened"},
    {State::Closing, u"closing"},
};

} // namespace

QString toText(State state)
{
    for (const Word &w : kWords)
        if (w.state == state)
            return w.text.toString();
    return {};
}

State fromText(QStringView text)
{
    for (const Word &w : kWords)
        if (w.text == text)
            return w.state;
    return State::Unknown;
}

} // namespace tarnfly::Link
