/*
 * Masks secret values for log lines, either whole or as the value of one URL query parameter.
 */
#include "tarnfly/Sensitive.h"

#include <QRegularExpression>

namespace tarnfly {

QString sensitive(QStringView value)
{
    return value.isEmpty() ? QString() : QStringLiteral("******");
}

QString maskQueryParameter(const QString &urlOrQuery, QStringView name)
{
    const QRegularExpression re(QStringLiteral("([?&])(%1)=([^&#]*)")
                                    .arg(QRegularExpression::escape(name.toString())));
    QString out = urlOrQuery;
    qsizetype pos = 0;
    while (true) {
        const auto m = re.match(out, pos);
        if (!m.hasMatch())
            break;
        // Empty values stay empty through sensitive(), and pos moves past the replacement so it is
        // not matched again: "?a=1&token=xyz" with name "token" becomes "?a=1&token=******".
        const QString masked = m.captured(1) + m.captured(2) + QLatin1Char('=') + sensitive(m.captured(3));
        out.replace(m.capturedStart(), m.capturedLength(), masked);
        pos = m.capturedStart() + masked.size();
    }
    return out;
}

} // namespace tarnfly
