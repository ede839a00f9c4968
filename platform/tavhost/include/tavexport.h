// tavexport.h -- symbol visibility of the host toolkit stand-in libraries.
//
// The libraries are built with hidden visibility; every class and function
// that a plug-in or host program may use carries TAV_EXPORT.
#ifndef TAV_EXPORT_H
#define TAV_EXPORT_H

#if defined(__GNUC__)
#define TAV_EXPORT __attribute__((visibility("default")))
#else
#define TAV_EXPORT
#endif

#endif
