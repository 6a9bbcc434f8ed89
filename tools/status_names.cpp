/*
 * Turns codec status codes into readable text and recognises JPEG 2000 data by its first bytes.
 * find_status searches a constant table, and describe_status builds on it, falling back to the
 * bare number when the code is not listed. starts_like_jpeg2000 is independent of the table and
 * looks only at the bytes it is given. Nothing here keeps changing state, so the functions can be
 * called in any order.
 */
#include "status_names.h"

#include <algorithm>

#include "jp2_codec.h"

namespace kestrove::tool {
namespace {

// Each row pairs a code with its identifier as text and a short explanation. The identifier is
// typed twice, so both spellings have to be kept equal by hand. A code without a row is still
// reported, but only as a number.
constexpr StatusName kStatuses[] = {
    {JP2_ERR_MEMORY, "JP2_ERR_MEMORY", "out of memory"},
    {JP2_ERR_SHORT_DATA, "JP2_ERR_SHORT_DATA", "the input ends too early"},
    {JP2_ERR_BUFFER_FULL, "JP2_ERR_BUFFER_FULL", "an internal buffer is full"},
    {JP2_ERR_HANDLE, "JP2_ERR_HANDLE", "invalid or incomplete codec handle"},
    {JP2_ERR_NULL_ARGUMENT, "JP2_ERR_NULL_ARGUMENT", "a required pointer is null"},
    {JP2_ERR_COMPONENTS, "JP2_ERR_COMPONENTS", "bad number of components"},
    {JP2_ERR_COMPONENT_INDEX, "JP2_ERR_COMPONENT_INDEX", "component index out of range"},
    {JP2_ERR_VALUE, "JP2_ERR_VALUE", "value out of its allowed range"},
    {JP2_ERR_PROPERTY, "JP2_ERR_PROPERTY", "unknown property"},
    {JP2_ERR_NO_WIDTH, "JP2_ERR_NO_WIDTH", "a component has no width"},
    {JP2_ERR_NO_HEIGHT, "JP2_ERR_NO_HEIGHT", "a component has no height"},
    {JP2_ERR_BIT_DEPTH, "JP2_ERR_BIT_DEPTH", "bad or mismatched bit depth"},
    {JP2_ERR_OFFSETS, "JP2_ERR_OFFSETS", "image offset outside the first tile"},
    {JP2_ERR_COLOUR_TYPE, "JP2_ERR_COLOUR_TYPE", "unknown colour type"},
    {JP2_ERR_MCT_COMPONENTS, "JP2_ERR_MCT_COMPONENTS", "colour transform components differ in sub-sampling"},
    {JP2_ERR_TILE_INDEX, "JP2_ERR_TILE_INDEX", "tile index out of range"},
    {JP2_ERR_RESOLUTION_INDEX, "JP2_ERR_RESOLUTION_INDEX", "resolution level out of range"},
    {JP2_ERR_MCT_TRANSFORM, "JP2_ERR_MCT_TRANSFORM", "colour transform components differ in wavelet transform"},
    {JP2_ERR_SYNTAX, "JP2_ERR_SYNTAX", "malformed codestream"},
    {JP2_ERR_NOT_PER_COMPONENT, "JP2_ERR_NOT_PER_COMPONENT", "property applies to all components only"},
    {JP2_ERR_NOT_PER_TILE, "JP2_ERR_NOT_PER_TILE", "property applies to all tiles only"},
    {JP2_ERR_READ_ONLY, "JP2_ERR_READ_ONLY", "property is read-only"},
    {JP2_ERR_DECOMPRESS_ONLY, "JP2_ERR_DECOMPRESS_ONLY", "property exists for decoding only"},
    {JP2_ERR_COMPRESS_ONLY, "JP2_ERR_COMPRESS_ONLY", "property exists for encoding only"},
    {JP2_ERR_DEPTH_RANGE, "JP2_ERR_DEPTH_RANGE", "bit depth too large"},
    {JP2_ERR_NO_INPUT, "JP2_ERR_NO_INPUT", "no input line callback"},
    {JP2_ERR_NO_OUTPUT, "JP2_ERR_NO_OUTPUT", "no output callback"},
    {JP2_ERR_NO_READ, "JP2_ERR_NO_READ", "no read callback"},
    {JP2_ERR_GEOMETRY, "JP2_ERR_GEOMETRY", "inconsistent image geometry"},
    {JP2_ERR_TARGET_TOO_SMALL, "JP2_ERR_TARGET_TOO_SMALL", "target size too small"},
    {JP2_ERR_SUBSAMPLING, "JP2_ERR_SUBSAMPLING", "sub-sampling not allowed here"},
    {JP2_ERR_UNSUPPORTED, "JP2_ERR_UNSUPPORTED", "feature not supported by this codec"},
    {JP2_ERR_QUANTISATION, "JP2_ERR_QUANTISATION", "quantisation does not fit the transform"},
    {JP2_ERR_PRECINCT, "JP2_ERR_PRECINCT", "bad precinct size"},
    {JP2_ERR_ROI_SHIFT, "JP2_ERR_ROI_SHIFT", "region-of-interest shift too large"},
    {JP2_ERR_SCALE, "JP2_ERR_SCALE", "reduction or enlargement out of range for this image"},
    {JP2_ERR_RESOLUTION_VALUE, "JP2_ERR_RESOLUTION_VALUE", "zero resolution value"},
    {JP2_ERR_RESOLUTION_UNIT, "JP2_ERR_RESOLUTION_UNIT", "unknown resolution unit"},
    {JP2_ERR_RESOLUTION_KIND, "JP2_ERR_RESOLUTION_KIND", "unknown resolution kind"},
    {JP2_ERR_ROI_COUNT, "JP2_ERR_ROI_COUNT", "too many regions of interest"},
    {JP2_ERR_PACKET_HEADER, "JP2_ERR_PACKET_HEADER", "undecodable packet header"},
    {JP2_ERR_CANCELLED, "JP2_ERR_CANCELLED", "cancelled"},
    {JP2_ERR_INTERNAL, "JP2_ERR_INTERNAL", "internal consistency check failed"},
    {JP2_ERR_RES_BOX, "JP2_ERR_RES_BOX", "malformed resolution box"},
};

}  // namespace

// Scans from the top, so the order of rows would matter only if two shared a code. The result
// points into the static table: it stays valid for the whole run and must not be freed.
const StatusName* find_status(int32_t code) {
  // Taken by reference because the address of s is returned; a copy would be gone after the loop.
  for (const StatusName& s : kStatuses)
    if (s.code == code) return &s;
  // Callers have to test for null before reading the name or description.
  return nullptr;
}

// JP2_ERR_CANCELLED gives "JP2_ERR_CANCELLED: cancelled"; if 7 were not in the table, it would
// give "status 7".
std::string describe_status(int32_t code) {
  if (const StatusName* s = find_status(code)) return std::string(s->name) + ": " + s->description;
  return "status " + std::to_string(code);
}

// True means only that the opening bytes match, not that the rest can be decoded. Pass at least 12
// bytes when available: with 8, a bare codestream is still recognised but a JP2 file is not.
bool starts_like_jpeg2000(const uint8_t* bytes, size_t count) {
  static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  // A bare codestream lacks the JP2 signature box, so it needs its own, shorter pattern.
  static const uint8_t kCodestream[4] = {0xFF, 0x4F, 0xFF, 0x51};
  // The length is tested first, so a short or empty input is refused without reading past its end.
  auto starts = [&](const uint8_t* with, size_t n) { return count >= n && std::equal(with, with + n, bytes); };
  return starts(kSignature, sizeof kSignature) || starts(kCodestream, sizeof kCodestream);
}

}  // namespace kestrove::tool
