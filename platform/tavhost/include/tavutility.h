// tavutility.h -- conversions of the toolkit.
#ifndef TAV_UTILITY_H
#define TAV_UTILITY_H

#include "tavbuffer.h"
#include "tavexport.h"
#include "tavstring.h"

class TAV_EXPORT TAVUtility {
public:
    // Decodes an even number of hex digits (either case, nothing else) into
    // their bytes. Throws TAVException with TAV_ERR_HEX on any other text.
    static TAVBuffer hexStringToBinary(const TAVString& hex);
};

#endif
