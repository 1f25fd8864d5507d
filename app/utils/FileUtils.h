#pragma once

#include "utils/Result.h"

#include <QString>

// File helpers for the rule files in the support directory.
class FileUtils {
public:
    // The CRC-32 (zlib/gzip standard) of the file's bytes in lowercase hexadecimal
    // without leading zeros; "0" when no regular file exists at the path (an empty file
    // gives "0" as well). Fails when the file exists but cannot be read. The file is read
    // in chunks, so a large rule file never sits in memory whole.
    static Result<QString> crc32(const QString &path);

    // `dir` + "/" + `name` when `name` is a plain file name. A name that is empty,
    // absolute, holds a path separator or "..", or a NUL, would let the server's answer
    // pick a place outside `dir`; it is refused with a failure text naming it.
    static Result<QString> childPath(const QString &dir, const QString &name);
};
