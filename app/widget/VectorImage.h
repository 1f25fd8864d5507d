#pragma once

#include <QIcon>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

// A scalable picture of the module's resources (an SVG file) drawn at the item's size,
// keeping its proportions. It draws through the icon engine rather than Image because
// Image's loader loads every image-format plugin before the first picture, which costs
// the welcome screen's first frame more than the drawing itself. `status` follows
// Image's values (Null, Ready, Loading, Error).
class VectorImage : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_DISABLE_COPY_MOVE(VectorImage)
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

public:
    enum Status { Null, Ready, Loading, Error };
    Q_ENUM(Status)

    explicit VectorImage(QQuickItem *parent = nullptr);

    // A resource path (":/…") or a "qrc:/…" address.
    QString source() const { return source_; }
    void setSource(const QString &source);
    Status status() const { return status_; }

Q_SIGNALS:
    void sourceChanged();
    void statusChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    // Draws on this thread; the scene graph only takes the finished picture.
    void updatePolish() override;
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QString source_;
    QIcon icon_;
    Status status_ = Null;
    QImage picture_;
    bool pictureChanged_ = false;
};
