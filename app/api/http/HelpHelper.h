#pragma once

#include "api/http/HttpUtils.h"
#include "api/http/model/HelpItem.h"

#include <QList>

// The help articles, in the language of the common "lang" parameter.
class HelpHelper {
public:
    // POST "/v1/?op=article": every article in the server's order; no partial lists.
    static QCoro::Task<Result<QList<HelpItem>>> queryHelpList();
};
