/*
 * Draws a resource icon into a QImage at the item's device-pixel size, and the scene graph shows
 * that image as a texture. A source change, resize, pixel-ratio change or scene change each call
 * polish. updatePolish then redraws the image and sets the changed flag. updatePaintNode creates,
 * reuses or deletes the node, and uploads a texture only when that flag is set.
 */
#include "widget/VectorImage.h"

#include <QFileInfo>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QUrl>

VectorImage::VectorImage(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

void VectorImage::setSource(const QString &source)
{
    if (source == source_)
        return;
    source_ = source;
    // Only the module's own resources: a file or network address is not this item's job.
    QString path = source;
    if (path.startsWith(QLatin1String("qrc:")))
        path = QLatin1Char(':') + QUrl(path).path();
    Status status = Null;
    icon_ = QIcon();
    if (!source.isEmpty()) {
        status = Error;
        if (path.startsWith(QLatin1Char(':')) && QFileInfo(path).isFile()) {
            icon_ = QIcon(path);
            if (!icon_.isNull())
                status = Ready;
        }
    }
    Q_EMIT sourceChanged();
    // statusChanged fires only on a real transition; sourceChanged has already fired.
    if (status != status_) {
        status_ = status;
        Q_EMIT statusChanged();
    }
    polish();
}

void VectorImage::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        polish();
}

void VectorImage::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        polish();
}

void VectorImage::updatePolish()
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // For example, a 24×24 item at ratio 2 gives a 48×48 image. An empty size, or a status other
    // than Ready, leaves the picture null.
    const QSize pixels = (size() * dpr).toSize();
    QImage picture;
    if (status_ == Ready && !pixels.isEmpty()) {
        picture = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(dpr);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        // The icon engine renders at the image's pixel ratio and keeps the aspect, centred.
        icon_.paint(&painter, QRect(QPoint(0, 0), size().toSize()));
    }
    picture_ = picture;
    pictureChanged_ = true;
    update();
}

QSGNode *VectorImage::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    // A null picture removes the node, so nothing is drawn.
    if (picture_.isNull()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        // A fresh node has no texture yet, so the flag is forced on to give it one.
        pictureChanged_ = true;
    }
    if (pictureChanged_) {
        pictureChanged_ = false;
        node->setTexture(window()->createTextureFromImage(picture_));
    }
    node->setRect(boundingRect());
    node->setFiltering(QSGTexture::Linear);
    return node;
}
