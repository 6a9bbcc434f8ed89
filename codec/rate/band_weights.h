// Energy weights of the sub-bands: how much a unit error in one coefficient
// of a band costs in the reconstructed image, for both wavelet transforms,
// and the weights of the colour components under the component transform.
#pragma once

#include <cstdint>

namespace kestrove {

// Band orientations, numbered as in the geometry records.
enum BandOrientation : uint32_t { kBandLL = 0, kBandHL = 1, kBandLH = 2, kBandHH = 3 };

// Highest band level the tables cover (the syntax allows 32 levels).
constexpr uint32_t kEnergyLevels = 32;

// L2 norm of the synthesis basis function of a band of `orientation` that
// lies `level` decompositions down (1 to 32; the LL band of resolution 0 is
// at level NL). Level 0 is the sample itself: weight 1. Levels above 32 give
// the level-32 value.
float energy_weight(bool reversible, uint32_t orientation, uint32_t level);

// Weight of a component under the multiple-component transform (the first
// three components); 1 for every other component or without the transform.
float component_weight(bool reversible, bool mct, uint32_t component);

// Dynamic-range gain of a band: 1, 2, 2, 4 for LL, HL, LH, HH on the
// reversible path; barely above 1 (growing with the level) on the
// irreversible one, whose analysis filters are normalised.
float band_gain(bool reversible, uint32_t orientation, uint32_t level);

}  // namespace kestrove
