/*
 * Fetches the help articles by posting to the article operation and decodes the envelope's data
 * into a list; an answer without data counts as a failure.
 */
#include "api/http/HelpHelper.h"

QCoro::Task<Result<QList<HelpItem>>> HelpHelper::queryHelpList()
{
    const QString path = QStringLiteral("/v1/?op=article");
    const auto data = co_await HttpUtils::post(path);
    if (!data)
        co_return Result<QList<HelpItem>>::failure(data.error());
    if (!data.value())
        co_return Result<QList<HelpItem>>::failure(QStringLiteral("help list: no data"));
    co_return HelpItem::listFromJson(*data.value());
}
