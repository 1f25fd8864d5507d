// The help articles: "article" answers with the list of the request's "lang" from the
// "articles" fixture; a language without articles gets the English ones.
#include "Operation.h"

namespace provider {
namespace {

Reply article(Provider &p, const Request &r)
{
    const Json all = p.fixture(QStringLiteral("articles"));
    if (!all.is_object())
        return Reply::success(Json::array());
    const std::string lang = r.param(QStringLiteral("lang")).toStdString();
    if (all.contains(lang))
        return Reply::success(all[lang]);
    return Reply::success(all.value("en", Json::array()));
}

const OpRegistrar articleOp("article", &article);

} // namespace
} // namespace provider
