/*
 * Marks TarnflyBase symbols exported when building the library itself, imported everywhere else.
 */
#pragma once

#include <QtGlobal>

#if defined(TARNFLY_BASE_LIBRARY)
#define TARNFLY_BASE_EXPORT Q_DECL_EXPORT
#else
#define TARNFLY_BASE_EXPORT Q_DECL_IMPORT
#endif
