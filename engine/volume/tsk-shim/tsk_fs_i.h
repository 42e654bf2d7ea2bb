// tsk_fs_i.h — what the library's installed tsk_fatfs.h takes from the
// library's own internal header, which is not installed.
//
// FileSystemOpen.cpp reads the FAT and exFAT geometry (sectors per cluster,
// the first data cluster's sector) from the library's FATFS_INFO, declared in
// tsk_fatfs.h: the header installed with the library, so its layout is the
// library's own. That header names three internal types in declarations of
// functions the engine never calls; they are given here, and the rest comes
// from the public headers.
#pragma once

#include <tsk/libtsk.h>

typedef int TSKConversionResult;
typedef unsigned short UTF16;
typedef unsigned char UTF8;
