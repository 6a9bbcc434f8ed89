// Writing the codestream's main header, tile-part headers and EOC from the
// syntax records: the grid and per-component fields of a MainHeader and the
// coding style and quantisation of its TileCoding / ComponentCoding records.
//
// Tile 0 and its component 0 are the reference. The main header carries
// tile 0's values (QCD and COD from component 0, QCC and COC for components
// of tile 0 that differ from it, RGN for its nonzero shifts); a tile-part
// header carries what differs in its tile from what the headers before it
// would give that tile. Each tile is one tile-part.
//
// Every writer checks all the values it will write before writing anything,
// and refuses a value that does not fit its field or that the reader would
// refuse; lengths and offsets are worked out in 64 bits and refused when they
// do not fit the 32-bit output (JP2_ERR_VALUE). Write failures are returned
// as the output gives them.
#pragma once

#include <cstdint>

#include "syntax/codestream.h"
#include "syntax/output_buffer.h"

namespace kestrove {

// Bytes the main header takes, from SOC to the end of its last segment (the
// first SOT follows).
int32_t main_header_size(const MainHeader& m, uint32_t* size);

// Writes the main header at `offset`: SOC, SIZ, QCD, QCC, COD, COC, RGN,
// COM. *written receives its length (0 on failure).
int32_t write_main_header(OutputBuffer& o, uint32_t offset, const MainHeader& m, uint32_t* written);

// Bytes of the tile-part header of `tile`, SOT to SOD inclusive.
int32_t tile_part_header_size(const MainHeader& m, uint32_t tile, uint32_t* size);

// Writes the tile-part header of `tile` at `offset`: SOT (Psot = header
// length + data_length), QCD, QCC, COD, COC, RGN where needed, SOD. The
// packet data, data_length bytes, is the caller's to write after it.
// *written receives the header length (0 on failure).
int32_t write_tile_part_header(OutputBuffer& o, uint32_t offset, const MainHeader& m, uint32_t tile,
                               uint64_t data_length, uint32_t* written);

// Writes EOC at the output's highest offset; *written receives 2 (0 on
// failure).
int32_t write_eoc(OutputBuffer& o, uint32_t* written);

}  // namespace kestrove
