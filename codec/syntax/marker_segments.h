// Readers of the individual marker segments. Each takes the segment length L,
// whether it sits in a tile-part header, the offset of its first body byte
// and the current tile.
#pragma once

#include "syntax/codestream.h"

namespace kestrove {

using SegmentReader = int32_t (*)(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);

int32_t read_siz(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_cod(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_coc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_qcd(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_qcc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_rgn(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_poc(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_ppm(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_ppt(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);
int32_t read_com(HeaderContext& c, uint32_t length, bool in_tile, uint32_t body, uint32_t tile);

}  // namespace kestrove
