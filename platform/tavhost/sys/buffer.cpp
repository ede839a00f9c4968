// Byte buffers of the toolkit.
#include "tavbuffer.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "tavexception.h"

namespace {

// Overwrites bytes in a way the compiler may not drop as a dead store.
void wipeBytes(unsigned char* bytes, std::size_t length) noexcept {
    // The volatile pointer makes each store an observable access, which the optimizer must keep
    // even when the memory is freed straight afterwards.
    volatile unsigned char* p = bytes;
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = 0;
    }
}

}  // namespace

TAVBuffer::TAVBuffer(std::size_t length, const void* bytes) {
    // get() reports the size as 32 bits, so a longer buffer would be truncated there.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_ARGUMENT, "TAVBuffer: length exceeds 32 bits");
    }
    if (length > 0 && bytes == nullptr) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_ARGUMENT, "TAVBuffer: no bytes for a nonzero length");
    }
    const auto* begin = static_cast<const unsigned char*>(bytes);
    m_bytes.assign(begin, begin + length);
}

TAVBuffer::TAVBuffer(const TAVBuffer& other) : m_bytes(other.m_bytes) {}

TAVBuffer::TAVBuffer(TAVBuffer&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    // A moved-from vector is only guaranteed to be valid, so clearing makes the source surely
    // empty.
    other.m_bytes.clear();
}

TAVBuffer& TAVBuffer::operator=(const TAVBuffer& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this buffer untouched; the old storage is
        // zeroed before the swap hands it to the local to be freed.
        std::vector<unsigned char> copy(other.m_bytes);
        wipe();
        m_bytes.swap(copy);
    }
    return *this;
}

TAVBuffer& TAVBuffer::operator=(TAVBuffer&& other) noexcept {
    if (this != &other) {
        // The move assignment releases the old storage, so it has to be zeroed first.
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

TAVBuffer::~TAVBuffer() {
    wipe();
}

TAVASNCBuffer TAVBuffer::get() const {
    // The pointer is borrowed and holds only while this buffer lives unchanged.
    return TAVASNCBuffer{m_bytes.data(), static_cast<std::uint32_t>(m_bytes.size())};
}

void TAVBuffer::wipe() noexcept {
    wipeBytes(m_bytes.data(), m_bytes.size());
}
