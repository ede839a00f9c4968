// tavcms.h -- the lifetime object of the toolkit's certificate library.
#ifndef TAV_CMS_H
#define TAV_CMS_H

#include "tavexport.h"

// A module that uses the certificate library keeps one static TAVCMSGlobal
// for as long as it is loaded; the first one prepares the cryptographic
// library underneath.
class TAV_EXPORT TAVCMSGlobal {
public:
    TAVCMSGlobal();
    ~TAVCMSGlobal();
    TAVCMSGlobal(const TAVCMSGlobal&) = delete;
    TAVCMSGlobal& operator=(const TAVCMSGlobal&) = delete;
};

#endif
