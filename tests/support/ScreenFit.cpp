#include "ScreenFit.h"

#include <QQuickItem>
#include <QRectF>

#include <algorithm>
#include <optional>
#include <vector>

namespace testsupport {

namespace {

// Half a pixel of rounding either way is not a cut a reader sees.
constexpr qreal kSlack = 1.0;

QRectF sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

bool shown(const QQuickItem *item)
{
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    return item->width() > 0 && item->height() > 0;
}

QObject *popupOf(const QQuickItem *item);

QString nameOf(const QQuickItem *item)
{
    if (!item->objectName().isEmpty())
        return item->objectName();
    if (const QObject *popup = popupOf(item); popup && !popup->objectName().isEmpty())
        return popup->objectName();
    QString text = item->property("text").toString().simplified();
    if (text.size() > 30)
        text = text.left(30) + QStringLiteral("…");
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(item->metaObject()->className()), text);
}

// The popup an item of the overlay shows, when it is one.
QObject *popupOf(const QQuickItem *item)
{
    if (!item->inherits("QQuickPopupItem"))
        return nullptr;
    QObject *p = item->parent();
    return p && p->inherits("QQuickPopup") ? p : nullptr;
}

// Where the glyphs of a Text are drawn, in its own coordinates: its content box placed
// inside the padding by its alignment.
QRectF inkBox(const QQuickItem *text)
{
    const qreal left = text->property("leftPadding").toReal(), right = text->property("rightPadding").toReal();
    const qreal top = text->property("topPadding").toReal(), bottom = text->property("bottomPadding").toReal();
    const qreal cw = text->property("contentWidth").toReal(), ch = text->property("contentHeight").toReal();
    const qreal aw = text->width() - left - right, ah = text->height() - top - bottom;
    const int h = text->property("effectiveHorizontalAlignment").isValid()
                      ? text->property("effectiveHorizontalAlignment").toInt()
                      : text->property("horizontalAlignment").toInt();
    const int v = text->property("verticalAlignment").toInt();
    qreal x = left, y = top;
    if (h & Qt::AlignRight)
        x += aw - cw;
    else if (h & Qt::AlignHCenter)
        x += (aw - cw) / 2;
    if (v & Qt::AlignBottom)
        y += ah - ch;
    else if (v & Qt::AlignVCenter)
        y += (ah - ch) / 2;
    return QRectF(x, y, cw, ch);
}

// A scrolling view that tells the user it scrolls: its vertical bar is drawn.
bool showsScrollBar(const QQuickItem *flickable)
{
    const QList<QQuickItem *> children = flickable->childItems();
    std::vector<QQuickItem *> candidates(children.begin(), children.end());
    if (flickable->parentItem())
        for (QQuickItem *sibling : flickable->parentItem()->childItems())
            candidates.push_back(sibling);
    for (QQuickItem *bar : candidates) {
        if (!bar->inherits("QQuickScrollBar") || !shown(bar) || bar->property("orientation").toInt() != Qt::Vertical)
            continue;
        if (bar->property("size").toReal() >= 1.0)
            continue;
        auto *handle = bar->property("contentItem").value<QQuickItem *>();
        if (handle && handle->isVisible() && handle->opacity() > 0)
            return true;
    }
    return false;
}

struct Layer {
    QQuickItem *popupItem = nullptr; // null: the window's content
    bool modal = false;
    int order = -1;
};

struct TextOnScreen {
    QQuickItem *item;
    QRectF ink;     // scene coordinates, whole
    QRectF visible; // the part no clipping parent cuts away
    QRectF box;     // the item's own box in scene coordinates
    int layer;
};

void collect(QQuickItem *item, std::vector<QQuickItem *> &out)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    out.push_back(item);
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

bool isControl(const QQuickItem *item)
{
    if (item->inherits("QQuickMouseArea"))
        return item->isEnabled() && item->property("acceptedButtons").toInt() != Qt::NoButton;
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
           item->inherits("QQuickTextEdit") || item->inherits("QQuickComboBox") || item->inherits("QQuickSlider");
}

} // namespace

QStringList screenFitFaults(QQuickWindow *window)
{
    QStringList faults;
    QQuickItem *top = window->contentItem();
    while (top->parentItem())
        top = top->parentItem();
    const QRectF windowRect(0, 0, window->width(), window->height());

    std::vector<QQuickItem *> items;
    collect(top, items);

    // Popups in the order they are stacked, the window's content below them all.
    std::vector<Layer> layers{Layer{}};
    for (QQuickItem *item : items)
        if (QObject *popup = popupOf(item); popup && popup->property("visible").toBool())
            layers.push_back({item, popup->property("modal").toBool(), 0});
    std::stable_sort(layers.begin() + 1, layers.end(),
                     [](const Layer &a, const Layer &b) { return a.popupItem->z() < b.popupItem->z(); });
    const auto layerOf = [&](const QQuickItem *item) {
        for (const QQuickItem *i = item; i; i = i->parentItem())
            for (size_t l = 1; l < layers.size(); ++l)
                if (layers[l].popupItem == i)
                    return static_cast<int>(l);
        return 0;
    };
    // Under the topmost modal dialog everything is dimmed and out of reach.
    int lowest = 0;
    for (size_t l = 1; l < layers.size(); ++l)
        if (layers[l].modal)
            lowest = static_cast<int>(l);

    std::vector<TextOnScreen> texts;
    for (QQuickItem *item : items) {
        if (!item->inherits("QQuickText") || !shown(item) || item->property("text").toString().trimmed().isEmpty())
            continue;
        const int layer = layerOf(item);
        if (layer < lowest)
            continue;
        if (item->property("truncated").toBool())
            faults << nameOf(item) + QStringLiteral(": elided");

        const QRectF ink = item->mapRectToScene(inkBox(item));
        QRectF visible = ink & windowRect;
        // What is meant to be seen of the text: all of it, or the part a scrolling view
        // shows at the moment.
        QRectF meant = ink;
        bool cut = false;
        for (const QQuickItem *i = item; i; i = i->parentItem()) {
            if (!i->clip())
                continue;
            const QRectF clipRect = sceneRect(i);
            visible &= clipRect;
            if (clipRect.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(meant))
                continue;
            // A scrolling view may cut a text at its top and bottom, as long as it shows
            // that there is more.
            const bool across = ink.left() >= clipRect.left() - kSlack && ink.right() <= clipRect.right() + kSlack;
            if (i->inherits("QQuickFlickable") && across && showsScrollBar(i)) {
                meant &= clipRect;
                continue;
            }
            cut = true;
        }
        if (!windowRect.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(meant))
            cut = true;
        if (visible.isEmpty())
            continue; // scrolled out of view
        if (cut)
            faults << nameOf(item) + QStringLiteral(": cut (drawn %1,%2 %3x%4, %5 shown)")
                                         .arg(ink.x(), 0, 'f', 0)
                                         .arg(ink.y(), 0, 'f', 0)
                                         .arg(ink.width(), 0, 'f', 0)
                                         .arg(ink.height(), 0, 'f', 0)
                                         .arg(visible.width() * visible.height() / (ink.width() * ink.height()), 0,
                                              'f', 2);
        texts.push_back({item, ink, visible, sceneRect(item), layer});
    }

    for (size_t a = 0; a < texts.size(); ++a)
        for (size_t b = a + 1; b < texts.size(); ++b) {
            const TextOnScreen &x = texts[a], &y = texts[b];
            const QRectF both = x.visible & y.visible;
            if (both.width() <= kSlack || both.height() <= kSlack)
                continue;
            // One inside the other is one thing: a button and its own label.
            const QRectF xb = x.box.adjusted(-kSlack, -kSlack, kSlack, kSlack);
            const QRectF yb = y.box.adjusted(-kSlack, -kSlack, kSlack, kSlack);
            if (xb.contains(y.box) || yb.contains(x.box))
                continue;
            faults << nameOf(x.item) + QStringLiteral(" overlaps ") + nameOf(y.item);
        }

    // A notification takes no input, so what it lies over cannot be reached while it shows.
    for (size_t l = 1; l < layers.size(); ++l) {
        if (layers[l].modal || static_cast<int>(l) < lowest)
            continue;
        const QRectF notice = sceneRect(layers[l].popupItem);
        for (QQuickItem *item : items) {
            if (!isControl(item) || !shown(item) || layerOf(item) >= static_cast<int>(l))
                continue;
            if (!(notice & sceneRect(item)).isEmpty())
                faults << nameOf(layers[l].popupItem) + QStringLiteral(" covers ") + nameOf(item);
        }
    }
    return faults;
}

} // namespace testsupport
