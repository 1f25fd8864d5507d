#pragma once

#include <QObject>
#include <QQmlEngine>

// Sizes in screens are given in units of a 720 x 500 design and scaled to the window:
// widths by width/720, heights by max(height, 700)/500, fonts by the smaller of the two.
class DesignUnits : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Units)
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(DesignUnits)
    Q_PROPERTY(double widthFactor READ widthFactor NOTIFY changed)
    Q_PROPERTY(double heightFactor READ heightFactor NOTIFY changed)
    Q_PROPERTY(double fontFactor READ fontFactor NOTIFY changed)

public:
    static constexpr double kDesignWidth = 720.0;
    static constexpr double kDesignHeight = 500.0;
    static constexpr double kMinWindowHeight = 700.0;

    explicit DesignUnits(QObject *parent = nullptr) : QObject(parent) {}

    struct Factors {
        double width, height, font;
    };
    static Factors factorsFor(double windowWidth, double windowHeight);

    // The window the welcome screen lays out first; every later screen reads these.
    Q_INVOKABLE void setWindowSize(double width, double height);

    double widthFactor() const { return factors_.width; }
    double heightFactor() const { return factors_.height; }
    double fontFactor() const { return factors_.font; }

    // A QML binding that calls one of these follows the window's size: each tells the
    // engine the binding read the factors, as a property read would.
    Q_INVOKABLE double w(double units) const
    {
        track();
        return units * factors_.width;
    }
    Q_INVOKABLE double h(double units) const
    {
        track();
        return units * factors_.height;
    }
    Q_INVOKABLE double sp(double units) const
    {
        track();
        return units * factors_.font;
    }

Q_SIGNALS:
    void changed();

private:
    void track() const
    {
        if (QQmlEngine *engine = qmlEngine(this))
            engine->captureProperty(const_cast<DesignUnits *>(this),
                                    staticMetaObject.property(staticMetaObject.indexOfProperty("fontFactor")));
    }

    Factors factors_ = factorsFor(kDesignWidth, kDesignHeight);
};
