// The toolkit's exception.
#include "tavexception.h"

// Keeps its own copies of the throw site's details, with the message doubling as the what() text.
TAVException::TAVException(const TAVString& file, int line, int code, const TAVString& message)
    : m_file(file), m_line(line), m_code(code), m_message(message) {}

TAVException::~TAVException() = default;

const char* TAVException::what() const noexcept {
    return m_message.c_str();
}
