/*
 * Converts link states to and from their channel words through one table, so both directions use
 * the same spelling.
 */
#include "tarnfly/LinkState.h"

namespace tarnfly {

namespace {

struct Word {
    Link::State state;
    QStringView text;
};

constexpr Word kWords[] = {
    {Link::State::Closed, u"closed"},
    {Link::State::Opening, u"opening"},
    {Link::State::Opened, u"opened"},
    {Link::State::Closing, u"closing"},
};

} // namespace

QString Link::toText(State state)
{
    for (const Word &w : kWords)
        if (w.state == state)
            return w.text.toString();
    // Unknown has no entry in the table, so it gives empty text.
    return {};
}

Link::State Link::fromText(QStringView text)
{
    for (const Word &w : kWords)
        if (w.text == text)
            return w.state;
    return State::Unknown;
}

} // namespace tarnfly
