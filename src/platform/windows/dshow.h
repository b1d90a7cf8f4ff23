// DirectShow on Windows: interfaces, structures and codes from the system's
// headers, GUIDs from its import library (strmiids). The few subtypes the
// system headers leave out are ours.
#pragma once

#include "platform/com.h"

// strmif.h first: the others build on its types.
#include <strmif.h>

#include <amvideo.h>
#include <dvdmedia.h>
#include <evcode.h>
#include <mmreg.h>
#include <uuids.h>
#include <vfwmsgs.h>

using _AMMediaType = AM_MEDIA_TYPE;

// Four-character-code subtypes: the code in Data1, the common tail after it.
#define ZFW_FOURCC_SUBTYPE(name, code) \
    inline constexpr GUID name = {code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}
ZFW_FOURCC_SUBTYPE(MEDIASUBTYPE_H264, 0x34363248);
ZFW_FOURCC_SUBTYPE(MEDIASUBTYPE_h264, 0x34363268);
ZFW_FOURCC_SUBTYPE(MEDIASUBTYPE_X264, 0x34363258);
ZFW_FOURCC_SUBTYPE(MEDIASUBTYPE_x264, 0x34363278);
ZFW_FOURCC_SUBTYPE(MEDIASUBTYPE_AVC1, 0x31435641);
#undef ZFW_FOURCC_SUBTYPE

static_assert(sizeof(AM_MEDIA_TYPE) == 88);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(sizeof(VIDEOINFO) == 1128);
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
