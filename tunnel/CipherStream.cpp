#include "CipherStream.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel {

bool CipherStream::start(uint8_t *iv)
{
    if (!method_)
        return false;
    randomBytes(iv, method_->ivLength);
    out_ = std::make_unique<StreamCipher>(*method_, key_, iv, true);
    if (!out_->ok()) {
        out_.reset();
        return false;
    }
    return true;
}

bool CipherStream::seal(uint8_t *data, size_t length)
{
    return out_ && out_->apply(data, length);
}

CipherStream::Opened CipherStream::open(uint8_t *&data, size_t &length)
{
    if (!method_)
        return Opened::Failed;
    if (!in_) {
        const size_t take = std::min(length, method_->ivLength - ivHave_);
        std::memcpy(iv_ + ivHave_, data, take);
        ivHave_ += take;
        data += take;
        length -= take;
        if (ivHave_ < method_->ivLength)
            return Opened::NeedMore;
        in_ = std::make_unique<StreamCipher>(*method_, key_, iv_, false);
        if (!in_->ok())
            return Opened::Failed;
    }
    return in_->apply(data, length) ? Opened::Ready : Opened::Failed;
}

size_t sealDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, const uint8_t *plain, size_t length,
                    uint8_t *out)
{
    randomBytes(out, method.ivLength);
    std::memmove(out + method.ivLength, plain, length);
    StreamCipher c(method, key, out, true);
    if (!c.ok() || !c.apply(out + method.ivLength, length))
        return 0;
    return method.ivLength + length;
}

bool openDatagram(const CipherInfo &method, const std::vector<uint8_t> &key, uint8_t *datagram, size_t length)
{
    if (length <= method.ivLength)
        return false;
    StreamCipher c(method, key, datagram, false);
    return c.ok() && c.apply(datagram + method.ivLength, length - method.ivLength);
}

} // namespace tarnfly::tunnel
