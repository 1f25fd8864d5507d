#include "config/Sentence.h"

#include <QCoreApplication>

QString Sentence::fill(QString text) const
{
    // One pass over all values: a value that itself holds "%1" is not filled again.
    switch (values.size()) {
    case 0:
        return text;
    case 1:
        return text.arg(values.at(0));
    case 2:
        return text.arg(values.at(0), values.at(1));
    default:
        return text.arg(values.at(0), values.at(1), values.at(2));
    }
}

QString Sentence::translated() const
{
    return fill(QCoreApplication::translate("Sentence", key.toUtf8().constData()));
}
