// Quantisation of one sub-band for the encoder: the exponent and mantissa
// written into QCD/QCC, the magnitude bit-planes Mb, the step the coder
// divides by, and the distortion weight of the band's coding passes.
#pragma once

#include <cstdint>

namespace kestrove {

// Quantisation styles of the syntax.
enum QuantisationStyle : uint32_t { kQuantNone = 0, kQuantDerived = 1, kQuantExpounded = 2 };

// Largest exponent the 5-bit field of QCD/QCC holds.
constexpr int32_t kMaxQuantExponent = 31;

struct BandInput {
  bool reversible;       // 5/3 transform (else 9/7)
  uint32_t style;        // QuantisationStyle
  uint32_t depth;        // bit depth of the component, without sign
  uint32_t guard_bits;   // G
  bool roi;              // a region of interest is set
  double ratio;          // compression ratio q; 0 without a target
  uint32_t levels;       // NL of the tile-component
  uint32_t resolution;   // r: 0 for the LL band, 1 to NL
  uint32_t orientation;  // BandOrientation
  bool mct;              // the component transform is on
  uint32_t component;    // the component's index (its weight applies to 0 to 2)
};

struct BandParameters {
  int32_t exponent;       // the band's own exponent; derived style: the LL band's carries the rest
  uint32_t mantissa;      // 11 bits; 0 without quantisation
  int32_t mb;             // magnitude bit-planes, G + exponent - 1
  float step;             // in the floating domain's units; 1 without quantisation
  float weight;           // distortion weight w_b
  float energy;           // E_b (with the component weight on the reversible path)
  float weighted_energy;  // E_b' (with the component weight on either path)
  float gain;             // the band's dynamic-range gain
};

// Decompositions between the band and the image: NL for the LL band, NL - r + 1
// for the others.
uint32_t band_level(uint32_t levels, uint32_t resolution, uint32_t orientation);

BandParameters band_parameters(const BandInput& in);

// Raw size over target: raw_bits is the sum over the components of bit depth
// times width times height. 0 without a target.
double compression_ratio(uint64_t raw_bits, uint64_t target);

// Writes v > 0 as 2^-o * (1 + mu / 2048) with mu rounded to 11 bits (a mantissa
// that rounds up to 2 becomes 1 with o - 1).
void split_step(double v, int32_t* o, uint32_t* mu);

}  // namespace kestrove
