#pragma once

// Whole small files in and out, for every program of the project; free of Qt so that the
// tunnel and the system-proxy library use it too (tarnfly/AtomicFile.h is its Qt front).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnfly::fileio {

struct WriteOptions {
    // The new file's permission bits, set exactly (the umask does not narrow them).
    unsigned mode = 0600;
    // When the file exists, its own permission bits are kept instead of `mode`.
    bool keepMode = false;
    // When the path is a symbolic link, the file it points at is replaced and the link
    // stays (a settings file kept elsewhere and linked in); otherwise the link itself is.
    bool followLink = false;
};

// A file written in pieces that appears whole or not at all: the pieces go to a new
// temporary file beside the target (created exclusively, never through a link someone
// put there), and commit() flushes it to disk and renames it over the target. Destroyed
// without a commit, or after any failure, the temporary file goes and the target stays
// as it was. Every call gives an empty text on success, else the reason.
class AtomicWriter {
public:
    explicit AtomicWriter(std::string path, WriteOptions options = {});
    ~AtomicWriter();
    AtomicWriter(const AtomicWriter &) = delete;
    AtomicWriter &operator=(const AtomicWriter &) = delete;

    std::string open();
    std::string write(std::string_view data);
    std::string commit();
    void cancel();

    // The file that commit() replaces (the link's target with followLink).
    const std::string &target() const { return target_; }

private:
    std::string fail(const char *what, int err);

    std::string path_;
    WriteOptions options_;
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::string error_;
};

// The whole of `data` as the new content of `path`, through an AtomicWriter. Empty on
// success, else the reason.
std::string writeAtomically(const std::string &path, std::string_view data, WriteOptions options = {});

// Reads a regular file of at most `limit` bytes into `out`. False, with the reason in
// `error` when given, for a missing or unreadable file, one that is not a regular file
// (a FIFO would block the reader), or one larger than `limit`.
bool readSmallFile(const std::string &path, std::size_t limit, std::string &out, std::string *error = nullptr);

} // namespace tarnfly::fileio
