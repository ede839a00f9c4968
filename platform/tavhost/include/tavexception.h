// tavexception.h -- the toolkit's exception and its error codes.
#ifndef TAV_EXCEPTION_H
#define TAV_EXCEPTION_H

#include <exception>

#include "tavexport.h"
#include "tavstring.h"

// Codes thrown by the toolkit stand-in itself.
enum TAVErrorCode {
    TAV_ERR_ARGUMENT = 510001,  // an argument outside what the operation accepts
    TAV_ERR_HEX = 510002,       // text that is not an even number of hex digits
    TAV_ERR_DER = 510003,       // bytes that are not the DER encoding of the object
    TAV_ERR_NAME = 510004,      // text that is not a distinguished name
    TAV_ERR_LIBRARY = 510005,   // a shared library that cannot be loaded
};

class TAV_EXPORT TAVException : public std::exception {
public:
    TAVException(const TAVString& file, int line, int code, const TAVString& message);
    TAVException(const TAVException&) = default;
    TAVException& operator=(const TAVException&) = default;
    ~TAVException() override;

    int getError() const { return m_code; }
    const TAVString& getMessage() const { return m_message; }
    const TAVString& getFile() const { return m_file; }
    int getLine() const { return m_line; }
    const char* what() const noexcept override;

private:
    TAVString m_file;
    int m_line;
    int m_code;
    TAVString m_message;
};

#endif
