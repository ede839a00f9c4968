// tavbuffer.h -- byte buffers of the toolkit.
#ifndef TAV_BUFFER_H
#define TAV_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavexport.h"

// A borrowed view of bytes, as ASN.1 decoders take them.
struct TAVASNCBuffer {
    const unsigned char* data;
    std::uint32_t length;
};

// An owned copy of bytes. The bytes are overwritten with zeros when the
// buffer is destroyed or reassigned, because buffers carry secrets such as
// bind passwords.
class TAV_EXPORT TAVBuffer {
public:
    TAVBuffer() = default;
    // Copies `length` bytes; throws TAVException when `length` does not fit
    // the 32-bit length of a TAVASNCBuffer or `bytes` is null with a length.
    TAVBuffer(std::size_t length, const void* bytes);
    TAVBuffer(const TAVBuffer& other);
    TAVBuffer(TAVBuffer&& other) noexcept;
    TAVBuffer& operator=(const TAVBuffer& other);
    TAVBuffer& operator=(TAVBuffer&& other) noexcept;
    ~TAVBuffer();

    const unsigned char* getValue() const { return m_bytes.data(); }
    std::size_t getLength() const { return m_bytes.size(); }
    TAVASNCBuffer get() const;

private:
    void wipe() noexcept;
    std::vector<unsigned char> m_bytes;
};

#endif
