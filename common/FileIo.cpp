/*
 * Implements the atomic write and the bounded read on POSIX calls. AtomicWriter moves through
 * open(), any number of write() calls and commit(); fd_ and temp_ record the open temporary file,
 * and fail() or cancel() close and remove it, so after a failure or destruction the target is left
 * as it was. writeAtomically runs the three steps in order, and readSmallFile measures and reads a
 * file through one descriptor.
 */
#include "tarnfly/FileIo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnfly::fileio {

namespace {

std::string reason(const char *what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

} // namespace

AtomicWriter::AtomicWriter(std::string path, WriteOptions options) : path_(std::move(path)), options_(options) {}

AtomicWriter::~AtomicWriter()
{
    cancel();
}

// Records the reason, then drops the temporary file, so a later write() or commit() finds fd_
// closed and answers with this error.
std::string AtomicWriter::fail(const char *what, int err)
{
    error_ = reason(what, err);
    cancel();
    return error_;
}

std::string AtomicWriter::open()
{
    if (fd_ >= 0)
        return "already open";
    if (path_.empty())
        return error_ = "no file path";
    target_ = path_;
    struct stat link {};
    // lstat looks at the path itself; realpath then resolves the whole chain of links, and a
    // dangling link gives null.
    if (options_.followLink && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char *resolved = ::realpath(path_.c_str(), nullptr);
        if (!resolved)
            return error_ = "it is a link to nothing";
        target_ = resolved;
        std::free(resolved);
    }
    unsigned mode = options_.mode;
    struct stat st {};
    // stat follows links, so the kept bits are those of the file being replaced; 07777 keeps the
    // permission, setuid, setgid and sticky bits only.
    if (options_.keepMode && ::stat(target_.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Each try uses a fresh random suffix of 16 hex digits; only EEXIST, a name already taken,
    // leads to another try, any other error ends open() at once, and eight taken names end it
    // after the loop.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
        temp_ = target_ + suffix;
        // O_EXCL with O_NOFOLLOW: never write through a file or a link someone else put there.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
        if (fd_ < 0 && errno != EEXIST) {
            const int err = errno;
            temp_.clear();
            return error_ = reason("cannot create temporary file", err);
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        return error_ = "cannot create temporary file";
    }
    // The umask may have narrowed the mode; make it exactly what was asked.
    if (::fchmod(fd_, mode_t(mode)) != 0)
        return fail("cannot set permissions", errno);
    error_.clear();
    return {};
}

std::string AtomicWriter::write(std::string_view data)
{
    if (fd_ < 0)
        return error_.empty() ? "not open" : error_;
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes would loop forever, so it is reported as EIO.
        if (n <= 0)
            return fail("write failed", n < 0 ? errno : EIO);
        data.remove_prefix(size_t(n));
    }
    return {};
}

std::string AtomicWriter::commit()
{
    if (fd_ < 0)
        return error_.empty() ? "not open" : error_;
    // EINVAL means the descriptor does not support syncing, which is not treated as a failure.
    if (::fsync(fd_) != 0 && errno != EINVAL)
        return fail("flush failed", errno);
    const int fd = fd_;
    // fd_ is cleared before close so that cancel() never closes this descriptor a second time; on
    // failure the temporary file is removed here by hand.
    fd_ = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        return error_ = reason("close failed", err);
    }
    // The temporary file sits beside the target, so the rename stays within one folder and
    // replaces the target in one step.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        return error_ = reason("rename failed", err);
    }
    // Cleared so that the destructor's cancel() finds no temporary name left to unlink.
    temp_.clear();
    return {};
}

void AtomicWriter::cancel()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

std::string writeAtomically(const std::string &path, std::string_view data, WriteOptions options)
{
    AtomicWriter writer(path, options);
    std::string error = writer.open();
    if (error.empty())
        error = writer.write(data);
    if (error.empty())
        error = writer.commit();
    return error;
}

bool readSmallFile(const std::string &path, std::size_t limit, std::string &out, std::string *error)
{
    const auto failed = [&](std::string why) {
        if (error)
            *error = std::move(why);
        out.clear();
        return false;
    };
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; fstat on the same descriptor
    // then rejects anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return failed(errno == ENOENT || errno == ENOTDIR ? path + " is missing or not a file" : path + " cannot be read");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(path + " is missing or not a file");
    }
    // With a limit of 4096, a 5000-byte file fails here before any read, and one that grows past
    // 4096 while being read fails in the loop below; failed() always empties out.
    if (size_t(st.st_size) > limit) {
        ::close(fd);
        return failed(path + " is larger than " + std::to_string(limit) + " bytes");
    }
    out.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return failed(path + " cannot be read");
        }
        if (n == 0)
            break;
        // The file may have grown since it was measured.
        if (out.size() + size_t(n) > limit) {
            ::close(fd);
            return failed(path + " is larger than " + std::to_string(limit) + " bytes");
        }
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

} // namespace tarnfly::fileio
